#pragma once

#include <asio/io_context.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>

#include "platform/connection.hpp"
#include "platform/real/connection_support.hpp"

namespace ferrow::platform {

// What every outbound connection on an Asio queue shares: the sends and receives that wait for
// `ready`, one of each handed to the socket at a time; completing the waiting ones with the error
// that stopped the connection; the phase it is in; and its state reports. A subclass adds the
// transport: how to begin, how to close, and how to write or read the operation at the front.
//
// Made by `AsioNetwork` and owned by its user; each pending operation holds it strongly. Public
// calls may come from any thread and are posted to the queue's thread, where all state lives, so
// nothing completes inside the call that started it. Everything protected runs on that thread.
class AsioConnection : public Connection, public std::enable_shared_from_this<AsioConnection> {
public:
    void setStateHandler(StateHandler handler) final;
    void start() final;
    void cancel() final;
    void send(Bytes content, SendContext context, bool isComplete, SendCompletion completion) final;

protected:
    enum class Phase { idle, preparing, ready, waiting, failed, cancelled };

    struct PendingSend {
        Bytes content;
        bool endStream = false;  // a final message: the stream ends once it is written
        SendCompletion completion;
    };
    struct PendingReceive {
        std::size_t minimum = 1;
        std::size_t maximum = 1;
        ReceiveCompletion completion;
    };

    explicit AsioConnection(asio::io_context& context);

    // Begins connecting; `preparing` is already reported.
    virtual void begin() = 0;
    // Stops whatever is under way and closes the socket: the connection failed or was cancelled.
    virtual void closeTransport() = 0;
    // Hands frontSend() to the socket; its end calls completeSend.
    virtual void writeFront() = 0;
    // Reads for frontReceive(); its end calls completeReceive.
    virtual void readFront() = 0;

    // May be called from any thread, like the public calls.
    void queueReceive(PendingReceive pending);

    void becomeReady();
    // Operations stay queued: only a cancel ends a waiting connection.
    void becomeWaiting(const PlatformError& error);
    void fail(const PlatformError& error);
    void completeSend(std::optional<PlatformError> error);
    void completeReceive(std::optional<Bytes> data, bool isComplete, std::optional<PlatformError> error);

    Phase phase() const { return phase_; }
    bool isStopped() const { return phase_ == Phase::failed || phase_ == Phase::cancelled; }
    // What operations complete with once the connection is stopped.
    const std::optional<PlatformError>& failure() const { return failure_; }
    PendingSend& frontSend() { return sends_.front(); }
    PendingReceive& frontReceive() { return receives_.front(); }
    asio::io_context& context() { return context_; }

    // The subclass held strongly, for the handlers of its operations: `strong(this)`.
    template <typename Self>
    std::shared_ptr<Self> strong(Self*) {
        return std::static_pointer_cast<Self>(shared_from_this());
    }

private:
    void doStart();
    void doCancel();
    void stop(Phase phase, const PlatformError& error, ConnectionState state);
    void pumpSends();
    void pumpReceives();
    // Whether a queue's front operation may go to the socket now. A stopped connection completes
    // what is queued instead.
    bool mayHandOver(bool busy, bool empty);
    // Completes every operation not yet handed to the socket.
    void abortQueued(const PlatformError& error);
    void report(ConnectionState state);

    asio::io_context& context_;
    detail::StateReporter reporter_;
    Phase phase_ = Phase::idle;
    std::optional<PlatformError> failure_;
    std::deque<PendingSend> sends_;
    bool writing_ = false;
    std::deque<PendingReceive> receives_;
    bool reading_ = false;
};

}  // namespace ferrow::platform
