/*
 * Unit tests for SourceAttribution, which decides whether a flow is routed and under which group.
 * Each test drives it with a FakeProcessTable that stands in for process lookups. The tests check
 * how a flow's signing identifier, its audit token and the process tree combine into a Source: its
 * key, its via prefix and whether it is routed. They also check the two per-pid caches (seenIDs
 * and owners) and when those are searched again, reused or emptied. FakeProcessTable's counts()
 * records each lookup, so the tests can tell a real search from a cache hit.
 */
#include "attribution/source_attribution.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fake/fake_processes.hpp"

namespace ferrow {
namespace {

using platform::FakeProcessTable;
using platform::FlowMetaData;

// Wraps pid and version into an audit token. The version makes a reused pid look like a different
// process. It defaults to 1, so two calls with the same pid name the same process unless the test
// passes another version.
FlowMetaData flow(const std::string& id, std::int32_t pid, std::uint32_t version = 1) {
    return FlowMetaData{id, Lineage::makeAuditToken(ProcessRef{pid, version})};
}

// A routed editor (counted under its own bundle id) and a routed shell (grouped as "Shells").
class SourceAttributionTest : public ::testing::Test {
protected:
    // Only the shell has a parent group, so the editor's flows are grouped under its bundle id and
    // the shell's under "Shells". includeChildren is on, so descendants of either are searched
    // for.
    SourceAttributionTest() {
        config.host = "proxy.example";
        config.port = 1080;
        config.apps = {
            RoutedApp{"com.example.editor", "Editor", std::nullopt, std::nullopt},
            RoutedApp{"com.example.shell", "Shell", std::nullopt, "Shells"},
        };
        config.includeChildren = true;
    }

    // pid 50 is the editor, 60 the shell, 70 an unrouted launcher; all below process 1.
    void standardTable() {
        table.setIdentity(50, "com.example.editor");
        table.setParent(50, 1);
        table.setIdentity(60, "com.example.shell");
        table.setParent(60, 1);
        table.setIdentity(70, "org.other.launcher");
        table.setParent(70, 1);
    }

    // Every test except NoSearchWithoutChildrenOrApps and the owners limit test goes through here,
    // so they all use the fixture's config as it stands at the call.
    Source source(const FlowMetaData& metaData) { return attribution.source(metaData, config); }

    FakeProcessTable table;
    // Declared after table, so table is already constructed when attribution receives it.
    SourceAttribution attribution{table};
    FerrowConfig config;
};

TEST_F(SourceAttributionTest, OwnIdentifierRoutesDirectlyWithoutSearch) {
    standardTable();
    table.setParent(100, 60);
    // "com.example.editor.helper" is a dot-suffix of a routed bundle id, so it is routed as
    // itself: no via, and the key is just the identifier. Its parent 60 is the shell, yet that
    // does not make it "Shells".
    EXPECT_EQ(source(flow("com.example.editor.helper", 100)),
              (Source{"com.example.editor.helper", "com.example.editor.helper", std::nullopt, true}));
    // All-zero counts prove that no process lookup of any kind happened.
    EXPECT_EQ(table.counts(), FakeProcessTable::Counts{});
    EXPECT_EQ(attribution.seenIDs().at(100), "com.example.editor.helper");
    EXPECT_TRUE(attribution.owners().empty());
}

TEST_F(SourceAttributionTest, NoSearchWithoutChildrenOrApps) {
    standardTable();
    table.setParent(100, 50);
    FerrowConfig noChildren = config;
    noChildren.includeChildren = false;
    FerrowConfig noApps = config;
    noApps.apps.clear();
    // Either switch alone turns the ancestor search off. Even so, the flow's identifier is still
    // stored in seenIDs for its pid.
    for (const FerrowConfig* c : {&noChildren, &noApps}) {
        EXPECT_EQ(attribution.source(flow("org.child", 100), *c),
                  (Source{"org.child", "org.child", std::nullopt, false}));
    }
    EXPECT_EQ(table.counts(), FakeProcessTable::Counts{});
    EXPECT_EQ(attribution.seenIDs().at(100), "org.child");
}

TEST_F(SourceAttributionTest, UnusableTokenIsNeitherRecordedNorSearched) {
    standardTable();
    table.setParent(100, 50);
    // A missing token and two malformed byte tokens give no pid, so there is nothing to record
    // under and nothing to search from.
    const std::vector<std::optional<Bytes>> tokens = {std::nullopt, Bytes(31, 0), Bytes(33, 0)};
    for (const auto& token : tokens) {
        EXPECT_EQ(source(FlowMetaData{"org.child", token}),
                  (Source{"org.child", "org.child", std::nullopt, false}));
    }
    EXPECT_EQ(table.counts(), FakeProcessTable::Counts{});
    EXPECT_TRUE(attribution.seenIDs().empty());
    EXPECT_TRUE(attribution.owners().empty());
}

TEST_F(SourceAttributionTest, ViaIsTheEntryParentOrElseItsBundleID) {
    standardTable();
    table.setParent(100, 50);
    table.setParent(101, 60);
    table.setParent(102, 101);  // grandchild of the shell
    // Pid 100's parent is the editor, which has no parent group, so via falls back to the bundle
    // id and the key becomes "com.example.editor>org.tool".
    EXPECT_EQ(source(flow("org.tool", 100)),
              (Source{"com.example.editor>org.tool", "org.tool", "com.example.editor", true}));
    EXPECT_EQ(source(flow("org.tool", 101)), (Source{"Shells>org.tool", "org.tool", "Shells", true}));
    EXPECT_EQ(source(flow("org.compiler", 102)),
              (Source{"Shells>org.compiler", "org.compiler", "Shells", true}));
    // Two applications below one routed application: two keys, one prefix.
    EXPECT_NE(source(flow("org.tool", 101)).key, source(flow("org.compiler", 102)).key);
}

TEST_F(SourceAttributionTest, SameProcessIsSearchedOnceWhateverTheOutcome) {
    standardTable();
    table.setParent(100, 50);  // found
    table.setParent(200, 70);  // not found
    // Pid 100 finds the editor and pid 200 finds only the unrouted launcher. Both outcomes are
    // cached, so the second call with the same pid and version makes no further lookups.
    for (std::int32_t pid : {100, 200}) {
        const Source first = source(flow("org.child", pid, 7));
        const auto afterFirst = table.counts();
        EXPECT_GT(afterFirst.responsible, 0);
        EXPECT_EQ(source(flow("org.child", pid, 7)), first) << pid;
        EXPECT_EQ(table.counts(), afterFirst) << pid << ": answered from the cache";
        table.resetCounts();
    }
    // A miss is cached as an owners entry with no via, and it keeps the version it was searched
    // for.
    EXPECT_EQ(attribution.owners().at(200).via, std::nullopt);
    EXPECT_EQ(attribution.owners().at(200).version, 7u);
}

TEST_F(SourceAttributionTest, ReusedPidIsSearchedAgainAndReplacesTheEntry) {
    standardTable();
    table.setParent(100, 50);
    EXPECT_TRUE(source(flow("org.child", 100, 1)).routed);

    // The exit plus a new parent models pid reuse. The new version 2 no longer matches the cached
    // version 1, so the search runs again and overwrites the entry.
    table.exit(100);
    table.setParent(100, 70);  // a new process got pid 100
    table.resetCounts();
    EXPECT_EQ(source(flow("org.other", 100, 2)), (Source{"org.other", "org.other", std::nullopt, false}));
    EXPECT_GT(table.counts().responsible, 0);
    EXPECT_EQ(attribution.owners().at(100).version, 2u);
    EXPECT_EQ(attribution.owners().at(100).via, std::nullopt);
}

TEST_F(SourceAttributionTest, ExitedProcessIsNotRoutedAndThatIsCached) {
    standardTable();
    // Pid 300 is unknown to the table, so the search finds no owner, and that miss is cached too.
    EXPECT_FALSE(source(flow("org.gone", 300, 4)).routed);
    EXPECT_EQ(attribution.owners().at(300).via, std::nullopt);
    // Still reported as the responsible one's after its exit: that is enough.
    table.setResponsible(301, 60);
    EXPECT_EQ(source(flow("org.gone", 301)).via, "Shells");
}

TEST_F(SourceAttributionTest, AncestorWithoutIdentityIsMatchedByWhatItsFlowsReported) {
    table.setParent(50, 1);  // no identity can be found for 50
    table.setParent(100, 50);
    // Pid 50 has no identity in the table, so this first search fails and is cached for version 1.
    EXPECT_FALSE(source(flow("org.child", 100, 1)).routed);

    // Pid 50's own flow stores "com.example.editor" in seenIDs. That stored identifier then stands
    // in for the identity the table lacks.
    EXPECT_TRUE(source(flow("com.example.editor", 50)).routed);  // 50 opens a flow of its own
    // Version 2 bypasses the cached miss from version 1. The new search then matches 50 by its
    // seen identifier.
    EXPECT_EQ(source(flow("org.child", 100, 2)).via, "com.example.editor");
}

TEST_F(SourceAttributionTest, IdentityQueryWinsOverSeenIdentifier) {
    standardTable();
    table.setParent(100, 70);
    // The table still answers "org.other.launcher" for 70, and that answer is used instead of the
    // identifier 70's flow reported.
    source(flow("com.example.editor", 70));  // what 70's flow said
    EXPECT_FALSE(source(flow("org.child", 100)).routed);
}

TEST_F(SourceAttributionTest, NearestMatchWinsResponsibleBeforeParent) {
    standardTable();
    table.setParent(100, 50);
    // Pid 100 has both a parent (editor) and a responsible process (shell). The shell wins because
    // the responsible one is checked first.
    table.setResponsible(100, 60);
    EXPECT_EQ(source(flow("org.child", 100)).via, "Shells");

    // Parent before grandparent.
    table.setParent(110, 120);
    // Pid 120 is both an editor by identity and a child of the shell, yet the nearer match, 120
    // itself, decides.
    table.setParent(120, 60);
    table.setIdentity(120, "com.example.editor");
    EXPECT_EQ(source(flow("org.child", 110)).via, "com.example.editor");
}

TEST_F(SourceAttributionTest, LoopEndsAtTheLimit) {
    table.setParent(100, 101);
    table.setParent(101, 100);
    EXPECT_FALSE(source(flow("org.child", 100)).routed);
    // 100 and 101 are each other's parent. The walk stops after exactly ancestorLimit parent
    // lookups instead of looping forever.
    EXPECT_EQ(table.counts().tableParent, SourceAttribution::ancestorLimit);
}

TEST_F(SourceAttributionTest, ClearedOwnersAreSearchedAgain) {
    standardTable();
    table.setParent(100, 70);
    EXPECT_FALSE(source(flow("org.child", 100)).routed);
    config.apps.push_back(RoutedApp{"org.other.launcher", "Launcher", std::nullopt, std::nullopt});
    // Without clearing, the cached miss for pid 100 would keep it unrouted even after the launcher
    // became a routed app.
    attribution.clearOwners();
    EXPECT_EQ(source(flow("org.child", 100)).via, "org.other.launcher");
}

TEST_F(SourceAttributionTest, SeenIDsEmptiedBeforeStoringPastTheLimit) {
    config.includeChildren = false;
    for (std::int32_t pid = 1000; pid < 1000 + 4097; ++pid) {
        source(flow("org.app", pid));
    }
    // 4097 entries are kept: the map is only emptied when it already holds more than 4096 before a
    // store.
    EXPECT_EQ(attribution.seenIDs().size(), 4097u);
    source(flow("org.again", 1000));  // a process already known empties it all the same
    // Storing into the 4097-entry map empties it first, even for a pid already present, and leaves
    // just the new entry.
    EXPECT_EQ(attribution.seenIDs().size(), 1u);
    EXPECT_EQ(attribution.seenIDs().at(1000), "org.again");
}

TEST_F(SourceAttributionTest, OwnersEmptiedBeforeStoringPastTheLimit) {
    for (std::int32_t pid = 1000; pid < 1000 + 4096; ++pid) {
        attribution.owner(ProcessRef{pid, 1}, config);
    }
    EXPECT_EQ(attribution.owners().size(), 4096u);
    attribution.owner(ProcessRef{9000, 1}, config);
    // With 4096 entries a store is still allowed, giving 4097. The next store, at 4097, empties
    // the map and leaves only pid 9001.
    EXPECT_EQ(attribution.owners().size(), 4097u);
    attribution.owner(ProcessRef{9001, 1}, config);
    EXPECT_EQ(attribution.owners().size(), 1u);
    EXPECT_EQ(attribution.owners().count(9001), 1u);
}

}  // namespace
}  // namespace ferrow
