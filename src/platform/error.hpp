#pragma once

#include <string>

namespace ferrow::platform {

// An error reported by the operating system or the host, reduced to its description text
// (for a socket error, the system's own text such as "Connection refused").
struct PlatformError {
    std::string description;

    friend bool operator==(const PlatformError&, const PlatformError&) = default;
};

}  // namespace ferrow::platform
