/*
 * Drives a UDPRelay over fake flow, queue, clock and network to check the association handshake,
 * the choice of relay endpoint, datagram wrapping and counting, reply senders shown to the
 * application, timeouts, and how the relay ends. startRelaying goes through the two-connection
 * setup. The control connection gets the grant with a bound address, then the relay opens a second
 * connection to the endpoint derived from it. Only when that one is ready does the flow open and
 * reading start. Counts are kept as per-call pairs so tests can check each report and its order.
 */
#include "relay/udp_relay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "platform/fake/fake_connection.hpp"
#include "platform/fake/fake_flow.hpp"
#include "platform/fake/fake_queue.hpp"
#include "socks5/datagram.hpp"
#include "unit/support/fake_proxy.hpp"

namespace ferrow {
namespace {

using namespace std::chrono_literals;
using platform::ConnectionState;
using platform::Endpoint;
using platform::FlowDatagram;
using platform::HostName;
using platform::HostPortEndpoint;
using platform::IPv4Address;
using platform::PlatformError;
using platform::Port;
using Socks5::Target;
using testing::bytesOf;

// Builds an IPv4 host-and-port endpoint for the flow side; name below builds the same with a host
// name.
Endpoint v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    return HostPortEndpoint{IPv4Address({a, b, c, d}), Port{port}};
}
Endpoint name(const std::string& host, std::uint16_t port) {
    return HostPortEndpoint{HostName{host, {}}, Port{port}};
}

class UDPRelayTest : public ::testing::Test {
protected:
    UDPRelayTest() {
        config.host = "198.51.100.9";
        config.port = 1080;
        flow = std::make_shared<platform::FakeUdpFlow>(queue);
        relay = std::make_shared<UDPRelay>(
            flow, RelayEnvironment{queue, network, clock},
            [this](std::int64_t up, std::int64_t down) {
                // Each report is kept separately rather than summed, so tests can see one report
                // per datagram and its direction.
                counted.push_back({up, down});
            },
            [this](Relay&, std::optional<Error> error) { ends.push_back(std::move(error)); });
    }

    ~UDPRelayTest() override {
        // Stop and drain before destruction so queued work runs while the fakes still exist.
        relay->stop();
        queue.runUntilIdle();
    }

    // Association granted with `bound`, relay connection ready, flow open, pumps running.
    void startRelaying(const Target& bound = Target::ipv4(IPv4Address({0, 0, 0, 0}), 40000)) {
        queue.sync([&] { relay->start(config); });
        control = network.last();
        // The first connection the relay opens is the control connection; once grant answers it
        // with bound, network.last() is the second connection, to the relay endpoint.
        testing::grant(*control, bound);
        ASSERT_TRUE(queue.runUntilIdle());
        udp = network.last();
        ASSERT_NE(udp, control) << "the relay connection was made";
        // The flow opens only after this relay connection reports ready.
        udp->reportState(ConnectionState::ready());
        ASSERT_TRUE(queue.runUntilIdle());
        ASSERT_EQ(flow->openCalls(), 1);
        ASSERT_TRUE(flow->readPending());
    }

    // The proxy answers with a datagram from `source`.
    void reply(const Target& source, const Bytes& payload) {
        // Puts the SOCKS5 UDP header naming source in front of the payload, as a proxy returns a
        // datagram from a remote host.
        udp->deliverDatagram(Socks5::wrapDatagram(payload, source));
        queue.runUntilIdle();
    }

    Endpoint lastReplySender() const { return flow->written().back().endpoint; }

    platform::FakeQueue queue;
    platform::FakeClock clock{queue};
    platform::FakeNetwork network{queue};
    FerrowConfig config;
    std::shared_ptr<platform::FakeUdpFlow> flow;
    std::shared_ptr<UDPRelay> relay;
    std::shared_ptr<platform::FakeConnection> control;
    std::shared_ptr<platform::FakeConnection> udp;
    std::vector<std::pair<std::int64_t, std::int64_t>> counted;
    std::vector<std::optional<Error>> ends;
};

TEST_F(UDPRelayTest, UnspecifiedBoundAddressMeansTheProxyHost) {
    struct Case {
        Target bound;
        platform::HostPortEndpoint expected;
    };
    const std::vector<Case> cases = {
        {Target::ipv4(IPv4Address({0, 0, 0, 0}), 5000), {IPv4Address({198, 51, 100, 9}), Port{5000}}},
        {Target::ipv6(platform::IPv6Address::any(), 5001), {IPv4Address({198, 51, 100, 9}), Port{5001}}},
        {Target::ipv4(IPv4Address({203, 0, 113, 4}), 5002), {IPv4Address({203, 0, 113, 4}), Port{5002}}},
        {Target::domain("relay.example", 5003), {HostName{"relay.example", {}}, Port{5003}}},
    };
    for (const auto& c : cases) {
        // An all-zero IPv4 or IPv6 bound address is replaced by the proxy host with the bound port
        // kept; any other address, or a domain, is used as given.
        EXPECT_EQ(UDPRelay::relayEndpoint(c.bound, "198.51.100.9"), c.expected) << c.bound.description();
    }
    // A proxy host that is not an address literal is kept as a host name.
    EXPECT_EQ(UDPRelay::relayEndpoint(Target::ipv4(IPv4Address({0, 0, 0, 0}), 7), "proxy.example"),
              (HostPortEndpoint{HostName{"proxy.example", {}}, Port{7}}));

    startRelaying(Target::ipv4(IPv4Address({0, 0, 0, 0}), 40000));
    EXPECT_EQ(udp->udpEndpoint, (HostPortEndpoint{IPv4Address({198, 51, 100, 9}), Port{40000}}));
    // The association request is the second send: version 5, command 3, reserved 0, address type
    // 1, then four zero address bytes and a zero port.
    EXPECT_EQ(control->sent()[1].content, (Bytes{0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
}

TEST_F(UDPRelayTest, WrapsEachDatagramCountsPayloadOnlyAndSkipsUnusableDestinations) {
    startRelaying();
    flow->appSends({{Bytes(100, 0x11), v4(192, 0, 2, 1, 53)},
                    {bytesOf("skip"), platform::OtherEndpoint{"/run/socket"}},
                    {bytesOf("named"), name("host.example", 443)}});
    queue.runUntilIdle();
    // Of three datagrams only two are sent: the one addressed to an OtherEndpoint cannot go into a
    // SOCKS5 header and is dropped without ending the relay.
    ASSERT_EQ(udp->sent().size(), 2u);
    EXPECT_EQ(udp->sent()[0].content,
              Socks5::wrapDatagram(Bytes(100, 0x11), Target::ipv4(IPv4Address({192, 0, 2, 1}), 53)));
    EXPECT_EQ(udp->sent()[1].content,
              Socks5::wrapDatagram(bytesOf("named"), Target::domain("host.example", 443)));
    // Counts cover payload only, not the header: 100, then 5 for "named", and nothing for the
    // skipped datagram.
    EXPECT_EQ(counted, (std::vector<std::pair<std::int64_t, std::int64_t>>{{100, 0}, {5, 0}}));
    EXPECT_TRUE(flow->readPending()) << "the relay keeps reading";

    reply(Target::ipv4(IPv4Address({192, 0, 2, 1}), 53), Bytes(30, 0x22));
    ASSERT_EQ(flow->written().size(), 1u);
    EXPECT_EQ(flow->written()[0].payload, Bytes(30, 0x22));
    // A 30-byte reply payload is counted as download.
    EXPECT_EQ(counted.back(), (std::pair<std::int64_t, std::int64_t>{0, 30}));
    EXPECT_TRUE(ends.empty());
}

TEST_F(UDPRelayTest, ReplySenderFollowsTheRememberedDestinations) {
    startRelaying();
    // The relay remembers each destination the application sent to, here one name and two
    // addresses that share port 443; replies are then mapped back to a remembered sender.
    flow->appSends({{bytesOf("a"), name("dns.example", 53)},
                    {bytesOf("b"), v4(192, 0, 2, 7, 443)},
                    {bytesOf("c"), v4(192, 0, 2, 8, 443)}});
    queue.runUntilIdle();

    // Remembered source: presented as itself.
    reply(Target::ipv4(IPv4Address({192, 0, 2, 7}), 443), bytesOf("r"));
    EXPECT_EQ(lastReplySender(), v4(192, 0, 2, 7, 443));
    // Unremembered address with a port that only the named destination used: presented as the name.
    reply(Target::ipv4(IPv4Address({203, 0, 113, 53}), 53), bytesOf("r"));
    EXPECT_EQ(lastReplySender(), name("dns.example", 53));
    // Port shared by two destinations, or by none: presented as the source the proxy reported.
    reply(Target::ipv4(IPv4Address({203, 0, 113, 1}), 443), bytesOf("r"));
    EXPECT_EQ(lastReplySender(), v4(203, 0, 113, 1, 443));
    reply(Target::ipv4(IPv4Address({203, 0, 113, 1}), 9999), bytesOf("r"));
    EXPECT_EQ(lastReplySender(), v4(203, 0, 113, 1, 9999));
}

TEST_F(UDPRelayTest, TheSixtyFifthDestinationPushesOutTheFirst) {
    startRelaying();
    // Destination i uses port 1000 + i; sending again to the first does not move it.
    std::vector<FlowDatagram> batch;
    for (std::uint16_t i = 0; i < 64; ++i) {
        batch.push_back({bytesOf("x"), v4(192, 0, 2, 1, static_cast<std::uint16_t>(1000 + i))});
    }
    batch.push_back({bytesOf("x"), v4(192, 0, 2, 1, 1000)});
    flow->appSends(batch);
    queue.runUntilIdle();
    reply(Target::ipv4(IPv4Address({203, 0, 113, 1}), 1000), bytesOf("r"));
    EXPECT_EQ(lastReplySender(), v4(192, 0, 2, 1, 1000)) << "the first destination is still remembered";

    // A new destination on port 2000 is the sixty-fifth entry and pushes out the oldest, port
    // 1000, because the earlier repeat send did not refresh it.
    flow->appSends({{bytesOf("x"), v4(192, 0, 2, 1, 2000)}});
    queue.runUntilIdle();
    reply(Target::ipv4(IPv4Address({203, 0, 113, 1}), 1000), bytesOf("r"));
    EXPECT_EQ(lastReplySender(), v4(203, 0, 113, 1, 1000)) << "the first destination was pushed out";
    reply(Target::ipv4(IPv4Address({203, 0, 113, 1}), 1001), bytesOf("r"));
    EXPECT_EQ(lastReplySender(), v4(192, 0, 2, 1, 1001)) << "the second one is still there";
}

TEST_F(UDPRelayTest, IdleRelayEndsAtTheFirstCheckAfterMoreThan120Seconds) {
    startRelaying();
    queue.advance(100s);
    flow->appSends({{bytesOf("ping"), v4(192, 0, 2, 1, 53)}});
    queue.runUntilIdle();
    // A reply with a bad header is dropped and does not count as activity.
    queue.advance(50s);
    // Its third byte, the fragment byte, is 1, so unwrap drops it; had it counted as activity at
    // 150 s, the check at 240 s would find only 90 s and the relay would stay.
    udp->deliverDatagram(Bytes{0x00, 0x00, 0x01, 0x01, 192, 0, 2, 1, 0, 53});
    queue.advance(60s);  // the check at 210 s finds 110 s of silence
    EXPECT_TRUE(ends.empty());
    EXPECT_TRUE(flow->written().empty());
    queue.advance(30s - 1ms);
    EXPECT_TRUE(ends.empty());
    queue.advance(1ms);  // the check at 240 s finds 140 s
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_FALSE(ends[0].has_value());
    // An idle end carries no error and cancels both the relay connection and the control
    // connection.
    EXPECT_TRUE(udp->cancelled());
    EXPECT_TRUE(control->cancelled());
}

TEST_F(UDPRelayTest, AcceptedReplyResetsTheIdleClock) {
    startRelaying();
    queue.advance(115s);
    // With the reply at 115 s as the new last activity, silence first passes 120 s just after 235
    // s, so the 240 s check is the one that ends it.
    reply(Target::ipv4(IPv4Address({192, 0, 2, 1}), 53), bytesOf("pong"));
    queue.advance(120s);  // checks at 120 .. 232: at most 117 s of silence
    EXPECT_TRUE(ends.empty());
    queue.advance(30s);  // the check at 240 s still sees 125 s
    EXPECT_EQ(ends.size(), 1u);
}

TEST_F(UDPRelayTest, ControlConnectionEndingOrSpeakingEndsTheRelayWithoutError) {
    // Three ways the control connection signals the end, each on a fresh flow and relay: any data
    // on it, end of stream, or a failed state.
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        ends.clear();
        flow = std::make_shared<platform::FakeUdpFlow>(queue);
        relay = std::make_shared<UDPRelay>(
            flow, RelayEnvironment{queue, network, clock}, [](std::int64_t, std::int64_t) {},
            [this](Relay&, std::optional<Error> error) { ends.push_back(error); });
        startRelaying();
        switch (variant) {
            case 0:
                // A single byte on the control connection after the grant is enough to end the
                // relay.
                control->deliver({0x00});
                break;
            case 1:
                control->deliverEndOfStream();
                break;
            default:
                control->reportState(ConnectionState::failed(PlatformError{"Connection reset by peer"}));
        }
        queue.runUntilIdle();
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_FALSE(ends[0].has_value());
        EXPECT_TRUE(flow->readClose().closed);
        EXPECT_FALSE(flow->readClose().error.has_value());
    }
}

TEST_F(UDPRelayTest, RelayConnectionFailureCarriesThePlatformError) {
    queue.sync([&] { relay->start(config); });
    control = network.last();
    testing::grant(*control);
    queue.runUntilIdle();
    udp = network.last();
    // The relay connection fails before it is ready, so the end carries the platform error's text
    // and no SOCKS5 failure, and the flow is never opened.
    udp->reportState(ConnectionState::failed(PlatformError{"Network is unreachable"}));
    queue.runUntilIdle();
    ASSERT_EQ(ends.size(), 1u);
    ASSERT_TRUE(ends[0].has_value());
    EXPECT_EQ(ends[0]->description(), "Network is unreachable");
    EXPECT_EQ(ends[0]->socks5Failure(), nullptr);
    EXPECT_EQ(flow->openCalls(), 0);
}

TEST_F(UDPRelayTest, SilentAssociationFailsAfterFifteenSeconds) {
    queue.sync([&] { relay->start(config); });
    // The control connection is ready but never answers, so the 15 s negotiation deadline fires
    // with the SOCKS5 timedOut failure and the matching text on the flow's read side.
    network.last()->reportState(ConnectionState::ready());
    queue.advance(15s - 1ms);
    EXPECT_TRUE(ends.empty());
    queue.advance(1ms);
    ASSERT_EQ(ends.size(), 1u);
    ASSERT_NE(ends[0]->socks5Failure(), nullptr);
    EXPECT_EQ(*ends[0]->socks5Failure(), Socks5::Failure::timedOut());
    EXPECT_EQ(flow->readClose().error, (PlatformError{"The proxy didn't answer in time."}));
}

TEST_F(UDPRelayTest, EmptyListFromTheApplicationEndsTheRelay) {
    startRelaying();
    // An empty batch from the application is taken as the end and closes the relay without error.
    flow->appSends({});
    queue.runUntilIdle();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_FALSE(ends[0].has_value());
}

TEST_F(UDPRelayTest, StopDuringAssociationLeavesNoConnectionOpen) {
    queue.sync([&] { relay->start(config); });
    control = network.last();
    relay->stop();
    relay->stop();
    queue.runUntilIdle();
    ASSERT_EQ(ends.size(), 1u);
    // A grant after the stop cancels the control connection instead of opening the relay
    // connection, so the network holds only the one connection.
    testing::grant(*control);
    queue.runUntilIdle();
    EXPECT_TRUE(control->cancelled());
    EXPECT_EQ(network.connections().size(), 1u) << "no relay connection is opened";
    EXPECT_EQ(ends.size(), 1u);
}

}  // namespace
}  // namespace ferrow
