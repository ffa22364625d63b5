/*
 * Builds the TCP and UDP connections, each on the io_context of the shared queue, so their
 * sockets, timers, completions and state reports run on that queue's one thread.
 */
#include "platform/real/asio_network.hpp"

#include "platform/real/asio_tcp_connection.hpp"
#include "platform/real/asio_udp_connection.hpp"

namespace ferrow::platform {

std::shared_ptr<Connection> AsioNetwork::makeTcpConnection(const std::string& host, Port port,
                                                           const TcpOptions& options) {
    return std::make_shared<AsioTcpConnection>(queue_.context(), host, port, options);
}

std::shared_ptr<Connection> AsioNetwork::makeUdpConnection(const HostPortEndpoint& endpoint) {
    return std::make_shared<AsioUdpConnection>(queue_.context(), endpoint);
}

}  // namespace ferrow::platform
