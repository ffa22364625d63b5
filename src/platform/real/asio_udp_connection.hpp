#pragma once

#include <asio/ip/udp.hpp>

#include "platform/real/asio_connection.hpp"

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
// Made by `AsioNetwork` and owned by its user; threads, queueing and state reports are those of
// `AsioConnection`.
class AsioUdpConnection final : public AsioConnection {
public:
    AsioUdpConnection(asio::io_context& context, HostPortEndpoint endpoint);

    // A datagram socket has no stream: delivers the next datagram, cut to `maximum` bytes.
    void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) override;
    void receiveMessage(ReceiveCompletion completion) override;

private:
    void begin() override;
    void closeTransport() override;
    void writeFront() override;
    void readFront() override;

    void connect(const asio::ip::udp::endpoint& endpoint);
    // What an operation that ended with `error` completes with: a stopped connection's failure.
    std::optional<PlatformError> outcomeOf(const asio::error_code& error) const;
    void readDatagram(const asio::error_code& waitError);

    HostPortEndpoint endpoint_;
    asio::ip::udp::socket socket_;
    asio::ip::udp::resolver resolver_;
};

}  // namespace ferrow::platform
