/*
 * Tests FlowStatistics, the per-source table of outcome counters, byte counts and last-seen times,
 * driven by a clock the test moves by hand. record creates or updates an entry by key, and a
 * failed outcome moves one flow out of routed. count adds bytes only to entries that already
 * exist. The table holds 300 keys and evicts the least recently seen, taking the first in
 * insertion order on ties; ordered sorts newest first, and the last error keeps its time when
 * cleared.
 */
#include "provider/flow_statistics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace ferrow {
namespace {

using namespace std::chrono_literals;
using platform::TimePoint;

// Time stands still until the test moves it.
class ManualClock : public platform::Clock {
public:
    TimePoint now() const override { return now_; }
    void advance(std::chrono::milliseconds by) { now_ += by; }

private:
    // Starts 24*365*40 hours past the epoch, so no reading equals a default TimePoint{}.
    TimePoint now_ = TimePoint{} + std::chrono::hours(24 * 365 * 40);
};

// A source keyed by its own ID, with no via value and false in the last field.
Source direct(const std::string& id) { return Source{id, id, std::nullopt, false}; }

class FlowStatisticsTest : public ::testing::Test {
protected:
    // Lists signing IDs in entries() order, which is insertion order and the order that eviction
    // ties follow.
    std::vector<std::string> keys() const {
        std::vector<std::string> all;
        for (const FlowStat& stat : stats.entries()) {
            all.push_back(stat.signingID);
        }
        return all;
    }

    ManualClock clock;
    // Declared after clock, so the clock already exists when stats is built from it.
    FlowStatistics stats{clock};
};

TEST_F(FlowStatisticsTest, FirstRecordCreatesTheEntryWithOneCounter) {
    struct Case {
        Outcome outcome;
        std::int64_t routed, direct, blocked, failed;
    };
    const std::vector<Case> cases = {
        {Outcome::routed, 1, 0, 0, 0},
        {Outcome::direct, 0, 1, 0, 0},
        {Outcome::blocked, 0, 0, 1, 0},
        {Outcome::failed, -1, 0, 0, 1},
    };
    for (const Case& c : cases) {
        // A fresh table for each case, so each row sees only its own record.
        FlowStatistics fresh{clock};
        fresh.record(Source{"Shells>org.tool", "org.tool", "Shells", true}, c.outcome);
        const auto stat = fresh.entry("Shells>org.tool");
        ASSERT_TRUE(stat);
        // Byte counters start at zero, and lastSeen is the clock's time at the record.
        EXPECT_EQ(*stat, (FlowStat{"org.tool", "Shells", c.routed, c.direct, c.blocked, c.failed, 0, 0,
                                   clock.now()}));
    }
}

TEST_F(FlowStatisticsTest, FailedMovesAFlowFromRouted) {
    const Source source{"com.example.editor", "com.example.editor", std::nullopt, true};
    stats.record(source, Outcome::routed);
    stats.record(source, Outcome::routed);
    stats.record(source, Outcome::failed);
    const auto stat = stats.entry("com.example.editor");
    EXPECT_EQ(stat->routed, 1);
    EXPECT_EQ(stat->failed, 1);
}

TEST_F(FlowStatisticsTest, ExistingEntryKeepsItsIdentityAndTakesTheNewTime) {
    // The second record has the same key but a different signing ID and via; the entry keeps the
    // first values, and only its time and counters change.
    stats.record(Source{"k", "first", "A", true}, Outcome::routed);
    clock.advance(5s);
    stats.record(Source{"k", "second", "B", true}, Outcome::direct);
    const auto stat = stats.entry("k");
    EXPECT_EQ(stat->signingID, "first");
    EXPECT_EQ(stat->via, "A");
    EXPECT_EQ(stat->lastSeen, clock.now());
}

TEST_F(FlowStatisticsTest, The301stKeyEvictsTheLeastRecentlySeen) {
    // Keys k0 to k299 get lastSeen values 1 ms apart, which fills the table exactly.
    for (int i = 0; i < 300; ++i) {
        stats.record(direct("k" + std::to_string(i)), Outcome::direct);
        clock.advance(1ms);
    }
    stats.record(direct("k0"), Outcome::direct);  // k0 is now the newest; k1 the oldest
    EXPECT_EQ(stats.size(), 300u);
    clock.advance(1ms);
    // The 301st key forces one eviction, and k1 now has the earliest lastSeen.
    stats.record(direct("k300"), Outcome::direct);
    EXPECT_EQ(stats.size(), 300u);
    EXPECT_FALSE(stats.entry("k1"));
    EXPECT_TRUE(stats.entry("k0"));
    EXPECT_TRUE(stats.entry("k2"));
    EXPECT_TRUE(stats.entry("k300"));
}

TEST_F(FlowStatisticsTest, AmongEquallyOldTheFirstInIterationOrderGoes) {
    for (int i = 0; i < 300; ++i) {
        // The clock does not advance, so all 300 entries share one lastSeen.
        stats.record(direct("k" + std::to_string(i)), Outcome::direct);
    }
    // With all times equal, the first key in insertion order, k0, is evicted.
    stats.record(direct("k300"), Outcome::direct);
    EXPECT_FALSE(stats.entry("k0"));
    // A key that comes back is appended, so the next eviction takes k1.
    stats.record(direct("k0"), Outcome::direct);
    // k0 re-enters at the back, so k1 is now first and is the one evicted, leaving k2 at the
    // front.
    EXPECT_FALSE(stats.entry("k1"));
    EXPECT_EQ(keys().back(), "k0");
    EXPECT_EQ(keys().front(), "k2");
}

TEST_F(FlowStatisticsTest, CountOnAMissingKeyCreatesNothing) {
    stats.count("nobody", 10, 0);
    EXPECT_EQ(stats.size(), 0u);
}

TEST_F(FlowStatisticsTest, FailedOnARemovedKeyStartsAtRoutedMinusOne) {
    stats.record(Source{"gone", "gone", std::nullopt, true}, Outcome::routed);
    clock.advance(1ms);
    // These 300 share a time 1 ms later than gone, so gone is the entry evicted when k299
    // overflows the table.
    for (int i = 0; i < 300; ++i) {
        stats.record(direct("k" + std::to_string(i)), Outcome::direct);
    }
    ASSERT_FALSE(stats.entry("gone"));
    stats.count("gone", 100, 0);  // the relay is still open; its bytes go nowhere
    // Recreated by a failed record, the entry gets failed 1 and routed -1, and the bytes counted
    // while it was missing are lost.
    stats.record(Source{"gone", "gone", std::nullopt, true}, Outcome::failed);
    const auto stat = stats.entry("gone");
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->failed, 1);
    EXPECT_EQ(stat->routed, -1);
    EXPECT_EQ(stat->bytesUp, 0);
}

TEST_F(FlowStatisticsTest, BytesMoveLastSeenOnlyWhenThereAreSome) {
    stats.record(direct("k"), Outcome::direct);
    const TimePoint created = clock.now();
    clock.advance(1s);
    // Zero bytes in both directions leaves lastSeen alone; any nonzero count moves it to now.
    stats.count("k", 0, 0);
    EXPECT_EQ(stats.entry("k")->lastSeen, created);
    stats.count("k", 7, 0);
    stats.count("k", 0, 9);
    EXPECT_EQ(stats.entry("k")->lastSeen, clock.now());
    EXPECT_EQ(stats.entry("k")->bytesUp, 7);
    EXPECT_EQ(stats.entry("k")->bytesDown, 9);
}

TEST_F(FlowStatisticsTest, OrderedIsNewestFirstAndStableOnTies) {
    stats.record(direct("a"), Outcome::direct);
    stats.record(direct("b"), Outcome::direct);
    clock.advance(1s);
    stats.record(direct("c"), Outcome::direct);
    std::vector<std::string> order;
    for (const FlowStat& stat : stats.ordered()) {
        order.push_back(stat.signingID);
    }
    // c is newest; a and b tie and keep insertion order, while entries() stays in insertion order.
    EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_EQ(keys(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(FlowStatisticsTest, ClearingTheErrorKeepsItsTime) {
    // Both start empty, before any error is set.
    EXPECT_FALSE(stats.lastError());
    EXPECT_FALSE(stats.lastErrorAt());
    clock.advance(3s);
    stats.setLastError("Proxy refused the connection");
    const TimePoint at = clock.now();
    clock.advance(3s);
    stats.clearLastError();
    EXPECT_FALSE(stats.lastError());
    // Clearing drops the text but keeps the time the error was set, not the time it was cleared.
    EXPECT_EQ(stats.lastErrorAt(), at);
    stats.setLastError("again");
    EXPECT_EQ(stats.lastError(), "again");
    EXPECT_EQ(stats.lastErrorAt(), clock.now());
}

}  // namespace
}  // namespace ferrow
