#include "platform/real/asio_queue.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cassert>
#include <exception>
#include <future>
#include <memory>

namespace ferrow::platform {

AsioQueue::AsioQueue(std::string label) : label_(std::move(label)) {
    work_.emplace(asio::make_work_guard(context_));
    thread_ = std::thread([this] { context_.run(); });
}

AsioQueue::~AsioQueue() { shutdown(); }

void AsioQueue::shutdown() {
    if (stopped_.exchange(true)) {
        return;
    }
    work_.reset();
    context_.stop();
    if (!thread_.joinable()) {
        return;
    }
    if (thread_.get_id() == std::this_thread::get_id()) {
        // A task may stop the loop, but the queue must not be destroyed under its own thread.
        assert(false && "AsioQueue shut down from its own thread");
        thread_.detach();
    } else {
        thread_.join();
    }
}

void AsioQueue::async(Task task) {
    if (stopped_.load()) {
        return;
    }
    asio::post(context_, std::move(task));
}

void AsioQueue::asyncAfter(std::chrono::nanoseconds delay, Task task) {
    if (stopped_.load()) {
        return;
    }
    if (delay < std::chrono::nanoseconds::zero()) {
        delay = std::chrono::nanoseconds::zero();
    }
    // The handler owns its timer, so the timer lives exactly as long as the wait.
    auto timer = std::make_shared<asio::steady_timer>(context_, delay);
    timer->async_wait([timer, task = std::move(task)](const asio::error_code& error) {
        if (!error) {
            task();
        }
    });
}

void AsioQueue::sync(Task task) {
    assert(!isCurrent() && "AsioQueue::sync called from the queue itself");
    // After shutdown nothing runs any more; waiting would never end.
    if (stopped_.load()) {
        return;
    }
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    asio::post(context_, [&task, &done] {
        try {
            task();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    finished.get();
}

bool AsioQueue::isCurrent() const { return context_.get_executor().running_in_this_thread(); }

}  // namespace ferrow::platform
