#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ferrow::test {

using Bytes = std::vector<std::uint8_t>;

// Owns one file descriptor and closes it once. Moved, never copied.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// A one-way latch that wakes every poll() waiting on it: the fixtures' threads wait on their socket
// and on this, so stopping never depends on a peer. Set from the owner's thread (usually the test's);
// read from the fixture's worker threads.
class StopSignal {
public:
    StopSignal();
    void raise();
    bool raised() const;
    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
};

enum class WaitResult { ready, stopped, timedOut };

// Waits until `fd` has `events` (POLLIN/POLLOUT), `stop` is raised or `timeout` passes (none: no
// limit beyond the stop signal).
WaitResult waitFor(int fd, short events, const StopSignal* stop,
                   std::optional<std::chrono::milliseconds> timeout = std::nullopt);

sockaddr_in loopback(std::uint16_t port);
std::uint16_t localPort(int fd);

// 127.0.0.1 on an ephemeral port.
UniqueFd listenTcpLoopback(int backlog = 64);
UniqueFd bindUdpLoopback(std::uint16_t port = 0);
// The same on another local IPv4 address (a dotted quad), such as one a test network added.
UniqueFd listenTcpOn(const std::string& address, int backlog = 64);
// With `shareAddress`, SO_REUSEADDR: a transparent proxy's reply socket may then bind the same
// address and port to answer an application as this peer.
UniqueFd bindUdpOn(const std::string& address, std::uint16_t port = 0, bool shareAddress = false);
// A port that was free a moment ago (bound, then released).
std::uint16_t freeTcpPort();

// Blocking connect to 127.0.0.1:port with socket send and receive time limits of `ioTimeout`.
// Invalid on failure, with errno set.
UniqueFd connectTcpLoopback(std::uint16_t port, std::chrono::milliseconds ioTimeout);
UniqueFd connectTcp(const sockaddr_in& address, std::chrono::milliseconds ioTimeout);

// Sends everything unless the peer fails or `stop` is raised; false then.
bool sendAll(int fd, const std::uint8_t* data, std::size_t size, const StopSignal* stop = nullptr);
bool sendAll(int fd, const Bytes& bytes, const StopSignal* stop = nullptr);
bool sendAll(int fd, const std::string& text, const StopSignal* stop = nullptr);

// Reads exactly n bytes; none when the stream ends first, fails, `stop` is raised or `timeout`
// passes while waiting.
std::optional<Bytes> recvExact(int fd, std::size_t n, const StopSignal* stop = nullptr,
                               std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Reads until the peer ends the stream (or fails/stops). Gives what arrived.
Bytes recvUntilEnd(int fd, const StopSignal* stop = nullptr);

std::string errnoText(int error);

}  // namespace ferrow::test
