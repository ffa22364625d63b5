#include "socks5/datagram.hpp"

namespace ferrow::Socks5 {

namespace {
// RSV(2) FRAG(1) of the RFC 1928 UDP request header.
constexpr std::size_t addressOffset = 3;
constexpr std::size_t fragIndex = 2;
constexpr std::size_t minimumDatagram = 5;
}  // namespace

Bytes wrapDatagram(const Bytes& payload, const Target& destination) {
    const Bytes address = destination.encoded();
    Bytes out(addressOffset, 0x00);  // RSV, FRAG: never fragmented
    out.reserve(addressOffset + address.size() + payload.size());
    out.insert(out.end(), address.begin(), address.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::optional<std::pair<Target, Bytes>> unwrapDatagram(const Bytes& datagram) {
    if (datagram.size() < minimumDatagram) {
        return std::nullopt;
    }
    // Fragments are never reassembled; RSV is not examined.
    if (datagram[fragIndex] != 0x00) {
        return std::nullopt;
    }
    auto parsed = Target::parse(datagram, addressOffset);
    if (!parsed) {
        return std::nullopt;
    }
    Bytes payload(datagram.begin() + static_cast<std::ptrdiff_t>(parsed->second), datagram.end());
    return std::make_pair(std::move(parsed->first), std::move(payload));
}

}  // namespace ferrow::Socks5
