#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/bytes.hpp"
#include "platform/processes.hpp"

namespace ferrow::platform {

// The process facilities as Linux gives them, read from /proc. The parent comes from
// /proc/PID/stat (with /proc/PID/status as the fallback); a program's identity is the canonical
// path of its executable, the only identity the kernel keeps for it. There is no slower
// identity lookup (what a process says about itself, argv[0] or comm, is no identity) and no
// notion of a responsible process. Stateless; safe from any thread.
class LinuxProcessFacilities : public ProcessFacilities {
public:
    std::optional<std::int32_t> processTableParent(std::int32_t pid) override;
    std::optional<std::int32_t> processInfoParent(std::int32_t pid) override;
    std::optional<Bytes> identityBytes(std::int32_t pid) override;
    std::optional<std::string> identityFallback(std::int32_t pid) override;
    std::int32_t responsiblePid(std::int32_t pid) override;
    std::int32_t ownPid() override;
};

// The version of a process id: the process's start time in clock ticks since boot, cut to
// 32 bits, so a pid that is reused gets another version. None when the process is gone.
std::optional<std::uint32_t> processVersion(std::int32_t pid);
// The 32-byte audit token a host hands over with a flow of process `pid`; none when it is gone.
std::optional<Bytes> auditTokenFor(std::int32_t pid);

}  // namespace ferrow::platform
