/*
 * Checks the SOCKS5 UDP header codec. wrapDatagram puts two reserved bytes, a fragment byte, the
 * address type, address and port in front of the payload. unwrapDatagram splits that back into
 * source and payload, or returns nullopt for anything it drops.
 */
#include "socks5/datagram.hpp"

#include <gtest/gtest.h>

#include "unit/socks5/bytes_util.hpp"

namespace ferrow::Socks5 {
namespace {

using test::B;
using test::text;
using test::operator+;

platform::IPv4Address v4(const char* literal) { return *platform::IPv4Address::fromText(literal); }

TEST(DatagramWrap, PutsTheHeaderInFront) {
    EXPECT_EQ(wrapDatagram(B({1, 2, 3}), Target::ipv4(v4("192.0.2.1"), 53)),
              B({0, 0, 0, 0x01, 0xC0, 0x00, 0x02, 0x01, 0x00, 0x35, 1, 2, 3}));
    EXPECT_EQ(wrapDatagram(B({9}), Target::domain("host.example", 443)),
              B({0, 0, 0, 0x03, 0x0C}) + text("host.example") + B({0x01, 0xBB, 9}));
    // A 300-character name is cut to 255, the most one length byte holds: 3 + 1 + 1 + 255 + 2 =
    // 262 bytes with an empty payload.
    EXPECT_EQ(wrapDatagram({}, Target::domain(std::string(300, 'n'), 1)).size(), 3u + 1 + 1 + 255 + 2);
}

struct UnwrapCase {
    const char* name;
    Bytes datagram;
    std::optional<std::pair<Target, Bytes>> expected;
};

TEST(DatagramUnwrap, AcceptsOrDrops) {
    const Bytes v4Header = B({0x01, 0xC0, 0x00, 0x02, 0x01, 0x00, 0x35});
    const Bytes v6Address = B({0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x35});
    const Target from = Target::ipv4(v4("192.0.2.1"), 53);
    // Reserved bytes are ignored; any nonzero fragment byte, type 2, or a header cut short drops
    // the datagram, while an empty name and an empty payload are accepted.
    const UnwrapCase cases[] = {
        {"ipv4 with payload", B({0, 0, 0}) + v4Header + B({7, 8, 9}), std::pair{from, B({7, 8, 9})}},
        {"rsv ignored", B({0xFF, 0xFF, 0}) + v4Header + B({7, 8, 9}), std::pair{from, B({7, 8, 9})}},
        {"frag 1 dropped", B({0, 0, 1}) + v4Header + B({7, 8, 9}), std::nullopt},
        {"frag 0x80 dropped", B({0, 0, 0x80}) + v4Header, std::nullopt},
        {"four bytes", B({0, 0, 0, 0x01}), std::nullopt},
        {"empty", {}, std::nullopt},
        {"header only", B({0, 0, 0}) + v4Header, std::pair{from, Bytes{}}},
        {"empty name", B({0, 0, 0, 0x03, 0x00, 0x00, 0x35}), std::pair{Target::domain("", 53), Bytes{}}},
        {"atyp 2", B({0, 0, 0, 0x02, 0xC0, 0x00, 0x02, 0x01, 0x00, 0x35}), std::nullopt},
        {"ipv6 cut short", B({0, 0, 0}) + Bytes(v6Address.begin(), v6Address.end() - 1), std::nullopt},
        {"ipv6 source", B({0, 0, 0}) + v6Address + B({0xAB}),
         std::pair{Target::ipv6(*platform::IPv6Address::fromText("2001:db8::1"), 53), B({0xAB})}},
        {"ipv4 cut inside port", B({0, 0, 0, 0x01, 0xC0, 0x00, 0x02, 0x01, 0x00}), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unwrapDatagram(c.datagram), c.expected) << c.name;
    }
}

TEST(DatagramUnwrap, RoundTripsWrap) {
    const Bytes payload = B({0, 1, 2, 0xFF});
    for (const auto& target : {Target::domain("host.example", 443), Target::ipv4(v4("192.0.2.1"), 53),
                               Target::ipv6(*platform::IPv6Address::fromText("::1"), 9)}) {
        EXPECT_EQ(unwrapDatagram(wrapDatagram(payload, target)), std::pair(target, payload));
    }
}

}  // namespace
}  // namespace ferrow::Socks5
