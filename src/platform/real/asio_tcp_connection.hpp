#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/connection.hpp"
#include "platform/real/connection_support.hpp"

namespace ferrow::platform {

// An outbound TCP connection on an Asio queue.
//
//   setup --start--> preparing --(resolved, connected)--> ready
//                        |--refused / unreachable / timed out by the system--> waiting(error)
//                        |--resolution failure, other errors, our time limit--> failed(error)
//   any --cancel--> cancelled (reported once)
//
// Made by `AsioNetwork` and owned by its user. Every public call may come from any thread: it is
// posted to the queue's thread, where all state lives, so nothing completes inside the call that
// started it. Sends and receives made before `ready` wait for it; they complete with the error
// after a failure or a cancel. Each pending operation holds the connection strongly.
class AsioTcpConnection final : public Connection, public std::enable_shared_from_this<AsioTcpConnection> {
public:
    AsioTcpConnection(asio::io_context& context, std::string host, Port port, TcpOptions options);

    void setStateHandler(StateHandler handler) override;
    void start() override;
    void cancel() override;
    void send(Bytes content, SendContext context, bool isComplete, SendCompletion completion) override;
    void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) override;
    void receiveMessage(ReceiveCompletion completion) override;

private:
    enum class Phase { idle, connecting, ready, waiting, failed, cancelled };

    struct PendingSend {
        Bytes content;
        bool endStream = false;
        SendCompletion completion;
    };
    struct PendingReceive {
        std::size_t minimum = 1;
        std::size_t maximum = 1;
        ReceiveCompletion completion;
    };

    void doStart();
    void doCancel();
    void connect(std::vector<asio::ip::tcp::endpoint> endpoints);
    void onConnected(const asio::error_code& error);
    void onTimeLimit(const asio::error_code& error);
    void stopConnecting(ConnectionState state, const PlatformError& error);

    void pumpSends();
    void finishSend(const asio::error_code& error);
    void pumpReceives();
    void waitReadable();
    void readAvailable(const asio::error_code& waitError);
    void finishReceive(bool isComplete, std::optional<PlatformError> error);
    // Completes every operation not yet handed to the socket.
    void abortQueued(const PlatformError& error);
    void report(ConnectionState state);

    asio::io_context& context_;
    std::string host_;
    Port port_;
    TcpOptions options_;
    asio::ip::tcp::socket socket_;
    asio::ip::tcp::resolver resolver_;
    asio::steady_timer timeLimit_;
    detail::StateReporter reporter_;

    Phase phase_ = Phase::idle;
    std::optional<PlatformError> failure_;  // what queued operations complete with once failed
    std::deque<PendingSend> sends_;
    bool writing_ = false;
    std::deque<PendingReceive> receives_;
    bool reading_ = false;
    Bytes received_;  // the bytes of the receive at the front, grown as they arrive
};

}  // namespace ferrow::platform
