#pragma once

// Plays a SOCKS5 proxy on a FakeConnection: the replies are queued as one stream, and the
// negotiation reads exactly what it needs of it.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/fake/fake_connection.hpp"
#include "socks5/target.hpp"

namespace ferrow::testing {

// Method reply "no authentication", then a successful reply announcing `bound`.
inline Bytes grantReply(const Socks5::Target& bound) {
    Bytes reply{0x05, 0x00, 0x05, 0x00, 0x00};
    const Bytes address = bound.encoded();
    reply.insert(reply.end(), address.begin(), address.end());
    return reply;
}

// Method reply "no authentication", then a refusal with `rep`.
inline Bytes refuseReply(std::uint8_t rep) {
    return Bytes{0x05, 0x00, 0x05, rep, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
}

inline void grant(platform::FakeConnection& connection,
                  const Socks5::Target& bound = Socks5::Target::ipv4(platform::IPv4Address({0, 0, 0, 0}),
                                                                     0)) {
    connection.reportState(platform::ConnectionState::ready());
    connection.deliver(grantReply(bound));
}

inline void refuse(platform::FakeConnection& connection, std::uint8_t rep) {
    connection.reportState(platform::ConnectionState::ready());
    connection.deliver(refuseReply(rep));
}

// What the tunnel carried: every send after the greeting and the request (no login).
inline Bytes tunnelPayload(const platform::FakeConnection& connection) {
    Bytes carried;
    const auto& sends = connection.sent();
    for (std::size_t i = 2; i < sends.size(); ++i) {
        carried.insert(carried.end(), sends[i].content.begin(), sends[i].content.end());
    }
    return carried;
}

inline Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace ferrow::testing
