#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <string>
#include <vector>

#include "platform/real/asio_connection.hpp"

namespace ferrow::platform {

// An outbound TCP connection on an Asio queue.
//
//   setup --start--> preparing --(resolved, connected)--> ready
//                        |--refused / unreachable / timed out by the system--> waiting(error)
//                        |--resolution failure, other errors, our time limit--> failed(error)
//   any --cancel--> cancelled (reported once)
//
// Made by `AsioNetwork` and owned by its user; threads, queueing and state reports are those of
// `AsioConnection`. Sends and receives made before `ready` wait for it; they complete with the
// error after a failure or a cancel. A final message shuts our sending side down once written.
class AsioTcpConnection final : public AsioConnection {
public:
    AsioTcpConnection(asio::io_context& context, std::string host, Port port, TcpOptions options);

    void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) override;
    void receiveMessage(ReceiveCompletion completion) override;

private:
    void begin() override;
    void closeTransport() override;
    void writeFront() override;
    void readFront() override;

    void onResolved(const asio::error_code& error, const asio::ip::tcp::resolver::results_type& results);
    void connect(std::vector<asio::ip::tcp::endpoint> endpoints);
    void onConnected(const asio::error_code& error);
    void onTimeLimit(const asio::error_code& error);
    void onWritten(const asio::error_code& error);
    void waitReadable();
    void readAvailable(const asio::error_code& waitError);
    void finishReceive(bool isComplete, std::optional<PlatformError> error);

    std::string host_;
    Port port_;
    TcpOptions options_;
    asio::ip::tcp::socket socket_;
    asio::ip::tcp::resolver resolver_;
    asio::steady_timer timeLimit_;
    Bytes received_;  // the bytes of the receive at the front, grown as they arrive
};

}  // namespace ferrow::platform
