#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/bytes.hpp"
#include "platform/endpoint.hpp"
#include "platform/error.hpp"

namespace ferrow::platform {

// The states an outbound connection reports. `waiting` and `failed` carry the error that put the
// connection there; the others carry none.
struct ConnectionState {
    enum class Kind { setup, preparing, waiting, ready, failed, cancelled };

    Kind kind = Kind::setup;
    std::optional<PlatformError> error;

    static ConnectionState setup() { return {Kind::setup, std::nullopt}; }
    static ConnectionState preparing() { return {Kind::preparing, std::nullopt}; }
    static ConnectionState waiting(PlatformError e) { return {Kind::waiting, std::move(e)}; }
    static ConnectionState ready() { return {Kind::ready, std::nullopt}; }
    static ConnectionState failed(PlatformError e) { return {Kind::failed, std::move(e)}; }
    static ConnectionState cancelled() { return {Kind::cancelled, std::nullopt}; }

    friend bool operator==(const ConnectionState&, const ConnectionState&) = default;
};

// `defaultMessage` carries bytes; `finalMessage` with no bytes ends the stream (TCP write shutdown).
enum class SendContext { defaultMessage, finalMessage };

using StateHandler = std::function<void(const ConnectionState&)>;
// Completion of a send once the content was processed. An empty function means none requested.
using SendCompletion = std::function<void(std::optional<PlatformError>)>;
// Data (absent when none arrived), whether the peer ended its stream, and an error if any.
using ReceiveCompletion =
    std::function<void(std::optional<Bytes> data, bool isComplete, std::optional<PlatformError> error)>;

// One outbound TCP or UDP connection. A connection is made by a `Network` that is bound to one
// queue; after `start()` every state report and completion runs as a task of that queue, never
// inside the call that started the operation.
class Connection {
public:
    virtual ~Connection() = default;

    // Replaces the state handler; an empty function stops all reports.
    virtual void setStateHandler(StateHandler handler) = 0;
    virtual void start() = 0;
    // Closes the connection; pending operations complete with an error, state goes to cancelled.
    virtual void cancel() = 0;

    virtual void send(Bytes content, SendContext context, bool isComplete, SendCompletion completion) = 0;
    // TCP: at least `minimum` and at most `maximum` bytes, fewer only at the end of the stream or
    // with an error.
    virtual void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) = 0;
    // UDP: one whole datagram per call.
    virtual void receiveMessage(ReceiveCompletion completion) = 0;
};

struct TcpOptions {
    bool noDelay = true;
    // Connection-establishment limit in whole seconds; 0 means the system's own.
    int connectionTimeoutSeconds = 0;
};

// Makes connections whose callbacks run on the queue this network is bound to.
class Network {
public:
    virtual ~Network() = default;

    // `host` is the text as configured: a name or an address literal.
    virtual std::shared_ptr<Connection> makeTcpConnection(const std::string& host, Port port,
                                                          const TcpOptions& options) = 0;
    virtual std::shared_ptr<Connection> makeUdpConnection(const HostPortEndpoint& endpoint) = 0;
};

}  // namespace ferrow::platform
