// The SOCKS5 client on the real platform against Dante on loopback: CONNECT and UDP ASSOCIATE
// carry data, and Dante's refusals arrive as the right failures.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "integration/socks5/real_platform.hpp"
#include "socks5/datagram.hpp"
#include "support/dante_server.hpp"
#include "support/socket_util.hpp"
#include "support/tcp_echo_server.hpp"
#include "support/udp_echo_server.hpp"

namespace ferrow::Socks5 {
namespace {

using namespace std::chrono_literals;
using test::DanteServer;

// Parsed once for all tests; the dereference relies on fromText accepting this literal.
const platform::IPv4Address loopback = *platform::IPv4Address::fromText("127.0.0.1");

// Makes Dante demand the username method, so a client must send dante.username() and
// dante.password().
DanteServer::Options loginRequired() {
    DanteServer::Options options;
    options.requireLogin = true;
    return options;
}

// Adds a ruleset block on udpassociate, so Dante refuses UDP ASSOCIATE after the handshake instead
// of at the method choice.
DanteServer::Options udpForbidden() {
    DanteServer::Options options;
    options.allowUdp = false;
    return options;
}

class DanteTest : public ::testing::Test {
protected:
    // available() fails when not root or when danted is not installed; the whole test is skipped
    // with that reason.
    void SetUp() override {
        if (auto available = DanteServer::available(); !available) {
            GTEST_SKIP() << available.reason;
        }
    }

    static OpenRequest request(std::uint16_t proxyPort, Target target, Command command = Command::connect) {
        OpenRequest r;
        r.host = "127.0.0.1";
        r.port = proxyPort;
        r.command = command;
        r.target = std::move(target);
        r.timeoutSeconds = 15;
        return r;
    }

    // One per test; its destructor shuts the queue down after the test body ends.
    test::RealPlatform real;
};

// Failure text for assertion messages. A missing result means RealPlatform::open gave up waiting;
// a tunnel is shown by its bound address so a wrong success can be read.
std::string describe(const std::optional<OpenResult>& result) {
    if (!result) {
        return "no result";
    }
    if (const auto* failure = std::get_if<Failure>(&*result)) {
        return failure->errorDescription();
    }
    return "tunnel bound at " + std::get<Tunnel>(*result).bound.description();
}

TEST_F(DanteTest, ConnectCarriesBytesBothWays) {
    test::TcpEchoServer echo;
    DanteServer dante;
    // The target is a local echo server, so whatever goes through the tunnel comes straight back.
    auto result = real.open(request(dante.port(), Target::ipv4(loopback, echo.port())));
    ASSERT_TRUE(result && std::holds_alternative<Tunnel>(*result)) << describe(result) << "\n" << dante.log();
    const auto tunnel = std::get<Tunnel>(*result);

    // The 0x00 and 0xFF bytes check that the tunnel carries arbitrary bytes and not only text.
    const Bytes message{'f', 'e', 'r', 'r', 'o', 'w', 0x00, 0xFF};
    EXPECT_EQ(real.send(tunnel.connection, message), std::nullopt);
    // receive asks for exactly message.size() bytes, so a short or longer echo fails the
    // comparison.
    EXPECT_EQ(real.receive(tunnel.connection, message.size()), message);
    real.cancel(tunnel.connection);
}

TEST_F(DanteTest, ConnectByNameWithLogin) {
    test::TcpEchoServer echo;
    DanteServer dante(loginRequired());
    // The name is sent to Dante as a domain target, so Dante, not the client, resolves localhost.
    auto r = request(dante.port(), Target::domain("localhost", echo.port()));
    r.username = dante.username();
    r.password = dante.password();
    auto result = real.open(r);
    ASSERT_TRUE(result && std::holds_alternative<Tunnel>(*result)) << describe(result) << "\n" << dante.log();
    const auto tunnel = std::get<Tunnel>(*result);
    const Bytes message{'h', 'i'};
    EXPECT_EQ(real.send(tunnel.connection, message), std::nullopt);
    EXPECT_EQ(real.receive(tunnel.connection, message.size()), message);
    real.cancel(tunnel.connection);
}

TEST_F(DanteTest, UdpAssociateRelaysAWrappedDatagram) {
    test::UdpEchoServer echo;
    DanteServer dante;
    auto result = real.open(
        request(dante.port(), Target::ipv4(platform::IPv4Address::any(), 0), Command::udpAssociate));
    ASSERT_TRUE(result && std::holds_alternative<Tunnel>(*result)) << describe(result) << "\n" << dante.log();
    const auto tunnel = std::get<Tunnel>(*result);

    // An unspecified bound address means the proxy's own host.
    auto relay = tunnel.bound.endpoint();
    if (relay.host == platform::Host(platform::IPv4Address::any()) ||
        relay.host == platform::Host(platform::IPv6Address::any())) {
        relay.host = loopback;
    }
    // The UDP socket talks only to the relay address Dante reported; every datagram must carry the
    // SOCKS5 UDP header.
    auto udp = real.network.makeUdpConnection(relay);
    // Shared so the handler, which may run after this scope waits, keeps the promise alive.
    auto ready = std::make_shared<std::promise<bool>>();
    // The handler is installed before start on the queue thread, so no state change can be missed.
    real.queue.sync([&] {
        udp->setStateHandler([ready, done = false](const platform::ConnectionState& state) mutable {
            // done makes the promise be set once; a second set_value would throw, and later state
            // changes are ignored.
            if (!done && state.kind == platform::ConnectionState::Kind::ready) {
                done = true;
                ready->set_value(true);
            } else if (!done && (state.kind == platform::ConnectionState::Kind::failed)) {
                done = true;
                ready->set_value(false);
            }
        });
        udp->start();
    });
    auto readyFuture = ready->get_future();
    ASSERT_EQ(readyFuture.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(readyFuture.get());

    const Target destination = Target::ipv4(loopback, echo.port());
    const Bytes payload{'d', 'a', 't', 'a', 'g', 'r', 'a', 'm'};
    auto reply = std::make_shared<std::promise<std::optional<Bytes>>>();
    auto replyFuture = reply->get_future();
    // The receive is armed once before any send; only the first datagram back fulfils the promise.
    real.queue.async([udp, reply] {
        udp->receiveMessage(
            [reply](std::optional<Bytes> data, bool, std::optional<platform::PlatformError> error) {
                // A receive error becomes nullopt, which the has_value assertion below turns into
                // a failure.
                reply->set_value(error ? std::nullopt : data);
            });
    });
    // UDP may drop on any path; a few bounded resends keep the test about the relay, not the loss.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // wrapDatagram prefixes the payload with the SOCKS5 UDP header naming the echo server.
        // Each attempt resends, and the loop stops once a reply arrives within 2 s, so at most 5 ×
        // 2 s = 10 s are spent.
        EXPECT_EQ(real.send(udp, wrapDatagram(payload, destination)), std::nullopt);
        if (replyFuture.wait_for(2s) == std::future_status::ready) {
            break;
        }
    }
    // wait_for(0s) only checks whether some attempt got a reply; it does not wait any longer.
    ASSERT_EQ(replyFuture.wait_for(0s), std::future_status::ready) << dante.log();
    const auto datagram = replyFuture.get();
    ASSERT_TRUE(datagram.has_value());
    // The echo goes back through Dante, which wraps it with the echo server as source, so the
    // header must name the same destination.
    EXPECT_EQ(unwrapDatagram(*datagram), std::pair(destination, payload));

    real.cancel(udp);
    real.cancel(tunnel.connection);
    // Clearing the handler on the queue thread drops the closure with its promise, so no later
    // state change runs it.
    real.queue.sync([udp] { udp->setStateHandler({}); });
}

TEST_F(DanteTest, WrongPasswordIsRefused) {
    DanteServer dante(loginRequired());
    // Port 9 is never reached: the refusal comes at the login step, before any CONNECT.
    auto r = request(dante.port(), Target::ipv4(loopback, 9));
    r.username = dante.username();
    r.password = dante.password() + "-wrong";
    auto result = real.open(r);
    ASSERT_TRUE(result && std::holds_alternative<Failure>(*result)) << describe(result);
    EXPECT_EQ(std::get<Failure>(*result).errorDescription(), "The proxy refused the username or password.");
}

TEST_F(DanteTest, NoLoginOfferedWhenLoginRequired) {
    DanteServer dante(loginRequired());
    // No credentials means the client offers only the no-auth method, which a login-only Dante
    // rejects at the method choice.
    auto result = real.open(request(dante.port(), Target::ipv4(loopback, 9)));
    ASSERT_TRUE(result && std::holds_alternative<Failure>(*result)) << describe(result);
    EXPECT_EQ(std::get<Failure>(*result), Failure::noAcceptableAuth());
}

TEST_F(DanteTest, ClosedTargetPortIsRefusedWithRep5) {
    // Nothing is started on this port, so Dante's own connect to it is refused.
    const std::uint16_t closedPort = test::freeTcpPort();
    DanteServer dante;
    auto result = real.open(request(dante.port(), Target::ipv4(loopback, closedPort)));
    ASSERT_TRUE(result && std::holds_alternative<Failure>(*result)) << describe(result);
    // REP 5 is the SOCKS5 reply code for a connection refused by the destination; Dante passes on
    // its failed connect.
    EXPECT_EQ(std::get<Failure>(*result), Failure::refused(5));
    EXPECT_EQ(std::get<Failure>(*result).errorDescription(), "The destination refused the connection.");
}

TEST_F(DanteTest, ForbiddenUdpIsRefusedByRuleset) {
    // The block rule makes Dante answer the request itself with a refusal, not the method
    // negotiation.
    DanteServer dante(udpForbidden());
    auto result = real.open(
        request(dante.port(), Target::ipv4(platform::IPv4Address::any(), 0), Command::udpAssociate));
    ASSERT_TRUE(result && std::holds_alternative<Failure>(*result)) << describe(result);
    EXPECT_EQ(std::get<Failure>(*result).errorDescription(),
              "The proxy's rules don't allow this connection.");
}

}  // namespace
}  // namespace ferrow::Socks5
