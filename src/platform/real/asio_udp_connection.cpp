/*
 * Gives a connected datagram socket the base class's queueing: begin opens and connects the socket
 * either to a literal address at once or to the first resolved address. Each queued send becomes
 * one async_send, and each receive waits for readability and then takes one datagram. Every
 * completion goes through outcomeOf, so after a cancel or failure, operations complete with the
 * stored failure rather than the socket's error.
 */
#include "platform/real/asio_udp_connection.hpp"

#include <net/if.h>

#include <algorithm>
#include <cerrno>

namespace ferrow::platform {

namespace {

// Room for the largest datagram the system can deliver; the delivered buffer is cut to size.
constexpr std::size_t datagramMaximum = 65536 + 512;

// Called only for a non-name host: IPv4 comes from its raw value, otherwise IPv6 with a scope id
// from its interface name; if_nametoindex gives 0 for an unknown name, and 0 also stands for no
// interface.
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
    : AsioConnection(context), endpoint_(std::move(endpoint)), socket_(context), resolver_(context) {}

// minimum is ignored, since one datagram is one receive: receive(10, 0) queues 1 to 1 and
// receive(1, 100000) queues 1 to datagramMaximum.
void AsioUdpConnection::receive(std::size_t, std::size_t maximum, ReceiveCompletion completion) {
    queueReceive(
        PendingReceive{1, std::clamp<std::size_t>(maximum, 1, datagramMaximum), std::move(completion)});
}

void AsioUdpConnection::receiveMessage(ReceiveCompletion completion) {
    receive(1, datagramMaximum, std::move(completion));
}

void AsioUdpConnection::begin() {
    if (!std::holds_alternative<HostName>(endpoint_.host)) {
        connect(asio::ip::udp::endpoint(addressOf(endpoint_.host), endpoint_.port.rawValue));
        return;
    }
    const auto& name = std::get<HostName>(endpoint_.host).name;
    resolver_.async_resolve(
        name, std::to_string(endpoint_.port.rawValue), asio::ip::udp::resolver::numeric_service,
        [self = strong(this)](const asio::error_code& error, asio::ip::udp::resolver::results_type results) {
            // Results arriving after a cancel or failure are dropped; an empty result list fails
            // like an unreachable host.
            if (self->phase() != Phase::preparing) {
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

// Each step runs only if the previous one succeeded, and the first error fails the connection;
// non-blocking keeps readDatagram's receive call from stalling the queue thread.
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
    becomeReady();
}

void AsioUdpConnection::closeTransport() {
    resolver_.cancel();
    asio::error_code ignored;
    socket_.close(ignored);
}

void AsioUdpConnection::writeFront() {
    socket_.async_send(asio::buffer(frontSend().content),
                       [self = strong(this)](const asio::error_code& error, std::size_t) {
                           self->completeSend(self->outcomeOf(error));
                       });
}

// The stopped check comes first, so the aborted errors from closing the socket surface as the
// stored failure.
std::optional<PlatformError> AsioUdpConnection::outcomeOf(const asio::error_code& error) const {
    if (isStopped()) {
        return failure();
    }
    if (error) {
        return detail::platformError(error);
    }
    return std::nullopt;
}

void AsioUdpConnection::readFront() {
    socket_.async_wait(asio::ip::udp::socket::wait_read,
                       [self = strong(this)](const asio::error_code& error) { self->readDatagram(error); });
}

void AsioUdpConnection::readDatagram(const asio::error_code& waitError) {
    asio::error_code error = waitError;
    Bytes datagram;
    if (!error) {
        datagram.resize(frontReceive().maximum);
        const std::size_t count = socket_.receive(asio::buffer(datagram), 0, error);
        // Readable but nothing to take (would_block): wait again for the same receive.
        if (error == asio::error::would_block || error == asio::error::try_again) {
            readFront();
            return;
        }
        // Sized to what arrived, so a queued datagram never holds the full receive buffer.
        datagram = Bytes(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(error ? 0 : count));
    }
    // On error the data is dropped; isComplete is always false, since a datagram socket has no
    // stream end.
    std::optional<PlatformError> outcome = outcomeOf(error);
    std::optional<Bytes> data;
    if (!outcome) {
        data = std::move(datagram);  // an empty datagram is delivered as empty data
    }
    completeReceive(std::move(data), false, std::move(outcome));
}

}  // namespace ferrow::platform
