/*
 * Drives `open` against a fake network and a manual queue while the test plays the proxy's side,
 * then checks the single result `open` reports. OpenTest posts `open` onto the queue, takes the
 * connection the fake network created, then reports connection states and delivers proxy bytes,
 * running the queue to idle after each step so callbacks fire in order. One table covers auth
 * method choices, reply codes, address types, non-SOCKS replies and early closes. Further tests
 * cover every split of a byte stream, leftover bytes, timeouts, port and timeout clamping,
 * 255-byte cuts, and who owns the connection after success or failure.
 */
#include "socks5/open.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/fake/fake_connection.hpp"
#include "platform/fake/fake_queue.hpp"
#include "socks5/messages.hpp"
#include "unit/socks5/bytes_util.hpp"

namespace ferrow::Socks5 {
namespace {

using namespace std::chrono_literals;
using platform::ConnectionState;
using platform::FakeConnection;
using platform::FakeNetwork;
using platform::FakeQueue;
using platform::PlatformError;
using test::B;
using test::text;
using test::operator+;

// Dereferences the parse result without checking it, so only literals known to parse may be
// passed.
platform::IPv4Address v4(const char* literal) { return *platform::IPv4Address::fromText(literal); }

const Target destination = Target::domain("service.example", 443);
// Version 5, one method offered, method 0x00 (no authentication).
const Bytes noAuthGreeting = B({0x05, 0x01, 0x00});
// Sent when a username is given: two methods offered, 0x00 and 0x02 (username/password).
const Bytes loginGreeting = B({0x05, 0x02, 0x00, 0x02});
// Version 5, command 1 (connect), reserved 0, then the destination's address field.
const Bytes connectRequest = B({0x05, 0x01, 0x00}) + destination.encoded();
const Bytes boundReply = B({0x05, 0x00, 0x00, 0x01, 192, 0, 2, 9, 0x04, 0x38});
const Target boundTarget = Target::ipv4(v4("192.0.2.9"), 1080);

// Plays the proxy over a FakeConnection and records the one result of `open`.
class OpenTest : public ::testing::Test {
protected:
    // Runs `open` as a queued task, so the completion can record whether it ran on the queue, how
    // many times it fired, and what it produced. network->last() is only valid after the queue has
    // run the task.
    void start(OpenRequest request) {
        queue.async([this, request] {
            open(request, *network, queue, [this](OpenResult outcome) {
                onQueue = queue.isCurrent();
                ++completions;
                result = std::move(outcome);
            });
        });
        ASSERT_TRUE(queue.runUntilIdle());
        conn = network->last();
        ASSERT_NE(conn, nullptr);
    }
    // Reporting ready is what lets `open` send its greeting; nothing is sent before it.
    void startReady(OpenRequest request) {
        start(std::move(request));
        conn->reportState(ConnectionState::ready());
        ASSERT_TRUE(queue.runUntilIdle());
    }
    // Running to idle after each delivery lets `open` read and react before the next step.
    void proxySends(const Bytes& bytes) {
        conn->deliver(bytes);
        ASSERT_TRUE(queue.runUntilIdle());
    }
    // Null both before any result arrives and when the result holds the other alternative.
    const Failure* failure() const { return result ? std::get_if<Failure>(&*result) : nullptr; }
    const Tunnel* tunnel() const { return result ? std::get_if<Tunnel>(&*result) : nullptr; }

    // An empty username yields the no-auth greeting; a password without a username still offers no
    // login, as the table below shows.
    static OpenRequest request(std::string username = "", std::string password = "") {
        OpenRequest r;
        r.host = "proxy.example";
        r.port = 1080;
        r.username = std::move(username);
        r.password = std::move(password);
        r.target = destination;
        return r;
    }

    // A new network per case makes last() return this case's connection and drops the fake's
    // record of the previous one.
    void freshNetwork() { network = std::make_unique<FakeNetwork>(queue); }

    FakeQueue queue;
    std::unique_ptr<FakeNetwork> network = std::make_unique<FakeNetwork>(queue);
    std::shared_ptr<FakeConnection> conn;
    // Resetting this releases a Tunnel, which ownership tests rely on to free the connection.
    std::optional<OpenResult> result;
    // Every test expects exactly one completion, never zero and never two.
    int completions = 0;
    bool onQueue = false;
};

// What the proxy does after the connection is ready.
enum class Ending { none, endOfStream, error };

// A Target in `expected` means success with a tunnel bound to that target; a Failure means `open`
// must report exactly that failure.
struct ProxyCase {
    const char* name;
    std::string username;
    std::string password;
    Bytes proxyStream;  // everything the proxy sends, delivered at once
    Ending ending;
    // All bytes the client wrote, concatenated across sends.
    Bytes expectedSent;
    std::variant<Target, Failure> expected;
};

TEST_F(OpenTest, ProxyBehaviours) {
    // ATYP 4, sixteen address bytes for 2001:db8::1, then port 0x0035 = 53.
    const Bytes v6Bound =
        B({0x05, 0x00, 0x00, 0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x35});
    // Sub-negotiation version 1, length 5 "alice", length 2 "pw".
    const Bytes aliceLogin = B({0x01, 0x05}) + text("alice") + B({0x02}) + text("pw");
    // The proxy choosing a method the client never offered (0x01, or 0x02 without login) is
    // noAcceptableAuth. The login reply's version byte is not checked (5 passes). A refusal code
    // is reported after reading only VER, REP, RSV and ATYP. ATYP 2 and any first byte other than
    // 5 count as badReply.
    const ProxyCase cases[] = {
        {"no auth, ipv4 bound", "", "", B({0x05, 0x00}) + boundReply, Ending::none,
         noAuthGreeting + connectRequest, boundTarget},
        {"password alone offers no login", "", "secret", B({0x05, 0x00}) + boundReply, Ending::none,
         noAuthGreeting + connectRequest, boundTarget},
        {"method 0xFF", "alice", "pw", B({0x05, 0xFF}), Ending::none, loginGreeting,
         Failure::noAcceptableAuth()},
        {"method 0x02 not offered", "", "secret", B({0x05, 0x02}), Ending::none, noAuthGreeting,
         Failure::noAcceptableAuth()},
        {"method 0x01 never offered", "alice", "pw", B({0x05, 0x01}), Ending::none, loginGreeting,
         Failure::noAcceptableAuth()},
        {"login accepted", "alice", "pw", B({0x05, 0x02, 0x01, 0x00}) + boundReply, Ending::none,
         loginGreeting + aliceLogin + connectRequest, boundTarget},
        {"login with empty password", "alice", "", B({0x05, 0x02, 0x01, 0x00}) + boundReply, Ending::none,
         loginGreeting + B({0x01, 0x05}) + text("alice") + B({0x00}) + connectRequest, boundTarget},
        {"login reply VER 5 accepted", "alice", "pw", B({0x05, 0x02, 0x05, 0x00}) + boundReply, Ending::none,
         loginGreeting + aliceLogin + connectRequest, boundTarget},
        {"login refused", "alice", "pw", B({0x05, 0x02, 0x01, 0x01}), Ending::none,
         loginGreeting + aliceLogin, Failure::authFailed()},
        {"no auth chosen although login offered", "alice", "pw", B({0x05, 0x00}) + boundReply, Ending::none,
         loginGreeting + connectRequest, boundTarget},
        {"REP 7, nothing more read", "", "", B({0x05, 0x00, 0x05, 0x07, 0x00, 0x01}), Ending::none,
         noAuthGreeting + connectRequest, Failure::refused(7)},
        {"REP 1", "", "", B({0x05, 0x00, 0x05, 0x01, 0x00, 0x01}), Ending::none,
         noAuthGreeting + connectRequest, Failure::refused(1)},
        {"RSV ignored", "", "", B({0x05, 0x00, 0x05, 0x00, 0x55, 0x01, 192, 0, 2, 9, 0x04, 0x38}),
         Ending::none, noAuthGreeting + connectRequest, boundTarget},
        {"ATYP 3 with length 0", "", "", B({0x05, 0x00, 0x05, 0x00, 0x00, 0x03, 0x00, 0x01, 0xBB}),
         Ending::none, noAuthGreeting + connectRequest, Target::domain("", 443)},
        {"ATYP 3 name", "", "",
         B({0x05, 0x00, 0x05, 0x00, 0x00, 0x03, 0x05}) + text("relay") + B({0x04, 0x38}), Ending::none,
         noAuthGreeting + connectRequest, Target::domain("relay", 1080)},
        {"ATYP 4", "", "", B({0x05, 0x00}) + v6Bound, Ending::none, noAuthGreeting + connectRequest,
         Target::ipv6(*platform::IPv6Address::fromText("2001:db8::1"), 53)},
        {"ATYP 2", "", "", B({0x05, 0x00, 0x05, 0x00, 0x00, 0x02, 1, 2, 3, 4, 5, 6}), Ending::none,
         noAuthGreeting + connectRequest, Failure::badReply()},
        {"HTTP server's text reply", "", "", text("HTTP/1.1 400 Bad Request\r\n\r\n"), Ending::none,
         noAuthGreeting, Failure::badReply()},
        {"method reply VER 4", "", "", B({0x04, 0x00}), Ending::none, noAuthGreeting, Failure::badReply()},
        {"request reply VER 4", "", "", B({0x05, 0x00, 0x04, 0x00, 0x00, 0x01}), Ending::none,
         noAuthGreeting + connectRequest, Failure::badReply()},
        {"close after greeting", "", "", {}, Ending::endOfStream, noAuthGreeting, Failure::closed()},
        {"reset after greeting",
         "",
         "",
         {},
         Ending::error,
         noAuthGreeting,
         Failure::unreachable("Connection reset by peer")},
        {"close inside the method reply", "", "", B({0x05}), Ending::endOfStream, noAuthGreeting,
         Failure::closed()},
        {"close inside the bound address", "", "", B({0x05, 0x00, 0x05, 0x00, 0x00, 0x01, 192, 0}),
         Ending::endOfStream, noAuthGreeting + connectRequest, Failure::closed()},
        {"close inside a bound name", "", "", B({0x05, 0x00, 0x05, 0x00, 0x00, 0x03, 0x05, 'r'}),
         Ending::endOfStream, noAuthGreeting + connectRequest, Failure::closed()},
    };
    // Each case starts clean: new network, cleared result and count, a ready connection, then the
    // whole proxy stream in one delivery and an optional close or error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshNetwork();
        result.reset();
        completions = 0;
        startReady(request(c.username, c.password));
        proxySends(c.proxyStream);
        if (c.ending == Ending::endOfStream) {
            conn->deliverEndOfStream();
        } else if (c.ending == Ending::error) {
            conn->deliverError(PlatformError{"Connection reset by peer"});
        }
        ASSERT_TRUE(queue.runUntilIdle());

        // On every outcome `open` completes once on the queue, has sent exactly the expected
        // bytes, and has removed its state handler.
        ASSERT_EQ(completions, 1);
        EXPECT_TRUE(onQueue);
        EXPECT_EQ(conn->sentBytes(), c.expectedSent);
        EXPECT_FALSE(conn->hasStateHandler());
        if (const auto* target = std::get_if<Target>(&c.expected)) {
            ASSERT_NE(tunnel(), nullptr) << (failure() ? failure()->errorDescription() : "");
            EXPECT_EQ(tunnel()->bound, *target);
            // Success hands over the very connection uncancelled; any failure cancels it.
            EXPECT_EQ(tunnel()->connection, conn);
            EXPECT_FALSE(conn->cancelled());
        } else {
            ASSERT_NE(failure(), nullptr);
            EXPECT_EQ(*failure(), std::get<Failure>(c.expected));
            EXPECT_TRUE(conn->cancelled());
        }
        // Every message went out as one complete send in the default context.
        for (const auto& send : conn->sent()) {
            EXPECT_EQ(send.context, platform::SendContext::defaultMessage);
            EXPECT_TRUE(send.isComplete);
            EXPECT_TRUE(send.completionRequested);
        }
        // Dropping the result and running past the 15-second default lets any pending timer fire
        // now rather than inside the next case.
        result.reset();
        queue.advance(20s);
    }
}

// Login is accepted, then the reply names "relay" on port 1080. Splitting at every index from 0 to
// size, including an empty first or second half, proves `open` waits for more bytes wherever a
// read is cut.
TEST_F(OpenTest, EverySplitOfAValidExchangeSucceeds) {
    const Bytes stream =
        B({0x05, 0x02, 0x01, 0x00, 0x05, 0x00, 0x00, 0x03, 0x05}) + text("relay") + B({0x04, 0x38});
    for (std::size_t split = 0; split <= stream.size(); ++split) {
        SCOPED_TRACE(split);
        freshNetwork();
        result.reset();
        startReady(request("alice", "pw"));
        proxySends(Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(split)));
        proxySends(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(split), stream.end()));
        ASSERT_NE(tunnel(), nullptr);
        EXPECT_EQ(tunnel()->bound, Target::domain("relay", 1080));
        result.reset();
        queue.advance(20s);
    }
}

// `open` reads only up to the end of the reply, so the "hello" that follows is still waiting for
// the next receive.
TEST_F(OpenTest, BytesAfterTheReplyStayForTheCaller) {
    startReady(request());
    proxySends(B({0x05, 0x00}) + boundReply + text("hello"));
    ASSERT_NE(tunnel(), nullptr);
    std::optional<Bytes> rest;
    conn->receive(1, 100,
                  [&](std::optional<Bytes> data, bool, std::optional<PlatformError>) { rest = data; });
    ASSERT_TRUE(queue.runUntilIdle());
    EXPECT_EQ(rest, text("hello"));
}

TEST_F(OpenTest, UdpAssociateSendsCommand3) {
    auto r = request();
    r.command = Command::udpAssociate;
    r.target = Target::ipv4(platform::IPv4Address::any(), 0);
    startReady(r);
    proxySends(B({0x05, 0x00}) + boundReply);
    ASSERT_NE(tunnel(), nullptr);
    EXPECT_EQ(conn->sentBytes(), noAuthGreeting + B({0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
}

// Preparing reports nothing. Waiting and failed map to unreachable with the platform text, and
// cancelled maps to closed. In each case nothing is sent, and a later timer adds no second
// completion.
TEST_F(OpenTest, ConnectionStatesBeforeReady) {
    struct Case {
        ConnectionState state;
        Failure expected;
    };
    const Case cases[] = {
        {ConnectionState::waiting(PlatformError{"Connection refused"}),
         Failure::unreachable("Connection refused")},
        {ConnectionState::failed(PlatformError{"Network is unreachable"}),
         Failure::unreachable("Network is unreachable")},
        {ConnectionState::cancelled(), Failure::closed()},
    };
    for (const auto& c : cases) {
        freshNetwork();
        result.reset();
        completions = 0;
        start(request());
        conn->reportState(ConnectionState::preparing());
        ASSERT_TRUE(queue.runUntilIdle());
        EXPECT_EQ(completions, 0);
        conn->reportState(c.state);
        ASSERT_TRUE(queue.runUntilIdle());
        ASSERT_EQ(completions, 1);
        ASSERT_NE(failure(), nullptr);
        EXPECT_EQ(*failure(), c.expected);
        EXPECT_TRUE(conn->cancelled());
        EXPECT_TRUE(conn->sent().empty());
        queue.advance(20s);
        EXPECT_EQ(completions, 1);
    }
}

// A failed greeting send becomes unreachable with the send error's text.
TEST_F(OpenTest, SendErrorIsUnreachable) {
    start(request());
    conn->failSends(PlatformError{"Broken pipe"});
    conn->reportState(ConnectionState::ready());
    ASSERT_TRUE(queue.runUntilIdle());
    ASSERT_NE(failure(), nullptr);
    EXPECT_EQ(*failure(), Failure::unreachable("Broken pipe"));
}

// The default limit is 15 seconds: nothing happens 1 ms before it, and at exactly 15 s `open`
// reports timedOut and cancels the connection.
TEST_F(OpenTest, SilentProxyTimesOutAtTheLimit) {
    startReady(request());
    ASSERT_TRUE(queue.advance(15s - 1ms));
    EXPECT_EQ(completions, 0);
    EXPECT_FALSE(conn->cancelled());

    ASSERT_TRUE(queue.advance(1ms));
    ASSERT_EQ(completions, 1);
    ASSERT_NE(failure(), nullptr);
    EXPECT_EQ(*failure(), Failure::timedOut());
    EXPECT_TRUE(conn->cancelled());

    // A late reply changes nothing.
    proxySends(B({0x05, 0x00}) + boundReply);
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(*failure(), Failure::timedOut());
}

// The timer starts with `open`, not with ready, so a proxy that never connects also times out at
// the request's limit.
TEST_F(OpenTest, TimeOutAlsoCoversConnecting) {
    auto r = request();
    r.timeoutSeconds = 10;
    start(r);
    ASSERT_TRUE(queue.advance(10s));
    ASSERT_NE(failure(), nullptr);
    EXPECT_EQ(*failure(), Failure::timedOut());
    EXPECT_TRUE(conn->cancelled());
    // The connection becoming ready afterwards starts nothing.
    conn->reportState(ConnectionState::ready());
    ASSERT_TRUE(queue.runUntilIdle());
    EXPECT_TRUE(conn->sent().empty());
    EXPECT_EQ(completions, 1);
}

// Once the tunnel is reported, the timer can neither replace the result nor cancel the connection.
TEST_F(OpenTest, TimeOutAfterSuccessChangesNothing) {
    startReady(request());
    proxySends(B({0x05, 0x00}) + boundReply);
    ASSERT_NE(tunnel(), nullptr);
    ASSERT_TRUE(queue.advance(30s));
    EXPECT_EQ(completions, 1);
    EXPECT_NE(tunnel(), nullptr);
    EXPECT_FALSE(conn->cancelled());
}

// Ports are clamped into 0 to 65535 (70000 becomes 65535, -1 becomes 0), and the timeout is
// truncated to whole seconds (2.9 becomes 2). Before ready, the connection is already started with
// noDelay and a state handler.
TEST_F(OpenTest, ConnectionIsMadeWithClampedPortAndOptions) {
    struct Case {
        std::int64_t port;
        double timeout;
        std::uint16_t expectedPort;
        int expectedTimeout;
    };
    for (const auto& c : {Case{70000, 15, 65535, 15}, Case{-1, 10, 0, 10}, Case{0, 15, 0, 15},
                          Case{1080, 2.9, 1080, 2}, Case{65535, 15, 65535, 15}}) {
        freshNetwork();
        auto r = request();
        r.port = c.port;
        r.timeoutSeconds = c.timeout;
        start(r);
        EXPECT_EQ(conn->host, "proxy.example");
        EXPECT_EQ(conn->port.rawValue, c.expectedPort) << c.port;
        EXPECT_TRUE(conn->options.noDelay);
        EXPECT_EQ(conn->options.connectionTimeoutSeconds, c.expectedTimeout);
        EXPECT_TRUE(conn->started());
        EXPECT_TRUE(conn->hasStateHandler());
        queue.advance(20s);
    }
}

// Each length field is one byte, so the username, password and domain are each cut to 255 bytes;
// the trailing 0x00 0x50 is port 80.
TEST_F(OpenTest, LongUsernameAndDomainAreCutAt255Bytes) {
    const std::string longName(300, 'u');
    const std::string longPassword(300, 'p');
    auto r = request(longName, longPassword);
    r.target = Target::domain(std::string(300, 'd'), 80);
    startReady(r);
    proxySends(B({0x05, 0x02, 0x01, 0x00}) + boundReply);
    ASSERT_NE(tunnel(), nullptr);
    const Bytes expectedLogin =
        B({0x01, 255}) + text(std::string(255, 'u')) + B({255}) + text(std::string(255, 'p'));
    const Bytes expectedRequest =
        B({0x05, 0x01, 0x00, 0x03, 255}) + text(std::string(255, 'd')) + B({0x00, 0x50});
    EXPECT_EQ(conn->sentBytes(), loginGreeting + expectedLogin + expectedRequest);
}

// Once the test's pointer and the fake network's record are gone, the weak pointer expires,
// showing that `open` keeps no reference after a failure.
TEST_F(OpenTest, NothingKeepsTheConnectionAfterAFailure) {
    startReady(request());
    proxySends(B({0x05, 0xFF}));
    ASSERT_NE(failure(), nullptr);
    std::weak_ptr<FakeConnection> weak = conn;
    conn.reset();
    freshNetwork();  // the fake's own record of it
    ASSERT_TRUE(queue.runUntilIdle());
    EXPECT_TRUE(weak.expired());
    ASSERT_TRUE(queue.advance(20s));
}

// After success the Tunnel inside `result` is the last holder, so resetting `result` frees the
// connection.
TEST_F(OpenTest, TheTunnelIsTheOnlyOwnerAfterSuccess) {
    startReady(request());
    proxySends(B({0x05, 0x00}) + boundReply);
    ASSERT_NE(tunnel(), nullptr);
    std::weak_ptr<FakeConnection> weak = conn;
    conn.reset();
    freshNetwork();
    ASSERT_TRUE(queue.runUntilIdle());
    EXPECT_FALSE(weak.expired());
    result.reset();
    EXPECT_TRUE(weak.expired());
    ASSERT_TRUE(queue.advance(20s));
}

// Only bytes 1 and 3 map to commands; every other value gives nullopt.
TEST(Command, FromRawAcceptsConnectAndUdpAssociateOnly) {
    for (int raw = 0; raw <= 255; ++raw) {
        const auto command = commandFromRaw(static_cast<std::uint8_t>(raw));
        if (raw == 1) {
            EXPECT_EQ(command, Command::connect);
        } else if (raw == 3) {
            EXPECT_EQ(command, Command::udpAssociate);
        } else {
            EXPECT_EQ(command, std::nullopt) << raw;
        }
    }
}

TEST(Messages, GreetingDependsOnLoginOffer) {
    EXPECT_EQ(messages::greeting(false), B({0x05, 0x01, 0x00}));
    EXPECT_EQ(messages::greeting(true), B({0x05, 0x02, 0x00, 0x02}));
}

}  // namespace
}  // namespace ferrow::Socks5
