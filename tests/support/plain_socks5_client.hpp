#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "support/socket_util.hpp"
#include "support/socks5_wire.hpp"

namespace ferrow::test {

// A minimal blocking SOCKS5 client (RFC 1928 CONNECT and UDP ASSOCIATE, RFC 1929 login) for a
// proxy on 127.0.0.1: the explicit-client path of the benchmarks and the fixtures' own checks. Every
// wait is bounded by the time limit given at construction. Used from one thread at a time.
class PlainSocks5Client {
public:
    enum class Outcome { ok, unreachable, closed, badReply, noAcceptableAuth, authFailed, refused, timedOut };

    struct Result {
        Outcome outcome = Outcome::closed;
        std::uint8_t reply = 0;  // the REP byte when the proxy answered the request
        WireAddress bound;       // BND.ADDR/BND.PORT on success
        std::string detail;      // what went wrong, for test messages
        bool ok() const { return outcome == Outcome::ok; }
    };

    struct Login {
        std::string username;
        std::string password;
    };

    explicit PlainSocks5Client(std::uint16_t proxyPort, std::optional<Login> login = std::nullopt,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Negotiates CONNECT to `target`; on success stream() is the tunnel.
    Result connect(const WireAddress& target);
    // Negotiates UDP ASSOCIATE with DST 0.0.0.0:0 and opens a UDP socket on 127.0.0.1; on success
    // sendDatagram/receiveDatagram go through the proxy's relay (BND, with 0.0.0.0 read as the
    // proxy's own address).
    Result udpAssociate();

    int stream() const { return control_.get(); }
    bool send(const Bytes& bytes) { return sendAll(control_.get(), bytes); }
    std::optional<Bytes> receive(std::size_t n) { return recvExact(control_.get(), n, nullptr, timeout_); }
    // Ends the sending side of the tunnel (the proxy passes the end on).
    void shutdownSend();

    bool sendDatagram(const WireAddress& to, const Bytes& payload);
    // The next datagram from the relay, unwrapped; none on time-out or a malformed datagram.
    std::optional<std::pair<WireAddress, Bytes>> receiveDatagram();
    std::uint16_t udpLocalPort() const { return localPort(udp_.get()); }

    void close();

private:
    Result negotiate(std::uint8_t command, const WireAddress& target);
    Result fail(Outcome outcome, std::string detail);

    std::uint16_t proxyPort_;
    std::optional<Login> login_;
    std::chrono::milliseconds timeout_;
    UniqueFd control_;
    UniqueFd udp_;
    std::optional<sockaddr_in> relay_;
};

const char* toString(PlainSocks5Client::Outcome outcome);

}  // namespace ferrow::test
