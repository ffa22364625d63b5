/*
 * Implements an in-memory connection and network for tests, in which the test plays the peer.
 * Every completion and state report is posted to the FakeQueue with async instead of running
 * inside the calling method, as the Connection contract requires. TCP reads collect delivered
 * bytes in inbound_ and hold at most one pending receive, which satisfyReceive completes once
 * enough data, an end of stream or an error is present. UDP reads keep a queue of datagrams and at
 * most one pending message receive. FakeNetwork records each connection it makes so that the test
 * can reach it and drive it.
 */
#include "platform/fake/fake_connection.hpp"

#include <algorithm>

namespace ferrow::platform {

namespace {
const PlatformError canceledError{"Operation canceled"};
}

void FakeConnection::start() {
    started_ = true;
    // Without readyOnStart the connection reports nothing until the test calls reportState itself.
    if (readyOnStart) {
        reportState(ConnectionState::preparing());
        reportState(ConnectionState::ready());
    }
}

void FakeConnection::cancel() {
    // A second cancel posts nothing, so the handler sees the cancelled state only once.
    if (cancelled_) {
        return;
    }
    cancelled_ = true;
    if (pendingReceive_) {
        // The completion is moved out and cleared before it is posted, so a later deliver cannot
        // complete it a second time.
        auto completion = std::move(pendingReceive_);
        pendingReceive_ = nullptr;
        queue_.async([completion] { completion(std::nullopt, false, canceledError); });
    }
    if (pendingMessage_) {
        auto completion = std::move(pendingMessage_);
        pendingMessage_ = nullptr;
        queue_.async([completion] { completion(std::nullopt, false, canceledError); });
    }
    reportState(ConnectionState::cancelled());
}

void FakeConnection::reportState(ConnectionState state) {
    // The handler in force when the report is delivered decides, as with a real connection.
    queue_.async([self = shared_from_this(), state] {
        if (self->stateHandler_) {
            // Calling a copy lets the handler replace or clear itself during the call without
            // destroying the function that is running.
            auto handler = self->stateHandler_;
            handler(state);
        }
    });
}

void FakeConnection::send(Bytes content, SendContext context, bool isComplete, SendCompletion completion) {
    // Every send is recorded, whether or not a completion was requested, even after cancel.
    sent_.push_back({content, context, isComplete, static_cast<bool>(completion)});
    if (!completion) {
        return;
    }
    // After cancel, canceledError takes precedence over any error set by failSends.
    std::optional<PlatformError> error = cancelled_ ? std::optional(canceledError) : sendError_;
    queue_.async([completion = std::move(completion), error] { completion(error); });
}

Bytes FakeConnection::sentBytes() const {
    Bytes all;
    for (const auto& piece : sent_) {
        all.insert(all.end(), piece.content.begin(), piece.content.end());
    }
    return all;
}

void FakeConnection::receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) {
    if (cancelled_) {
        queue_.async(
            [completion = std::move(completion)] { completion(std::nullopt, false, canceledError); });
        return;
    }
    pendingReceive_ = std::move(completion);
    minimum_ = minimum;
    maximum_ = maximum;
    satisfyReceive();
}

void FakeConnection::satisfyReceive() {
    if (!pendingReceive_) {
        return;
    }
    std::optional<Bytes> data;
    bool complete = false;
    std::optional<PlatformError> error;
    // At least one byte is needed even when the minimum is 0. For example, with a minimum of 4, a
    // maximum of 10 and 12 bytes buffered, 10 bytes are returned and 2 remain.
    if (inbound_.size() >= std::max<std::size_t>(minimum_, 1)) {
        const auto count = std::min(inbound_.size(), maximum_);
        data = Bytes(inbound_.begin(), inbound_.begin() + static_cast<std::ptrdiff_t>(count));
        inbound_.erase(inbound_.begin(), inbound_.begin() + static_cast<std::ptrdiff_t>(count));
        complete = endOfStream_ && inbound_.empty();
    } else if (endOfStream_ || receiveError_) {
        if (!inbound_.empty()) {
            const auto count = std::min(inbound_.size(), maximum_);
            data = Bytes(inbound_.begin(), inbound_.begin() + static_cast<std::ptrdiff_t>(count));
            inbound_.erase(inbound_.begin(), inbound_.begin() + static_cast<std::ptrdiff_t>(count));
        }
        complete = endOfStream_ && inbound_.empty();
        if (inbound_.empty()) {
            error = receiveError_;
        }
    } else {
        // With too little data and nothing ended, the receive stays pending until deliver,
        // deliverEndOfStream or deliverError is called.
        return;
    }
    auto completion = std::move(pendingReceive_);
    pendingReceive_ = nullptr;
    queue_.async([completion, data, complete, error] { completion(data, complete, error); });
}

void FakeConnection::deliver(const Bytes& bytes, bool endOfStream) {
    inbound_.insert(inbound_.end(), bytes.begin(), bytes.end());
    // End of stream is sticky: a later deliver with false does not clear it.
    endOfStream_ = endOfStream_ || endOfStream;
    satisfyReceive();
}

void FakeConnection::deliverEndOfStream() {
    endOfStream_ = true;
    satisfyReceive();
}

void FakeConnection::deliverEmpty() {
    if (!pendingReceive_) {
        return;
    }
    auto completion = std::move(pendingReceive_);
    pendingReceive_ = nullptr;
    queue_.async([completion] { completion(Bytes{}, false, std::nullopt); });
}

void FakeConnection::deliverError(PlatformError error) {
    // The error stays stored, so later receives and message receives also fail with it.
    receiveError_ = std::move(error);
    satisfyReceive();
    if (pendingMessage_) {
        auto completion = std::move(pendingMessage_);
        pendingMessage_ = nullptr;
        queue_.async([completion, error = *receiveError_] { completion(std::nullopt, false, error); });
    }
}

void FakeConnection::receiveMessage(ReceiveCompletion completion) {
    if (cancelled_) {
        queue_.async(
            [completion = std::move(completion)] { completion(std::nullopt, false, canceledError); });
        return;
    }
    // Queued datagrams are handed out first, in arrival order, ahead of any stored error.
    if (!datagrams_.empty()) {
        Bytes datagram = std::move(datagrams_.front());
        datagrams_.erase(datagrams_.begin());
        queue_.async(
            [completion = std::move(completion), datagram] { completion(datagram, true, std::nullopt); });
        return;
    }
    if (receiveError_) {
        queue_.async([completion = std::move(completion), error = *receiveError_] {
            completion(std::nullopt, false, error);
        });
        return;
    }
    pendingMessage_ = std::move(completion);
}

void FakeConnection::deliverDatagram(Bytes datagram) {
    if (pendingMessage_) {
        auto completion = std::move(pendingMessage_);
        pendingMessage_ = nullptr;
        queue_.async(
            [completion, datagram = std::move(datagram)] { completion(datagram, true, std::nullopt); });
        return;
    }
    // With no receive waiting, the datagram is kept for the next receiveMessage.
    datagrams_.push_back(std::move(datagram));
}

std::shared_ptr<Connection> FakeNetwork::makeTcpConnection(const std::string& host, Port port,
                                                           const TcpOptions& options) {
    auto connection = std::make_shared<FakeConnection>(queue_);
    connection->host = host;
    connection->port = port;
    connection->options = options;
    connection->readyOnStart = readyOnStart;
    connections_.push_back(connection);
    return connection;
}

std::shared_ptr<Connection> FakeNetwork::makeUdpConnection(const HostPortEndpoint& endpoint) {
    auto connection = std::make_shared<FakeConnection>(queue_);
    connection->udpEndpoint = endpoint;
    connection->readyOnStart = readyOnStart;
    connections_.push_back(connection);
    return connection;
}

}  // namespace ferrow::platform
