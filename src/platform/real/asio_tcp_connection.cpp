#include "platform/real/asio_tcp_connection.hpp"

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <cerrno>

namespace ferrow::platform {

namespace {

constexpr std::size_t messageMaximum = 65536;

}  // namespace

AsioTcpConnection::AsioTcpConnection(asio::io_context& context, std::string host, Port port,
                                     TcpOptions options)
    : context_(context),
      host_(std::move(host)),
      port_(port),
      options_(options),
      socket_(context),
      resolver_(context),
      timeLimit_(context),
      reporter_(context) {}

void AsioTcpConnection::setStateHandler(StateHandler handler) { reporter_.setHandler(std::move(handler)); }

void AsioTcpConnection::start() {
    asio::post(context_, [self = shared_from_this()] { self->doStart(); });
}

void AsioTcpConnection::cancel() {
    asio::post(context_, [self = shared_from_this()] { self->doCancel(); });
}

void AsioTcpConnection::send(Bytes content, SendContext context, bool isComplete, SendCompletion completion) {
    PendingSend pending{std::move(content), context == SendContext::finalMessage && isComplete,
                        std::move(completion)};
    asio::post(context_, [self = shared_from_this(), pending = std::move(pending)]() mutable {
        self->sends_.push_back(std::move(pending));
        self->pumpSends();
    });
}

void AsioTcpConnection::receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) {
    maximum = std::max<std::size_t>(maximum, 1);
    minimum = std::clamp<std::size_t>(minimum, 1, maximum);
    PendingReceive pending{minimum, maximum, std::move(completion)};
    asio::post(context_, [self = shared_from_this(), pending = std::move(pending)]() mutable {
        self->receives_.push_back(std::move(pending));
        self->pumpReceives();
    });
}

void AsioTcpConnection::receiveMessage(ReceiveCompletion completion) {
    // A stream has no message boundaries: whatever arrives next is the message.
    receive(1, messageMaximum, std::move(completion));
}

void AsioTcpConnection::doStart() {
    if (phase_ != Phase::idle) {
        return;
    }
    phase_ = Phase::connecting;
    report(ConnectionState::preparing());
    if (options_.connectionTimeoutSeconds > 0) {
        timeLimit_.expires_after(std::chrono::seconds(options_.connectionTimeoutSeconds));
        timeLimit_.async_wait(
            [self = shared_from_this()](const asio::error_code& error) { self->onTimeLimit(error); });
    }

    const Host host = hostFromText(host_);
    if (!std::holds_alternative<HostName>(host)) {
        asio::error_code error;
        const auto address = asio::ip::make_address(host_, error);
        if (error) {
            stopConnecting(ConnectionState::failed(detail::platformError(error)),
                           detail::platformError(error));
            return;
        }
        connect({asio::ip::tcp::endpoint(address, port_.rawValue)});
        return;
    }
    resolver_.async_resolve(host_, std::to_string(port_.rawValue), asio::ip::tcp::resolver::numeric_service,
                            [self = shared_from_this()](const asio::error_code& error,
                                                        asio::ip::tcp::resolver::results_type results) {
                                if (self->phase_ != Phase::connecting) {
                                    return;
                                }
                                if (error) {
                                    const PlatformError failure = detail::platformError(error);
                                    self->stopConnecting(ConnectionState::failed(failure), failure);
                                    return;
                                }
                                std::vector<asio::ip::tcp::endpoint> endpoints;
                                for (const auto& entry : results) {
                                    endpoints.push_back(entry.endpoint());
                                }
                                self->connect(std::move(endpoints));
                            });
}

void AsioTcpConnection::connect(std::vector<asio::ip::tcp::endpoint> endpoints) {
    // Every address in order; the error of the last attempt is the one reported.
    asio::async_connect(
        socket_, endpoints,
        [self = shared_from_this()](const asio::error_code& error, const asio::ip::tcp::endpoint&) {
            self->onConnected(error);
        });
}

void AsioTcpConnection::onConnected(const asio::error_code& error) {
    if (phase_ != Phase::connecting) {
        return;  // cancelled or past the time limit; that path has reported already
    }
    if (error) {
        const PlatformError failure = detail::platformError(error);
        asio::error_code ignored;
        socket_.close(ignored);
        if (detail::isTransientConnectError(error)) {
            // Operations stay queued: only a cancel ends a waiting connection.
            timeLimit_.cancel();
            phase_ = Phase::waiting;
            report(ConnectionState::waiting(failure));
        } else {
            stopConnecting(ConnectionState::failed(failure), failure);
        }
        return;
    }
    timeLimit_.cancel();
    if (options_.noDelay) {
        asio::error_code ignored;
        socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    }
    asio::error_code ignored;
    socket_.non_blocking(true, ignored);
    phase_ = Phase::ready;
    report(ConnectionState::ready());
    pumpSends();
    pumpReceives();
}

void AsioTcpConnection::onTimeLimit(const asio::error_code& error) {
    if (error || phase_ != Phase::connecting) {
        return;
    }
    const PlatformError failure = detail::systemError(ETIMEDOUT);
    stopConnecting(ConnectionState::failed(failure), failure);
}

void AsioTcpConnection::stopConnecting(ConnectionState state, const PlatformError& error) {
    phase_ = Phase::failed;
    failure_ = error;
    timeLimit_.cancel();
    resolver_.cancel();
    asio::error_code ignored;
    socket_.close(ignored);
    report(std::move(state));
    abortQueued(error);
}

void AsioTcpConnection::doCancel() {
    if (phase_ == Phase::cancelled) {
        return;
    }
    phase_ = Phase::cancelled;
    failure_ = detail::systemError(ECANCELED);
    timeLimit_.cancel();
    resolver_.cancel();
    asio::error_code ignored;
    socket_.close(ignored);  // operations on the socket come back with "Operation canceled"
    report(ConnectionState::cancelled());
    abortQueued(*failure_);
}

void AsioTcpConnection::abortQueued(const PlatformError& error) {
    // Completions run later on the queue, so nothing can re-enter while the lists are emptied.
    auto sends = std::move(sends_);
    sends_.clear();
    if (writing_ && !sends.empty()) {
        sends_.push_back(std::move(sends.front()));  // in flight: its own handler completes it
        sends.pop_front();
    }
    auto receives = std::move(receives_);
    receives_.clear();
    if (reading_ && !receives.empty()) {
        receives_.push_back(std::move(receives.front()));
        receives.pop_front();
    }
    for (auto& pending : sends) {
        if (pending.completion) {
            asio::post(context_, [completion = std::move(pending.completion), error] { completion(error); });
        }
    }
    for (auto& pending : receives) {
        if (pending.completion) {
            asio::post(context_, [completion = std::move(pending.completion), error] {
                completion(std::nullopt, false, error);
            });
        }
    }
}

void AsioTcpConnection::pumpSends() {
    if (writing_ || sends_.empty()) {
        return;
    }
    if (phase_ == Phase::failed || phase_ == Phase::cancelled) {
        abortQueued(*failure_);
        return;
    }
    if (phase_ != Phase::ready) {
        return;
    }
    writing_ = true;
    PendingSend& front = sends_.front();
    if (front.content.empty()) {
        // Nothing to write: complete in a task of its own, never inside this call chain.
        asio::post(context_, [self = shared_from_this()] { self->finishSend({}); });
        return;
    }
    asio::async_write(
        socket_, asio::buffer(front.content),
        [self = shared_from_this()](const asio::error_code& error, std::size_t) { self->finishSend(error); });
}

void AsioTcpConnection::finishSend(const asio::error_code& writeError) {
    writing_ = false;
    PendingSend done = std::move(sends_.front());
    sends_.pop_front();
    std::optional<PlatformError> error;
    if (writeError) {
        error = detail::platformError(writeError);
    } else if (done.endStream && phase_ == Phase::ready) {
        // Earlier sends are all written (one write at a time, in order): now end our stream.
        asio::error_code shutdownError;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, shutdownError);
        if (shutdownError) {
            error = detail::platformError(shutdownError);
        }
    } else if (phase_ == Phase::cancelled || phase_ == Phase::failed) {
        error = failure_;
    }
    if (done.completion) {
        done.completion(std::move(error));
    }
    pumpSends();
}

void AsioTcpConnection::pumpReceives() {
    if (reading_ || receives_.empty()) {
        return;
    }
    if (phase_ == Phase::failed || phase_ == Phase::cancelled) {
        abortQueued(*failure_);
        return;
    }
    if (phase_ != Phase::ready) {
        return;
    }
    reading_ = true;
    received_.clear();
    waitReadable();
}

void AsioTcpConnection::waitReadable() {
    // Waiting first keeps an idle receive from holding a buffer of its full maximum size.
    socket_.async_wait(
        asio::ip::tcp::socket::wait_read,
        [self = shared_from_this()](const asio::error_code& error) { self->readAvailable(error); });
}

void AsioTcpConnection::readAvailable(const asio::error_code& waitError) {
    if (waitError) {
        finishReceive(false, detail::platformError(waitError));
        return;
    }
    const PendingReceive& front = receives_.front();
    asio::error_code error;
    const std::size_t available = socket_.available(error);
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
    reading_ = false;
    PendingReceive done = std::move(receives_.front());
    receives_.pop_front();
    std::optional<Bytes> data;
    if (!received_.empty()) {
        data = std::move(received_);
    }
    received_ = Bytes();
    if (error && (phase_ == Phase::cancelled || phase_ == Phase::failed)) {
        error = failure_;
    }
    if (done.completion) {
        done.completion(std::move(data), isComplete, std::move(error));
    }
    pumpReceives();
}

void AsioTcpConnection::report(ConnectionState state) {
    reporter_.report(shared_from_this(), std::move(state));
}

}  // namespace ferrow::platform
