#include "platform/real/asio_udp_connection.hpp"

#include <net/if.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cerrno>

namespace ferrow::platform {

namespace {

// Room for the largest datagram the system can deliver; the delivered buffer is cut to size.
constexpr std::size_t datagramMaximum = 65536 + 512;

asio::ip::address addressOf(const Host& host) {
    if (const auto* v4 = std::get_if<IPv4Address>(&host)) {
        return asio::ip::address_v4(v4->rawValue());
    }
    const auto& v6 = std::get<IPv6Address>(host);
    unsigned long scope = 0;
    if (v6.interfaceName()) {
        scope = if_nametoindex(v6.interfaceName()->c_str());
    }
    return asio::ip::address_v6(v6.rawValue(), static_cast<asio::ip::scope_id_type>(scope));
}

}  // namespace

AsioUdpConnection::AsioUdpConnection(asio::io_context& context, HostPortEndpoint endpoint)
    : context_(context),
      endpoint_(std::move(endpoint)),
      socket_(context),
      resolver_(context),
      reporter_(context) {}

void AsioUdpConnection::setStateHandler(StateHandler handler) { reporter_.setHandler(std::move(handler)); }

void AsioUdpConnection::start() {
    asio::post(context_, [self = shared_from_this()] { self->doStart(); });
}

void AsioUdpConnection::cancel() {
    asio::post(context_, [self = shared_from_this()] { self->doCancel(); });
}

void AsioUdpConnection::send(Bytes content, SendContext, bool, SendCompletion completion) {
    PendingSend pending{std::move(content), std::move(completion)};
    asio::post(context_, [self = shared_from_this(), pending = std::move(pending)]() mutable {
        self->sends_.push_back(std::move(pending));
        self->pumpSends();
    });
}

void AsioUdpConnection::receive(std::size_t, std::size_t maximum, ReceiveCompletion completion) {
    PendingReceive pending{std::clamp<std::size_t>(maximum, 1, datagramMaximum), std::move(completion)};
    asio::post(context_, [self = shared_from_this(), pending = std::move(pending)]() mutable {
        self->receives_.push_back(std::move(pending));
        self->pumpReceives();
    });
}

void AsioUdpConnection::receiveMessage(ReceiveCompletion completion) {
    receive(1, datagramMaximum, std::move(completion));
}

void AsioUdpConnection::doStart() {
    if (phase_ != Phase::idle) {
        return;
    }
    phase_ = Phase::preparing;
    report(ConnectionState::preparing());
    if (!std::holds_alternative<HostName>(endpoint_.host)) {
        connect(asio::ip::udp::endpoint(addressOf(endpoint_.host), endpoint_.port.rawValue));
        return;
    }
    const auto& name = std::get<HostName>(endpoint_.host).name;
    resolver_.async_resolve(
        name, std::to_string(endpoint_.port.rawValue), asio::ip::udp::resolver::numeric_service,
        [self = shared_from_this()](const asio::error_code& error,
                                    asio::ip::udp::resolver::results_type results) {
            if (self->phase_ != Phase::preparing) {
                return;
            }
            if (error || results.empty()) {
                self->fail(error ? detail::platformError(error) : detail::systemError(EHOSTUNREACH));
                return;
            }
            // Connecting a datagram socket sends nothing, so the first address is as good as any.
            self->connect(results.begin()->endpoint());
        });
}

void AsioUdpConnection::connect(const asio::ip::udp::endpoint& endpoint) {
    asio::error_code error;
    socket_.open(endpoint.protocol(), error);
    if (!error) {
        socket_.connect(endpoint, error);
    }
    if (!error) {
        socket_.non_blocking(true, error);
    }
    if (error) {
        fail(detail::platformError(error));
        return;
    }
    phase_ = Phase::ready;
    report(ConnectionState::ready());
    pumpSends();
    pumpReceives();
}

void AsioUdpConnection::fail(const PlatformError& error) {
    phase_ = Phase::failed;
    failure_ = error;
    resolver_.cancel();
    asio::error_code ignored;
    socket_.close(ignored);
    report(ConnectionState::failed(error));
    abortQueued(error);
}

void AsioUdpConnection::doCancel() {
    if (phase_ == Phase::cancelled) {
        return;
    }
    phase_ = Phase::cancelled;
    failure_ = detail::systemError(ECANCELED);
    resolver_.cancel();
    asio::error_code ignored;
    socket_.close(ignored);
    report(ConnectionState::cancelled());
    abortQueued(*failure_);
}

void AsioUdpConnection::abortQueued(const PlatformError& error) {
    auto sends = std::move(sends_);
    sends_.clear();
    if (writing_ && !sends.empty()) {
        sends_.push_back(std::move(sends.front()));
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

void AsioUdpConnection::pumpSends() {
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
    socket_.async_send(
        asio::buffer(sends_.front().content),
        [self = shared_from_this()](const asio::error_code& error, std::size_t) { self->finishSend(error); });
}

void AsioUdpConnection::finishSend(const asio::error_code& sendError) {
    writing_ = false;
    PendingSend done = std::move(sends_.front());
    sends_.pop_front();
    std::optional<PlatformError> error;
    if (phase_ == Phase::cancelled || phase_ == Phase::failed) {
        error = failure_;
    } else if (sendError) {
        error = detail::platformError(sendError);
    }
    if (done.completion) {
        done.completion(std::move(error));
    }
    pumpSends();
}

void AsioUdpConnection::pumpReceives() {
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
    socket_.async_wait(
        asio::ip::udp::socket::wait_read,
        [self = shared_from_this()](const asio::error_code& error) { self->readDatagram(error); });
}

void AsioUdpConnection::readDatagram(const asio::error_code& waitError) {
    asio::error_code error = waitError;
    Bytes datagram;
    if (!error) {
        datagram.resize(receives_.front().maximum);
        const std::size_t count = socket_.receive(asio::buffer(datagram), 0, error);
        if (error == asio::error::would_block || error == asio::error::try_again) {
            socket_.async_wait(
                asio::ip::udp::socket::wait_read,
                [self = shared_from_this()](const asio::error_code& next) { self->readDatagram(next); });
            return;
        }
        // Sized to what arrived, so a queued datagram never holds the full receive buffer.
        datagram = Bytes(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(error ? 0 : count));
    }
    reading_ = false;
    PendingReceive done = std::move(receives_.front());
    receives_.pop_front();
    std::optional<PlatformError> failure;
    if (phase_ == Phase::cancelled || phase_ == Phase::failed) {
        failure = failure_;
    } else if (error) {
        failure = detail::platformError(error);
    }
    std::optional<Bytes> data;
    if (!failure) {
        data = std::move(datagram);  // an empty datagram is delivered as empty data
    }
    if (done.completion) {
        done.completion(std::move(data), false, std::move(failure));
    }
    pumpReceives();
}

void AsioUdpConnection::report(ConnectionState state) {
    reporter_.report(shared_from_this(), std::move(state));
}

}  // namespace ferrow::platform
