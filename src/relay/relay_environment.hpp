#pragma once

#include <optional>

#include "model/config.hpp"
#include "platform/clock.hpp"
#include "platform/connection.hpp"
#include "platform/flow.hpp"
#include "platform/queue.hpp"
#include "socks5/error.hpp"
#include "socks5/open.hpp"

namespace ferrow {

// What a relay needs from the platform: the provider's serial queue (every piece of relay logic
// runs on it), the network whose connections report on that queue, and the wall clock.
struct RelayEnvironment {
    platform::Queue& queue;
    platform::Network& network;
    const platform::Clock& clock;
};

// Runs a flow completion on the queue: flows may complete on a host thread, so hop unless the
// completion already runs as a task of the queue.
template <typename Task>
void onQueue(platform::Queue& queue, Task&& task) {
    if (queue.isCurrent()) {
        task();
    } else {
        queue.async(std::forward<Task>(task));
    }
}

// A negotiation with the configured proxy, as its login and address stand in `config`.
inline Socks5::OpenRequest proxyRequest(const FerrowConfig& config, Socks5::Command command,
                                        Socks5::Target target, double timeoutSeconds) {
    return {config.host, config.port,       config.username, config.password,
            command,     std::move(target), timeoutSeconds};
}

// UDP ASSOCIATE names no client address: 0.0.0.0 port 0.
inline Socks5::Target unspecifiedClient() { return Socks5::Target::ipv4(platform::IPv4Address::any(), 0); }

// Closes both directions of a flow with the same error (or none): how every relay ends its flow.
inline void closeFlow(platform::Flow& flow, const std::optional<Error>& error) {
    std::optional<platform::PlatformError> closeError;
    if (error) {
        closeError = error->asPlatformError();
    }
    flow.closeReadWithError(closeError);
    flow.closeWriteWithError(closeError);
}

}  // namespace ferrow
