#pragma once

#include "platform/connection.hpp"
#include "platform/real/asio_queue.hpp"

namespace ferrow::platform {

// Makes TCP and UDP connections whose reports and completions run on one `AsioQueue`. Owned by the
// process entry beside that queue, which must outlive every connection; safe from any thread.
class AsioNetwork final : public Network {
public:
    explicit AsioNetwork(AsioQueue& queue) : queue_(queue) {}

    std::shared_ptr<Connection> makeTcpConnection(const std::string& host, Port port,
                                                  const TcpOptions& options) override;
    std::shared_ptr<Connection> makeUdpConnection(const HostPortEndpoint& endpoint) override;

private:
    AsioQueue& queue_;
};

}  // namespace ferrow::platform
