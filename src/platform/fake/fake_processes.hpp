#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/bytes.hpp"
#include "platform/processes.hpp"

namespace ferrow::platform {

// A scripted process table for tests: parents (from the table call, the information call or
// both), responsible processes and identities are set per pid; anything not set answers "none".
// It counts the queries made so a test can tell whether an ancestor search ran. Pids reused
// by a new process are modelled by the caller giving the new process another version in its
// audit token and, if it likes, other entries here. Single-threaded: the test's thread only.
class FakeProcessTable : public ProcessFacilities {
public:
    struct Counts {
        int tableParent = 0;
        int infoParent = 0;
        int identity = 0;
        int fallback = 0;
        int responsible = 0;
        int ownPid = 0;
        friend bool operator==(const Counts&, const Counts&) = default;
    };

    explicit FakeProcessTable(std::int32_t ownPid = 4242) : ownPid_(ownPid) {}

    // Sets the parent in both the table and the information call.
    void setParent(std::int32_t pid, std::int32_t parent);
    void setTableParent(std::int32_t pid, std::int32_t parent) { tableParents_[pid] = parent; }
    void setInfoParent(std::int32_t pid, std::int32_t parent) { infoParents_[pid] = parent; }
    void setResponsible(std::int32_t pid, std::int32_t responsible) { responsible_[pid] = responsible; }
    // The identity as the fast query gives it (text or raw bytes) and the slower lookup's answer.
    void setIdentity(std::int32_t pid, const std::string& identity);
    void setIdentityBytes(std::int32_t pid, Bytes bytes) { identities_[pid] = std::move(bytes); }
    void setIdentityFallback(std::int32_t pid, std::string identity) {
        fallbacks_[pid] = std::move(identity);
    }
    // A process that has exited: every query about it answers none (responsible 0). A reused
    // pid is an exit followed by the new process's entries (and a new version in its token).
    void exit(std::int32_t pid);
    // Every facility fails, as inside a sandbox that denies them all.
    void denyAll() { denied_ = true; }

    // Every query made so far; an ancestor search always asks for responsible processes.
    Counts counts() const { return counts_; }
    void resetCounts() { counts_ = Counts{}; }

    std::optional<std::int32_t> processTableParent(std::int32_t pid) override;
    std::optional<std::int32_t> processInfoParent(std::int32_t pid) override;
    std::optional<Bytes> identityBytes(std::int32_t pid) override;
    std::optional<std::string> identityFallback(std::int32_t pid) override;
    std::int32_t responsiblePid(std::int32_t pid) override;
    std::int32_t ownPid() override;

private:
    std::int32_t ownPid_;
    bool denied_ = false;
    std::map<std::int32_t, std::int32_t> tableParents_;
    std::map<std::int32_t, std::int32_t> infoParents_;
    std::map<std::int32_t, std::int32_t> responsible_;
    std::map<std::int32_t, Bytes> identities_;
    std::map<std::int32_t, std::string> fallbacks_;
    Counts counts_;
};

}  // namespace ferrow::platform
