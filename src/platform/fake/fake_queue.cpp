/*
 * Runs tasks only when the test asks. async appends to a ready deque; asyncAfter files the task in
 * a map keyed by virtual deadline and submission number. runOne pops one ready task with running_
 * set, so isCurrent is true inside it. advance releases delayed tasks one at a time in key order,
 * setting virtual time to each deadline and draining the ready tasks before the next.
 */
#include "platform/fake/fake_queue.hpp"

#include <memory>
#include <stdexcept>

namespace ferrow::platform {

void FakeQueue::async(Task task) { ready_.push_back(std::move(task)); }

void FakeQueue::asyncAfter(std::chrono::nanoseconds delay, Task task) {
    // Negative delays are clamped to zero, so the task becomes due at the current virtual time.
    if (delay < std::chrono::nanoseconds::zero()) {
        delay = std::chrono::nanoseconds::zero();
    }
    // The submission counter breaks ties: two tasks both due at 5 ns fire in the order they were
    // submitted.
    delayed_.emplace(std::make_pair(now_ + delay, submissions_++), std::move(task));
}

void FakeQueue::sync(Task task) {
    if (running_) {
        throw std::logic_error("FakeQueue::sync called from the queue itself");
    }
    // Shared so the flag outlives the wrapper that the deque stores and calls.
    auto done = std::make_shared<bool>(false);
    ready_.push_back([task = std::move(task), done] {
        task();
        *done = true;
    });
    // Tasks already ready run first. It throws if the step limit is reached or the queue runs dry
    // before the task has run.
    for (std::size_t step = 0; !*done; ++step) {
        if (step >= defaultStepLimit || !runOne()) {
            throw std::logic_error("FakeQueue::sync: the task never ran");
        }
    }
}

bool FakeQueue::runOne() {
    if (ready_.empty()) {
        return false;
    }
    Task task = std::move(ready_.front());
    ready_.pop_front();
    running_ = true;
    task();
    running_ = false;
    return true;
}

bool FakeQueue::runUntilIdle(std::size_t stepLimit) {
    for (std::size_t step = 0; step < stepLimit; ++step) {
        if (!runOne()) {
            return true;
        }
    }
    // After stepLimit tasks this is true only if the last one left nothing ready.
    return ready_.empty();
}

bool FakeQueue::advance(std::chrono::nanoseconds duration, std::size_t stepLimit) {
    const auto end = now_ + duration;
    if (!runUntilIdle(stepLimit)) {
        return false;
    }
    // Tasks due exactly at end still fire.
    while (!delayed_.empty() && delayed_.begin()->first.first <= end) {
        auto node = delayed_.extract(delayed_.begin());
        now_ = node.key().first;
        ready_.push_back(std::move(node.mapped()));
        if (!runUntilIdle(stepLimit)) {
            return false;
        }
    }
    // Time lands on end even when nothing was due; on a false return it stays at the last deadline
    // fired.
    now_ = end;
    return true;
}

}  // namespace ferrow::platform
