#pragma once

#include "platform/clock.hpp"
#include "platform/connection.hpp"
#include "platform/queue.hpp"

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

}  // namespace ferrow
