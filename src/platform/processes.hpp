#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/bytes.hpp"

namespace ferrow::platform {

// The operating system's process facilities, one call each. Failure is "none"; nothing throws.
// Safe from any thread.
class ProcessFacilities {
public:
    virtual ~ProcessFacilities() = default;

    // Parent from the kernel process table; none when the call fails or there is no record.
    virtual std::optional<std::int32_t> processTableParent(std::int32_t pid) = 0;
    // Parent from the process information call, the fallback of the table; none on failure.
    virtual std::optional<std::int32_t> processInfoParent(std::int32_t pid) = 0;
    // The fast identity query: the identity's raw bytes (up to, not including, the first NUL),
    // or none when the call fails.
    virtual std::optional<Bytes> identityBytes(std::int32_t pid) = 0;
    // The slower identity lookup used when the fast one fails or is empty; none on failure.
    virtual std::optional<std::string> identityFallback(std::int32_t pid) = 0;
    // The process the system holds responsible for `pid`; values below 2 mean none.
    virtual std::int32_t responsiblePid(std::int32_t pid) = 0;
    virtual std::int32_t ownPid() = 0;
};

}  // namespace ferrow::platform
