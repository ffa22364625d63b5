#pragma once

#include <cassert>
#include <chrono>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace ferrow::platform {

// A serial queue: tasks run one at a time, in submission order, on one thread.
// Every mutable field of the provider, its relays and their SOCKS5 negotiations is touched
// only from tasks of the provider's queue; that is the system's only synchronisation.
class Queue {
public:
    using Task = std::function<void()>;

    virtual ~Queue() = default;

    // Enqueues the task and returns at once.
    virtual void async(Task task) = 0;
    // Enqueues the task once `delay` has passed on the queue's clock.
    virtual void asyncAfter(std::chrono::nanoseconds delay, Task task) = 0;
    // Runs the task on the queue and waits for it. Never call it from the queue itself.
    virtual void sync(Task task) = 0;
    // True while the calling code runs as a task of this queue.
    virtual bool isCurrent() const = 0;
};

// Runs `work` on the queue, waits, and returns its result.
template <typename Work>
auto syncResult(Queue& queue, Work&& work) -> decltype(work()) {
    using Result = decltype(work());
    if constexpr (std::is_void_v<Result>) {
        queue.sync(std::forward<Work>(work));
    } else {
        std::optional<Result> result;
        queue.sync([&] { result.emplace(work()); });
        return std::move(*result);
    }
}

}  // namespace ferrow::platform

// Debug check at the core's entry points that we run on the queue that owns the state.
#define FERROW_ASSERT_ON_QUEUE(queue) assert((queue).isCurrent())
