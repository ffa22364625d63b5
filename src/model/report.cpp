#include "model/report.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace ferrow {

namespace {

using std::chrono::nanoseconds;

// 2001-01-01 00:00:00 UTC in seconds since 1970-01-01 00:00:00 UTC.
constexpr std::int64_t referenceSinceEpoch = 978307200;

// The whole seconds of the range of TimePoint, counted from the reference date, a second inside.
constexpr double latestSeconds =
    static_cast<double>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - referenceSinceEpoch - 1);
constexpr double earliestSeconds =
    static_cast<double>(std::numeric_limits<std::int64_t>::min() / 1'000'000'000 - referenceSinceEpoch + 1);

}  // namespace

std::string FlowStat::id() const { return via.value_or(std::string()) + ">" + signingID; }

std::string_view text(AppMessage::Kind kind) {
    switch (kind) {
        case AppMessage::Kind::report:
            return "report";
        case AppMessage::Kind::update:
            return "update";
    }
    return "report";
}

double secondsSinceReferenceDate(platform::TimePoint time) {
    // Whole seconds and the fraction apart, so that neither the subtraction nor a large count of
    // nanoseconds loses precision before the one final rounding to double.
    const std::int64_t count = std::chrono::duration_cast<nanoseconds>(time.time_since_epoch()).count();
    std::int64_t whole = count / 1'000'000'000;
    std::int64_t fraction = count % 1'000'000'000;
    if (fraction < 0) {
        whole -= 1;
        fraction += 1'000'000'000;
    }
    return static_cast<double>(whole - referenceSinceEpoch) + static_cast<double>(fraction) / 1e9;
}

bool isRepresentableTime(double seconds) {
    return std::isfinite(seconds) && seconds >= earliestSeconds && seconds <= latestSeconds;
}

// Rounded to the microsecond: a double of this size carries no more, so whole microseconds
// come back exactly. Out-of-range values are clamped to the ends of the range.
platform::TimePoint timeFromReferenceDate(double seconds) {
    if (std::isnan(seconds)) {
        seconds = 0;
    }
    seconds = std::clamp(seconds, earliestSeconds, latestSeconds);
    const auto micro = std::chrono::microseconds(std::llround(seconds * 1e6));
    const auto sinceEpoch = std::chrono::seconds(referenceSinceEpoch) + micro;
    return platform::TimePoint(std::chrono::duration_cast<platform::TimePoint::duration>(sinceEpoch));
}

}  // namespace ferrow
