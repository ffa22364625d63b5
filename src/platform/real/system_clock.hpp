#pragma once

#include "platform/clock.hpp"

namespace ferrow::platform {

// The wall clock of the machine. Stateless; safe from any thread.
class SystemClock final : public Clock {
public:
    TimePoint now() const override;
};

}  // namespace ferrow::platform
