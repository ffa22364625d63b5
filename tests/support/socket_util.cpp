/*
 * POSIX socket helpers for the test servers and clients: UniqueFd owns one descriptor, StopSignal
 * is a non-blocking eventfd that waiters poll next to their socket, and waitFor combines the two
 * with an optional timeout. sendAll, recvExact and recvUntilEnd call waitFor only when given a
 * stop signal (or, for recvExact, a timeout) and otherwise block in the kernel, so raising a
 * StopSignal is how threads blocked on sockets are told to give up. Listeners and UDP sockets bind
 * to an IPv4 address given as text, with port 0 asking for an ephemeral port, and setup failures
 * throw std::runtime_error carrying strerror text.
 */
#include "support/socket_util.hpp"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ferrow::test {

// Takes other's descriptor, closing the one held before, and leaves other holding -1.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset(other.release());
    }
    return *this;
}

// Gives up ownership without closing; the caller must close the returned descriptor.
int UniqueFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

// Closes the held descriptor only when it is valid (non-negative), then owns fd.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

// The counter starts at 0, so the signal is not raised until raise() writes to it.
StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_.valid()) {
        throw std::runtime_error("eventfd: " + errnoText(errno));
    }
}

void StopSignal::raise() {
    const std::uint64_t one = 1;
    // The counter only grows; a full counter is still readable, which is all a waiter needs.
    [[maybe_unused]] const auto written = ::write(fd_.get(), &one, sizeof one);
}

// A zero-timeout poll; the counter is never read back, so once raised the signal stays raised.
bool StopSignal::raised() const {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

WaitResult waitFor(int fd, short events, const StopSignal* stop,
                   std::optional<std::chrono::milliseconds> timeout) {
    // Without a stop signal the second entry holds -1, which poll ignores.
    pollfd fds[2] = {{fd, events, 0}, {stop != nullptr ? stop->fd() : -1, POLLIN, 0}};
    // An absent timeout becomes -1, waiting without limit; e.g. 1500 ms becomes 1500.
    const int timeoutMs = timeout ? static_cast<int>(timeout->count()) : -1;
    for (int attempt = 0; attempt < 1000; ++attempt) {  // only EINTR repeats
        const int n = ::poll(fds, 2, timeoutMs);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Poll errors other than EINTR, and more than 1000 interrupted attempts, are reported as
        // stopped.
        if (n <= 0) {
            return n == 0 ? WaitResult::timedOut : WaitResult::stopped;
        }
        // The stop signal is checked before the socket, so it wins when both are ready; errors and
        // hangups on the socket count as ready so the following call can report them.
        if (fds[1].revents != 0) {
            return WaitResult::stopped;
        }
        return WaitResult::ready;
    }
    return WaitResult::stopped;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Returns 0 when the socket's address cannot be read.
std::uint16_t localPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

namespace {

sockaddr_in ipv4Address(const std::string& text, std::uint16_t port) {
    // Starts from loopback(port) to fill family and port, then replaces the address; text that is
    // not dotted IPv4 throws.
    sockaddr_in address = loopback(port);
    if (::inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1) {
        throw std::runtime_error("not an IPv4 address: " + text);
    }
    return address;
}

}  // namespace

UniqueFd listenTcpLoopback(int backlog) { return listenTcpOn("127.0.0.1", backlog); }

UniqueFd bindUdpLoopback(std::uint16_t port) { return bindUdpOn("127.0.0.1", port); }

UniqueFd listenTcpOn(const std::string& text, int backlog) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = ipv4Address(text, 0);
    if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), backlog) != 0) {
        throw std::runtime_error("listen on " + text + ": " + errnoText(errno));
    }
    return fd;
}

UniqueFd bindUdpOn(const std::string& text, std::uint16_t port, bool shareAddress) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = ipv4Address(text, port);
    const int one = 1;
    // SO_REUSEADDR only when asked; its result is not checked, and a failing bind below still
    // throws.
    if (fd.valid() && shareAddress) {
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("bind UDP on " + text + ": " + errnoText(errno));
    }
    return fd;
}

// The kernel picks the port; the listener closes on return, so the port is free but not reserved.
std::uint16_t freeTcpPort() {
    UniqueFd fd = listenTcpLoopback(1);
    return localPort(fd.get());
}

UniqueFd connectTcp(const sockaddr_in& address, std::chrono::milliseconds ioTimeout) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        return fd;
    }
    // The limit is split into seconds and microseconds, e.g. 2500 ms gives 2 s and 500000 µs; it
    // then bounds every blocking send and receive.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ioTimeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ioTimeout.count() % 1000) * 1000);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // On failure the socket is closed and errno restored, because close may overwrite it; the
    // caller gets an invalid UniqueFd.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        fd.reset();
        errno = error;
    }
    return fd;
}

UniqueFd connectTcpLoopback(std::uint16_t port, std::chrono::milliseconds ioTimeout) {
    return connectTcp(loopback(port), ioTimeout);
}

bool sendAll(int fd, const std::uint8_t* data, std::size_t size, const StopSignal* stop) {
    std::size_t sent = 0;
    while (sent < size) {  // each pass sends at least one byte or returns
        if (stop != nullptr && waitFor(fd, POLLOUT, stop) != WaitResult::ready) {
            return false;
        }
        // MSG_NOSIGNAL makes a closed peer return EPIPE instead of raising SIGPIPE; a return of 0
        // also counts as failure.
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool sendAll(int fd, const Bytes& bytes, const StopSignal* stop) {
    return sendAll(fd, bytes.data(), bytes.size(), stop);
}

bool sendAll(int fd, const std::string& text, const StopSignal* stop) {
    return sendAll(fd, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), stop);
}

std::optional<Bytes> recvExact(int fd, std::size_t n, const StopSignal* stop,
                               std::optional<std::chrono::milliseconds> timeout) {
    // With n of 0 this returns an empty buffer without reading; a stream that ends early discards
    // the partial bytes and returns nullopt.
    Bytes bytes(n);
    std::size_t got = 0;
    while (got < n) {  // each pass reads at least one byte or returns
        // The timeout applies to each wait, not to the whole read.
        if ((stop != nullptr || timeout) && waitFor(fd, POLLIN, stop, timeout) != WaitResult::ready) {
            return std::nullopt;
        }
        const ssize_t r = ::recv(fd, bytes.data() + got, n - got, 0);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return std::nullopt;
        }
        got += static_cast<std::size_t>(r);
    }
    return bytes;
}

// Returns whatever arrived, without telling an orderly end from an error or a stop.
Bytes recvUntilEnd(int fd, const StopSignal* stop) {
    Bytes bytes;
    std::uint8_t buffer[16384];
    for (;;) {  // ends with the stream, an error or the stop signal
        if (stop != nullptr && waitFor(fd, POLLIN, stop) != WaitResult::ready) {
            return bytes;
        }
        const ssize_t r = ::recv(fd, buffer, sizeof buffer, 0);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return bytes;
        }
        bytes.insert(bytes.end(), buffer, buffer + r);
    }
}

std::string errnoText(int error) { return std::strerror(error); }

}  // namespace ferrow::test
