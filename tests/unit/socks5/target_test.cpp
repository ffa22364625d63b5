/*
 * Checks Target end to end. It covers choosing a name or an address from an endpoint and a
 * reported hostname, and deciding whether an address or name is local. It also covers turning a
 * Target back into an endpoint and writing the address field with a 255-byte name cut. Parsing is
 * checked for bounds, offsets and UTF-8 repair, followed by the text description, equality and
 * hashing. Each table lists input and expected value side by side, so a new rule is added as one
 * more row.
 */
#include "socks5/target.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

#include "unit/socks5/bytes_util.hpp"

namespace ferrow::Socks5 {
namespace {

using platform::Endpoint;
using platform::HostPortEndpoint;
using platform::IPv4Address;
using platform::IPv6Address;
using test::B;
using test::text;
using test::operator+;

// Like v6 below, this dereferences without a check, so only valid literals may be passed.
IPv4Address v4(const char* literal) { return *IPv4Address::fromText(literal); }
IPv6Address v6(const char* literal) { return *IPv6Address::fromText(literal); }

// Per the cases below, an IP literal passed here yields an address target, not a name.
Endpoint hostPort(const char* host, std::uint16_t port) {
    return HostPortEndpoint{platform::hostFromText(host), platform::Port{port}};
}

struct MakeCase {
    const char* name;
    Endpoint endpoint;
    std::optional<std::string> hostname;
    std::optional<Target> expected;
};

// A reported hostname replaces the address only when it is non-empty and not an IPv4 or IPv6
// literal. The interface of a named endpoint is dropped, and an endpoint that is neither host nor
// address gives nullopt even when a name is reported.
TEST(TargetMake, ChoosesNameOrAddress) {
    const MakeCase cases[] = {
        {"reported name wins", hostPort("192.0.2.1", 443), "service.example",
         Target::domain("service.example", 443)},
        {"empty name ignored", hostPort("192.0.2.1", 80), "", Target::ipv4(v4("192.0.2.1"), 80)},
        {"v6 literal name ignored", hostPort("192.0.2.1", 80), "2001:db8::5",
         Target::ipv4(v4("192.0.2.1"), 80)},
        {"v4 literal name ignored", hostPort("198.51.100.1", 443), "192.0.2.7",
         Target::ipv4(v4("198.51.100.1"), 443)},
        {"name endpoint", hostPort("host.example", 22), std::nullopt, Target::domain("host.example", 22)},
        {"name endpoint drops interface", HostPortEndpoint{platform::HostName{"host.example", "en0"}, {22}},
         std::nullopt, Target::domain("host.example", 22)},
        {"v6 endpoint", hostPort("2001:db8::1", 53), std::nullopt, Target::ipv6(v6("2001:db8::1"), 53)},
        {"port 0 kept", hostPort("192.0.2.1", 0), std::nullopt, Target::ipv4(v4("192.0.2.1"), 0)},
        {"other endpoint", platform::OtherEndpoint{"unix:/tmp/socket"}, "service.example", std::nullopt},
        {"other endpoint, no name", platform::OtherEndpoint{"bonjour"}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Target::make(c.endpoint, c.hostname), c.expected) << c.name;
    }
}

// The probes sit at range edges: 100.64 to 100.127 and 172.16 to 172.31 are local while their
// neighbours are not. For IPv6, fe80 to febf and fc00 to fdff are local, while "::" and v4-mapped
// loopback are not. Names are local when equal to localhost in any case or ending in .local or
// .localhost; bare "local" is not.
TEST(TargetIsLocal, FollowsTheLocalRanges) {
    for (const char* local :
         {"0.0.0.0", "10.1.2.3", "100.64.0.1", "100.127.255.255", "127.0.0.1", "169.254.1.1", "172.16.0.1",
          "172.31.255.255", "192.168.0.1", "224.0.0.251", "255.255.255.255"}) {
        EXPECT_TRUE(Target::ipv4(v4(local), 443).isLocal()) << local;
    }
    for (const char* remote : {"100.63.255.255", "100.128.0.1", "172.15.0.1", "172.32.0.1", "192.169.0.1",
                               "192.0.2.1", "255.255.255.254", "8.8.8.8"}) {
        EXPECT_FALSE(Target::ipv4(v4(remote), 443).isLocal()) << remote;
    }
    for (const char* local : {"::1", "fe80::1", "febf::1", "ff02::1", "fc00::1", "fdff::1"}) {
        EXPECT_TRUE(Target::ipv6(v6(local), 443).isLocal()) << local;
    }
    for (const char* remote : {"::", "2001:db8::1", "fe00::1", "fec0::1", "::ffff:127.0.0.1"}) {
        EXPECT_FALSE(Target::ipv6(v6(remote), 443).isLocal()) << remote;
    }
    for (const char* local :
         {"localhost", "LOCALHOST", "printer.local", "Printer.LOCAL", "api.localhost", ".local"}) {
        EXPECT_TRUE(Target::domain(local, 80).isLocal()) << local;
    }
    for (const char* remote : {"local", "localhost.example", "notlocal", "host.locala", "", "xlocalhost"}) {
        EXPECT_FALSE(Target::domain(remote, 80).isLocal()) << remote;
    }
}

// A domain becomes a HostName with no interface, and addresses stay addresses with their port.
TEST(TargetEndpoint, IsHostAndPort) {
    EXPECT_EQ(Target::domain("host.example", 8080).endpoint(),
              (HostPortEndpoint{platform::HostName{"host.example", std::nullopt}, {8080}}));
    EXPECT_EQ(Target::ipv4(v4("192.0.2.1"), 53).endpoint(), (HostPortEndpoint{v4("192.0.2.1"), {53}}));
    EXPECT_EQ(Target::ipv6(v6("2001:db8::1"), 0).endpoint(), (HostPortEndpoint{v6("2001:db8::1"), {0}}));
}

// 0x0F is 15, the length of "service.example". Ports are big-endian: 0x01BB = 443 and 0x0035 = 53.
TEST(TargetEncoded, WritesRfc1928AddressFields) {
    EXPECT_EQ(Target::domain("service.example", 443).encoded(),
              B({0x03, 0x0F}) + text("service.example") + B({0x01, 0xBB}));
    EXPECT_EQ(Target::ipv4(v4("192.0.2.1"), 53).encoded(), B({0x01, 192, 0, 2, 1, 0x00, 0x35}));
    EXPECT_EQ(Target::ipv6(v6("2001:db8::1"), 65535).encoded(),
              B({0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF}));
    EXPECT_EQ(Target::domain("", 80).encoded(), B({0x03, 0x00, 0x00, 0x50}));
}

// Total size is ATYP + length + 255 name bytes + 2 port bytes = 259.
TEST(TargetEncoded, CutsLongNamesAtByte255) {
    const std::string longName(300, 'a');
    const Bytes encoded = Target::domain(longName, 1).encoded();
    ASSERT_EQ(encoded.size(), 255u + 4);
    EXPECT_EQ(encoded[1], 255);
    EXPECT_EQ(Bytes(encoded.begin() + 2, encoded.end() - 2), text(std::string(255, 'a')));

    // 254 ASCII bytes then "é" (C3 A9): the cut falls inside the character.
    const std::string split = std::string(254, 'b') + "\xC3\xA9";
    // The cut counts bytes, not characters, so the first byte 0xC3 of the split character survives
    // at index 256.
    const Bytes cut = Target::domain(split, 1).encoded();
    EXPECT_EQ(cut[1], 255);
    EXPECT_EQ(cut[2 + 254], 0xC3);
    EXPECT_EQ(cut.size(), 255u + 4);
}

struct ParseCase {
    const char* name;
    Bytes bytes;
    std::size_t offset;
    std::optional<std::pair<Target, std::size_t>> expected;
};

// On success, parse returns the target and the index just past its port, counted from the start of
// the buffer (the offset-3 case ends at 10 = 3 + 7). Short input, an offset at or past the end,
// and ATYP 0 or 2 give nullopt. Port bytes 0x01 0x00 read as 256.
TEST(TargetParse, ReadsOrRefuses) {
    const Bytes v6bytes = B({0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x35});
    const ParseCase cases[] = {
        {"empty domain", B({0x03, 0x00, 0x01, 0xBB}), 0, std::pair{Target::domain("", 443), 4}},
        {"ipv4", B({0x01, 192, 0, 2, 1, 0x00, 0x35}), 0, std::pair{Target::ipv4(v4("192.0.2.1"), 53), 7}},
        {"ipv4 one byte short", B({0x01, 192, 0, 2, 1, 0x00}), 0, std::nullopt},
        {"ipv6", v6bytes, 0, std::pair{Target::ipv6(v6("2001:db8::1"), 53), 19}},
        {"ipv6 short", Bytes(v6bytes.begin(), v6bytes.end() - 1), 0, std::nullopt},
        {"domain", B({0x03, 0x04}) + text("host") + B({0x00, 0x50}), 0,
         std::pair{Target::domain("host", 80), 8}},
        {"domain without length", B({0x03}), 0, std::nullopt},
        {"domain short port", B({0x03, 0x04}) + text("host") + B({0x00}), 0, std::nullopt},
        {"offset at end", B({0x01, 192, 0, 2, 1, 0x00, 0x35}), 7, std::nullopt},
        {"offset past end", B({0x01}), 5, std::nullopt},
        {"atyp 2", B({0x02, 192, 0, 2, 1, 0x00, 0x35}), 0, std::nullopt},
        {"atyp 0", B({0x00, 192, 0, 2, 1, 0x00, 0x35}), 0, std::nullopt},
        {"after a header, trailing bytes untouched", B({0, 0, 0, 0x01, 10, 0, 0, 1, 0x01, 0x00, 0xAA, 0xBB}),
         3, std::pair{Target::ipv4(v4("10.0.0.1"), 256), 10}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Target::parse(c.bytes, c.offset), c.expected) << c.name;
    }
}

// Invalid bytes become U+FFFD (EF BF BD). A truncated sequence gives one mark, while overlong,
// surrogate and above-U+10FFFF sequences give one mark per byte.
TEST(TargetParse, RepairsInvalidUtf8InsteadOfRefusing) {
    struct Case {
        Bytes name;
        std::string expected;
    };
    const Case cases[] = {
        {B({'a', 0xFF, 'b'}),
         "a\xEF\xBF\xBD"
         "b"},
        {B({0xC3, 0xA9}), "\xC3\xA9"},  // valid é stays
        {B({0xC3}), "\xEF\xBF\xBD"},    // truncated sequence
        {B({0xE2, 0x82, 'x'}),
         "\xEF\xBF\xBD"
         "x"},                                          // truncated three-byte sequence, one mark
        {B({0xC0, 0xAF}), "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
        {B({0xED, 0xA0, 0x80}), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                    // surrogate
        {B({0xF0, 0x9F, 0x98, 0x80}), "\xF0\x9F\x98\x80"},                                  // U+1F600
        {B({0xF4, 0x90, 0x80, 0x80}), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        const Bytes wire = B({0x03, static_cast<int>(c.name.size())}) + c.name + B({0x00, 0x35});
        const auto parsed = Target::parse(wire, 0);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->first, Target::domain(c.expected, 53));
        // The consumed count follows the raw wire length, not the longer repaired string.
        EXPECT_EQ(parsed->second, wire.size());
    }
}

// Encoding and then parsing gives back the same target, having consumed the whole encoding.
TEST(TargetParse, RoundTripsEncoded) {
    for (const auto& target : {Target::domain("service.example", 443), Target::ipv4(v4("192.0.2.1"), 53),
                               Target::ipv6(v6("2001:db8::1"), 8080), Target::domain("", 0)}) {
        EXPECT_EQ(Target::parse(target.encoded(), 0), std::pair(target, target.encoded().size()));
    }
}

// Only IPv6 addresses are bracketed; a domain containing ':' is written as-is.
TEST(TargetDescription, ReadsAsHostAndPort) {
    EXPECT_EQ(Target::domain("host.example", 443).description(), "host.example:443");
    EXPECT_EQ(Target::domain("a:b", 1).description(), "a:b:1");
    EXPECT_EQ(Target::ipv4(v4("192.0.2.1"), 53).description(), "192.0.2.1:53");
    EXPECT_EQ(Target::ipv6(v6("2001:db8::1"), 53).description(), "[2001:db8::1]:53");
}

// Equality compares the kind and the payload, and names are compared case-sensitively. IPv6
// compares by address value, so two spellings of one address are equal.
TEST(TargetEquality, ComparesCaseAndPayload) {
    EXPECT_NE(Target::ipv4(v4("192.0.2.1"), 53), Target::domain("192.0.2.1", 53));
    EXPECT_NE(Target::domain("Host.example", 53), Target::domain("host.example", 53));
    EXPECT_NE(Target::domain("host.example", 53), Target::domain("host.example", 54));
    EXPECT_EQ(Target::ipv6(v6("2001:db8::1"), 53), Target::ipv6(v6("2001:0db8:0::1"), 53));

    const std::unordered_set<Target> set{Target::domain("host.example", 53),
                                         Target::domain("host.example", 53),
                                         Target::ipv4(v4("192.0.2.1"), 53), Target::domain("192.0.2.1", 53)};
    // The duplicate domain collapses, but an IPv4 target and a domain with the same text stay
    // distinct, leaving 3.
    EXPECT_EQ(set.size(), 3u);
    EXPECT_EQ(std::hash<Target>{}(Target::ipv4(v4("192.0.2.1"), 53)),
              std::hash<Target>{}(Target::ipv4(v4("192.0.2.1"), 53)));
}

}  // namespace
}  // namespace ferrow::Socks5
