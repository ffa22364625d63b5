#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/processes.hpp"

namespace ferrow {

// A process and the version of its id, which tells apart two processes that had the same pid.
struct ProcessRef {
    std::int32_t pid = 0;
    std::uint32_t version = 0;
    friend bool operator==(const ProcessRef&, const ProcessRef&) = default;
};

// Stateless queries about processes; every call asks the system afresh.
namespace Lineage {

// From a 32-byte audit token: word 5 the pid, word 7 the version (native byte order).
std::optional<ProcessRef> process(const std::optional<Bytes>& auditToken);
// The audit token a host builds for a process (the other words are zero).
Bytes makeAuditToken(ProcessRef process);

std::optional<std::int32_t> parent(platform::ProcessFacilities& facilities, std::int32_t pid);
std::optional<std::string> signingID(platform::ProcessFacilities& facilities, std::int32_t pid);
// Responsible processes and parents above `pid`, nearest first, each id once; `limit` parent steps.
std::vector<std::int32_t> ancestors(platform::ProcessFacilities& facilities, std::int32_t pid, int limit);
// "parent:<bool> identity:<id|none> responsible:<int>"
std::string probe(platform::ProcessFacilities& facilities);

}  // namespace Lineage
}  // namespace ferrow
