#pragma once

#include <asio/ip/udp.hpp>
#include <deque>
#include <memory>

#include "platform/connection.hpp"
#include "platform/real/connection_support.hpp"

namespace ferrow::platform {

// An outbound UDP "connection": a connected datagram socket on an Asio queue.
//
//   setup --start--> preparing --(resolved, socket connected)--> ready
//                        |--resolution or socket failure--> failed(error)
//   any --cancel--> cancelled (reported once)
//
// Each send is one datagram; each receiveMessage delivers one whole datagram. A "Connection
// refused" that the system reports after an ICMP port-unreachable does not close the socket: it
// completes the pending receive (or a send whose completion was asked for) with that error, and
// the connection stays ready; its user decides whether that ends the flow.
// Made by `AsioNetwork` and owned by its user; public calls may come from any thread and are
// posted to the queue's thread. Each pending operation holds the connection strongly.
class AsioUdpConnection final : public Connection, public std::enable_shared_from_this<AsioUdpConnection> {
public:
    AsioUdpConnection(asio::io_context& context, HostPortEndpoint endpoint);

    void setStateHandler(StateHandler handler) override;
    void start() override;
    void cancel() override;
    void send(Bytes content, SendContext context, bool isComplete, SendCompletion completion) override;
    // A datagram socket has no stream: delivers the next datagram, cut to `maximum` bytes.
    void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) override;
    void receiveMessage(ReceiveCompletion completion) override;

private:
    enum class Phase { idle, preparing, ready, failed, cancelled };

    struct PendingSend {
        Bytes content;
        SendCompletion completion;
    };
    struct PendingReceive {
        std::size_t maximum = 0;
        ReceiveCompletion completion;
    };

    void doStart();
    void doCancel();
    void connect(const asio::ip::udp::endpoint& endpoint);
    void fail(const PlatformError& error);

    void pumpSends();
    void finishSend(const asio::error_code& error);
    void pumpReceives();
    void readDatagram(const asio::error_code& waitError);
    void abortQueued(const PlatformError& error);
    void report(ConnectionState state);

    asio::io_context& context_;
    HostPortEndpoint endpoint_;
    asio::ip::udp::socket socket_;
    asio::ip::udp::resolver resolver_;
    detail::StateReporter reporter_;

    Phase phase_ = Phase::idle;
    std::optional<PlatformError> failure_;
    std::deque<PendingSend> sends_;
    bool writing_ = false;
    std::deque<PendingReceive> receives_;
    bool reading_ = false;
};

}  // namespace ferrow::platform
