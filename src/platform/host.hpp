#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/endpoint.hpp"
#include "platform/error.hpp"

namespace ferrow::platform {

// A value of the provider configuration dictionary; only a byte buffer under "config" is read.
using ProviderConfigurationValue = std::variant<Bytes, std::string, std::int64_t, bool>;

struct ProtocolConfiguration {
    enum class Kind { tunnelProvider, other };

    Kind kind = Kind::tunnelProvider;
    std::optional<std::map<std::string, ProviderConfigurationValue>> providerConfiguration;
};

struct NetworkRule {
    enum class Protocol { any, tcp, udp };
    enum class Direction { any, inbound, outbound };

    std::optional<Endpoint> remoteNetwork;
    int remotePrefix = 0;
    std::optional<Endpoint> localNetwork;
    int localPrefix = 0;
    Protocol protocol = Protocol::any;
    Direction direction = Direction::outbound;

    friend bool operator==(const NetworkRule&, const NetworkRule&) = default;
};

struct TransparentProxyNetworkSettings {
    std::string tunnelRemoteAddress;
    std::vector<NetworkRule> includedNetworkRules;
    std::vector<NetworkRule> excludedNetworkRules;
};

// What the provider asks of the host that intercepts flows for it. Calls may come from any thread;
// the settings completion arrives on a host thread.
class ProviderHost {
public:
    virtual ~ProviderHost() = default;

    virtual std::optional<ProtocolConfiguration> protocolConfiguration() const = 0;
    virtual void setTunnelNetworkSettings(TransparentProxyNetworkSettings settings,
                                          std::function<void(std::optional<PlatformError>)> completion) = 0;
};

}  // namespace ferrow::platform
