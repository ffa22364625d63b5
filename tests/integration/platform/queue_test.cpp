/*
 * Exercises AsioQueue, a serial task queue with a thread of its own. Tasks given to async run one
 * at a time, in submission order, on that thread. sync blocks the caller until its task has run
 * and rethrows the task's exception. asyncAfter runs a task after a delay, destruction waits for
 * the task that is running, and after shutdown every submission is dropped. State that tasks touch
 * is read back through syncResult, so it is only ever read on the queue thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "integration/platform/loopback.hpp"
#include "platform/real/asio_queue.hpp"

namespace ferrow::platform {
namespace {

TEST(AsioQueueTest, RunsTasksInSubmissionOrderOnItsOwnThread) {
    AsioQueue queue;
    EXPECT_EQ(queue.label(), "io.ferrow.provider");
    EXPECT_FALSE(queue.isCurrent());

    std::vector<int> order;
    bool allOnQueue = true;
    for (int i = 0; i < 100; ++i) {
        // i is captured by value so each task keeps its own index. order and allOnQueue are
        // captured by reference and are touched only by tasks running on the queue thread.
        queue.async([&, i] {
            allOnQueue = allOnQueue && queue.isCurrent();
            order.push_back(i);
        });
    }
    // The queue is serial, so this read runs only after all 100 earlier tasks have finished.
    // Reading on the queue also keeps the vector free of a cross-thread race.
    const auto seen = syncResult(queue, [&] { return order; });
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
    }
    EXPECT_TRUE(syncResult(queue, [&] { return allOnQueue; }));
}

TEST(AsioQueueTest, SyncFromOtherThreadsWaitsForTheTask) {
    AsioQueue queue;
    int total = 0;  // touched only on the queue
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        // Four threads each make 50 blocking sync calls, 200 increments in all. The queue
        // serializes them, so total needs no atomic.
        callers.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                queue.sync([&] { ++total; });
            }
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(syncResult(queue, [&] { return total; }), 200);
    // The exception thrown inside the task surfaces in the thread that called sync.
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("task failed"); }), std::runtime_error);
}

TEST(AsioQueueTest, DelayedTasksFire) {
    AsioQueue queue;
    // The promise is held by shared_ptr so the delayed task keeps it alive on its own, apart from
    // this scope.
    auto fired = std::make_shared<std::promise<bool>>();
    auto result = fired->get_future();
    queue.asyncAfter(std::chrono::milliseconds(20), [&queue, fired] { fired->set_value(queue.isCurrent()); });
    ASSERT_EQ(result.wait_for(test::patience), std::future_status::ready);
    EXPECT_TRUE(result.get());

    auto immediate = std::make_shared<std::promise<void>>();
    auto done = immediate->get_future();
    // A negative delay must not hang. The task still runs, as if it were due at once.
    queue.asyncAfter(std::chrono::nanoseconds(-5), [immediate] { immediate->set_value(); });
    EXPECT_EQ(done.wait_for(test::patience), std::future_status::ready);
}

TEST(AsioQueueTest, DestructionJoinsTheRunningTask) {
    auto queue = std::make_unique<AsioQueue>();
    std::promise<void> started;
    std::promise<void> go;
    std::atomic<bool> finished{false};
    // The task reports that it has started, then blocks until go is set. Destruction is therefore
    // requested while the task is in the middle of running.
    queue->async([&] {
        started.set_value();
        go.get_future().wait();
        finished = true;
    });
    started.get_future().wait();

    // reset runs on another thread because the destructor blocks until the running task returns.
    // Calling it here, before go is set, would deadlock.
    std::thread destroyer([&] { queue.reset(); });
    go.set_value();
    destroyer.join();
    EXPECT_TRUE(finished.load());
}

TEST(AsioQueueTest, SubmissionsAfterShutdownAreDropped) {
    AsioQueue queue;
    // After shutdown, neither async nor sync runs its task, and sync returns instead of waiting.
    // Calling shutdown a second time is harmless.
    queue.shutdown();
    bool ran = false;
    queue.async([&] { ran = true; });
    queue.sync([&] { ran = true; });
    queue.shutdown();
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace ferrow::platform
