#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/decoding_error.hpp"
#include "platform/result.hpp"

namespace ferrow {

enum class UDPMode { proxyOrDirect, proxyOnly, direct };

std::string_view text(UDPMode mode);  // "proxyOrDirect", "proxyOnly", "direct"

// One routed application. Texts compare by canonical equivalence; the original text is kept.
struct RoutedApp {
    std::string bundleID;
    std::string name;
    std::optional<std::string> path;
    std::optional<std::string> parent;

    const std::string& id() const { return bundleID; }
    friend bool operator==(const RoutedApp& a, const RoutedApp& b);
};

// The provider's whole user configuration; replaced whole, never edited field by field.
struct FerrowConfig {
    std::string host;
    std::int64_t port = 0;
    std::string username;
    std::string password;
    std::vector<RoutedApp> apps;
    UDPMode udpMode = UDPMode::proxyOnly;
    bool includeChildren = true;
    std::vector<std::string> ignored;

    // Host non-empty after trimming Unicode space separators and tabs, port 1 to 65535.
    bool isComplete() const;
    bool routes(std::string_view signingID) const;
    const RoutedApp* app(std::string_view matching) const;

    friend bool operator==(const FerrowConfig& a, const FerrowConfig& b);
};

Result<FerrowConfig, DecodingError> decodeConfig(std::string_view json);
// Text that is not valid UTF-8 (possible only in a record built in code) is written with U+FFFD.
std::string encodeJSON(const FerrowConfig& config);
// The same, indented for people to read.
std::string encodePrettyJSON(const FerrowConfig& config);

}  // namespace ferrow
