/*
 * Checks the address, host, port and endpoint value types against their text and byte forms. The
 * IPv4 and IPv6 tests parse literals, reject near-misses, rebuild values from raw bytes and check
 * the loopback, link-local and multicast flags. The host tests show that anything that is not a
 * literal becomes a name. The port and endpoint tests fix the numeric range and the printed forms,
 * including brackets around IPv6 hosts.
 */
#include "platform/endpoint.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ferrow::platform {
namespace {

TEST(IPv4AddressTest, LiteralsAndBytes) {
    // A parsed literal exposes its four octets in order and prints back to the same text.
    const auto address = IPv4Address::fromText("192.0.2.17");
    ASSERT_TRUE(address);
    EXPECT_EQ(address->rawValue(), (IPv4Address::Raw{192, 0, 2, 17}));
    EXPECT_EQ(address->text(), "192.0.2.17");

    // Each rejected text misses by one detail: too few or too many parts, an octet above 255, a
    // leading zero, trailing space, or not IPv4 at all.
    for (const char* notLiteral :
         {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", "::1", "localhost"}) {
        EXPECT_FALSE(IPv4Address::fromText(notLiteral)) << notLiteral;
    }
    // The length 8 keeps the trailing NUL inside the string, so the parser must see it and reject
    // it rather than stop at it.
    EXPECT_FALSE(IPv4Address::fromText(std::string("1.2.3.4\0", 8)));

    const std::vector<std::uint8_t> four{10, 0, 0, 1};
    ASSERT_TRUE(IPv4Address::fromBytes(four));
    EXPECT_EQ(IPv4Address::fromBytes(four)->text(), "10.0.0.1");
    // fromBytes takes exactly four bytes; both three and sixteen give an empty result.
    EXPECT_FALSE(IPv4Address::fromBytes(std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_FALSE(IPv4Address::fromBytes(std::vector<std::uint8_t>(16, 0)));
    EXPECT_EQ(IPv4Address::any().text(), "0.0.0.0");
}

// One row of expected flags for a literal; the IPv4 and IPv6 tables both use it, and each row sets
// at most one flag.
struct Classification {
    const char* text;
    bool loopback;
    bool linkLocal;
    bool multicast;
};

TEST(IPv4AddressTest, Classifications) {
    // Rows sit on both sides of each range edge, so a rule that is off by one octet value fails a
    // row.
    const Classification cases[] = {
        {"127.0.0.1", true, false, false},        {"127.255.255.254", true, false, false},
        {"128.0.0.1", false, false, false},       {"169.254.0.1", false, true, false},
        {"169.253.255.255", false, false, false}, {"224.0.0.1", false, false, true},
        {"239.255.255.255", false, false, true},  {"240.0.0.1", false, false, false},
        {"0.0.0.0", false, false, false},
    };
    for (const auto& c : cases) {
        const auto address = IPv4Address::fromText(c.text);
        ASSERT_TRUE(address) << c.text;
        EXPECT_EQ(address->isLoopback(), c.loopback) << c.text;
        EXPECT_EQ(address->isLinkLocal(), c.linkLocal) << c.text;
        EXPECT_EQ(address->isMulticast(), c.multicast) << c.text;
    }
}

TEST(IPv6AddressTest, LiteralsBytesAndScope) {
    const auto loopback = IPv6Address::fromText("::1");
    ASSERT_TRUE(loopback);
    IPv6Address::Raw raw{};
    raw[15] = 1;
    EXPECT_EQ(loopback->rawValue(), raw);
    EXPECT_EQ(loopback->text(), "::1");

    // Text output is the compressed form, with leading zeros dropped and the zero run written as a
    // double colon; a mapped IPv4 tail keeps its dotted form.
    EXPECT_EQ(IPv6Address::fromText("2001:0db8:0000:0000:0000:0000:0000:0001")->text(), "2001:db8::1");
    EXPECT_EQ(IPv6Address::fromText("::ffff:192.0.2.1")->text(), "::ffff:192.0.2.1");

    // The zone after the percent sign is kept as interfaceName and printed back.
    const auto scoped = IPv6Address::fromText("fe80::1%eth0");
    ASSERT_TRUE(scoped);
    EXPECT_EQ(scoped->interfaceName(), std::optional<std::string>("eth0"));
    EXPECT_EQ(scoped->text(), "fe80::1%eth0");
    // The zone takes part in equality, so the same address without it compares unequal.
    EXPECT_NE(*scoped, *IPv6Address::fromText("fe80::1"));

    // An empty zone, two double colons, a five-digit group, an IPv4 literal and bracketed text are
    // all refused.
    for (const char* notLiteral :
         {"", ":::", "1::2::3", "fe80::1%", "12345::", "192.0.2.1", "[::1]", "host"}) {
        EXPECT_FALSE(IPv6Address::fromText(notLiteral)) << notLiteral;
    }

    const std::vector<std::uint8_t> sixteen(raw.begin(), raw.end());
    ASSERT_TRUE(IPv6Address::fromBytes(sixteen));
    EXPECT_EQ(*IPv6Address::fromBytes(sixteen), *loopback);
    EXPECT_FALSE(IPv6Address::fromBytes(std::vector<std::uint8_t>(4, 0)));
    EXPECT_EQ(IPv6Address::any().text(), "::");
}

TEST(IPv6AddressTest, Classifications) {
    // The mapped-loopback row expects no loopback flag, so IPv6 classification does not look
    // through the mapped IPv4 part.
    const Classification cases[] = {
        {"::1", true, false, false},
        {"::", false, false, false},
        {"::2", false, false, false},
        {"fe80::1", false, true, false},
        {"febf::1", false, true, false},
        {"fec0::1", false, false, false},
        {"ff02::1", false, false, true},
        {"2001:db8::1", false, false, false},
        {"::ffff:127.0.0.1", false, false, false},
    };
    for (const auto& c : cases) {
        const auto address = IPv6Address::fromText(c.text);
        ASSERT_TRUE(address) << c.text;
        EXPECT_EQ(address->isLoopback(), c.loopback) << c.text;
        EXPECT_EQ(address->isLinkLocal(), c.linkLocal) << c.text;
        EXPECT_EQ(address->isMulticast(), c.multicast) << c.text;
    }
}

TEST(HostTest, FromTextReadsLiteralsElseNames) {
    // Literals become IPv4 or IPv6 hosts; everything else, even a partial dotted number or the
    // empty string, is kept as a HostName with an empty second field.
    EXPECT_EQ(hostFromText("10.1.2.3"), Host(IPv4Address(IPv4Address::Raw{10, 1, 2, 3})));
    EXPECT_TRUE(std::holds_alternative<IPv6Address>(hostFromText("2001:db8::7")));
    EXPECT_EQ(hostFromText("proxy.example.com"), Host(HostName{"proxy.example.com", std::nullopt}));
    EXPECT_EQ(hostFromText("10.1.2"), Host(HostName{"10.1.2", std::nullopt}));
    EXPECT_EQ(hostFromText(""), Host(HostName{"", std::nullopt}));

    // hostText inverts hostFromText for each kind of host, a scoped IPv6 literal included.
    for (const char* text : {"10.1.2.3", "2001:db8::7", "fe80::1%lo", "proxy.example.com"}) {
        EXPECT_EQ(hostText(hostFromText(text)), text);
    }
}

TEST(PortTest, AcceptsEverySixteenBitValue) {
    // make takes an int, so out-of-range values such as 65536 and -1 are refused instead of
    // wrapped.
    EXPECT_EQ(Port::make(0), Port{0});
    EXPECT_EQ(Port::make(1080), Port{1080});
    EXPECT_EQ(Port::make(65535), Port{65535});
    EXPECT_FALSE(Port::make(65536));
    EXPECT_FALSE(Port::make(-1));
    EXPECT_EQ(Port::any().rawValue, 0);
}

TEST(EndpointTest, TextForms) {
    // IPv6 hosts are bracketed so that the port colon stays unambiguous; other endpoints print
    // their text unchanged.
    EXPECT_EQ(endpointText(HostPortEndpoint{*IPv4Address::fromText("192.0.2.1"), Port{443}}),
              "192.0.2.1:443");
    EXPECT_EQ(endpointText(HostPortEndpoint{*IPv6Address::fromText("2001:db8::1"), Port{53}}),
              "[2001:db8::1]:53");
    EXPECT_EQ(endpointText(HostPortEndpoint{HostName{"example.com", std::nullopt}, Port{80}}),
              "example.com:80");
    EXPECT_EQ(endpointText(OtherEndpoint{"unix:/tmp/socket"}), "unix:/tmp/socket");
}

}  // namespace
}  // namespace ferrow::platform
