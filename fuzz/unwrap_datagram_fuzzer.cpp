// unwrapDatagram on any datagram: an accepted one has FRAG 0, and wrapping its payload for its
// source again gives a datagram that unwraps to the same pair (unless UTF-8 repair grew a name
// past the 255 bytes a header can carry).
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "socks5/datagram.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ferrow::Bytes datagram(data, data + size);
    const auto unwrapped = ferrow::Socks5::unwrapDatagram(datagram);
    if (!unwrapped) {
        return 0;
    }
    if (datagram[2] != 0 || unwrapped->second.size() > datagram.size()) {
        std::abort();
    }
    const auto* name = std::get_if<ferrow::Socks5::Target::Domain>(&unwrapped->first.value());
    if (name != nullptr && name->name.size() > 255) {
        return 0;
    }
    const auto again =
        ferrow::Socks5::unwrapDatagram(ferrow::Socks5::wrapDatagram(unwrapped->second, unwrapped->first));
    if (again != unwrapped) {
        std::abort();
    }
    return 0;
}
