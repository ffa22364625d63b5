/*
 * Answers process queries from per-pid maps the test fills. Each query bumps its counter in
 * counts_ before anything else, so denied or unanswered queries still count. denyAll makes every
 * query answer none (0 for the responsible pid) without touching the maps; ownPid is the one query
 * it leaves unaffected.
 */
#include "platform/fake/fake_processes.hpp"

#include <utility>

namespace ferrow::platform {
namespace {

// Returns a copy of the mapped value, or none when the pid has no entry.
template <typename Map>
std::optional<typename Map::mapped_type> lookup(const Map& map, std::int32_t pid) {
    const auto found = map.find(pid);
    if (found == map.end()) {
        return std::nullopt;
    }
    return found->second;
}

}  // namespace

void FakeProcessTable::setParent(std::int32_t pid, std::int32_t parent) {
    tableParents_[pid] = parent;
    infoParents_[pid] = parent;
}

void FakeProcessTable::setIdentity(std::int32_t pid, const std::string& identity) {
    identities_[pid] = Bytes(identity.begin(), identity.end());
}

// Leaves ownPid_ and the counts alone; later queries about this pid answer none until new entries
// are set.
void FakeProcessTable::exit(std::int32_t pid) {
    tableParents_.erase(pid);
    infoParents_.erase(pid);
    responsible_.erase(pid);
    identities_.erase(pid);
    fallbacks_.erase(pid);
}

std::optional<std::int32_t> FakeProcessTable::processTableParent(std::int32_t pid) {
    ++counts_.tableParent;
    return denied_ ? std::nullopt : lookup(tableParents_, pid);
}

std::optional<std::int32_t> FakeProcessTable::processInfoParent(std::int32_t pid) {
    ++counts_.infoParent;
    return denied_ ? std::nullopt : lookup(infoParents_, pid);
}

std::optional<Bytes> FakeProcessTable::identityBytes(std::int32_t pid) {
    ++counts_.identity;
    return denied_ ? std::nullopt : lookup(identities_, pid);
}

std::optional<std::string> FakeProcessTable::identityFallback(std::int32_t pid) {
    ++counts_.fallback;
    return denied_ ? std::nullopt : lookup(fallbacks_, pid);
}

std::int32_t FakeProcessTable::responsiblePid(std::int32_t pid) {
    ++counts_.responsible;
    // An unset or denied pid gives 0, which is below 2 and so reads as none.
    return denied_ ? 0 : lookup(responsible_, pid).value_or(0);
}

std::int32_t FakeProcessTable::ownPid() {
    ++counts_.ownPid;
    return ownPid_;
}

}  // namespace ferrow::platform
