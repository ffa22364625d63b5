/*
 * Reads the machine's wall clock through std::chrono::system_clock.
 */
#include "platform/real/system_clock.hpp"

namespace ferrow::platform {

TimePoint SystemClock::now() const { return std::chrono::system_clock::now(); }

}  // namespace ferrow::platform
