#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace ferrow::platform {

// IPv4 address value, 4 bytes in network order.
class IPv4Address {
public:
    using Raw = std::array<std::uint8_t, 4>;

    constexpr explicit IPv4Address(Raw raw) : raw_(raw) {}

    // Dotted-quad literal; none when the text is not one.
    static std::optional<IPv4Address> fromText(std::string_view text);
    // Exactly 4 bytes; none for any other length.
    static std::optional<IPv4Address> fromBytes(std::span<const std::uint8_t> bytes);
    static constexpr IPv4Address any() { return IPv4Address(Raw{0, 0, 0, 0}); }

    const Raw& rawValue() const { return raw_; }
    bool isLoopback() const;   // 127.0.0.0/8
    bool isLinkLocal() const;  // 169.254.0.0/16
    bool isMulticast() const;  // 224.0.0.0/4
    std::string text() const;  // dotted quad

    friend bool operator==(const IPv4Address&, const IPv4Address&) = default;

private:
    Raw raw_;
};

// IPv6 address value, 16 bytes, with an optional interface (scope) name.
class IPv6Address {
public:
    using Raw = std::array<std::uint8_t, 16>;

    constexpr explicit IPv6Address(Raw raw, std::optional<std::string> interfaceName = std::nullopt)
        : raw_(raw), interface_(std::move(interfaceName)) {}

    // Standard colon-hexadecimal literal, optionally with "%scope"; none when not one.
    static std::optional<IPv6Address> fromText(std::string_view text);
    static std::optional<IPv6Address> fromBytes(std::span<const std::uint8_t> bytes);
    static IPv6Address any() { return IPv6Address(Raw{}); }

    const Raw& rawValue() const { return raw_; }
    const std::optional<std::string>& interfaceName() const { return interface_; }
    bool isLoopback() const;   // ::1
    bool isLinkLocal() const;  // fe80::/10
    bool isMulticast() const;  // ff00::/8
    std::string text() const;  // compressed standard form, "%scope" appended when present

    friend bool operator==(const IPv6Address&, const IPv6Address&) = default;

private:
    Raw raw_;
    std::optional<std::string> interface_;
};

// A host name, optionally bound to a network interface.
struct HostName {
    std::string name;
    std::optional<std::string> interfaceName;

    friend bool operator==(const HostName&, const HostName&) = default;
};

using Host = std::variant<HostName, IPv4Address, IPv6Address>;

// Reads host text as the connection facility does: an IPv4 or IPv6 literal, else a name.
Host hostFromText(std::string_view text);
std::string hostText(const Host& host);

// A port number. This platform accepts every value 0 to 65535; `make` refuses only numbers outside.
struct Port {
    std::uint16_t rawValue = 0;

    static std::optional<Port> make(std::int64_t value);
    static constexpr Port any() { return Port{0}; }

    friend bool operator==(const Port&, const Port&) = default;
};

struct HostPortEndpoint {
    Host host;
    Port port;

    friend bool operator==(const HostPortEndpoint&, const HostPortEndpoint&) = default;
};

// Any endpoint kind other than host-and-port (a service, a socket path, a URL). The system never
// makes one; it refuses them where received.
struct OtherEndpoint {
    std::string description;

    friend bool operator==(const OtherEndpoint&, const OtherEndpoint&) = default;
};

using Endpoint = std::variant<HostPortEndpoint, OtherEndpoint>;

std::string endpointText(const Endpoint& endpoint);  // "host:port", IPv6 in brackets

}  // namespace ferrow::platform
