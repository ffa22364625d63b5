/*
 * Tests the UDP flow that reads the datagrams an application sends to a loopback socket and writes
 * replies back to it. UdpFlowHarness owns a raw socket playing the application, binds the flow's
 * app-facing asio socket on the same address and runs the flow on an io thread, and it turns
 * reads, writes and opens into blocking calls. The input tests check the destination attached to
 * each datagram, either the kernel's original destination or the one a DestinationResolver maps it
 * to, and that datagrams from strangers are dropped. The output tests check which source address
 * the application sees for each reply, including fallbacks and addresses that need root to bind.
 * The last tests cover answering a reply source and closing each direction.
 */
#include "platform/real/socket_udp_flow.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/flows/flow_test_support.hpp"

namespace ferrow::platform::real {
namespace {

using test::await;
using test::Fd;

using ReadResult = std::pair<std::optional<std::vector<FlowDatagram>>, std::optional<PlatformError>>;

Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string text(const Bytes& data) { return std::string(data.begin(), data.end()); }

// Wraps a host and a raw port number as an Endpoint; named() builds the hostname variant with no
// second field.
Endpoint hostPort(Host host, std::uint16_t port) { return HostPortEndpoint{std::move(host), Port{port}}; }
Endpoint named(const std::string& name, std::uint16_t port) { return hostPort(HostName{name, std::nullopt}, port); }

// The test plays one application UDP socket on `loopback`; the flow's app-facing socket is bound
// there too, and the application addresses its datagrams to it.
class UdpFlowHarness {
public:
    // The app-facing socket is bound to port 0 so the system picks a port, which is read back
    // before the socket is moved into the flow.
    explicit UdpFlowHarness(const std::string& loopback, SocketUdpFlow::DestinationResolver resolver = {},
                            bool announceApplication = false)
        : app_(test::boundSocket(SOCK_DGRAM, loopback)), loopback_(loopback) {
        const auto address = asio::ip::make_address(loopback);
        asio::ip::udp::socket appFacing(io_.context(), asio::ip::udp::endpoint(address, 0));
        flowPort_ = appFacing.local_endpoint().port();
        std::optional<asio::ip::udp::endpoint> application;
        // When the application's endpoint is announced, the flow knows it from the start;
        // otherwise it learns it from the first datagram the application sends.
        if (announceApplication) {
            application = asio::ip::udp::endpoint(address, test::localPort(app_.get()));
        }
        flow_ = std::make_shared<SocketUdpFlow>(io_.context(), std::move(appFacing), FlowMetaData{"com.example.app", {}},
                                                application, std::move(resolver));
    }
    // Both closes are queued before open(), whose blocking wait means they have run before the
    // flow and its io thread go away.
    ~UdpFlowHarness() {
        flow_->closeReadWithError(std::nullopt);
        flow_->closeWriteWithError(std::nullopt);
        open();  // runs after the closes on the flow's strand
    }

    SocketUdpFlow& flow() { return *flow_; }
    std::uint16_t flowPort() const { return flowPort_; }
    std::string flowText() const { return loopback_.find(':') == std::string::npos
                                              ? loopback_ + ":" + std::to_string(flowPort_)
                                              : "[" + loopback_ + "]:" + std::to_string(flowPort_); }

    std::optional<PlatformError> open() {
        std::promise<std::optional<PlatformError>> promise;
        auto future = promise.get_future();
        flow_->open([&promise](std::optional<PlatformError> error) { promise.set_value(error); });
        return await(future);
    }

    // The future is returned before the completion runs, so the promise is shared with the
    // handler, which keeps it alive after this call returns.
    std::future<ReadResult> startRead() {
        auto promise = std::make_shared<std::promise<ReadResult>>();
        auto future = promise->get_future();
        flow_->readDatagrams([promise](std::optional<std::vector<FlowDatagram>> datagrams,
                                       std::optional<PlatformError> error) {
            promise->set_value({std::move(datagrams), std::move(error)});
        });
        return future;
    }

    // Reads until `count` datagrams arrived (one read may deliver several).
    std::vector<FlowDatagram> read(std::size_t count) {
        std::vector<FlowDatagram> all;
        // One read may return several datagrams, so each completion is appended and the loop stops
        // at count or more; an error or an empty batch ends it with a failure.
        while (all.size() < count) {
            auto future = startRead();
            auto [datagrams, error] = await(future);
            if (error || !datagrams || datagrams->empty()) {
                ADD_FAILURE() << "read ended: " << (error ? error->description : "no datagrams");
                break;
            }
            all.insert(all.end(), datagrams->begin(), datagrams->end());
        }
        return all;
    }

    // Blocks until the write completes; an engaged result is the flow's refusal or failure.
    std::optional<PlatformError> write(std::vector<FlowDatagram> datagrams) {
        std::promise<std::optional<PlatformError>> promise;
        auto future = promise.get_future();
        flow_->writeDatagrams(std::move(datagrams),
                              [&promise](std::optional<PlatformError> error) { promise.set_value(error); });
        return await(future);
    }

    void appSend(const std::string& payload, const std::string& address, std::uint16_t port) {
        socklen_t length = 0;
        const auto to = test::socketAddress(address, port, length);
        ASSERT_EQ(::sendto(app_.get(), payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                           length),
                  static_cast<ssize_t>(payload.size()));
    }
    void appSendToFlow(const std::string& payload) { appSend(payload, loopback_, flowPort_); }

    // One datagram the application received: payload and the source it saw.
    std::pair<std::string, std::string> appReceive() {
        // A bounded wait for the reply; on timeout or a recvfrom error an empty pair is returned
        // after the failure is recorded.
        if (!test::readable(app_.get())) {
            ADD_FAILURE() << "application got nothing in time";
            return {};
        }
        // 2048 bytes is enough for the short payloads these tests send.
        char buffer[2048];
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        const ssize_t count =
            ::recvfrom(app_.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (count < 0) {
            ADD_FAILURE() << "recvfrom failed";
            return {};
        }
        return {std::string(buffer, static_cast<std::size_t>(count)), test::addressText(from)};
    }

private:
    test::IoThread io_;
    Fd app_;
    std::string loopback_;
    std::uint16_t flowPort_ = 0;
    std::shared_ptr<SocketUdpFlow> flow_;
};

// --- Input: payloads with the destination the resolver reports.

struct DestinationCase {
    // Used as the instance name of the parameterized test.
    std::string name;
    // Given the flow's port and the peer's port, the resolver to install; none for the default.
    std::function<SocketUdpFlow::DestinationResolver(std::uint16_t flowPort, std::uint16_t peerPort)> resolver;
    // Gives the endpoint text every datagram must carry, given the harness and the peer's port.
    std::function<std::string(const UdpFlowHarness&, std::uint16_t peerPort)> expected;
};

class SocketUdpFlowDestinationTest : public ::testing::TestWithParam<DestinationCase> {};

// Three datagrams sent in order must be read in order, each tagged with the destination the case
// expects.
TEST_P(SocketUdpFlowDestinationTest, ReadsPayloadsWithTheirResolvedDestination) {
    // A real peer the datagrams stand for (an echo server in the relay tests).
    Fd peer = test::boundSocket(SOCK_DGRAM, "127.0.0.1");
    // The peer is never read; it only supplies a real port that the mapped cases point to.
    const auto peerPort = test::localPort(peer.get());
    // The flow's port is known only once bound; the resolver reads it through this capture.
    auto flowPortShared = std::make_shared<std::uint16_t>(0);
    // Left empty when the case has no resolver factory, so the flow falls back to its default
    // destination.
    SocketUdpFlow::DestinationResolver resolver;
    // The resolver must exist before the harness, but the flow's port is known only after the
    // harness binds, so the resolver reads the port through the shared pointer on each call
    // instead of capturing it.
    if (GetParam().resolver) {
        resolver = [flowPortShared, peerPort, make = GetParam().resolver](const Endpoint& original) {
            return make(*flowPortShared, peerPort)(original);
        };
    }
    // The port is stored right after construction, before open() and before any datagram can reach
    // the resolver.
    UdpFlowHarness harness("127.0.0.1", resolver);
    *flowPortShared = harness.flowPort();
    ASSERT_EQ(harness.open(), std::nullopt);

    harness.appSendToFlow("one");
    harness.appSendToFlow("two");
    harness.appSendToFlow("three");
    const auto datagrams = harness.read(3);
    ASSERT_EQ(datagrams.size(), 3u);
    EXPECT_EQ(text(datagrams[0].payload), "one");
    EXPECT_EQ(text(datagrams[1].payload), "two");
    EXPECT_EQ(text(datagrams[2].payload), "three");
    for (const auto& datagram : datagrams) {
        EXPECT_EQ(endpointText(datagram.endpoint), GetParam().expected(harness, peerPort));
    }
}

// Datagrams the application sent to the flow's own port stand for the mapped destination.
SocketUdpFlow::DestinationResolver mapOwnPortTo(std::uint16_t flowPort, Endpoint destination) {
    return [flowPort, destination](const Endpoint& original) {
        // std::get throws if the original endpoint is not a host-port pair.
        const auto& hp = std::get<HostPortEndpoint>(original);
        return hp.port.rawValue == flowPort ? destination : original;
    };
}

// Three cases: no resolver keeps the flow's own address as the destination; the other two map it
// to the peer, as an address or as the name localhost, which stays a name in the datagram's
// endpoint.
INSTANTIATE_TEST_SUITE_P(
    Resolvers, SocketUdpFlowDestinationTest,
    ::testing::Values(
        DestinationCase{"KernelOriginalDestination", nullptr,
                        [](const UdpFlowHarness& harness, std::uint16_t) { return harness.flowText(); }},
        DestinationCase{"MappedToAPeerAddress",
                        [](std::uint16_t flowPort, std::uint16_t peerPort) {
                            return mapOwnPortTo(flowPort, hostPort(IPv4Address({127, 0, 0, 1}), peerPort));
                        },
                        [](const UdpFlowHarness&, std::uint16_t peerPort) {
                            return "127.0.0.1:" + std::to_string(peerPort);
                        }},
        DestinationCase{"MappedToAName",
                        [](std::uint16_t flowPort, std::uint16_t peerPort) {
                            return mapOwnPortTo(flowPort, named("localhost", peerPort));
                        },
                        [](const UdpFlowHarness&, std::uint16_t peerPort) {
                            return "localhost:" + std::to_string(peerPort);
                        }}),
    [](const auto& param) { return param.param.name; });

// With the application's endpoint announced, a datagram from another local socket sent to the
// flow's port is dropped, so the first datagram read is the application's even though the
// stranger's was sent first.
TEST(SocketUdpFlowTest, IgnoresDatagramsFromOtherSenders) {
    UdpFlowHarness harness("127.0.0.1", {}, /*announceApplication=*/true);
    Fd stranger = test::boundSocket(SOCK_DGRAM, "127.0.0.1");
    socklen_t length = 0;
    const auto to = test::socketAddress("127.0.0.1", harness.flowPort(), length);
    ASSERT_EQ(::sendto(stranger.get(), "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), length), 1);
    harness.appSendToFlow("from the application");
    const auto datagrams = harness.read(1);
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_EQ(text(datagrams[0].payload), "from the application");
}

// --- Output: the application sees each reply come from its sender endpoint.

struct ReplyCase {
    // Used as the instance name of the parameterized test.
    std::string name;
    std::string loopback;  // the application's and the flow's address
    Endpoint sender;
    std::string expectedSource;  // empty: the fallback, the flow's own address
    bool needsRoot;  // binding a non-local address takes IP_TRANSPARENT
};

// Each case writes one reply with a given sender and checks the source address the application
// sees on it.
class SocketUdpFlowReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(SocketUdpFlowReplyTest, ApplicationSeesTheSenderAsSource) {
    const auto& param = GetParam();
    // The harness takes the loopback address from the case, so the IPv6 case runs on ::1.
    UdpFlowHarness harness(param.loopback);
    // The flow learns the application's address from its first datagram.
    harness.appSendToFlow("hello");
    // Without this first datagram the flow has no application address to send the reply to.
    ASSERT_EQ(harness.read(1).size(), 1u);

    ASSERT_EQ(harness.write({FlowDatagram{bytes("reply"), param.sender}}), std::nullopt);
    const auto [payload, source] = harness.appReceive();
    EXPECT_EQ(payload, "reply");
    // The payload is checked before skipping, so without root only the source address is left
    // unchecked.
    if (param.needsRoot && ::geteuid() != 0) {
        GTEST_SKIP() << "showing a non-local source address needs root; seen: " << source;
    }
    // An empty expectedSource means the reply must come from the flow's own address.
    EXPECT_EQ(source, param.expectedSource.empty() ? harness.flowText() : param.expectedSource);
}

INSTANTIATE_TEST_SUITE_P(
    Senders, SocketUdpFlowReplyTest,
    ::testing::Values(
        ReplyCase{"NonLocalIPv4", "127.0.0.1", hostPort(IPv4Address({198, 18, 0, 7}), 5353), "198.18.0.7:5353", true},
        ReplyCase{"OtherLoopbackIPv4", "127.0.0.1", hostPort(IPv4Address({127, 0, 0, 3}), 4000), "127.0.0.3:4000",
                  false},
        ReplyCase{"NameThatIsAnAddressLiteral", "127.0.0.1", named("127.0.0.4", 4001), "127.0.0.4:4001", false},
        ReplyCase{"NameFallsBack", "127.0.0.1", named("localhost", 4002), "", false},
        ReplyCase{"OtherFamilyFallsBack", "127.0.0.1", hostPort(*IPv6Address::fromText("2001:db8::1"), 4003), "",
                  false},
        ReplyCase{"NonLocalIPv6", "::1", hostPort(*IPv6Address::fromText("2001:db8::7"), 5353),
                  "[2001:db8::7]:5353", true}),
    [](const auto& param) { return param.param.name; });

TEST(SocketUdpFlowTest, ApplicationAnsweringAReplySourceIsReadWithThatDestination) {
    UdpFlowHarness harness("127.0.0.1");
    harness.appSendToFlow("hello");
    ASSERT_EQ(harness.read(1).size(), 1u);
    ASSERT_EQ(harness.write({FlowDatagram{bytes("reply"), hostPort(IPv4Address({127, 0, 0, 3}), 4010)}}),
              std::nullopt);
    ASSERT_EQ(harness.appReceive().second, "127.0.0.3:4010");

    // The reply socket now matches the application's 4-tuple, so the kernel hands it this one.
    harness.appSend("again", "127.0.0.3", 4010);
    const auto datagrams = harness.read(1);
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_EQ(text(datagrams[0].payload), "again");
    EXPECT_EQ(endpointText(datagrams[0].endpoint), "127.0.0.3:4010");
}

// Closing the read side ends reads while writes still work; closing the write side with an error
// then refuses writes and open.
TEST(SocketUdpFlowTest, ClosingEndsReadsAndWrites) {
    UdpFlowHarness harness("127.0.0.1");
    ASSERT_EQ(harness.open(), std::nullopt);
    harness.appSendToFlow("hello");
    ASSERT_EQ(harness.read(1).size(), 1u);

    // The read is started before closing, so the close must complete this pending read rather than
    // leave it waiting.
    auto pending = harness.startRead();
    harness.flow().closeReadWithError(std::nullopt);
    auto [datagrams, error] = await(pending);
    // A closed read side reports an empty batch with no error, not an error.
    ASSERT_TRUE(datagrams);
    EXPECT_TRUE(datagrams->empty());
    EXPECT_FALSE(error);

    // Replies still go out while only the read side is closed.
    EXPECT_EQ(harness.write({FlowDatagram{bytes("late reply"), hostPort(IPv4Address({127, 0, 0, 5}), 4020)}}),
              std::nullopt);
    EXPECT_EQ(harness.appReceive().first, "late reply");

    // After this close with an error, writes and open report errors, while reads still complete
    // with an empty batch and no error.
    harness.flow().closeWriteWithError(PlatformError{"proxy went away"});
    EXPECT_TRUE(harness.write({FlowDatagram{bytes("refused"), hostPort(IPv4Address({127, 0, 0, 5}), 4020)}}));
    EXPECT_TRUE(harness.open());
    auto after = harness.startRead();
    auto [afterDatagrams, afterError] = await(after);
    ASSERT_TRUE(afterDatagrams);
    EXPECT_TRUE(afterDatagrams->empty());
    EXPECT_FALSE(afterError);
}

}  // namespace
}  // namespace ferrow::platform::real
