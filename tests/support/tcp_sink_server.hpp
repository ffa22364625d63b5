#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "support/loopback_tcp_server.hpp"

namespace ferrow::test {

// A TCP peer on 127.0.0.1 that counts the bytes it receives. With `sendFirst` > 0 it first sends
// that many bytes (a repeating 0..250 pattern) and ends its sending side, then keeps counting until
// the client ends the stream. Owned by a test; connections are served on their own threads; the
// counters may be read from any thread.
class TcpSinkServer {
public:
    explicit TcpSinkServer(std::uint64_t sendFirst = 0);

    std::uint16_t port() const { return server_.port(); }
    std::uint64_t bytesReceived() const;
    std::uint64_t connectionsClosed() const;
    // Waits (bounded) until at least `bytes` were received in all; true when they were.
    bool waitForBytes(std::uint64_t bytes, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Waits (bounded) until `count` connections have ended.
    bool waitForClosed(std::uint64_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // The byte at `offset` of what this server sends first.
    static std::uint8_t patternAt(std::uint64_t offset) { return static_cast<std::uint8_t>(offset % 251); }
    void stop() { server_.stop(); }

private:
    void serve(UniqueFd connection, const StopSignal& stop);

    std::uint64_t sendFirst_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::uint64_t received_ = 0;
    std::uint64_t closed_ = 0;
    LoopbackTcpServer server_;  // last: its threads use the fields above
};

}  // namespace ferrow::test
