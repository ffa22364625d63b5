/*
 * Implements a blocking SOCKS5 client. negotiate() opens the control connection, sends the
 * greeting, performs the optional RFC 1929 login and the request, and parses BND from the reply;
 * connect() and udpAssociate() only choose the command. After UDP ASSOCIATE the relay address is
 * resolved and kept, and a UDP socket is bound for sendDatagram and receiveDatagram, which wrap
 * and unwrap the SOCKS5 UDP header. Each failing step goes through fail(), which closes the
 * control connection and reports an Outcome with a readable detail.
 */
#include "support/plain_socks5_client.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace ferrow::test {

namespace {

constexpr std::uint8_t kConnect = 0x01;
constexpr std::uint8_t kUdpAssociate = 0x03;

// closed covers both an orderly end and ECONNRESET, so a proxy that resets after refusing reads
// the same as one that closes.
enum class ReadStatus { ok, closed, timedOut, failed };

// Replaces out with exactly n bytes. Each pass waits up to timeout afresh, so a slow trickle can
// take longer than timeout in total.
ReadStatus readExact(int fd, std::size_t n, std::chrono::milliseconds timeout, Bytes& out) {
    out.assign(n, 0);
    std::size_t got = 0;
    while (got < n) {  // each pass reads at least one byte or returns
        const WaitResult waited = waitFor(fd, POLLIN, nullptr, timeout);
        if (waited != WaitResult::ready) {
            return waited == WaitResult::timedOut ? ReadStatus::timedOut : ReadStatus::failed;
        }
        const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
        // An interrupted recv is retried without counting as failure.
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r == 0) {
            return ReadStatus::closed;
        }
        if (r < 0) {
            return errno == ECONNRESET ? ReadStatus::closed : ReadStatus::failed;
        }
        got += static_cast<std::size_t>(r);
    }
    return ReadStatus::ok;
}

}  // namespace

PlainSocks5Client::PlainSocks5Client(std::uint16_t proxyPort, std::optional<Login> login,
                                     std::chrono::milliseconds timeout)
    : proxyPort_(proxyPort), login_(std::move(login)), timeout_(timeout) {}

// Dropping control_ means a failed negotiation never leaves a half-open tunnel for stream() or
// send().
PlainSocks5Client::Result PlainSocks5Client::fail(Outcome outcome, std::string detail) {
    control_.reset();
    Result result;
    result.outcome = outcome;
    result.detail = std::move(detail);
    return result;
}

PlainSocks5Client::Result PlainSocks5Client::connect(const WireAddress& target) {
    return negotiate(kConnect, target);
}

PlainSocks5Client::Result PlainSocks5Client::udpAssociate() {
    Result result = negotiate(kUdpAssociate, WireAddress::ipv4(0, 0));
    if (!result.ok()) {
        return result;
    }
    // A name in BND is resolved to its first IPv4 result, so the relay always fits a sockaddr_in.
    WireAddress relay = result.bound;
    if (relay.atyp == WireAddress::kDomain) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(relay.name().c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
            return fail(Outcome::badReply, "cannot resolve relay name " + relay.name());
        }
        // With ai_family AF_INET, ai_addr is a sockaddr_in; ntohl turns its address into the
        // host-order value given to WireAddress::ipv4 here.
        const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
        relay = WireAddress::ipv4(ntohl(address->sin_addr.s_addr), relay.port);
        ::freeaddrinfo(found);
    }
    relay_ = relay.socketAddress();
    if (!relay_) {
        return fail(Outcome::badReply, "relay address is not IPv4: " + relay.description());
    }
    if (relay_->sin_addr.s_addr == htonl(INADDR_ANY)) {
        relay_->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    // The socket's local port is what udpLocalPort() reports.
    udp_ = bindUdpLoopback();
    return result;
}

PlainSocks5Client::Result PlainSocks5Client::negotiate(std::uint8_t command, const WireAddress& target) {
    control_ = connectTcpLoopback(proxyPort_, timeout_);
    if (!control_.valid()) {
        return fail(Outcome::unreachable, errnoText(errno));
    }
    const int fd = control_.get();
    // An empty username counts as no login, so the greeting offers only method 0 and a proxy that
    // insists on login answers 0xFF, giving noAcceptableAuth.
    const bool offerLogin = login_ && !login_->username.empty();
    // VER 5, NMETHODS, then the methods: 0 for none and 2 for username/password.
    const Bytes greeting = offerLogin ? Bytes{0x05, 0x02, 0x00, 0x02} : Bytes{0x05, 0x01, 0x00};
    if (!sendAll(fd, greeting)) {
        return fail(Outcome::unreachable, "send greeting: " + errnoText(errno));
    }
    Bytes reply;
    // Yields nothing on success, otherwise the Result to return; each call overwrites reply with
    // exactly n new bytes.
    auto readOrFail = [&](std::size_t n, const char* what) -> std::optional<Result> {
        switch (readExact(fd, n, timeout_, reply)) {
            case ReadStatus::ok:
                return std::nullopt;
            case ReadStatus::closed:
                return fail(Outcome::closed, std::string("closed while reading ") + what);
            case ReadStatus::timedOut:
                return fail(Outcome::timedOut, std::string("no ") + what);
            case ReadStatus::failed:
                break;
        }
        return fail(Outcome::unreachable, std::string("reading ") + what + ": " + errnoText(errno));
    };
    if (auto failed = readOrFail(2, "method reply")) {
        return *failed;
    }
    if (reply[0] != 0x05) {
        return fail(Outcome::badReply, "method reply version " + std::to_string(reply[0]));
    }
    // Method 2 is followed only when this client offered it; any other non-zero choice, 0xFF
    // included, ends the negotiation.
    if (reply[1] == 0x02 && offerLogin) {
        const std::string& u = login_->username;
        const std::string& p = login_->password;
        // RFC 1929 length fields are one byte, so a 300-byte password is sent with PLEN 255 and
        // only its first 255 bytes.
        const std::size_t ul = std::min<std::size_t>(u.size(), 255);
        const std::size_t pl = std::min<std::size_t>(p.size(), 255);
        Bytes message{0x01, static_cast<std::uint8_t>(ul)};
        message.insert(message.end(), u.begin(), u.begin() + static_cast<std::ptrdiff_t>(ul));
        message.push_back(static_cast<std::uint8_t>(pl));
        message.insert(message.end(), p.begin(), p.begin() + static_cast<std::ptrdiff_t>(pl));
        if (!sendAll(fd, message)) {
            return fail(Outcome::unreachable, "send login: " + errnoText(errno));
        }
        if (auto failed = readOrFail(2, "login reply")) {
            return *failed;
        }
        // Any non-zero status, such as the reply 01 01, becomes authFailed.
        if (reply[1] != 0x00) {
            return fail(Outcome::authFailed, "login status " + std::to_string(reply[1]));
        }
    } else if (reply[1] != 0x00) {
        return fail(Outcome::noAcceptableAuth, "method " + std::to_string(reply[1]));
    }
    // VER CMD RSV followed by ATYP DST.ADDR DST.PORT as WireAddress encodes them.
    Bytes request{0x05, command, 0x00};
    const Bytes address = target.encoded();
    request.insert(request.end(), address.begin(), address.end());
    if (!sendAll(fd, request)) {
        return fail(Outcome::unreachable, "send request: " + errnoText(errno));
    }
    // The first four reply bytes are VER REP RSV ATYP; how many follow depends on ATYP.
    if (auto failed = readOrFail(4, "request reply")) {
        return *failed;
    }
    if (reply[0] != 0x05) {
        return fail(Outcome::badReply, "request reply version " + std::to_string(reply[0]));
    }
    if (reply[1] != 0x00) {
        // The REP byte is kept so tests can tell, for example, 2 (not allowed) from 5 (connection
        // refused).
        Result refused = fail(Outcome::refused, "reply code " + std::to_string(reply[1]));
        refused.reply = reply[1];
        return refused;
    }
    // bound is rebuilt as ATYP, optional length byte, address and port, so WireAddress::parse sees
    // a complete encoded address.
    Bytes bound{reply[3]};
    std::size_t rest = 0;
    switch (reply[3]) {
        case WireAddress::kIpv4:
            // IPv4 is 4 address bytes plus 2 port bytes; IPv6 is 16 plus 2.
            rest = 6;
            break;
        case WireAddress::kIpv6:
            rest = 18;
            break;
        case WireAddress::kDomain:
            if (auto failed = readOrFail(1, "bound name length")) {
                return *failed;
            }
            bound.push_back(reply[0]);
            // reply now holds only the length byte; a 9-byte name such as localhost needs 9 + 2 =
            // 11 more bytes.
            rest = std::size_t{reply[0]} + 2;
            break;
        default:
            return fail(Outcome::badReply, "bound address type " + std::to_string(reply[3]));
    }
    if (auto failed = readOrFail(rest, "bound address")) {
        return *failed;
    }
    // reply holds just the bytes of the last read, which follow ATYP and the optional length.
    bound.insert(bound.end(), reply.begin(), reply.end());
    auto parsed = WireAddress::parse(bound, 0);
    if (!parsed) {
        return fail(Outcome::badReply, "bound address unreadable");
    }
    Result result;
    result.outcome = Outcome::ok;
    result.bound = parsed->first;
    return result;
}

void PlainSocks5Client::shutdownSend() {
    if (control_.valid()) {
        ::shutdown(control_.get(), SHUT_WR);
    }
}

bool PlainSocks5Client::sendDatagram(const WireAddress& to, const Bytes& payload) {
    if (!udp_.valid() || !relay_) {
        return false;
    }
    const Bytes datagram = wrapDatagram(to, payload);
    // The payload is wrapped in the SOCKS5 UDP header for destination to; a short send counts as
    // failure.
    const ssize_t n = ::sendto(udp_.get(), datagram.data(), datagram.size(), 0,
                               reinterpret_cast<const sockaddr*>(&*relay_), sizeof *relay_);
    return n == static_cast<ssize_t>(datagram.size());
}

std::optional<std::pair<WireAddress, Bytes>> PlainSocks5Client::receiveDatagram() {
    if (!udp_.valid() || waitFor(udp_.get(), POLLIN, nullptr, timeout_) != WaitResult::ready) {
        return std::nullopt;
    }
    // 65536 bytes hold any UDP datagram, so nothing is cut off before resize trims to the received
    // length.
    Bytes datagram(65536);
    const ssize_t n = ::recv(udp_.get(), datagram.data(), datagram.size(), 0);
    if (n < 0) {
        return std::nullopt;
    }
    datagram.resize(static_cast<std::size_t>(n));
    // unwrapDatagram gives none for a malformed header, so such a datagram reads like a time-out
    // to the caller.
    return unwrapDatagram(datagram);
}

void PlainSocks5Client::close() {
    udp_.reset();
    control_.reset();
    relay_.reset();
}

const char* toString(PlainSocks5Client::Outcome outcome) {
    switch (outcome) {
        case PlainSocks5Client::Outcome::ok:
            return "ok";
        case PlainSocks5Client::Outcome::unreachable:
            return "unreachable";
        case PlainSocks5Client::Outcome::closed:
            return "closed";
        case PlainSocks5Client::Outcome::badReply:
            return "badReply";
        case PlainSocks5Client::Outcome::noAcceptableAuth:
            return "noAcceptableAuth";
        case PlainSocks5Client::Outcome::authFailed:
            return "authFailed";
        case PlainSocks5Client::Outcome::refused:
            return "refused";
        case PlainSocks5Client::Outcome::timedOut:
            return "timedOut";
    }
    return "?";
}

}  // namespace ferrow::test
