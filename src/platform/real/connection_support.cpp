/*
 * Maps Asio and errno errors to platform errors and delivers state reports as posted tasks on the
 * connection's io_context.
 */
#include "platform/real/connection_support.hpp"

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <system_error>

namespace ferrow::platform::detail {

PlatformError systemError(int errorNumber) {
    return PlatformError{std::system_category().message(errorNumber)};
}

PlatformError platformError(const asio::error_code& error) { return PlatformError{error.message()}; }

std::optional<PlatformError> platformErrorIf(const asio::error_code& error) {
    if (error) {
        return platformError(error);
    }
    return std::nullopt;
}

// Refused, unreachable network or host, and the system's own connect timeout; every other error
// fails the connection.
bool isTransientConnectError(const asio::error_code& error) {
    return error == asio::error::connection_refused || error == asio::error::network_unreachable ||
           error == asio::error::host_unreachable || error == asio::error::timed_out;
}

StateReporter::StateReporter(asio::io_context& context) : context_(context) {}

void StateReporter::setHandler(StateHandler handler) {
    std::lock_guard lock(slot_->mutex);
    slot_->handler = std::move(handler);
}

// The handler is copied under the lock and called outside it, so a handler that replaces itself
// does not deadlock; the task holds slot and keepAlive, not the reporter.
void StateReporter::report(std::shared_ptr<void> keepAlive, ConnectionState state) {
    asio::post(context_, [slot = slot_, keepAlive = std::move(keepAlive), state = std::move(state)] {
        StateHandler handler;
        {
            std::lock_guard lock(slot->mutex);
            handler = slot->handler;
        }
        if (handler) {
            handler(state);
        }
    });
}

}  // namespace ferrow::platform::detail
