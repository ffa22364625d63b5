#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "support/socket_util.hpp"

namespace ferrow::test {

// RFC 1928 address (ATYP, ADDR, PORT) as the fixtures read and write it. Written independently of
// the product's SOCKS5 code so that the fixtures do not share its mistakes.
struct WireAddress {
    static constexpr std::uint8_t kIpv4 = 0x01;
    static constexpr std::uint8_t kDomain = 0x03;
    static constexpr std::uint8_t kIpv6 = 0x04;

    std::uint8_t atyp = kIpv4;
    Bytes address;  // 4 or 16 bytes, or the name's bytes (at most 255)
    std::uint16_t port = 0;

    static WireAddress ipv4(std::uint32_t hostOrder, std::uint16_t port);
    static WireAddress loopback(std::uint16_t port) { return ipv4(0x7F000001, port); }
    static WireAddress domain(const std::string& name, std::uint16_t port);
    static WireAddress from(const sockaddr_in& address);

    Bytes encoded() const;
    // ATYP/ADDR/PORT at `offset`; the address and the offset just past it, or none.
    static std::optional<std::pair<WireAddress, std::size_t>> parse(const Bytes& bytes, std::size_t offset);
    // For an IPv4 address, the socket address; none otherwise.
    std::optional<sockaddr_in> socketAddress() const;
    std::string name() const { return std::string(address.begin(), address.end()); }
    std::string description() const;

    friend bool operator==(const WireAddress&, const WireAddress&) = default;
};

// RFC 1928 UDP request header: RSV RSV FRAG, then the address, then the payload.
Bytes wrapDatagram(const WireAddress& address, const Bytes& payload, std::uint8_t frag = 0);
// Gives the address and payload of an unfragmented datagram; none for a short, fragmented or
// malformed one.
std::optional<std::pair<WireAddress, Bytes>> unwrapDatagram(const Bytes& datagram);

}  // namespace ferrow::test
