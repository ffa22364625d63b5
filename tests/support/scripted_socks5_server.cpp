/*
 * Implements a SOCKS5 server for tests that follows a per-connection script: the n-th accepted
 * connection uses the n-th script, and later ones reuse the last. serve() runs on a
 * LoopbackTcpServer worker and reads the greeting, optional RFC 1929 login and request piece by
 * piece. It records each part under the mutex as it arrives, then either misbehaves as scripted or
 * grants CONNECT (echoing, or relaying to a loopback destination) or UDP ASSOCIATE through
 * serveUdp. waitForConnections and waitForEnded block on the condition variable that each recorded
 * change notifies.
 */
#include "support/scripted_socks5_server.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace ferrow::test {

namespace {

constexpr std::uint8_t kConnect = 0x01;
constexpr std::uint8_t kUdpAssociate = 0x03;
// REP codes from RFC 1928.
constexpr std::uint8_t kNotAllowed = 0x02;
constexpr std::uint8_t kHostUnreachable = 0x04;
constexpr std::uint8_t kConnectionRefused = 0x05;
constexpr std::uint8_t kCommandNotSupported = 0x07;

// Waits until the client ends the connection (or the server stops), discarding what arrives.
void holdUntilClientLeaves(int fd, const StopSignal& stop) { recvUntilEnd(fd, &stop); }

// Only loopback destinations are ever contacted: the fixture must not become an open relay.
std::optional<sockaddr_in> loopbackDestination(const WireAddress& target) {
    // Only the literal name localhost is accepted; other names are never resolved.
    if (target.atyp == WireAddress::kDomain && target.name() == "localhost") {
        return loopback(target.port);
    }
    auto address = target.socketAddress();
    if (!address || (ntohl(address->sin_addr.s_addr) >> 24) != 127) {
        return std::nullopt;
    }
    return address;
}

// Moves bytes both ways until both sides have ended their streams, passing each end on.
void pump(int a, int b, const StopSignal& stop) {
    bool aOpen = true;
    bool bOpen = true;
    std::uint8_t buffer[65536];
    while (aOpen || bOpen) {  // each pass ends a side, moves bytes, or returns on stop
        // A finished side's fd becomes -1, which poll ignores, so the other direction keeps
        // draining.
        pollfd fds[3] = {{aOpen ? a : -1, POLLIN, 0}, {bOpen ? b : -1, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // A raised stop signal ends the pump even when data is pending.
        if (fds[2].revents != 0) {
            return;
        }
        for (int side = 0; side < 2; ++side) {
            if (fds[side].revents == 0) {
                continue;
            }
            const int from = side == 0 ? a : b;
            const int to = side == 0 ? b : a;
            const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // An end, an error or a failed send half-closes the opposite socket and stops reading
            // this side, so the client's end reaches the destination while replies still flow
            // back.
            if (n <= 0 || !sendAll(to, buffer, static_cast<std::size_t>(n), &stop)) {
                ::shutdown(to, SHUT_WR);
                (side == 0 ? aOpen : bOpen) = false;
            }
        }
    }
}

// Sends back whatever arrives until end, error or stop, then half-closes so the client sees the
// echo stream end.
void echo(int fd, const StopSignal& stop) {
    std::uint8_t buffer[65536];
    while (waitFor(fd, POLLIN, &stop) == WaitResult::ready) {  // ends with stream/stop
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || !sendAll(fd, buffer, static_cast<std::size_t>(n), &stop)) {
            break;
        }
    }
    ::shutdown(fd, SHUT_WR);
}

// Builds VER REP RSV ATYP BND from the script's version and reserved bytes, so malformed replies
// can be scripted. With boundName set, the address is replaced by that name and the port is kept.
Bytes reply(const Socks5Script& script, std::uint8_t rep, const WireAddress& bound) {
    Bytes bytes{script.replyVersion, rep, script.replyReserved};
    const WireAddress shown = script.boundName ? WireAddress::domain(*script.boundName, bound.port) : bound;
    const Bytes address = shown.encoded();
    bytes.insert(bytes.end(), address.begin(), address.end());
    return bytes;
}

}  // namespace

Socks5Script Socks5Script::refuse(std::uint8_t rep) {
    Socks5Script s;
    s.rep = rep;
    return s;
}

Socks5Script Socks5Script::closeAfterGreeting() {
    Socks5Script s;
    s.greeting = Greeting::close;
    return s;
}

Socks5Script Socks5Script::neverReply() {
    Socks5Script s;
    s.greeting = Greeting::silence;
    return s;
}

Socks5Script Socks5Script::httpReply() {
    Socks5Script s;
    s.greeting = Greeting::http;
    return s;
}

Socks5Script Socks5Script::chooseMethod(std::uint8_t method) {
    Socks5Script s;
    s.method = method;
    return s;
}

Socks5Script Socks5Script::loginStatus(std::uint8_t status) {
    Socks5Script s;
    // A login status implies method 2, so the client is asked for RFC 1929 credentials.
    s.method = 0x02;
    s.loginReplyStatus = status;
    return s;
}

Socks5Script Socks5Script::boundAddressAsName() {
    Socks5Script s;
    s.boundName = "localhost";
    return s;
}

// The default script grants CONNECT with echo and also answers UDP ASSOCIATE, so grantUdpAssociate
// returns the same value.
Socks5Script Socks5Script::grantConnectAndEcho() { return Socks5Script{}; }

Socks5Script Socks5Script::grantConnectAndRelay() {
    Socks5Script s;
    s.connect = Connect::relay;
    return s;
}

Socks5Script Socks5Script::grantUdpAssociate() { return Socks5Script{}; }

Socks5Script Socks5Script::dropControlAfterAssociate() {
    Socks5Script s;
    s.dropControl = true;
    return s;
}

ScriptedSocks5Server::ScriptedSocks5Server(Socks5Script script)
    : ScriptedSocks5Server(std::vector<Socks5Script>{std::move(script)}) {}

// An empty list falls back to one default script, so scripts_.size() - 1 in serve never wraps.
ScriptedSocks5Server::ScriptedSocks5Server(std::vector<Socks5Script> scripts)
    : scripts_(scripts.empty() ? std::vector<Socks5Script>{Socks5Script{}} : std::move(scripts)),
      server_([this](UniqueFd connection, const StopSignal& stop) { serve(std::move(connection), stop); }) {}

std::vector<Socks5Recording> ScriptedSocks5Server::connections() const {
    std::lock_guard lock(mutex_);
    return recordings_;
}

bool ScriptedSocks5Server::waitForConnections(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // wait_for with a predicate returns false when limit passes before the count is reached.
    return changed_.wait_for(lock, limit, [&] { return recordings_.size() >= count; });
}

bool ScriptedSocks5Server::waitForEnded(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        std::size_t ended = 0;
        for (const Socks5Recording& r : recordings_) {
            ended += r.ended ? 1 : 0;
        }
        return ended >= count;
    });
}

// Access goes by index under the lock, because another connection's emplace_back may move the
// vector's elements.
template <typename Change>
void ScriptedSocks5Server::record(std::size_t index, Change change) {
    std::lock_guard lock(mutex_);
    change(recordings_[index]);
    changed_.notify_all();
}

void ScriptedSocks5Server::serve(UniqueFd connection, const StopSignal& stop) {
    // The slot is claimed before any read, so recordings follow arrival order and
    // waitForConnections sees the connection at once.
    std::size_t index = 0;
    {
        std::lock_guard lock(mutex_);
        index = recordings_.size();
        recordings_.emplace_back();
        changed_.notify_all();
    }
    // With two scripts, connection 0 uses the first and connections 1, 2 and so on use the second.
    const Socks5Script& script = scripts_[std::min(index, scripts_.size() - 1)];
    const int fd = connection.get();
    // The socket is closed before ended is set, so a waiter woken by waitForEnded finds the
    // connection already closed.
    auto finish = [&] {
        connection.reset();
        record(index, [](Socks5Recording& r) { r.ended = true; });
    };

    // Greeting: VER NMETHODS METHODS.
    auto head = recvExact(fd, 2, &stop);
    if (!head) {
        return finish();
    }
    // The second greeting byte is NMETHODS, the count of method bytes that follow.
    auto methods = recvExact(fd, (*head)[1], &stop);
    Bytes greeting = *head;
    if (methods) {
        greeting.insert(greeting.end(), methods->begin(), methods->end());
    }
    // Recorded even when the method list is cut short or the version is wrong, so tests see what
    // the client actually sent.
    record(index, [&](Socks5Recording& r) { r.greeting = greeting; });
    if (!methods || (*head)[0] != 0x05) {
        return finish();
    }
    switch (script.greeting) {
        case Socks5Script::Greeting::answer:
            break;
        case Socks5Script::Greeting::close:
            return finish();
        case Socks5Script::Greeting::silence:
            // Nothing is sent; the connection stays open until the client leaves or the server
            // stops.
            holdUntilClientLeaves(fd, stop);
            return finish();
        case Socks5Script::Greeting::http:
            sendAll(
                fd,
                std::string("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
                            "Connection: close\r\n\r\n"),
                &stop);
            return finish();
    }
    // The scripted method is sent whatever the client offered.
    if (!sendAll(fd, Bytes{0x05, script.method}, &stop)) {
        return finish();
    }
    if (script.method == 0x02) {
        // RFC 1929: VER ULEN UNAME PLEN PASSWD.
        auto versionAndLength = recvExact(fd, 2, &stop);
        // Each part is read only when the previous one arrived; a missing part ends the connection
        // without a reply.
        std::optional<Bytes> user =
            versionAndLength ? recvExact(fd, (*versionAndLength)[1], &stop) : std::nullopt;
        std::optional<Bytes> passLength = user ? recvExact(fd, 1, &stop) : std::nullopt;
        std::optional<Bytes> pass = passLength ? recvExact(fd, (*passLength)[0], &stop) : std::nullopt;
        if (!pass) {
            return finish();
        }
        // login keeps the raw sub-negotiation message; username and password keep the decoded
        // fields.
        record(index, [&](Socks5Recording& r) {
            r.login = *versionAndLength;
            r.login.insert(r.login.end(), user->begin(), user->end());
            r.login.insert(r.login.end(), passLength->begin(), passLength->end());
            r.login.insert(r.login.end(), pass->begin(), pass->end());
            r.username.assign(user->begin(), user->end());
            r.password.assign(pass->begin(), pass->end());
        });
        // A non-zero status ends the connection right after it is sent.
        if (!sendAll(fd, Bytes{script.loginVersion, script.loginReplyStatus}, &stop) ||
            script.loginReplyStatus != 0x00) {
            return finish();
        }
    } else if (script.method != 0x00) {
        holdUntilClientLeaves(fd, stop);
        return finish();
    }

    // Request: VER CMD RSV, then ATYP DST.ADDR DST.PORT read piece by piece.
    auto fixed = recvExact(fd, 4, &stop);
    if (!fixed) {
        return finish();
    }
    Bytes address{(*fixed)[3]};
    std::size_t rest = 0;
    // An unknown ATYP leaves rest at 0, so no tail is read, target stays empty and the reply is
    // REP 8.
    switch ((*fixed)[3]) {
        case WireAddress::kIpv4:
            rest = 6;
            break;
        case WireAddress::kIpv6:
            rest = 18;
            break;
        case WireAddress::kDomain: {
            auto length = recvExact(fd, 1, &stop);
            if (!length) {
                return finish();
            }
            address.push_back((*length)[0]);
            rest = std::size_t{(*length)[0]} + 2;
            break;
        }
        default:
            break;
    }
    auto tail = rest > 0 ? recvExact(fd, rest, &stop) : std::nullopt;
    if (tail) {
        address.insert(address.end(), tail->begin(), tail->end());
    }
    // request is VER CMD RSV plus the address bytes as received, even when they are incomplete.
    Bytes request(fixed->begin(), fixed->begin() + 3);
    request.insert(request.end(), address.begin(), address.end());
    auto target = tail ? WireAddress::parse(address, 0) : std::nullopt;
    const std::uint8_t command = (*fixed)[1];
    record(index, [&](Socks5Recording& r) {
        r.request = request;
        r.command = command;
        if (target) {
            r.target = target->first;
        }
    });
    if (!target) {
        // REP 8 is "address type not supported".
        sendAll(fd, reply(script, 0x08, WireAddress::ipv4(0, 0)), &stop);
        return finish();
    }
    // Request behaviours apply only after the request has been read and recorded.
    switch (script.request) {
        case Socks5Script::Request::answer:
            break;
        case Socks5Script::Request::close:
            return finish();
        case Socks5Script::Request::silence:
            holdUntilClientLeaves(fd, stop);
            return finish();
    }
    if (script.rep != 0x00) {
        sendAll(fd, reply(script, script.rep, WireAddress::ipv4(0, 0)), &stop);
        return finish();
    }
    if (command == kUdpAssociate) {
        serveUdp(fd, index, script, stop);
        return finish();
    }
    if (command != kConnect) {
        sendAll(fd, reply(script, kCommandNotSupported, WireAddress::ipv4(0, 0)), &stop);
        return finish();
    }
    if (script.connect == Socks5Script::Connect::echo) {
        // Echo grants CONNECT without contacting the target; BND is the server's own port on
        // loopback.
        if (sendAll(fd, reply(script, 0x00, WireAddress::loopback(localPort(fd))), &stop)) {
            echo(fd, stop);
        }
        return finish();
    }
    const auto destination = loopbackDestination(target->first);
    if (!destination) {
        sendAll(fd, reply(script, kNotAllowed, WireAddress::ipv4(0, 0)), &stop);
        return finish();
    }
    // This connect waits up to five seconds and does not watch the stop signal.
    UniqueFd outbound = connectTcp(*destination, std::chrono::seconds(5));
    if (!outbound.valid()) {
        // ECONNREFUSED maps to REP 5; any other failure maps to REP 4.
        const std::uint8_t rep = errno == ECONNREFUSED ? kConnectionRefused : kHostUnreachable;
        sendAll(fd, reply(script, rep, WireAddress::ipv4(0, 0)), &stop);
        return finish();
    }
    // BND is the local port of the outbound connection.
    if (sendAll(fd, reply(script, 0x00, WireAddress::loopback(localPort(outbound.get()))), &stop)) {
        pump(fd, outbound.get(), stop);
    }
    return finish();
}

void ScriptedSocks5Server::serveUdp(int control, std::size_t index, const Socks5Script& script,
                                    const StopSignal& stop) {
    // relay faces the client and outbound faces destinations, so the socket a datagram arrives on
    // tells which way it goes.
    UniqueFd relay = bindUdpLoopback();
    UniqueFd outbound = bindUdpLoopback();
    // With dropControl the association ends right after the success reply: the UDP sockets close
    // here and finish() then closes the control connection.
    if (!sendAll(control, reply(script, 0x00, WireAddress::loopback(localPort(relay.get()))), &stop) ||
        script.dropControl) {
        return;
    }
    // The client's address is the source of the latest datagram on the relay; replies are dropped
    // until one has arrived.
    std::optional<sockaddr_in> client;
    std::uint8_t buffer[65536];
    for (;;) {  // ends when the control connection ends or the server stops
        pollfd fds[4] = {{control, POLLIN, 0},
                         {relay.get(), POLLIN, 0},
                         {outbound.get(), POLLIN, 0},
                         {stop.fd(), POLLIN, 0}};
        if (::poll(fds, 4, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[3].revents != 0) {
            return;
        }
        // Data on the control connection is read and discarded; its end or an error ends the
        // association.
        if (fds[0].revents != 0) {
            const ssize_t n = ::recv(control, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno != EINTR)) {
                return;
            }
        }
        if (fds[1].revents != 0) {
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = ::recvfrom(relay.get(), buffer, sizeof buffer, 0,
                                         reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n >= 0) {
                Bytes datagram(buffer, buffer + n);
                // Each datagram is recorded raw, before unwrapping, including malformed ones and
                // those for non-loopback targets.
                record(index, [&](Socks5Recording& r) { r.datagrams.push_back(datagram); });
                client = from;
                auto unwrapped = unwrapDatagram(datagram);
                auto destination = unwrapped ? loopbackDestination(unwrapped->first) : std::nullopt;
                // Datagrams that are malformed or aimed outside loopback are dropped silently.
                if (destination) {
                    ::sendto(outbound.get(), unwrapped->second.data(), unwrapped->second.size(), 0,
                             reinterpret_cast<const sockaddr*>(&*destination), sizeof *destination);
                }
            }
        }
        if (fds[2].revents != 0) {
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = ::recvfrom(outbound.get(), buffer, sizeof buffer, 0,
                                         reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n >= 0 && client) {
                // Replies are wrapped with the replying host's address and port as recvfrom
                // reported them.
                const Bytes wrapped = wrapDatagram(WireAddress::from(from), Bytes(buffer, buffer + n));
                ::sendto(relay.get(), wrapped.data(), wrapped.size(), 0,
                         reinterpret_cast<const sockaddr*>(&*client), sizeof *client);
            }
        }
    }
}

}  // namespace ferrow::test
