#pragma once

#include <asio/error_code.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <mutex>

#include "platform/connection.hpp"
#include "platform/error.hpp"

namespace ferrow::platform::detail {

// The system's own text for an errno value, e.g. "Connection refused".
PlatformError systemError(int errorNumber);
// An Asio error as the platform reports it: the operating system's (or the resolver's) text.
PlatformError platformError(const asio::error_code& error);
// Errors after which a connection attempt may succeed later: reported as waiting, not failed.
bool isTransientConnectError(const asio::error_code& error);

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
