/*
 * Runs a DanteServer against a PlainSocks5Client and local TCP and UDP echo servers, checking
 * CONNECT with and without login, refusal of blocked and closed ports, UDP ASSOCIATE allowed and
 * forbidden, and the end of open tunnels on stop. Each test first skips itself when
 * DanteServer::available() gives a reason the server cannot run. Failed assertions append
 * dante.log() so the server's own account shows with the failure.
 */
#include "support/dante_server.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include "support/plain_socks5_client.hpp"
#include "support/tcp_echo_server.hpp"
#include "support/udp_echo_server.hpp"

namespace ferrow::test {
namespace {

using Outcome = PlainSocks5Client::Outcome;

const Bytes kHello{'h', 'e', 'l', 'l', 'o'};

// A plain if whose body calls GTEST_SKIP(), which returns from the test, so the macro must be used
// as a statement at the top of a test body.
#define SKIP_WITHOUT_DANTE()                                           \
    if (auto availability = DanteServer::available(); !availability) { \
        GTEST_SKIP() << availability.reason;                           \
    }

TEST(DanteServer, ConnectWithoutLoginRoundTripsBytes) {
    SKIP_WITHOUT_DANTE();
    TcpEchoServer echo;
    DanteServer dante;
    PlainSocks5Client client(dante.port());
    const auto result = client.connect(WireAddress::loopback(echo.port()));
    ASSERT_TRUE(result.ok()) << result.detail << "\n" << dante.log();
    // Bytes repeat every 253 positions, e.g. byte 252 is 252, byte 253 is 0 and byte 254 is 1, so
    // a lost or reordered block shows as a mismatch.
    Bytes big(200000);
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<std::uint8_t>(i % 253);
    }
    // Sending on its own thread while this one receives matters: the echo returns everything, and
    // 200000 bytes written without reading could fill the buffers both ways and stall the send.
    std::thread writer([&] { client.send(big); });
    const auto echoed = client.receive(big.size());
    writer.join();
    EXPECT_EQ(echoed, big);
}

TEST(DanteServer, LoginWithTheRightPasswordOnly) {
    SKIP_WITHOUT_DANTE();
    TcpEchoServer echo;
    DanteServer::Options options;
    options.requireLogin = true;
    DanteServer dante(options);
    // The wrong-password case below appends "x" to this password, so it needs a real one to differ
    // from.
    ASSERT_FALSE(dante.password().empty());

    PlainSocks5Client good(dante.port(), PlainSocks5Client::Login{dante.username(), dante.password()});
    const auto granted = good.connect(WireAddress::loopback(echo.port()));
    ASSERT_TRUE(granted.ok()) << granted.detail << "\n" << dante.log();
    ASSERT_TRUE(good.send(kHello));
    EXPECT_EQ(good.receive(kHello.size()), kHello);

    PlainSocks5Client wrong(dante.port(), PlainSocks5Client::Login{dante.username(), dante.password() + "x"});
    EXPECT_EQ(wrong.connect(WireAddress::loopback(echo.port())).outcome, Outcome::authFailed);

    PlainSocks5Client none(dante.port());
    // This client offers no username/password method, while the server requires a login.
    EXPECT_EQ(none.connect(WireAddress::loopback(echo.port())).outcome, Outcome::noAcceptableAuth);
}

TEST(DanteServer, BlockedPortAndClosedPortAreRefused) {
    SKIP_WITHOUT_DANTE();
    // The listener behind this port closes on return, so nothing listens there; REP 5 (connection
    // refused) is expected below.
    const std::uint16_t closedPort = freeTcpPort();
    TcpEchoServer echo;
    DanteServer::Options options;
    options.blockedPort = echo.port();
    DanteServer dante(options);
    // REP 2 is the ruleset refusal for the blocked port, and REP 5 the refusal for the closed one.
    EXPECT_EQ(PlainSocks5Client(dante.port()).connect(WireAddress::loopback(echo.port())).reply, 2);
    EXPECT_EQ(PlainSocks5Client(dante.port()).connect(WireAddress::loopback(closedPort)).reply, 5);
    // Zero accepted connections shows the proxy blocked the request itself rather than connecting
    // first.
    EXPECT_EQ(echo.connectionsAccepted(), 0u);
}

TEST(DanteServer, UdpAssociateRoundTripsADatagram) {
    SKIP_WITHOUT_DANTE();
    UdpEchoServer echo;
    DanteServer dante;
    PlainSocks5Client client(dante.port());
    const auto result = client.udpAssociate();
    ASSERT_TRUE(result.ok()) << result.detail << "\n" << dante.log();
    EXPECT_EQ(result.bound.atyp, WireAddress::kIpv4);
    EXPECT_EQ(result.bound.address, (Bytes{127, 0, 0, 1}));
    ASSERT_TRUE(client.sendDatagram(WireAddress::loopback(echo.port()), kHello));
    const auto reply = client.receiveDatagram();
    ASSERT_TRUE(reply) << dante.log();
    // The reply's header carries the echo server's address as the datagram's source.
    EXPECT_EQ(reply->first, WireAddress::loopback(echo.port()));
    EXPECT_EQ(reply->second, kHello);
}

TEST(DanteServer, UdpAssociateRefusedWhenForbidden) {
    SKIP_WITHOUT_DANTE();
    DanteServer::Options options;
    options.allowUdp = false;
    DanteServer dante(options);
    const auto result = PlainSocks5Client(dante.port()).udpAssociate();
    EXPECT_EQ(result.outcome, Outcome::refused);
    EXPECT_EQ(result.reply, 2);
}

TEST(DanteServer, StopEndsOpenTunnels) {
    SKIP_WITHOUT_DANTE();
    TcpEchoServer echo;
    DanteServer dante;
    PlainSocks5Client client(dante.port());
    ASSERT_TRUE(client.connect(WireAddress::loopback(echo.port())).ok()) << dante.log();
    dante.stop();
    // After stop the client's stream must turn readable within 5 s, since the tunnel's end or a
    // reset is signalled as readable.
    ASSERT_EQ(waitFor(client.stream(), POLLIN, nullptr, std::chrono::seconds(5)), WaitResult::ready);
    std::uint8_t byte = 0;
    EXPECT_LE(::recv(client.stream(), &byte, 1, 0), 0);  // ended or reset: the relaying child is gone
}

}  // namespace
}  // namespace ferrow::test
