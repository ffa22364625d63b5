/*
 * A TCP peer whose connections optionally receive a patterned prefix and then drain into a shared
 * byte counter. Each connection runs serve() on a thread of LoopbackTcpServer. serve() updates
 * received_ and closed_ under mutex_ and signals changed_ after each change, which is what lets
 * waitForBytes and waitForClosed return early.
 */
#include "support/tcp_sink_server.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace ferrow::test {

TcpSinkServer::TcpSinkServer(std::uint64_t sendFirst)
    : sendFirst_(sendFirst),
      server_([this](UniqueFd connection, const StopSignal& stop) { serve(std::move(connection), stop); }) {}

void TcpSinkServer::serve(UniqueFd connection, const StopSignal& stop) {
    if (sendFirst_ > 0) {
        Bytes chunk(65536);
        std::uint64_t offset = 0;
        while (offset < sendFirst_) {  // bounded by sendFirst_
            // Chunks are at most 65536 bytes. For sendFirst 100000, that is 65536 and then 34464,
            // and patternAt is taken from the overall offset, so the pattern carries on across
            // chunks.
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), sendFirst_ - offset));
            for (std::size_t i = 0; i < n; ++i) {
                chunk[i] = patternAt(offset + i);
            }
            // A failed or stopped send ends the prefix early, but the sending side is still shut
            // down and counting still goes on.
            if (!sendAll(connection.get(), chunk.data(), n, &stop)) {
                break;
            }
            offset += n;
        }
        ::shutdown(connection.get(), SHUT_WR);
    }
    std::uint8_t buffer[65536];
    while (waitFor(connection.get(), POLLIN, &stop) == WaitResult::ready) {  // ends with stream/stop
        const ssize_t n = ::recv(connection.get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        // The lock is taken for each recv, so waiters see the count grow chunk by chunk.
        std::lock_guard lock(mutex_);
        received_ += static_cast<std::uint64_t>(n);
        changed_.notify_all();
    }
    // The socket is closed before closed_ is counted, so a test that waits for the count finds the
    // connection already gone.
    connection.reset();
    std::lock_guard lock(mutex_);
    ++closed_;
    changed_.notify_all();
}

std::uint64_t TcpSinkServer::bytesReceived() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::uint64_t TcpSinkServer::connectionsClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

bool TcpSinkServer::waitForBytes(std::uint64_t bytes, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked under the lock and again after each wakeup. The result is false
    // only if the limit passes with the count still short.
    return changed_.wait_for(lock, limit, [&] { return received_ >= bytes; });
}

bool TcpSinkServer::waitForClosed(std::uint64_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return closed_ >= count; });
}

}  // namespace ferrow::test
