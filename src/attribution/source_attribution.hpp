#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "attribution/lineage.hpp"
#include "model/config.hpp"
#include "platform/flow.hpp"
#include "platform/processes.hpp"

namespace ferrow {

// The attribution of one flow: the statistics key, the flow's own signing identifier, the routed
// application it was reached through (if any), and whether the configuration routes it.
struct Source {
    std::string key;
    std::string signingID;
    std::optional<std::string> via;
    bool routed = false;
    friend bool operator==(const Source&, const Source&) = default;
};

// Works out which application a flow belongs to, with the per-process caches `owners` and
// `seenIDs`. Owned by the provider and used only on its queue.
class SourceAttribution {
public:
    struct Owner {
        std::uint32_t version = 0;
        std::optional<std::string> via;
    };

    static constexpr std::size_t cacheLimit = 4096;
    static constexpr int ancestorLimit = 8;

    explicit SourceAttribution(platform::ProcessFacilities& facilities) : facilities_(facilities) {}

    Source source(const platform::FlowMetaData& metaData, const FerrowConfig& config);
    std::optional<std::string> owner(ProcessRef process, const FerrowConfig& config);
    // After a change of the routed applications or of includeChildren.
    void clearOwners() { owners_.clear(); }

    const std::unordered_map<std::int32_t, Owner>& owners() const { return owners_; }
    const std::unordered_map<std::int32_t, std::string>& seenIDs() const { return seenIDs_; }

private:
    platform::ProcessFacilities& facilities_;
    std::unordered_map<std::int32_t, Owner> owners_;
    std::unordered_map<std::int32_t, std::string> seenIDs_;
};

}  // namespace ferrow
