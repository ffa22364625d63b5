#pragma once

#include <optional>
#include <utility>

#include "platform/bytes.hpp"
#include "socks5/target.hpp"

namespace ferrow::Socks5 {

// RFC 1928 section 7 UDP request header: RSV(2) FRAG(1) ATYP DST.ADDR DST.PORT, then DATA.
Bytes wrapDatagram(const Bytes& payload, const Target& destination);
// None for a short, fragmented or unparsable datagram.
std::optional<std::pair<Target, Bytes>> unwrapDatagram(const Bytes& datagram);

}  // namespace ferrow::Socks5
