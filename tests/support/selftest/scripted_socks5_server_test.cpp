/*
 * Exercises ScriptedSocks5Server through PlainSocks5Client. A parameterized suite runs each fault
 * fixture and checks the client's outcome, the REP byte and the greeting the server recorded; the
 * single tests check recorded login and request bytes, echo and loopback relay, a name as
 * BND.ADDR, scripts applied per connection, UDP ASSOCIATE through the relay, and that dropping or
 * destroying the server ends held connections. Recordings are read with connections() once a wait
 * or a finished handshake guarantees they are filled.
 */
#include "support/scripted_socks5_server.hpp"

#include <gtest/gtest.h>

#include "support/plain_socks5_client.hpp"
#include "support/tcp_echo_server.hpp"
#include "support/udp_echo_server.hpp"

namespace ferrow::test {
namespace {

using Outcome = PlainSocks5Client::Outcome;

const Bytes kHello{'h', 'e', 'l', 'l', 'o'};

// One fault fixture: name labels the test, login absent means the client offers only no-auth, and
// reply is the expected REP, 0 where the exchange never reaches a reply.
struct FaultCase {
    const char* name;
    Socks5Script script;
    std::optional<PlainSocks5Client::Login> login;
    Outcome outcome;
    std::uint8_t reply;
};

// Lets googletest print a case by its name instead of its raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class ScriptedFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ScriptedFaults, ClientSeesTheScriptedFault) {
    const FaultCase& c = GetParam();
    ScriptedSocks5Server server(c.script);
    // Only the silent server is meant to run into the client's time limit.
    const auto limit =
        c.outcome == Outcome::timedOut ? std::chrono::milliseconds(300) : std::chrono::seconds(10);
    PlainSocks5Client client(server.port(), c.login, limit);
    // Loopback port 9 is only the DST carried in the request; the checks here are about the
    // handshake.
    const auto result = client.connect(WireAddress::loopback(9));
    EXPECT_EQ(result.outcome, c.outcome) << toString(result.outcome) << ": " << result.detail;
    EXPECT_EQ(result.reply, c.reply);
    // Closing first matters for the silent script, which keeps the connection open until the
    // client leaves; waitForEnded then makes the recording final before it is read.
    client.close();
    ASSERT_TRUE(server.waitForEnded(1));
    const Socks5Recording recorded = server.connections().at(0);
    // With a login the client offers two methods, 0x00 and 0x02; without it one method, 0x00.
    const Bytes greeting = c.login ? Bytes{0x05, 0x02, 0x00, 0x02} : Bytes{0x05, 0x01, 0x00};
    EXPECT_EQ(recorded.greeting, greeting);
}

// Credentials for the login cases; the login bytes themselves are checked in
// RecordsLoginAndRequestBytes.
const PlainSocks5Client::Login kLogin{"user", "secret"};

// loginNotOffered has the server choose username/password although the client offered only
// no-auth, and 0xFF is the reply that accepts no method; both must end in noAcceptableAuth. The
// last argument names each instance by its case name.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, ScriptedFaults,
    ::testing::Values(
        FaultCase{"refuse", Socks5Script::refuse(5), std::nullopt, Outcome::refused, 5},
        FaultCase{"closeAfterGreeting", Socks5Script::closeAfterGreeting(), std::nullopt, Outcome::closed, 0},
        FaultCase{"neverReply", Socks5Script::neverReply(), std::nullopt, Outcome::timedOut, 0},
        FaultCase{"httpReply", Socks5Script::httpReply(), std::nullopt, Outcome::badReply, 0},
        FaultCase{"noAcceptableMethods", Socks5Script::chooseMethod(0xFF), std::nullopt,
                  Outcome::noAcceptableAuth, 0},
        FaultCase{"loginNotOffered", Socks5Script::chooseMethod(0x02), std::nullopt,
                  Outcome::noAcceptableAuth, 0},
        FaultCase{"loginRejected", Socks5Script::loginStatus(1), kLogin, Outcome::authFailed, 0},
        FaultCase{"loginAccepted", Socks5Script::loginStatus(0), kLogin, Outcome::ok, 0}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(ScriptedSocks5Server, RecordsLoginAndRequestBytes) {
    ScriptedSocks5Server server(Socks5Script::loginStatus(0));
    PlainSocks5Client client(server.port(), PlainSocks5Client::Login{"alice", "pw"});
    ASSERT_TRUE(client.connect(WireAddress::domain("host.example", 443)).ok());
    // Readable without waiting: the server records each part before it answers it, so the granted
    // reply implies the request is recorded.
    const Socks5Recording recorded = server.connections().at(0);
    // VER 1, ULEN 5, "alice", PLEN 2, "pw".
    EXPECT_EQ(recorded.login, (Bytes{0x01, 5, 'a', 'l', 'i', 'c', 'e', 2, 'p', 'w'}));
    EXPECT_EQ(recorded.username, "alice");
    EXPECT_EQ(recorded.password, "pw");
    EXPECT_EQ(recorded.command, 0x01);
    EXPECT_EQ(recorded.target, WireAddress::domain("host.example", 443));
    // VER 5, CMD 1 (CONNECT), RSV 0, ATYP 3 and the 12-byte name length.
    Bytes request{0x05, 0x01, 0x00, 0x03, 12};
    for (const char ch : std::string("host.example")) {
        request.push_back(static_cast<std::uint8_t>(ch));
    }
    // Port 443 in network order: 0x01 * 256 + 0xBB = 256 + 187 = 443.
    request.push_back(0x01);
    request.push_back(0xBB);
    EXPECT_EQ(recorded.request, request);
}

TEST(ScriptedSocks5Server, GrantedConnectEchoes) {
    ScriptedSocks5Server server(Socks5Script::grantConnectAndEcho());
    PlainSocks5Client client(server.port());
    // The echo script sends back the tunnel's bytes itself, so this name is never resolved or
    // contacted.
    const auto result = client.connect(WireAddress::domain("anywhere.example", 80));
    ASSERT_TRUE(result.ok()) << result.detail;
    EXPECT_EQ(result.bound.atyp, WireAddress::kIpv4);
    ASSERT_TRUE(client.send(kHello));
    EXPECT_EQ(client.receive(kHello.size()), kHello);
}

TEST(ScriptedSocks5Server, GrantedConnectRelaysToALoopbackTarget) {
    TcpEchoServer target;
    ScriptedSocks5Server server(Socks5Script::grantConnectAndRelay());
    PlainSocks5Client client(server.port());
    ASSERT_TRUE(client.connect(WireAddress::loopback(target.port())).ok());
    ASSERT_TRUE(client.send(kHello));
    EXPECT_EQ(client.receive(kHello.size()), kHello);
    // Ending the client's send side must travel through the relay to the target; the echo target
    // then ends too, which the client sees as an empty end.
    client.shutdownSend();
    EXPECT_TRUE(recvUntilEnd(client.stream()).empty());  // the target's end is passed on
    EXPECT_EQ(target.connectionsAccepted(), 1u);
}

TEST(ScriptedSocks5Server, RelayRefusesClosedPortsAndOtherHosts) {
    const std::uint16_t closedPort = freeTcpPort();
    ScriptedSocks5Server server(Socks5Script::grantConnectAndRelay());
    // A port nothing listens on gets REP 5; the second request names a host other than loopback,
    // which the relay refuses with REP 2.
    EXPECT_EQ(PlainSocks5Client(server.port()).connect(WireAddress::loopback(closedPort)).reply, 5);
    EXPECT_EQ(PlainSocks5Client(server.port()).connect(WireAddress::ipv4(0xC0000201, 80)).reply, 2);
}

TEST(ScriptedSocks5Server, BoundAddressAsName) {
    ScriptedSocks5Server server(Socks5Script::boundAddressAsName());
    const auto result = PlainSocks5Client(server.port()).connect(WireAddress::loopback(9));
    ASSERT_TRUE(result.ok()) << result.detail;
    EXPECT_EQ(result.bound.atyp, WireAddress::kDomain);
    EXPECT_EQ(result.bound.name(), "localhost");
}

TEST(ScriptedSocks5Server, ScriptsApplyPerConnectionInOrder) {
    // The first connection follows refuse(1); the second and every later one follow the last
    // script.
    ScriptedSocks5Server server({Socks5Script::refuse(1), Socks5Script::grantConnectAndEcho()});
    EXPECT_EQ(PlainSocks5Client(server.port()).connect(WireAddress::loopback(9)).reply, 1);
    EXPECT_TRUE(PlainSocks5Client(server.port()).connect(WireAddress::loopback(9)).ok());
    EXPECT_TRUE(PlainSocks5Client(server.port()).connect(WireAddress::loopback(9)).ok());
}

TEST(ScriptedSocks5Server, UdpAssociateRelaysBothWays) {
    UdpEchoServer echo;
    ScriptedSocks5Server server(Socks5Script::grantUdpAssociate());
    PlainSocks5Client client(server.port());
    const auto result = client.udpAssociate();
    ASSERT_TRUE(result.ok()) << result.detail;
    EXPECT_EQ(result.bound.atyp, WireAddress::kIpv4);
    // The recording shows the client announced address 0 and port 0 in its UDP ASSOCIATE request.
    EXPECT_EQ(server.connections().at(0).target, WireAddress::ipv4(0, 0));
    ASSERT_TRUE(client.sendDatagram(WireAddress::loopback(echo.port()), kHello));
    const auto reply = client.receiveDatagram();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->first, WireAddress::loopback(echo.port()));
    EXPECT_EQ(reply->second, kHello);
    // Datagrams are recorded as they reached the relay, with the SOCKS UDP header still wrapped
    // around the payload.
    EXPECT_EQ(server.connections().at(0).datagrams.at(0),
              wrapDatagram(WireAddress::loopback(echo.port()), kHello));
}

TEST(ScriptedSocks5Server, UdpRelayWithBoundName) {
    UdpEchoServer echo;
    auto script = Socks5Script::grantUdpAssociate();
    // With a name as BND.ADDR the client must resolve it to find the relay before any datagram can
    // pass.
    script.boundName = "localhost";
    ScriptedSocks5Server server(script);
    PlainSocks5Client client(server.port());
    ASSERT_TRUE(client.udpAssociate().ok());
    ASSERT_TRUE(client.sendDatagram(WireAddress::loopback(echo.port()), kHello));
    const auto reply = client.receiveDatagram();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->second, kHello);
}

TEST(ScriptedSocks5Server, DropControlAfterAssociate) {
    ScriptedSocks5Server server(Socks5Script::dropControlAfterAssociate());
    PlainSocks5Client client(server.port());
    ASSERT_TRUE(client.udpAssociate().ok());
    // The server closes the control connection after granting, so the client reads an empty end
    // and the connection counts as ended.
    EXPECT_TRUE(recvUntilEnd(client.stream()).empty());
    EXPECT_TRUE(server.waitForEnded(1));
}

TEST(ScriptedSocks5Server, StopEndsHeldConnections) {
    auto server = std::make_unique<ScriptedSocks5Server>(Socks5Script::neverReply());
    UniqueFd client = connectTcpLoopback(server->port(), std::chrono::seconds(5));
    // A raw greeting (VER 5, one method, no-auth) that the neverReply script reads and never
    // answers.
    ASSERT_TRUE(sendAll(client.get(), Bytes{0x05, 0x01, 0x00}));
    // Waiting ensures the server holds the connection before it is destroyed.
    ASSERT_TRUE(server->waitForConnections(1));
    // Destroying the server must close the held connection rather than hang on it.
    server.reset();
    EXPECT_TRUE(recvUntilEnd(client.get()).empty());
}

}  // namespace
}  // namespace ferrow::test
