#pragma once

#include <string>

namespace ferrow::platform {

// The two messages of the module-wide log, built whole before they reach the logger.

// Error level: a relayed flow ended with a proxy failure ("<key>: <failure text>").
inline std::string relayFailureMessage(const std::string& key, const std::string& text) {
    return key + ": " + text;
}

// Info level: the outcome of the UDP capability check.
inline std::string udpSupportMessage(bool supported) {
    return std::string("Proxy carries UDP: ") + (supported ? "true" : "false");
}

}  // namespace ferrow::platform
