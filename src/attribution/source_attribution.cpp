#include "attribution/source_attribution.hpp"

#include <string>
#include <utility>

namespace ferrow {
namespace {

// Both caches are bounded the cheap way: past the limit the whole map goes, with no eviction
// order to maintain on the path of every new flow.
template <typename Map>
void makeRoom(Map& map) {
    if (map.size() > SourceAttribution::cacheLimit) {
        map.clear();
    }
}

}  // namespace

Source SourceAttribution::source(const platform::FlowMetaData& metaData, const FerrowConfig& config) {
    const std::string& id = metaData.sourceAppSigningIdentifier;
    const std::optional<ProcessRef> process = Lineage::process(metaData.sourceAppAuditToken);
    if (process) {
        makeRoom(seenIDs_);
        seenIDs_[process->pid] = id;
    }
    if (config.routes(id)) {
        return Source{id, id, std::nullopt, true};
    }
    if (config.includeChildren && process && !config.apps.empty()) {
        if (std::optional<std::string> via = owner(*process, config)) {
            std::string key = *via + ">" + id;
            return Source{std::move(key), id, std::move(via), true};
        }
    }
    return Source{id, id, std::nullopt, false};
}

std::optional<std::string> SourceAttribution::owner(ProcessRef process, const FerrowConfig& config) {
    if (const auto cached = owners_.find(process.pid);
        cached != owners_.end() && cached->second.version == process.version) {
        return cached->second.via;
    }
    std::optional<std::string> via;
    for (const std::int32_t ancestor : Lineage::ancestors(facilities_, process.pid, ancestorLimit)) {
        std::optional<std::string> ancestorID = Lineage::signingID(facilities_, ancestor);
        if (!ancestorID) {
            // The identity query can fail for a process we may not inspect; what it reported
            // with its own flows is the next best thing.
            if (const auto seen = seenIDs_.find(ancestor); seen != seenIDs_.end()) {
                ancestorID = seen->second;
            } else {
                continue;
            }
        }
        if (const RoutedApp* app = config.app(*ancestorID)) {
            via = app->parent.value_or(app->bundleID);
            break;
        }
    }
    makeRoom(owners_);
    owners_[process.pid] = Owner{process.version, via};
    return via;
}

}  // namespace ferrow
