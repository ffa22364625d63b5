/*
 * Exercises the fake serial queue and the fake network connection used by the platform tests.
 * Virtual time moves only through advance, which runs timed tasks in deadline order and breaks
 * ties by submission order. sync drains earlier work before it runs its block. runUntilIdle takes
 * a step limit and reports a queue that never empties, and a fake connection buffers delivered
 * bytes until a receive's minimum is met.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/fake/fake_connection.hpp"
#include "platform/fake/fake_queue.hpp"

namespace ferrow::platform {
namespace {

using namespace std::chrono_literals;

TEST(FakeQueueTest, DelayedTasksFireAtTheirOwnDeadlineInSubmissionOrder) {
    FakeQueue queue;
    std::vector<std::string> fired;
    // b is submitted first, with a deadline of 2000 ms.
    queue.asyncAfter(2s, [&] { fired.push_back("b@" + std::to_string(queue.elapsed() / 1ms)); });
    queue.asyncAfter(1s, [&] {
        fired.push_back("a@" + std::to_string(queue.elapsed() / 1ms));
        // c is scheduled while a runs at 1000 ms, so it also falls due at 2000 ms and runs after
        // b, which was submitted earlier.
        queue.asyncAfter(1s, [&] { fired.push_back("c@" + std::to_string(queue.elapsed() / 1ms)); });
    });
    // Stopping 1 ms short of 2000 fires only a.
    ASSERT_TRUE(queue.advance(1999ms));
    EXPECT_EQ(fired, (std::vector<std::string>{"a@1000"}));
    ASSERT_TRUE(queue.advance(1ms));
    EXPECT_EQ(fired, (std::vector<std::string>{"a@1000", "b@2000", "c@2000"}));
    EXPECT_EQ(queue.elapsed(), 2s);
}

TEST(FakeQueueTest, SyncRunsEarlierTasksFirstAndRunUntilIdleDetectsLivelock) {
    FakeQueue queue;
    std::vector<int> order;
    queue.async([&] { order.push_back(1); });
    // The earlier async task runs first, then this block runs on the queue; once sync returns,
    // isCurrent is false again.
    queue.sync([&] {
        EXPECT_TRUE(queue.isCurrent());
        order.push_back(2);
    });
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_FALSE(queue.isCurrent());

    // The task reposts itself on each run, so the queue cannot empty within the limit of 50 and
    // runUntilIdle returns false.
    std::function<void()> again = [&] { queue.async(again); };
    queue.async(again);
    EXPECT_FALSE(queue.runUntilIdle(50));
}

TEST(FakeConnectionTest, ReceiveWaitsForMinimumAndHonoursMaximum) {
    FakeQueue queue;
    FakeNetwork network(queue);
    auto connection = std::static_pointer_cast<FakeConnection>(network.makeTcpConnection("proxy", Port{1080}, {}));
    std::vector<Bytes> received;
    bool complete = false;
    auto receiver = [&](std::optional<Bytes> data, bool isComplete, std::optional<PlatformError>) {
        received.push_back(data.value_or(Bytes{}));
        complete = isComplete;
    };
    // With a minimum and maximum of 3, two delivered bytes are not enough; after two more, the
    // completion takes exactly three and leaves the fourth buffered.
    connection->receive(3, 3, receiver);
    connection->deliver({1, 2});
    queue.runUntilIdle();
    EXPECT_TRUE(received.empty()) << "completions wait for the minimum";
    connection->deliver({3, 4}, /*endOfStream=*/true);
    queue.runUntilIdle();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], (Bytes{1, 2, 3}));
    // The leftover byte meets a minimum of 1, and the earlier end of stream marks this completion
    // as complete.
    connection->receive(1, 10, receiver);
    queue.runUntilIdle();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1], (Bytes{4}));
    EXPECT_TRUE(complete);
}

}  // namespace
}  // namespace ferrow::platform
