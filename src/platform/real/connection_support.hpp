#pragma once

#include <sys/socket.h>

#include <asio/error_code.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/connection.hpp"
#include "platform/error.hpp"

namespace ferrow::platform::detail {

// The system's own text for an errno value, e.g. "Connection refused".
PlatformError systemError(int errorNumber);
// An Asio error as the platform reports it: the operating system's (or the resolver's) text.
PlatformError platformError(const asio::error_code& error);
// The platform error for `error`, none for success.
std::optional<PlatformError> platformErrorIf(const asio::error_code& error);
// Errors after which a connection attempt may succeed later: reported as waiting, not failed.
bool isTransientConnectError(const asio::error_code& error);

// A socket of another io_context, moved onto `context` by its descriptor.
template <typename Socket>
Socket adoptSocket(asio::io_context& context, Socket socket) {
    if (socket.get_executor() == context.get_executor()) {
        return socket;
    }
    asio::error_code error;
    const auto protocol = socket.local_endpoint(error).protocol();
    const int descriptor = socket.release(error);
    return Socket(context, error ? Socket::protocol_type::v4() : protocol, descriptor);
}

// Takes ownership of a socket descriptor; its family is the one it was made with.
template <typename Socket>
Socket adoptSocket(asio::io_context& context, int descriptor) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &length);
    const auto protocol =
        local.ss_family == AF_INET6 ? Socket::protocol_type::v6() : Socket::protocol_type::v4();
    return Socket(context, protocol, descriptor);
}

// Delivers a connection's state reports as tasks of its queue. The handler that is installed when
// a report runs receives it, so removing the handler stops reports already on their way. The
// handler may be replaced from any thread; reports run on the queue's thread.
class StateReporter {
public:
    explicit StateReporter(asio::io_context& context);

    void setHandler(StateHandler handler);
    // Posts `state`; `keepAlive` holds the connection until the report has run.
    void report(std::shared_ptr<void> keepAlive, ConnectionState state);

private:
    struct Slot {
        std::mutex mutex;
        StateHandler handler;
    };

    asio::io_context& context_;
    std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

}  // namespace ferrow::platform::detail
