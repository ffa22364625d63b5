/*
 * Drives a TCPRelay against fake flow, queue, clock and network to check how it opens a SOCKS5
 * tunnel, pumps bytes both ways, half-closes each direction, counts traffic and reports its single
 * end. Most tests call startRelaying to get past negotiation. They then push events through the
 * fake flow and the fake proxy connection, and run the queue until idle before checking. The count
 * and end callbacks record into counted and ends, so assertions read what the relay reported.
 */
#include "relay/tcp_relay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "platform/fake/fake_connection.hpp"
#include "platform/fake/fake_flow.hpp"
#include "platform/fake/fake_queue.hpp"
#include "unit/support/fake_proxy.hpp"

namespace ferrow {
namespace {

using namespace std::chrono_literals;
using platform::ConnectionState;
using platform::PlatformError;
using platform::SendContext;
using testing::bytesOf;
using testing::tunnelPayload;

// Running totals of the upload and download counts the relay reports, summed over every callback
// call.
struct Counted {
    std::int64_t up = 0;
    std::int64_t down = 0;
};

class TCPRelayTest : public ::testing::Test {
protected:
    TCPRelayTest() {
        network.readyOnStart = false;
        config.host = "proxy.example";
        config.port = 1080;
        flow = std::make_shared<platform::FakeTcpFlow>(queue);
        relay = std::make_shared<TCPRelay>(
            flow, Socks5::Target::ipv4(platform::IPv4Address({192, 0, 2, 1}), 443),
            RelayEnvironment{queue, network, clock},
            [this](std::int64_t up, std::int64_t down) {
                // Each report carries bytes for one direction only, so a call with both counts
                // set, or neither, fails the test at once.
                ASSERT_TRUE((up == 0) != (down == 0)) << "exactly one count is non-zero";
                counted.up += up;
                counted.down += down;
            },
            [this](Relay& ended, std::optional<Error> error) {
                EXPECT_EQ(&ended, relay.get());
                ends.push_back(std::move(error));
            });
    }

    ~TCPRelayTest() override {
        // Stopping and draining the queue before the members go away lets any work the stop queued
        // run while the fakes and callback targets still exist; a stop after the end reports no
        // second end.
        relay->stop();
        queue.runUntilIdle();
    }

    // Starts the relay and lets the proxy grant the tunnel; the flow is open and both pumps run.
    void startRelaying() {
        // start is called through queue.sync so it runs on the queue; network.last() then returns
        // the proxy connection it opened, and grant answers the negotiation from the proxy's side.
        queue.sync([&] { relay->start(config); });
        proxy = network.last();
        testing::grant(*proxy);
        ASSERT_TRUE(queue.runUntilIdle());
        ASSERT_EQ(flow->openCalls(), 1);
        ASSERT_TRUE(flow->readPending());
        ASSERT_TRUE(proxy->receivePending());
    }

    // queue is declared first so it is destroyed last; clock and network are built on it and the
    // relay uses all three.
    platform::FakeQueue queue;
    platform::FakeClock clock{queue};
    platform::FakeNetwork network{queue};
    FerrowConfig config;
    std::shared_ptr<platform::FakeTcpFlow> flow;
    std::shared_ptr<TCPRelay> relay;
    std::shared_ptr<platform::FakeConnection> proxy;
    Counted counted;
    std::vector<std::optional<Error>> ends;
};

TEST_F(TCPRelayTest, OpensTheTunnelWithTheConfiguredProxyAndTarget) {
    startRelaying();
    EXPECT_EQ(proxy->host, "proxy.example");
    EXPECT_EQ(proxy->port.rawValue, 1080);
    EXPECT_TRUE(proxy->options.noDelay);
    EXPECT_EQ(proxy->options.connectionTimeoutSeconds, 15);
    ASSERT_GE(proxy->sent().size(), 2u);
    // After the greeting at index 0 comes the connect request: version 5, command 1, reserved 0,
    // address type 1, the four address bytes, then port 443 big-endian as 0x01 0xBB.
    EXPECT_EQ(proxy->sent()[1].content, (Bytes{0x05, 0x01, 0x00, 0x01, 192, 0, 2, 1, 0x01, 0xBB}));
    EXPECT_TRUE(proxy->hasStateHandler()) << "the relay watches its tunnel";
}

TEST_F(TCPRelayTest, ApplicationClosesFirstWhileTheProxyKeepsSending) {
    startRelaying();
    flow->appSends(bytesOf("hello"));
    queue.runUntilIdle();
    flow->appClosesWrite();
    queue.runUntilIdle();
    EXPECT_EQ(tunnelPayload(*proxy), bytesOf("hello"));
    ASSERT_FALSE(proxy->sent().empty());
    EXPECT_EQ(proxy->sent().back().context, SendContext::finalMessage) << "the proxy sees end of stream";
    EXPECT_FALSE(flow->readPending()) << "no read after end of stream";

    // After the application's half-close the download direction keeps running: both chunks reach
    // the flow in order and the relay has not ended.
    proxy->deliver(bytesOf("still "));
    queue.runUntilIdle();
    proxy->deliver(bytesOf("talking"));
    queue.runUntilIdle();
    EXPECT_EQ(flow->written(), bytesOf("still talking"));
    EXPECT_TRUE(ends.empty());

    // The relay ends only once the proxy also finishes, with no error, and cancels the proxy
    // connection; up is 5 for "hello" and down is 6 + 7 = 13 for "still " and "talking".
    proxy->deliverEndOfStream();
    queue.runUntilIdle();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_FALSE(ends[0].has_value());
    EXPECT_TRUE(proxy->cancelled());
    EXPECT_EQ(counted.up, 5);
    EXPECT_EQ(counted.down, 13);
}

TEST_F(TCPRelayTest, ProxyFinishesFirstAndTheApplicationKeepsSending) {
    startRelaying();
    proxy->deliverEndOfStream();
    queue.runUntilIdle();
    // When the proxy ends first, only the flow's write side closes, with no error, and the relay
    // stops receiving from the proxy.
    EXPECT_TRUE(flow->writeClose().closed);
    EXPECT_FALSE(flow->writeClose().error.has_value());
    EXPECT_FALSE(flow->readClose().closed) << "the application's sending side stays open";
    EXPECT_FALSE(proxy->receivePending());

    flow->appSends(bytesOf("more"));
    queue.runUntilIdle();
    EXPECT_EQ(tunnelPayload(*proxy), bytesOf("more"));
    EXPECT_TRUE(ends.empty());
    flow->appClosesWrite();
    queue.runUntilIdle();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_FALSE(ends[0].has_value());
}

TEST_F(TCPRelayTest, DataArrivingWithEndOfStreamIsWrittenAndCountedBeforeTheWriteClose) {
    startRelaying();
    // Bytes that come with end of stream are written and counted first (down is 10, the length of
    // "last words"), and only then does the write side close.
    proxy->deliver(bytesOf("last words"), /*endOfStream=*/true);
    queue.runUntilIdle();
    EXPECT_EQ(flow->written(), bytesOf("last words"));
    EXPECT_EQ(counted.down, 10);
    EXPECT_TRUE(flow->writeClose().closed);
}

TEST_F(TCPRelayTest, DataArrivingWithAnErrorIsWrittenThenTheWriteSideCloses) {
    startRelaying();
    proxy->deliver(bytesOf("partial"));
    // An error after data is handled like end of stream: the data is written, the write side
    // closes with no error attached, and the upload direction keeps the relay alive.
    proxy->deliverError(PlatformError{"Connection reset by peer"});
    queue.runUntilIdle();
    EXPECT_EQ(flow->written(), bytesOf("partial"));
    EXPECT_TRUE(flow->writeClose().closed);
    EXPECT_FALSE(flow->writeClose().error.has_value());
    EXPECT_TRUE(ends.empty()) << "a proxy-side error half-closes like end of stream";
}

TEST_F(TCPRelayTest, ZeroByteReadIsEndOfStreamAndZeroByteReceiveIsRepeated) {
    startRelaying();
    proxy->deliverEmpty();
    queue.runUntilIdle();
    EXPECT_TRUE(proxy->receivePending()) << "an empty, incomplete, error-free receive is asked again";
    EXPECT_FALSE(flow->writeClose().closed);

    // An empty read from the application is treated as end of stream and forwarded as the proxy's
    // final message, while the relay still waits for the proxy's side.
    flow->appSendsEmpty();
    queue.runUntilIdle();
    EXPECT_EQ(proxy->sent().back().context, SendContext::finalMessage);
    EXPECT_TRUE(ends.empty());
}

TEST_F(TCPRelayTest, FailedSendOrWriteIsNotCountedAndEndsWithoutError) {
    startRelaying();
    // A failed send ends the whole relay without error, leaves up at 0 because nothing reached the
    // proxy, and closes the flow's read side cleanly.
    proxy->failSends(PlatformError{"Broken pipe"});
    flow->appSends(bytesOf("lost"));
    queue.runUntilIdle();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_FALSE(ends[0].has_value());
    EXPECT_EQ(counted.up, 0);
    EXPECT_TRUE(flow->readClose().closed);
    EXPECT_FALSE(flow->readClose().error.has_value());
}

TEST_F(TCPRelayTest, FailedWriteToTheApplicationIsNotCounted) {
    startRelaying();
    flow->failWrites(PlatformError{"Broken pipe"});
    proxy->deliver(bytesOf("lost"));
    queue.runUntilIdle();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_FALSE(ends[0].has_value());
    EXPECT_EQ(counted.down, 0);
}

TEST_F(TCPRelayTest, StopTwiceOrAfterTheEndCallsOnEndOnce) {
    startRelaying();
    // Repeated stops, including one after the end was reported, give one end with no error; the
    // proxy connection is cancelled and its state handler removed.
    relay->stop();
    relay->stop();
    queue.runUntilIdle();
    relay->stop();
    queue.runUntilIdle();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_FALSE(ends[0].has_value());
    EXPECT_TRUE(proxy->cancelled());
    EXPECT_FALSE(proxy->hasStateHandler());
}

TEST_F(TCPRelayTest, StopDuringNegotiationEndsOnceAndLeavesNoTunnelOpen) {
    queue.sync([&] { relay->start(config); });
    proxy = network.last();
    relay->stop();
    queue.runUntilIdle();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_FALSE(ends[0].has_value());
    EXPECT_TRUE(flow->readClose().closed);
    EXPECT_FALSE(flow->readClose().error.has_value());

    // The proxy grants the tunnel after all: it is cancelled at once, the flow is never opened.
    testing::grant(*proxy);
    queue.runUntilIdle();
    EXPECT_TRUE(proxy->cancelled());
    EXPECT_EQ(flow->openCalls(), 0);
    EXPECT_EQ(ends.size(), 1u);
}

TEST_F(TCPRelayTest, SilentProxyFailsAfterFifteenSecondsWithTheFailureAsCloseError) {
    queue.sync([&] { relay->start(config); });
    proxy = network.last();
    proxy->reportState(ConnectionState::ready());
    // The proxy is ready but never answers; the negotiation deadline falls exactly at 15 s, so
    // nothing has ended at 15 s minus 1 ms.
    queue.advance(15s - 1ms);
    EXPECT_TRUE(ends.empty());
    queue.advance(1ms);
    // The timeout surfaces twice: as the SOCKS5 timedOut failure in the end callback and as a
    // platform error with the text below on both sides of the flow.
    ASSERT_EQ(ends.size(), 1u);
    ASSERT_TRUE(ends[0].has_value());
    ASSERT_NE(ends[0]->socks5Failure(), nullptr);
    EXPECT_EQ(*ends[0]->socks5Failure(), Socks5::Failure::timedOut());
    EXPECT_EQ(flow->openCalls(), 0) << "the flow is never opened, so the application's attempt fails";
    const PlatformError expected{"The proxy didn't answer in time."};
    EXPECT_EQ(flow->readClose().error, expected);
    EXPECT_EQ(flow->writeClose().error, expected);
    EXPECT_TRUE(proxy->cancelled());
}

TEST_F(TCPRelayTest, RefusalEndsWithTheProxysFailure) {
    queue.sync([&] { relay->start(config); });
    testing::refuse(*network.last(), 5);
    queue.runUntilIdle();
    ASSERT_EQ(ends.size(), 1u);
    ASSERT_TRUE(ends[0].has_value());
    EXPECT_EQ(ends[0]->description(), "The destination refused the connection.");
}

TEST_F(TCPRelayTest, TunnelFailingMidRelayEndsWithoutError) {
    startRelaying();
    // Once relaying, a failed tunnel ends the relay without error, unlike the negotiation failures
    // above, which are reported.
    proxy->reportState(ConnectionState::failed(PlatformError{"Connection reset by peer"}));
    queue.runUntilIdle();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_FALSE(ends[0].has_value());
    EXPECT_FALSE(flow->writeClose().error.has_value());
}

TEST_F(TCPRelayTest, FlowThatCannotBeOpenedEndsWithThePlatformError) {
    // The grant succeeds but opening the flow fails, so the end carries the platform error itself
    // rather than a SOCKS5 failure, and the granted tunnel is cancelled.
    flow->openError = PlatformError{"The flow is gone"};
    queue.sync([&] { relay->start(config); });
    proxy = network.last();
    testing::grant(*proxy);
    queue.runUntilIdle();
    ASSERT_EQ(ends.size(), 1u);
    ASSERT_TRUE(ends[0].has_value());
    EXPECT_NE(ends[0]->platformError(), nullptr);
    EXPECT_EQ(ends[0]->description(), "The flow is gone");
    EXPECT_EQ(ends[0]->socks5Failure(), nullptr);
    EXPECT_TRUE(proxy->cancelled());
}

TEST_F(TCPRelayTest, EveryByteIsReportedExactlyOnceInBothDirections) {
    startRelaying();
    std::int64_t sentUp = 0;
    std::int64_t sentDown = 0;
    // Rounds send 7, 14, … 140 bytes up and 11, 22, … 220 down, so the totals are 7 × 210 = 1470
    // and 11 × 210 = 2310; counts must match both these and the bytes delivered, so a doubled or
    // missed report shows.
    for (int round = 1; round <= 20; ++round) {
        flow->appSends(Bytes(static_cast<std::size_t>(round * 7), 0xAB));
        sentUp += round * 7;
        proxy->deliver(Bytes(static_cast<std::size_t>(round * 11), 0xCD));
        sentDown += round * 11;
        queue.runUntilIdle();
    }
    EXPECT_EQ(counted.up, sentUp);
    EXPECT_EQ(counted.down, sentDown);
    EXPECT_EQ(static_cast<std::int64_t>(tunnelPayload(*proxy).size()), sentUp);
    EXPECT_EQ(static_cast<std::int64_t>(flow->written().size()), sentDown);
}

}  // namespace
}  // namespace ferrow
