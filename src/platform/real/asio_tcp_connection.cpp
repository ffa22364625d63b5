/*
 * Connects one outbound TCP socket for its base class: an optional time limit, then either a
 * direct connect to an address literal or a resolve whose results are tried in order. Each handler
 * holds the connection strongly and returns early once the phase has moved on. Writes go one at a
 * time, and a final message then shuts the sending side. A receive reads only what is available
 * until its minimum is met.
 */
#include "platform/real/asio_tcp_connection.hpp"

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <cerrno>

namespace ferrow::platform {

namespace {

// The most receiveMessage asks for at once; a shorter read still completes it.
constexpr std::size_t messageMaximum = 65536;

}  // namespace

AsioTcpConnection::AsioTcpConnection(asio::io_context& context, std::string host, Port port,
                                     TcpOptions options)
    : AsioConnection(context),
      host_(std::move(host)),
      port_(port),
      options_(options),
      socket_(context),
      resolver_(context),
      timeLimit_(context) {}

void AsioTcpConnection::receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) {
    // receive(0, 0) becomes 1 to 1 and receive(10, 4) becomes 4 to 4: at least one byte, and never
    // past the maximum.
    maximum = std::max<std::size_t>(maximum, 1);
    minimum = std::clamp<std::size_t>(minimum, 1, maximum);
    queueReceive(PendingReceive{minimum, maximum, std::move(completion)});
}

void AsioTcpConnection::receiveMessage(ReceiveCompletion completion) {
    // A stream has no message boundaries: whatever arrives next is the message.
    receive(1, messageMaximum, std::move(completion));
}

void AsioTcpConnection::begin() {
    // A limit of zero or less means none; it is armed before resolution, so it covers the lookup
    // and every connect attempt.
    if (options_.connectionTimeoutSeconds > 0) {
        timeLimit_.expires_after(std::chrono::seconds(options_.connectionTimeoutSeconds));
        timeLimit_.async_wait(
            [self = strong(this)](const asio::error_code& error) { self->onTimeLimit(error); });
    }

    const Host host = hostFromText(host_);
    // A host that is not a name is parsed as an address literal and connected to directly; text
    // that does not parse fails at once.
    if (!std::holds_alternative<HostName>(host)) {
        asio::error_code error;
        const auto address = asio::ip::make_address(host_, error);
        if (error) {
            fail(detail::platformError(error));
            return;
        }
        connect({asio::ip::tcp::endpoint(address, port_.rawValue)});
        return;
    }
    resolver_.async_resolve(host_, std::to_string(port_.rawValue), asio::ip::tcp::resolver::numeric_service,
                            [self = strong(this)](const asio::error_code& error,
                                                  const asio::ip::tcp::resolver::results_type& results) {
                                self->onResolved(error, results);
                            });
}

void AsioTcpConnection::onResolved(const asio::error_code& error,
                                   const asio::ip::tcp::resolver::results_type& results) {
    if (phase() != Phase::preparing) {
        return;
    }
    if (error) {
        fail(detail::platformError(error));
        return;
    }
    std::vector<asio::ip::tcp::endpoint> endpoints;
    for (const auto& entry : results) {
        endpoints.push_back(entry.endpoint());
    }
    connect(std::move(endpoints));
}

void AsioTcpConnection::connect(std::vector<asio::ip::tcp::endpoint> endpoints) {
    // Every address in order; the error of the last attempt is the one reported.
    asio::async_connect(socket_, endpoints,
                        [self = strong(this)](const asio::error_code& error, const asio::ip::tcp::endpoint&) {
                            self->onConnected(error);
                        });
}

void AsioTcpConnection::onConnected(const asio::error_code& error) {
    if (phase() != Phase::preparing) {
        return;  // cancelled or past the time limit; that path has reported already
    }
    asio::error_code ignored;
    if (error) {
        const PlatformError failure = detail::platformError(error);
        socket_.close(ignored);
        // Refused or unreachable may clear up later, so the connection waits with its operations
        // still queued; cancelling the timer also lets its handler, which holds the connection,
        // run now.
        if (detail::isTransientConnectError(error)) {
            timeLimit_.cancel();
            becomeWaiting(failure);
        } else {
            fail(failure);
        }
        return;
    }
    timeLimit_.cancel();
    if (options_.noDelay) {
        socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    }
    // Non-blocking, so read_some in readAvailable returns would_block instead of stalling the
    // queue's thread when nothing can be read.
    socket_.non_blocking(true, ignored);
    becomeReady();
}

void AsioTcpConnection::onTimeLimit(const asio::error_code& error) {
    if (error || phase() != Phase::preparing) {
        return;
    }
    // The deadline passed while still preparing: this is a failure with the system's ETIMEDOUT
    // text, not a wait.
    fail(detail::systemError(ETIMEDOUT));
}

void AsioTcpConnection::closeTransport() {
    timeLimit_.cancel();
    resolver_.cancel();
    asio::error_code ignored;
    socket_.close(ignored);
}

void AsioTcpConnection::writeFront() {
    const PendingSend& front = frontSend();
    if (front.content.empty()) {
        // Nothing to write: complete in a task of its own, never inside this call chain.
        asio::post(context(), [self = strong(this)] { self->onWritten({}); });
        return;
    }
    asio::async_write(
        socket_, asio::buffer(front.content),
        [self = strong(this)](const asio::error_code& error, std::size_t) { self->onWritten(error); });
}

void AsioTcpConnection::onWritten(const asio::error_code& writeError) {
    std::optional<PlatformError> error;
    // A write error wins; the stream end is sent only while ready, and a stopped connection
    // reports its stored failure even after a successful write.
    if (writeError) {
        error = detail::platformError(writeError);
    } else if (frontSend().endStream && phase() == Phase::ready) {
        // Earlier sends are all written (one write at a time, in order): now end our stream.
        asio::error_code shutdownError;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, shutdownError);
        if (shutdownError) {
            error = detail::platformError(shutdownError);
        }
    } else if (isStopped()) {
        error = failure();
    }
    completeSend(std::move(error));
}

void AsioTcpConnection::readFront() {
    received_.clear();
    waitReadable();
}

void AsioTcpConnection::waitReadable() {
    // Waiting first keeps an idle receive from holding a buffer of its full maximum size.
    socket_.async_wait(asio::ip::tcp::socket::wait_read,
                       [self = strong(this)](const asio::error_code& error) { self->readAvailable(error); });
}

void AsioTcpConnection::readAvailable(const asio::error_code& waitError) {
    if (waitError) {
        finishReceive(false, detail::platformError(waitError));
        return;
    }
    const PendingReceive& front = frontReceive();
    asio::error_code error;
    const std::size_t available = socket_.available(error);
    // room stays above zero, since minimum is at most maximum and reading stops once the minimum
    // is met. Example: maximum 100, 30 held and 200 available give size 70. If available is 0 or
    // fails, one byte is asked for, so read_some still reports end of stream or an error.
    const std::size_t room = front.maximum - received_.size();
    const std::size_t size = std::clamp<std::size_t>(error ? 1 : available, 1, room);
    const std::size_t before = received_.size();
    received_.resize(before + size);
    const std::size_t count = socket_.read_some(asio::buffer(received_.data() + before, size), error);
    received_.resize(before + count);
    if (error == asio::error::would_block || error == asio::error::try_again) {
        waitReadable();
        return;
    }
    // The peer closed its side: whatever was gathered is delivered with isComplete, even below the
    // minimum.
    if (error == asio::error::eof) {
        finishReceive(true, std::nullopt);
        return;
    }
    if (error) {
        finishReceive(false, detail::platformError(error));
        return;
    }
    if (received_.size() >= front.minimum) {
        finishReceive(false, std::nullopt);
        return;
    }
    waitReadable();
}

void AsioTcpConnection::finishReceive(bool isComplete, std::optional<PlatformError> error) {
    std::optional<Bytes> data;
    // No bytes give no data rather than empty data; received_ is then emptied explicitly, so the
    // next receive starts with nothing left over.
    if (!received_.empty()) {
        data = std::move(received_);
    }
    received_ = Bytes();
    // An error after a cancel or failure, such as the aborted wait from closing the socket, is
    // reported as the connection's stored failure.
    if (error && isStopped()) {
        error = failure();
    }
    completeReceive(std::move(data), isComplete, std::move(error));
}

}  // namespace ferrow::platform
