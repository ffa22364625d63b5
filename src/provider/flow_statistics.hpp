#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "attribution/source_attribution.hpp"
#include "model/report.hpp"
#include "platform/clock.hpp"

namespace ferrow {

enum class Outcome { routed, direct, blocked, failed };

// Per-source flow counters, bounded at 300 entries, and the last proxy error with its time.
// Owned by the provider and used only on its queue. Entries iterate in insertion order (a key
// removed by the bound and seen again goes to the end), so the report and the choice among
// equally old entries do not depend on hashing.
class FlowStatistics {
public:
    static constexpr std::size_t entryLimit = 300;

    explicit FlowStatistics(const platform::Clock& clock) : clock_(clock) {}

    void record(const Source& source, Outcome outcome);
    void count(const std::string& key, std::int64_t up, std::int64_t down);

    // The entries in iteration order (deterministic).
    std::vector<FlowStat> entries() const;
    // Most recently seen first; equal times keep iteration order.
    std::vector<FlowStat> ordered() const;
    std::optional<FlowStat> entry(const std::string& key) const;
    std::size_t size() const;

    void setLastError(std::string text);  // text and now
    void clearLastError();                // the text only; the time stays
    const std::optional<std::string>& lastError() const { return lastError_; }
    const std::optional<platform::TimePoint>& lastErrorAt() const { return lastErrorAt_; }

private:
    struct Entry {
        std::string key;
        FlowStat stat;
    };

    void evictOldest();

    const platform::Clock& clock_;
    std::list<Entry> entries_;  // insertion order
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
    std::optional<std::string> lastError_;
    std::optional<platform::TimePoint> lastErrorAt_;
};

}  // namespace ferrow
