#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/host.hpp"
#include "platform/logger.hpp"

namespace ferrow::platform {

// A scripted host: the test sets the provider configuration and answers the settings request.
class FakeProviderHost : public ProviderHost {
public:
    std::optional<ProtocolConfiguration> configuration;

    std::optional<ProtocolConfiguration> protocolConfiguration() const override { return configuration; }
    void setTunnelNetworkSettings(TransparentProxyNetworkSettings settings,
                                  std::function<void(std::optional<PlatformError>)> completion) override {
        requestedSettings.push_back(std::move(settings));
        pendingCompletion = std::move(completion);
    }

    // Answers the last settings request as the host would, on "its own thread" (the caller's).
    void completeSettings(std::optional<PlatformError> error = std::nullopt) {
        auto completion = std::move(pendingCompletion);
        pendingCompletion = nullptr;
        completion(std::move(error));
    }

    std::vector<TransparentProxyNetworkSettings> requestedSettings;
    std::function<void(std::optional<PlatformError>)> pendingCompletion;
};

// Keeps every line for the test to read.
class FakeLogger : public Logger {
public:
    struct Line {
        LogLevel level;
        std::string message;
        friend bool operator==(const Line&, const Line&) = default;
    };

    void log(LogLevel level, const std::string& message) override { lines.push_back({level, message}); }

    std::vector<Line> lines;
};

}  // namespace ferrow::platform
