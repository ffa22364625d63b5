#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/connection.hpp"
#include "platform/fake/fake_queue.hpp"

namespace ferrow::platform {

// A connection whose peer is the test: it sees every send and delivers bytes, end of stream,
// errors and state changes. Every completion and state report is posted on the fake queue.
class FakeConnection : public Connection, public std::enable_shared_from_this<FakeConnection> {
public:
    struct Sent {
        Bytes content;
        SendContext context;
        bool isComplete;
        bool completionRequested;
    };

    explicit FakeConnection(FakeQueue& queue) : queue_(queue) {}

    // --- Connection
    void setStateHandler(StateHandler handler) override { stateHandler_ = std::move(handler); }
    void start() override;
    void cancel() override;
    void send(Bytes content, SendContext context, bool isComplete, SendCompletion completion) override;
    void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) override;
    void receiveMessage(ReceiveCompletion completion) override;

    // --- what it was made with
    std::string host;
    Port port;
    TcpOptions options;
    std::optional<HostPortEndpoint> udpEndpoint;
    bool readyOnStart = false;

    // --- observing
    bool started() const { return started_; }
    bool cancelled() const { return cancelled_; }
    bool hasStateHandler() const { return static_cast<bool>(stateHandler_); }
    const std::vector<Sent>& sent() const { return sent_; }
    // Content of every send, concatenated.
    Bytes sentBytes() const;
    bool receivePending() const { return static_cast<bool>(pendingReceive_); }
    bool messageReceivePending() const { return static_cast<bool>(pendingMessage_); }

    // --- playing the peer
    void reportState(ConnectionState state);
    void deliver(const Bytes& bytes, bool endOfStream = false);
    void deliverEndOfStream();
    // Completes the pending receive with zero bytes, no end of stream and no error.
    void deliverEmpty();
    void deliverError(PlatformError error);
    void deliverDatagram(Bytes datagram);
    // Every later send completes with this error.
    void failSends(PlatformError error) { sendError_ = std::move(error); }

private:
    void satisfyReceive();

    FakeQueue& queue_;
    StateHandler stateHandler_;
    bool started_ = false;
    bool cancelled_ = false;
    std::vector<Sent> sent_;
    std::optional<PlatformError> sendError_;

    Bytes inbound_;
    bool endOfStream_ = false;
    std::optional<PlatformError> receiveError_;
    ReceiveCompletion pendingReceive_;
    std::size_t minimum_ = 0;
    std::size_t maximum_ = 0;

    std::vector<Bytes> datagrams_;
    ReceiveCompletion pendingMessage_;
};

// Makes FakeConnections bound to the fake queue and keeps every one for the test to play.
class FakeNetwork : public Network {
public:
    explicit FakeNetwork(FakeQueue& queue) : queue_(queue) {}

    std::shared_ptr<Connection> makeTcpConnection(const std::string& host, Port port,
                                                  const TcpOptions& options) override;
    std::shared_ptr<Connection> makeUdpConnection(const HostPortEndpoint& endpoint) override;

    const std::vector<std::shared_ptr<FakeConnection>>& connections() const { return connections_; }
    std::shared_ptr<FakeConnection> last() const {
        return connections_.empty() ? nullptr : connections_.back();
    }

    // New connections report preparing and ready as soon as they are started.
    bool readyOnStart = false;

private:
    FakeQueue& queue_;
    std::vector<std::shared_ptr<FakeConnection>> connections_;
};

}  // namespace ferrow::platform
