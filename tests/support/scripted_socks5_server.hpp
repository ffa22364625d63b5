#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_tcp_server.hpp"
#include "support/socks5_wire.hpp"

namespace ferrow::test {

// How the scripted server answers one connection, step by step. Start from a named fixture and
// adjust fields where a test needs a variant, e.g. `auto s = Socks5Script::loginStatus(0); s.rep = 5;`.
struct Socks5Script {
    enum class Greeting {
        answer,   // VER 5 and `method`
        close,    // read the greeting, then close
        silence,  // read the greeting, answer nothing, keep the connection open until the client leaves
        http,     // answer with an HTTP error response, then close
    };
    enum class Request { answer, close, silence };
    enum class Connect {
        echo,   // the server itself sends back what arrives through the tunnel
        relay,  // the server connects to DST (loopback only) and relays both ways
    };

    Greeting greeting = Greeting::answer;
    std::uint8_t method = 0x00;            // METHOD of the method-selection reply
    std::uint8_t loginVersion = 0x01;      // VER of the RFC 1929 reply
    std::uint8_t loginReplyStatus = 0x00;  // STATUS of the RFC 1929 reply; non-zero closes afterwards
    Request request = Request::answer;
    std::uint8_t rep = 0x00;  // REP; non-zero closes after the reply
    std::uint8_t replyVersion = 0x05;
    std::uint8_t replyReserved = 0x00;
    std::optional<std::string> boundName;  // BND.ADDR as a name (ATYP 3) instead of 127.0.0.1
    Connect connect = Connect::echo;
    bool dropControl = false;  // after granting UDP ASSOCIATE

    // REP `rep` to every request, then close.
    static Socks5Script refuse(std::uint8_t rep);
    static Socks5Script closeAfterGreeting();
    // Accepts TCP and never answers the greeting.
    static Socks5Script neverReply();
    // Answers the greeting with "HTTP/1.1 400 Bad Request\r\n...", as an HTTP proxy would.
    static Socks5Script httpReply();
    static Socks5Script chooseMethod(std::uint8_t method);
    // Chooses username/password and answers the login with `status`; status 0 goes on to grant.
    static Socks5Script loginStatus(std::uint8_t status);
    // Grants, with BND.ADDR the name "localhost" (resolvable to the relay's 127.0.0.1).
    static Socks5Script boundAddressAsName();
    static Socks5Script grantConnectAndEcho();
    // Grants CONNECT and relays to the requested destination (loopback only; others get REP 2).
    static Socks5Script grantConnectAndRelay();
    // Grants UDP ASSOCIATE with a working relay on 127.0.0.1: unwraps each client datagram,
    // forwards the payload to its (loopback) destination and wraps the replies with their source.
    // The association, like the connection, ends when the client closes the control connection.
    static Socks5Script grantUdpAssociate();
    // Grants UDP ASSOCIATE, then closes the control connection and the relay at once.
    static Socks5Script dropControlAfterAssociate();
};

// What one client sent on one connection, recorded before the server answered each part.
struct Socks5Recording {
    Bytes greeting;  // VER NMETHODS METHODS
    Bytes login;     // VER ULEN UNAME PLEN PASSWD
    std::string username;
    std::string password;
    Bytes request;  // VER CMD RSV ATYP DST.ADDR DST.PORT
    std::uint8_t command = 0;
    std::optional<WireAddress> target;
    std::vector<Bytes> datagrams;  // UDP datagrams that reached the relay, as sent
    bool ended = false;            // the server has finished with this connection
};

// A SOCKS5 server on 127.0.0.1 and an ephemeral port whose behaviour is scripted: connection i
// follows scripts[i], the last script serving every later connection. Records what each client
// sent. Owned by a test; each connection runs on its own thread; the destructor closes every
// connection and joins every thread. Accessors may be called from any thread.
class ScriptedSocks5Server {
public:
    explicit ScriptedSocks5Server(Socks5Script script = Socks5Script::grantConnectAndEcho());
    explicit ScriptedSocks5Server(std::vector<Socks5Script> scripts);

    std::uint16_t port() const { return server_.port(); }
    std::vector<Socks5Recording> connections() const;
    // Bounded waits for the recordings to reach a state.
    bool waitForConnections(std::size_t count,
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    bool waitForEnded(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    void stop() { server_.stop(); }

private:
    void serve(UniqueFd connection, const StopSignal& stop);
    void serveUdp(int control, std::size_t index, const Socks5Script& script, const StopSignal& stop);
    template <typename Change>
    void record(std::size_t index, Change change);

    std::vector<Socks5Script> scripts_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Socks5Recording> recordings_;
    LoopbackTcpServer server_;  // last: its threads use the fields above
};

}  // namespace ferrow::test
