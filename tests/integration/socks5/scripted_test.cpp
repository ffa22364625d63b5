// Proxy faults over real sockets: a scripted SOCKS5 server on loopback misbehaves in one named way
// per case, and the real platform's connection carries it to the right failure.

#include <gtest/gtest.h>

#include "integration/socks5/real_platform.hpp"
#include "support/scripted_socks5_server.hpp"
#include "support/socket_util.hpp"

namespace ferrow::Socks5 {
namespace {

using test::Socks5Script;

// One misbehaviour: the server script, whether the client offers credentials, the client's timeout
// and the failure it must give.
struct FaultCase {
    const char* name;
    Socks5Script script;
    bool login;
    double timeoutSeconds;
    Failure expected;
};

// With login the client also offers the username method; the domain target is never resolved,
// because the scripted server only replays its script.
OpenRequest requestFor(std::uint16_t port, bool login, double timeoutSeconds) {
    OpenRequest r;
    r.host = "127.0.0.1";
    r.port = port;
    if (login) {
        r.username = "alice";
        r.password = "secret";
    }
    r.target = Target::domain("service.example", 443);
    r.timeoutSeconds = timeoutSeconds;
    return r;
}

TEST(ScriptedProxy, FaultsBecomeFailures) {
    // Each case except the first uses 15 s; the scripted fault ends those sooner, so the timeout
    // only guards against a hang.
    const FaultCase cases[] = {
        // A real-time limit: the result matters here, not the elapsed time.
        {"never replies", Socks5Script::neverReply(), false, 1, Failure::timedOut()},
        {"closes after the greeting", Socks5Script::closeAfterGreeting(), false, 15, Failure::closed()},
        {"answers like an HTTP proxy", Socks5Script::httpReply(), false, 15, Failure::badReply()},
        {"no acceptable method", Socks5Script::chooseMethod(0xFF), true, 15, Failure::noAcceptableAuth()},
        {"login refused", Socks5Script::loginStatus(0x01), true, 15, Failure::authFailed()},
        {"command not supported", Socks5Script::refuse(7), false, 15, Failure::refused(7)},
    };
    for (const auto& c : cases) {
        // Names the case in every failure message; an ASSERT inside the loop still ends the whole
        // test at the first hard failure.
        SCOPED_TRACE(c.name);
        // A fresh server and platform per case, so no connection or queue state carries over into
        // the next case.
        test::ScriptedSocks5Server server(c.script);
        test::RealPlatform real;
        const auto result = real.open(requestFor(server.port(), c.login, c.timeoutSeconds));
        ASSERT_TRUE(result.has_value());
        ASSERT_TRUE(std::holds_alternative<Failure>(*result));
        EXPECT_EQ(std::get<Failure>(*result), c.expected);
    }
}

TEST(ScriptedProxy, LoginAndBoundNameSucceed) {
    auto script = Socks5Script::loginStatus(0x00);
    script.loginVersion = 0x05;  // only STATUS counts
    // The success reply names its bound address as a domain, not an IP address.
    script.boundName = "localhost";
    test::ScriptedSocks5Server server(script);
    test::RealPlatform real;
    const auto result = real.open(requestFor(server.port(), true, 15));
    ASSERT_TRUE(result && std::holds_alternative<Tunnel>(*result));
    const auto& tunnel = std::get<Tunnel>(*result);
    // The bound address keeps the domain form from the reply and is not resolved.
    EXPECT_EQ(std::get<Target::Domain>(tunnel.bound.value()).name, "localhost");

    // The tunnel is the scripted server's echo.
    const Bytes message{1, 2, 3, 4};
    EXPECT_EQ(real.send(tunnel.connection, message), std::nullopt);
    EXPECT_EQ(real.receive(tunnel.connection, message.size()), message);
    real.cancel(tunnel.connection);

    // Waits until the server has recorded the session before reading it, since recording runs on
    // the server's side.
    ASSERT_TRUE(server.waitForConnections(1));
    const auto recording = server.connections().at(0);
    // SOCKS5 greeting: version 5, two methods, no-auth (0x00) and username/password (0x02).
    EXPECT_EQ(recording.greeting, (Bytes{0x05, 0x02, 0x00, 0x02}));
    EXPECT_EQ(recording.username, "alice");
    EXPECT_EQ(recording.password, "secret");
    // 0x01 is CONNECT, the default command of the request.
    EXPECT_EQ(recording.command, 0x01);
}

TEST(ScriptedProxy, NothingListeningIsUnreachableWithThePlatformText) {
    // Nothing listens on this port, so the TCP connect to the "proxy" itself is refused.
    const std::uint16_t closedPort = test::freeTcpPort();
    test::RealPlatform real;
    const auto result = real.open(requestFor(closedPort, false, 15));
    ASSERT_TRUE(result && std::holds_alternative<Failure>(*result));
    const auto& failure = std::get<Failure>(*result);
    ASSERT_TRUE(failure.is<Failure::Unreachable>()) << failure.errorDescription();
    // The platform's error text for the refused connect is appended after the fixed prefix.
    EXPECT_EQ(failure.errorDescription(), "Couldn't reach the proxy: Connection refused");
}

}  // namespace
}  // namespace ferrow::Socks5
