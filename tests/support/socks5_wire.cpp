/*
 * Builds and reads the address and datagram framing that the SOCKS5 fixtures put on the wire.
 * WireAddress is made from an IPv4 host-order value, a domain name or a sockaddr_in. encoded()
 * writes it as ATYP, ADDR and a big-endian PORT, and parse() reads the same layout back from any
 * offset in a buffer. wrapDatagram and unwrapDatagram put that layout after the three-byte UDP
 * header, so each is the inverse of the other for unfragmented datagrams.
 */
#include "support/socks5_wire.hpp"

#include <arpa/inet.h>

#include <algorithm>

namespace ferrow::test {

// The address is stored most significant byte first, so 0x7F000001 becomes the bytes 127, 0, 0, 1.
WireAddress WireAddress::ipv4(std::uint32_t hostOrder, std::uint16_t port) {
    WireAddress a;
    a.atyp = kIpv4;
    a.address = {static_cast<std::uint8_t>(hostOrder >> 24), static_cast<std::uint8_t>(hostOrder >> 16),
                 static_cast<std::uint8_t>(hostOrder >> 8), static_cast<std::uint8_t>(hostOrder)};
    a.port = port;
    return a;
}

WireAddress WireAddress::domain(const std::string& name, std::uint16_t port) {
    WireAddress a;
    a.atyp = kDomain;
    // Longer names are cut to 255 bytes because encoded() writes the length in a single byte.
    a.address.assign(name.begin(),
                     name.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(name.size(), 255)));
    a.port = port;
    return a;
}

WireAddress WireAddress::from(const sockaddr_in& address) {
    // The fields of sockaddr_in are in network order and ipv4() expects host order, so both are
    // converted first.
    return ipv4(ntohl(address.sin_addr.s_addr), ntohs(address.sin_port));
}

// Only a domain gets a length byte before ADDR. For example, loopback(1080) encodes as 01 7F 00 00
// 01 04 38, with the port 0x0438 written high byte first.
Bytes WireAddress::encoded() const {
    Bytes bytes{atyp};
    if (atyp == kDomain) {
        bytes.push_back(static_cast<std::uint8_t>(address.size()));
    }
    bytes.insert(bytes.end(), address.begin(), address.end());
    bytes.push_back(static_cast<std::uint8_t>(port >> 8));
    bytes.push_back(static_cast<std::uint8_t>(port));
    return bytes;
}

// On success it returns the address and the offset just past its port, so a caller can read the
// payload that follows. It gives none for an offset at or past the end, an unknown ATYP, or too
// few bytes.
std::optional<std::pair<WireAddress, std::size_t>> WireAddress::parse(const Bytes& bytes,
                                                                      std::size_t offset) {
    if (offset >= bytes.size()) {
        return std::nullopt;
    }
    WireAddress a;
    a.atyp = bytes[offset];
    std::size_t at = offset + 1;
    std::size_t length = 0;
    switch (a.atyp) {
        case kIpv4:
            length = 4;
            break;
        case kIpv6:
            length = 16;
            break;
        case kDomain:
            // A domain needs its length byte before the length is known.
            if (at >= bytes.size()) {
                return std::nullopt;
            }
            length = bytes[at++];
            break;
        default:
            return std::nullopt;
    }
    // At this point `at` never exceeds the size, so the subtraction cannot wrap. Two more bytes
    // are needed for the port.
    if (bytes.size() - at < length + 2) {
        return std::nullopt;
    }
    a.address.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
    a.port = static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
    return std::make_pair(std::move(a), at + 2);
}

// Only a well-formed IPv4 address converts; the bytes are rebuilt into a host-order value, then
// stored in network order.
std::optional<sockaddr_in> WireAddress::socketAddress() const {
    if (atyp != kIpv4 || address.size() != 4) {
        return std::nullopt;
    }
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    const std::uint32_t host = (std::uint32_t{address[0]} << 24) | (std::uint32_t{address[1]} << 16) |
                               (std::uint32_t{address[2]} << 8) | std::uint32_t{address[3]};
    s.sin_addr.s_addr = htonl(host);
    return s;
}

std::string WireAddress::description() const {
    std::string host;
    // An IPv4 or IPv6 type with the wrong number of bytes falls through to name(), the same as a
    // domain.
    if (atyp == kIpv4 && address.size() == 4) {
        host = std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
               std::to_string(address[2]) + "." + std::to_string(address[3]);
    } else if (atyp == kIpv6 && address.size() == 16) {
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET6, address.data(), text, sizeof text);
        host = std::string("[") + text + "]";
    } else {
        host = name();
    }
    return host + ":" + std::to_string(port);
}

Bytes wrapDatagram(const WireAddress& address, const Bytes& payload, std::uint8_t frag) {
    // The two RSV bytes are zero, followed by the FRAG byte as given.
    Bytes datagram{0x00, 0x00, frag};
    const Bytes header = address.encoded();
    datagram.insert(datagram.end(), header.begin(), header.end());
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    return datagram;
}

std::optional<std::pair<WireAddress, Bytes>> unwrapDatagram(const Bytes& datagram) {
    // Any nonzero FRAG is refused, so only unfragmented datagrams are read. Anything shorter than
    // five bytes is refused at once; parse() checks the rest of the length.
    if (datagram.size() < 5 || datagram[2] != 0x00) {
        return std::nullopt;
    }
    auto parsed = WireAddress::parse(datagram, 3);
    if (!parsed) {
        return std::nullopt;
    }
    // Everything after the port is payload, and it may be empty.
    Bytes payload(datagram.begin() + static_cast<std::ptrdiff_t>(parsed->second), datagram.end());
    return std::make_pair(std::move(parsed->first), std::move(payload));
}

}  // namespace ferrow::test
