#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/queue.hpp"

namespace ferrow::platform {

// The provider's serial queue on Linux: one io_context run by one thread that this object starts
// and joins. Tasks, timers and every socket completion of the real network run on that thread, in
// submission order. Owned by the process entry; `async`, `asyncAfter` and `sync` may be called from
// any thread, `sync` never from the queue itself. Tasks still waiting at shutdown are dropped.
class AsioQueue final : public Queue {
public:
    static constexpr const char* defaultLabel = "io.ferrow.provider";

    explicit AsioQueue(std::string label = defaultLabel);
    ~AsioQueue() override;

    AsioQueue(const AsioQueue&) = delete;
    AsioQueue& operator=(const AsioQueue&) = delete;

    void async(Task task) override;
    void asyncAfter(std::chrono::nanoseconds delay, Task task) override;
    void sync(Task task) override;
    bool isCurrent() const override;

    // Stops the loop and joins its thread; later submissions are dropped. Idempotent.
    void shutdown();

    const std::string& label() const { return label_; }
    // For the real network: sockets and timers bound to this queue's thread.
    asio::io_context& context() { return context_; }

private:
    std::string label_;
    mutable asio::io_context context_{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::atomic<bool> stopped_{false};
    std::thread thread_;
};

}  // namespace ferrow::platform
