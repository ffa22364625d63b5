#pragma once

#include <chrono>

namespace ferrow::platform {

using TimePoint = std::chrono::system_clock::time_point;

// The wall clock. Core code reads time only through this interface, so tests run on virtual time.
class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
};

}  // namespace ferrow::platform
