/*
 * Checks the TCP echo, TCP sink and UDP echo helper servers with raw loopback sockets from
 * socket_util, using kIo as every connect and wait limit. Payloads come from pattern() so a
 * shifted or dropped byte shows up, and the large TCP transfers read on one thread while another
 * writes.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include "support/socket_util.hpp"
#include "support/tcp_echo_server.hpp"
#include "support/tcp_sink_server.hpp"
#include "support/udp_echo_server.hpp"

namespace ferrow::test {
namespace {

constexpr auto kIo = std::chrono::seconds(5);

// The value wraps to 8 bits: i = 0 gives 3, i = 36 gives 255, i = 37 gives 262 - 256 = 6.
Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    return bytes;
}

TEST(TcpEchoServer, EchoesEveryByteAndEndsAfterTheClient) {
    TcpEchoServer server;
    UniqueFd client = connectTcpLoopback(server.port(), kIo);
    ASSERT_TRUE(client.valid());
    const Bytes sent = pattern(300000);
    // Shutting the write side after the data tells the server the client is done, which lets
    // recvUntilEnd below see the echo's end; reading here while the writer runs keeps 300000 bytes
    // from filling both directions.
    std::thread writer([&] {
        sendAll(client.get(), sent);
        ::shutdown(client.get(), SHUT_WR);
    });
    const Bytes echoed = recvUntilEnd(client.get());
    writer.join();
    EXPECT_EQ(echoed, sent);
    EXPECT_EQ(server.connectionsAccepted(), 1u);
}

TEST(TcpSinkServer, CountsWhatArrivesAndSendsItsShareFirst) {
    // Expects exactly 100000 bytes back matching TcpSinkServer::patternAt, whatever the client
    // sends.
    TcpSinkServer server(100000);
    UniqueFd client = connectTcpLoopback(server.port(), kIo);
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(sendAll(client.get(), pattern(12345)));
    ::shutdown(client.get(), SHUT_WR);
    const Bytes got = recvUntilEnd(client.get());
    ASSERT_EQ(got.size(), 100000u);
    // Samples every 997th byte instead of all 100000.
    for (std::size_t i = 0; i < got.size(); i += 997) {
        ASSERT_EQ(got[i], TcpSinkServer::patternAt(i)) << i;
    }
    // Waits first so the count is not read before the server has taken in all 12345 bytes and
    // closed.
    EXPECT_TRUE(server.waitForBytes(12345));
    EXPECT_TRUE(server.waitForClosed(1));
    EXPECT_EQ(server.bytesReceived(), 12345u);
}

TEST(TcpSinkServer, StopEndsAnIdleConnection) {
    auto server = std::make_unique<TcpSinkServer>();
    UniqueFd client = connectTcpLoopback(server->port(), kIo);
    ASSERT_TRUE(client.valid());
    // Destroys the server while its connection is idle; the client must then see the end with no
    // bytes.
    server.reset();  // must not hang on the open connection
    EXPECT_TRUE(recvUntilEnd(client.get()).empty());
}

TEST(UdpEchoServer, SendsEachDatagramBackToItsSender) {
    UdpEchoServer server;
    UniqueFd socket = bindUdpLoopback();
    const sockaddr_in to = loopback(server.port());
    for (std::uint8_t i = 0; i < 3; ++i) {
        // Sizes 1, 501 and 1001, each filled with the value of i.
        const Bytes payload(static_cast<std::size_t>(i) * 500 + 1, i);
        ASSERT_EQ(::sendto(socket.get(), payload.data(), payload.size(), 0,
                           reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(payload.size()));
        ASSERT_EQ(waitFor(socket.get(), POLLIN, nullptr, std::chrono::milliseconds(kIo)), WaitResult::ready);
        // 65536 bytes is larger than any UDP payload, so the datagram is never cut short.
        Bytes got(65536);
        const ssize_t n = ::recv(socket.get(), got.data(), got.size(), 0);
        ASSERT_GE(n, 0);
        got.resize(static_cast<std::size_t>(n));
        EXPECT_EQ(got, payload);
    }
    EXPECT_EQ(server.datagramsEchoed(), 3u);
}

}  // namespace
}  // namespace ferrow::test
