#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/config.hpp"
#include "model/decoding_error.hpp"
#include "platform/clock.hpp"
#include "platform/result.hpp"

namespace ferrow {

// Statistics of one attribution key.
struct FlowStat {
    std::string signingID;
    std::optional<std::string> via;
    std::int64_t routed = 0;
    std::int64_t direct = 0;
    std::int64_t blocked = 0;
    std::int64_t failed = 0;
    std::int64_t bytesUp = 0;
    std::int64_t bytesDown = 0;
    platform::TimePoint lastSeen{};

    // via (empty when absent) + ">" + signingID
    std::string id() const;
    friend bool operator==(const FlowStat&, const FlowStat&) = default;
};

struct ProviderReport {
    std::vector<FlowStat> stats;
    std::optional<bool> udpSupported;
    std::optional<std::string> lastError;
    std::optional<platform::TimePoint> lastErrorAt;
    std::int64_t openConnections = 0;
    std::optional<std::string> lineage;
};

struct AppMessage {
    enum class Kind { report, update };

    Kind kind = Kind::report;
    std::optional<FerrowConfig> config;
};

std::string_view text(AppMessage::Kind kind);  // "report", "update"

Result<AppMessage, DecodingError> decodeAppMessage(std::string_view json);
// Text that is not valid UTF-8 is written with U+FFFD, as for FerrowConfig.
std::string encodeJSON(const AppMessage& message);
Result<ProviderReport, DecodingError> decodeProviderReport(std::string_view json);
// None when the report cannot be written as JSON (a text that is not valid UTF-8).
std::optional<std::string> encodeJSON(const ProviderReport& report);
Result<FlowStat, DecodingError> decodeFlowStat(std::string_view json);
std::string encodeJSON(const FlowStat& stat);

// Seconds, with fraction, since 2001-01-01 00:00:00 UTC (negative before it).
double secondsSinceReferenceDate(platform::TimePoint time);
platform::TimePoint timeFromReferenceDate(double seconds);  // to the microsecond
// Whether such a count of seconds lies within the range of platform::TimePoint.
bool isRepresentableTime(double seconds);

}  // namespace ferrow
