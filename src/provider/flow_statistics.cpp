/*
 * Keeps per-source counters in a list in insertion order, plus a hash index from each key to its
 * list node, so lookups go by key while iteration and eviction ties stay deterministic. record
 * creates an entry the first time a source is seen and evicts one once the count passes
 * entryLimit. count only touches entries that already exist. The last error text and its time are
 * kept beside the entries.
 */
#include "provider/flow_statistics.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace ferrow {

void FlowStatistics::record(const Source& source, Outcome outcome) {
    auto found = index_.find(source.key);
    if (found == index_.end()) {
        FlowStat fresh;
        fresh.signingID = source.signingID;
        fresh.via = source.via;
        fresh.lastSeen = clock_.now();
        entries_.push_back(Entry{source.key, std::move(fresh)});
        // The index stores an iterator to the new last node; list iterators stay valid while other
        // entries are erased.
        found = index_.emplace(source.key, std::prev(entries_.end())).first;
    }
    FlowStat& stat = found->second->stat;
    switch (outcome) {
        case Outcome::routed:
            ++stat.routed;
            break;
        case Outcome::direct:
            ++stat.direct;
            break;
        case Outcome::blocked:
            ++stat.blocked;
            break;
        case Outcome::failed:
            // A failed flow was counted as routed when it was taken.
            ++stat.failed;
            --stat.routed;
            break;
    }
    stat.lastSeen = clock_.now();
    // Checked after each insertion or update, so between calls the list holds at most entryLimit
    // entries; the 301st source makes one entry go.
    if (entries_.size() > entryLimit) {
        evictOldest();
    }
}

void FlowStatistics::evictOldest() {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        // The strict comparison keeps the earliest-inserted of equally old entries as the one
        // evicted.
        if (it->stat.lastSeen < oldest->stat.lastSeen) {
            oldest = it;
        }
    }
    index_.erase(oldest->key);
    entries_.erase(oldest);
}

void FlowStatistics::count(const std::string& key, std::int64_t up, std::int64_t down) {
    const auto found = index_.find(key);
    if (found == index_.end()) {
        return;
    }
    FlowStat& stat = found->second->stat;
    stat.bytesUp += up;
    stat.bytesDown += down;
    std::int64_t total = 0;
    // A positive sum refreshes lastSeen. If up plus down overflows, both have the same sign as up,
    // so up decides. Example: up 0 and down 0 leaves lastSeen untouched.
    const bool overflow = __builtin_add_overflow(up, down, &total);
    if (overflow ? up > 0 : total > 0) {
        stat.lastSeen = clock_.now();
    }
}

std::vector<FlowStat> FlowStatistics::entries() const {
    std::vector<FlowStat> all;
    all.reserve(entries_.size());
    for (const Entry& entry : entries_) {
        all.push_back(entry.stat);
    }
    return all;
}

std::vector<FlowStat> FlowStatistics::ordered() const {
    std::vector<FlowStat> all = entries();
    std::stable_sort(all.begin(), all.end(),
                     [](const FlowStat& a, const FlowStat& b) { return a.lastSeen > b.lastSeen; });
    return all;
}

std::optional<FlowStat> FlowStatistics::entry(const std::string& key) const {
    const auto found = index_.find(key);
    if (found == index_.end()) {
        return std::nullopt;
    }
    return found->second->stat;
}

std::size_t FlowStatistics::size() const { return entries_.size(); }

void FlowStatistics::setLastError(std::string text) {
    lastError_ = std::move(text);
    lastErrorAt_ = clock_.now();
}

void FlowStatistics::clearLastError() { lastError_.reset(); }

}  // namespace ferrow
