#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "platform/bytes.hpp"
#include "platform/endpoint.hpp"

namespace ferrow::Socks5 {

// One SOCKS5 destination or source address (RFC 1928 ATYP/ADDR/PORT): a name, an IPv4 or an
// IPv6 address, always with a port. An immutable value.
class Target {
public:
    struct Domain {
        std::string name;
        std::uint16_t port;
        friend bool operator==(const Domain&, const Domain&) = default;
    };
    struct IPv4 {
        platform::IPv4Address address;
        std::uint16_t port;
        friend bool operator==(const IPv4&, const IPv4&) = default;
    };
    struct IPv6 {
        platform::IPv6Address address;
        std::uint16_t port;
        friend bool operator==(const IPv6&, const IPv6&) = default;
    };
    using Case = std::variant<Domain, IPv4, IPv6>;

    static Target domain(std::string name, std::uint16_t port) { return Target(Domain{std::move(name), port}); }
    static Target ipv4(platform::IPv4Address address, std::uint16_t port) { return Target(IPv4{address, port}); }
    static Target ipv6(platform::IPv6Address address, std::uint16_t port) {
        return Target(IPv6{std::move(address), port});
    }

    // From a flow's endpoint and the host name the system reports for it; none for an endpoint
    // that is not host-and-port or a host of another kind.
    static std::optional<Target> make(const platform::Endpoint& endpoint,
                                      const std::optional<std::string>& hostname);

    const Case& value() const { return case_; }
    std::uint16_t port() const;

    bool isLocal() const;
    platform::HostPortEndpoint endpoint() const;
    Bytes encoded() const;
    // Reads ATYP/ADDR/PORT at `offset`; gives the target and the offset just past it, or none.
    static std::optional<std::pair<Target, std::size_t>> parse(const Bytes& bytes, std::size_t offset);
    std::string description() const;

    friend bool operator==(const Target& a, const Target& b);

private:
    explicit Target(Case c) : case_(std::move(c)) {}
    Case case_;
};

}  // namespace ferrow::Socks5

template <>
struct std::hash<ferrow::Socks5::Target> {
    std::size_t operator()(const ferrow::Socks5::Target& target) const noexcept;
};
