/*
 * Implements a TcpFlow over one connected socket, with every socket operation and every piece of
 * state handled on the flow's strand. Each public call posts onto the strand. A read waits for
 * readability, then does one non-blocking read_some sized to what is ready. Writes queue in
 * writes_, and only the front one is handed to async_write; finishWrite pops it, posts its
 * completion and either starts the next write or runs the deferred shutdown. Four flags move a
 * close forward: the send side shuts down only after closeWrite and once the queue is empty, the
 * socket closes after both sides are done, and a close with an error aborts with a reset instead.
 */
#include "platform/real/socket_tcp_flow.hpp"

#include <algorithm>
#include <asio/bind_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/socket_base.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <utility>

#include "platform/real/connection_support.hpp"

namespace ferrow::platform::real {

using detail::adoptSocket;
using detail::platformError;
using detail::platformErrorIf;
using detail::systemError;

SocketTcpFlow::SocketTcpFlow(asio::io_context& context, asio::ip::tcp::socket socket, FlowMetaData metaData,
                             Endpoint remoteEndpoint, std::optional<std::string> remoteHostname)
    : strand_(asio::make_strand(context)),
      socket_(adoptSocket(context, std::move(socket))),
      metaData_(std::move(metaData)),
      remoteEndpoint_(std::move(remoteEndpoint)),
      remoteHostname_(std::move(remoteHostname)) {
    // Reads are issued only once the socket is readable; a spurious wake-up must not block.
    asio::error_code ignored;
    socket_.non_blocking(true, ignored);
}

// Wraps the descriptor in a socket on `context` and delegates, so both constructors share the
// non-blocking setup.
SocketTcpFlow::SocketTcpFlow(asio::io_context& context, int nativeSocket, FlowMetaData metaData,
                             Endpoint remoteEndpoint, std::optional<std::string> remoteHostname)
    : SocketTcpFlow(context, adoptSocket<asio::ip::tcp::socket>(context, nativeSocket), std::move(metaData),
                    std::move(remoteEndpoint), std::move(remoteHostname)) {}

void SocketTcpFlow::open(FlowCompletion completion) {
    asio::post(strand_, [self = shared_from_this(), completion = std::move(completion)] {
        // Reports ENOTCONN once the socket is closed or both sides are closed; otherwise success,
        // always from a later strand task.
        if (self->socketClosed_ || (self->readClosed_ && self->writeClosed_)) {
            completion(systemError(ENOTCONN));
        } else {
            completion(std::nullopt);
        }
    });
}

void SocketTcpFlow::readData(ReadCompletion completion) {
    asio::post(strand_, [self = shared_from_this(), completion = std::move(completion)]() mutable {
        self->waitAndRead(std::move(completion));
    });
}

void SocketTcpFlow::waitAndRead(ReadCompletion completion) {
    // socketClosed_ is checked first because abort sets readClosed_ as well, and an aborted flow
    // must report a failure rather than end of stream.
    if (socketClosed_) {
        completion(std::nullopt, systemError(ENOTCONN));
        return;
    }
    if (readClosed_) {
        // A locally closed read side looks like end of stream: no bytes and no error.
        completion(std::nullopt, std::nullopt);
        return;
    }
    // Wait first and size the buffer afterwards: an idle flow holds no buffer.
    socket_.async_wait(
        asio::socket_base::wait_read,
        asio::bind_executor(strand_, [self = shared_from_this(), completion = std::move(completion)](
                                         const asio::error_code& waitError) mutable {
            // A wait cut short by abort's close arrives here as operation_aborted and is passed on
            // as an error.
            if (waitError) {
                completion(std::nullopt, platformError(waitError));
                return;
            }
            // The socket may have been aborted between the wake-up and this handler running.
            if (self->socketClosed_) {
                completion(std::nullopt, systemError(ENOTCONN));
                return;
            }
            asio::error_code ec;
            const std::size_t available = self->socket_.available(ec);
            // Example: 10 bytes ready gives a 10-byte buffer; 1 MiB ready gives 256 KiB; 0 ready
            // or a failed query gives 1 byte, so read_some can still report eof or an error.
            Bytes buffer(std::clamp<std::size_t>(ec ? 1 : available, 1, maximumReadSize));
            const std::size_t count = self->socket_.read_some(asio::buffer(buffer), ec);
            // A spurious wake-up: wait again with the same completion instead of blocking the
            // strand.
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                self->waitAndRead(std::move(completion));
            } else if (ec == asio::error::eof) {
                completion(std::nullopt, std::nullopt);
            } else if (ec) {
                completion(std::nullopt, platformError(ec));
            } else {
                // read_some may return fewer bytes than were reported ready, so the buffer is
                // trimmed to the count.
                buffer.resize(count);
                completion(std::move(buffer), std::nullopt);
            }
        }));
}

void SocketTcpFlow::write(Bytes data, FlowCompletion completion) {
    asio::post(strand_, [self = shared_from_this(), data = std::move(data),
                         completion = std::move(completion)]() mutable {
        // Once closeWrite has been called or the socket is gone, new data is refused with EPIPE
        // and is never queued.
        if (self->socketClosed_ || self->writeClosed_) {
            completion(systemError(EPIPE));
            return;
        }
        self->writes_.push_back(
            PendingWrite{std::make_shared<Bytes>(std::move(data)), std::move(completion)});
        // Only an empty queue starts a write here; otherwise finishWrite chains to this entry when
        // its turn comes.
        if (self->writes_.size() == 1) {
            self->startNextWrite();
        }
    });
}

void SocketTcpFlow::startNextWrite() {
    // The handler holds its own copy of the shared pointer, so the bytes stay valid until
    // async_write finishes even if the queue entry is removed first.
    const auto data = writes_.front().data;
    asio::async_write(socket_, asio::buffer(*data),
                      asio::bind_executor(strand_, [self = shared_from_this(), data](
                                                       const asio::error_code& ec, std::size_t) {
                          // The byte count is unused: async_write either sends the whole buffer or
                          // reports an error.
                          self->finishWrite(platformErrorIf(ec));
                      }));
}

void SocketTcpFlow::finishWrite(std::optional<PlatformError> error) {
    // An abort may already have failed and dropped every queued write.
    if (writes_.empty()) {
        return;
    }
    // The completion is taken out before pop_front destroys the entry.
    auto completion = std::move(writes_.front().completion);
    writes_.pop_front();
    // Already on the strand, but the caller's completion must not run inside our bookkeeping.
    asio::post(strand_, [self = shared_from_this(), completion = std::move(completion),
                         error = std::move(error)] { completion(error); });
    // While more writes are queued, the send shutdown waits; it happens only after the last one.
    if (!writes_.empty()) {
        startNextWrite();
        return;
    }
    // After an abort both checks are no-ops because socketClosed_ is set.
    shutDownSendingIfDone();
    closeGracefullyIfDone();
}

void SocketTcpFlow::closeReadWithError(std::optional<PlatformError> error) {
    // Only whether an error is present matters; its value is never used.
    closeSide(asio::socket_base::shutdown_receive, error.has_value());
}

void SocketTcpFlow::closeWriteWithError(std::optional<PlatformError> error) {
    closeSide(asio::socket_base::shutdown_send, error.has_value());
}

void SocketTcpFlow::closeSide(asio::socket_base::shutdown_type side, bool failed) {
    asio::post(strand_, [self = shared_from_this(), side, failed] {
        if (self->socketClosed_) {
            return;
        }
        // A failed close resets the connection even if this side was already closed gracefully.
        if (failed) {
            self->abort();
            return;
        }
        const bool reading = side == asio::socket_base::shutdown_receive;
        bool& closed = reading ? self->readClosed_ : self->writeClosed_;
        // A repeated graceful close of the same side is ignored.
        if (closed) {
            return;
        }
        closed = true;
        if (reading) {
            asio::error_code ignored;
            self->socket_.shutdown(asio::socket_base::shutdown_receive, ignored);
        } else {
            // Our sending side ends once the queued writes are out.
            self->shutDownSendingIfDone();
        }
        // Whichever comes last, closeRead or the end of the final write, is the step that closes
        // the socket.
        self->closeGracefullyIfDone();
    });
}

void SocketTcpFlow::shutDownSendingIfDone() {
    // sendingShutDown_ keeps the send shutdown to a single call.
    if (writeClosed_ && writes_.empty() && !sendingShutDown_ && !socketClosed_) {
        sendingShutDown_ = true;
        asio::error_code ignored;
        socket_.shutdown(asio::socket_base::shutdown_send, ignored);
    }
}

void SocketTcpFlow::closeGracefullyIfDone() {
    // This checks sendingShutDown_ rather than writeClosed_, so the socket is not closed while
    // writes are still queued.
    if (readClosed_ && sendingShutDown_ && !socketClosed_) {
        socketClosed_ = true;
        asio::error_code ignored;
        socket_.close(ignored);
    }
}

void SocketTcpFlow::abort() {
    // Setting every flag makes later opens, reads and writes fail, and turns later closes into
    // no-ops.
    socketClosed_ = true;
    readClosed_ = true;
    writeClosed_ = true;
    asio::error_code ignored;
    // Linger {on, 0}: close sends a reset instead of a FIN, so the application sees a failure.
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    socket_.close(ignored);
    // The in-flight write completes with "Operation canceled" through finishWrite; the queued
    // ones never reached the wire.
    while (writes_.size() > 1) {
        auto completion = std::move(writes_.back().completion);
        writes_.pop_back();
        asio::post(strand_, [self = shared_from_this(), completion = std::move(completion)] {
            completion(systemError(ECANCELED));
        });
    }
}

}  // namespace ferrow::platform::real
