#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <utility>

#include "platform/clock.hpp"
#include "platform/queue.hpp"

namespace ferrow::platform {

// A serial queue on virtual time for tests. Submission only enqueues; the test drives execution
// with runUntilIdle() and advance(). Single-threaded: the test thread plays every thread.
class FakeQueue : public Queue {
public:
    static constexpr std::size_t defaultStepLimit = 100000;

    void async(Task task) override;
    void asyncAfter(std::chrono::nanoseconds delay, Task task) override;
    // Runs the queue until this task has run, as a real serial queue would.
    void sync(Task task) override;
    bool isCurrent() const override { return running_; }

    // Runs ready tasks in order until none is left. False when the step limit was hit (livelock).
    bool runUntilIdle(std::size_t stepLimit = defaultStepLimit);
    // Moves virtual time forward, firing each due delayed task at its own deadline (ties in
    // submission order) and running the queue to idle after each.
    bool advance(std::chrono::nanoseconds duration, std::size_t stepLimit = defaultStepLimit);

    std::chrono::nanoseconds elapsed() const { return now_; }
    std::size_t readyTasks() const { return ready_.size(); }
    std::size_t delayedTasks() const { return delayed_.size(); }

private:
    bool runOne();

    std::deque<Task> ready_;
    // (deadline, submission number) -> task
    std::map<std::pair<std::chrono::nanoseconds, std::uint64_t>, Task> delayed_;
    std::uint64_t submissions_ = 0;
    std::chrono::nanoseconds now_{0};
    bool running_ = false;
};

// Wall clock that follows the fake queue's virtual time from a fixed start.
class FakeClock : public Clock {
public:
    explicit FakeClock(const FakeQueue& queue, TimePoint start = defaultStart())
        : queue_(queue), start_(start) {}

    TimePoint now() const override {
        return start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(queue_.elapsed());
    }
    // 2026-01-01 00:00:00 UTC
    static TimePoint defaultStart() { return TimePoint(std::chrono::seconds(1767225600)); }

private:
    const FakeQueue& queue_;
    TimePoint start_;
};

}  // namespace ferrow::platform
