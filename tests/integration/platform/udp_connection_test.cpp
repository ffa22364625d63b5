#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "integration/platform/connection_test_support.hpp"
#include "platform/real/asio_network.hpp"
#include "platform/real/asio_queue.hpp"

namespace ferrow::platform {
namespace {

using test::Watched;
using Kind = ConnectionState::Kind;

std::string systemText(int errorNumber) { return std::system_category().message(errorNumber); }

// Answers each datagram it reads with the same bytes, to the sender.
std::size_t echoOne(const test::Socket& socket) {
    // Returns 0 when readable reports nothing to read or recvfrom fails. The caller's size check
    // then fails the test.
    if (!test::readable(socket)) {
        return 0;
    }
    // 70000 bytes is more than the largest UDP payload over IPv4, so no datagram can be truncated.
    char buffer[70000];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t got =
        ::recvfrom(socket.fd(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 0) {
        return 0;
    }
    ::sendto(socket.fd(), buffer, static_cast<std::size_t>(got), 0, reinterpret_cast<sockaddr*>(&from),
             length);
    // The size read is returned so the caller can match it against what was sent.
    return static_cast<std::size_t>(got);
}

class AsioUdpConnectionTest : public ::testing::Test {
protected:
    std::unique_ptr<Watched> connect(std::uint16_t port) {
        auto watched = std::make_unique<Watched>(network.makeUdpConnection(
            HostPortEndpoint{IPv4Address(IPv4Address::Raw{127, 0, 0, 1}), Port{port}}));
        watched->connection->start();
        return watched;
    }

    AsioQueue queue;
    AsioNetwork network{queue};
};

TEST_F(AsioUdpConnectionTest, DatagramsRoundTripWithTheirBoundaries) {
    test::Socket echo = test::boundSocket(SOCK_DGRAM);
    auto watched = connect(test::localPort(echo));
    auto state = watched->settled();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->kind, Kind::ready);

    // 60000 bytes is close to the IPv4 UDP limit, to show that large datagrams pass whole.
    const std::string large(60000, 'L');
    for (const std::string& payload : {std::string("ping"), std::string("second datagram"), large}) {
        watched->send(payload);
        // Each datagram is echoed before the next is sent, so the echoes queue on our socket in
        // the order they were sent.
        ASSERT_EQ(echoOne(echo), payload.size());
        auto sent = watched->sent->pop();
        ASSERT_TRUE(sent);
        EXPECT_FALSE(*sent);
    }
    for (const std::string& payload : {std::string("ping"), std::string("second datagram"), large}) {
        // All three echoes are already waiting. Each receive must return exactly one of them, with
        // its boundary intact.
        watched->receiveMessage();
        auto got = watched->received->pop();
        ASSERT_TRUE(got && got->data);
        EXPECT_FALSE(got->error);
        EXPECT_EQ(test::text(*got->data), payload);
        // A capacity equal to the size shows the buffer is sized to the datagram, not to a fixed
        // maximum.
        EXPECT_EQ(got->data->capacity(), payload.size());
    }
}

// The system reports the ICMP port-unreachable on the socket; the pending receive carries it and
// the connection itself stays ready.
TEST_F(AsioUdpConnectionTest, RefusedPortIsReportedOnThePendingReceive) {
    auto watched = connect(test::closedPort(SOCK_DGRAM));
    ASSERT_EQ(watched->settled()->kind, Kind::ready);
    watched->receiveMessage();
    // Sent with no completion handler. The receive posted just before is the one the refusal error
    // arrives on.
    watched->connection->send(test::bytes("anyone?"), SendContext::defaultMessage, true, {});

    auto got = watched->received->pop();
    ASSERT_TRUE(got && got->error);
    EXPECT_FALSE(got->data);
    EXPECT_EQ(got->error->description, systemText(ECONNREFUSED));
    // The socket stays usable: a later send completes, and no state change has been reported.
    watched->send("still open");
    ASSERT_TRUE(watched->sent->pop());
    EXPECT_FALSE(watched->states->pop(std::chrono::milliseconds(0)));
}

TEST_F(AsioUdpConnectionTest, CancelCompletesPendingReceiveAndReportsCancelled) {
    test::Socket echo = test::boundSocket(SOCK_DGRAM);
    auto watched = connect(test::localPort(echo));
    ASSERT_EQ(watched->settled()->kind, Kind::ready);

    watched->receiveMessage();
    watched->connection->cancel();
    auto got = watched->received->pop();
    ASSERT_TRUE(got && got->error);
    EXPECT_EQ(got->error->description, systemText(ECANCELED));
    auto state = watched->states->pop();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->kind, Kind::cancelled);
}

TEST_F(AsioUdpConnectionTest, UnknownNameFails) {
    auto watched = std::make_unique<Watched>(network.makeUdpConnection(
        HostPortEndpoint{HostName{"no-such-host.invalid", std::nullopt}, Port{53}}));
    watched->connection->start();
    auto state = watched->settled();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->kind, Kind::failed);
    ASSERT_TRUE(state->error);
    EXPECT_FALSE(state->error->description.empty());
}

}  // namespace
}  // namespace ferrow::platform
