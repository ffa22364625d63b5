/*
 * Unit tests for Lineage, run against a FakeProcessTable. They check the 32-byte audit token
 * layout, the order of sources for a parent, how raw signing identity bytes are decoded, the
 * ancestor walk and the one-line probe. The table-driven tests build a fresh table for each case,
 * so each case starts from empty call counts.
 */
#include "attribution/lineage.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/fake/fake_processes.hpp"

namespace ferrow {
namespace {

using platform::FakeProcessTable;

// Copies the characters of the string as raw bytes, including any embedded escapes.
Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Only exactly 32 bytes count as a token; 31, 33, empty or absent give none.
TEST(LineageProcess, OnlyA32ByteTokenNamesAProcess) {
    EXPECT_EQ(Lineage::process(std::nullopt), std::nullopt);
    EXPECT_EQ(Lineage::process(Bytes(31, 0xAB)), std::nullopt);
    EXPECT_EQ(Lineage::process(Bytes(33, 0xAB)), std::nullopt);
    EXPECT_EQ(Lineage::process(Bytes{}), std::nullopt);

    // Whatever the other words hold, the pid is word 5 and the version word 7.
    Bytes token(32, 0xAB);
    const std::int32_t pid = -7;
    const std::uint32_t version = 0xDEADBEEF;
    // Bytes 20 to 23 form word 5 and bytes 28 to 31 form word 7, copied in native byte order. The
    // 0xAB filler shows that the other words are ignored.
    std::memcpy(token.data() + 20, &pid, 4);
    std::memcpy(token.data() + 28, &version, 4);
    EXPECT_EQ(Lineage::process(token), (ProcessRef{-7, 0xDEADBEEF}));
}

TEST(LineageProcess, MadeTokenHasPidAndVersionInPlaceAndZeroElsewhere) {
    const ProcessRef ref{123456, 0x01020304};
    const Bytes token = Lineage::makeAuditToken(ref);
    ASSERT_EQ(token.size(), 32u);
    std::uint32_t words[8];
    std::memcpy(words, token.data(), 32);
    // Words 0 to 4 and word 6 must be zero, and decoding the made token must give back the same
    // ref.
    for (int word : {0, 1, 2, 3, 4, 6}) {
        EXPECT_EQ(words[word], 0u) << "word " << word;
    }
    EXPECT_EQ(words[5], 123456u);
    EXPECT_EQ(words[7], 0x01020304u);
    EXPECT_EQ(Lineage::process(token), ref);
}

// Pid 10 has both a table record and an information-call answer, and the table wins (20, not 99).
// Pid 11 has only the information call. Pid 13 has neither, so the result is none.
TEST(LineageParent, TableFirstThenInformationCall) {
    FakeProcessTable table;
    table.setTableParent(10, 20);
    table.setInfoParent(10, 99);
    table.setInfoParent(11, 30);
    table.setTableParent(12, 0);  // a record whose parent is 0 is still an answer
    table.setInfoParent(12, 40);

    EXPECT_EQ(Lineage::parent(table, 10), 20);
    EXPECT_EQ(Lineage::parent(table, 11), 30);
    EXPECT_EQ(Lineage::parent(table, 12), 0);
    EXPECT_EQ(Lineage::parent(table, 13), std::nullopt);
}

struct IdentityCase {
    const char* name;
    std::optional<Bytes> bytes;
    std::optional<std::string> fallback;
    std::optional<std::string> expected;
};

// Decoding stops at the first NUL. Input that ends in the middle of a sequence gives one
// replacement sequence, while each byte of an overlong, surrogate or too-large sequence gives one
// of its own. The fallback is used only when the bytes are absent, empty or start with NUL, and an
// empty fallback is still returned.
TEST(LineageSigningID, FastQueryDecodedOrFallback) {
    const std::vector<IdentityCase> cases = {
        {"plain", bytesOf("com.example.editor"), "other", "com.example.editor"},
        {"accented", bytesOf("caf\xC3\xA9"), std::nullopt, "caf\xC3\xA9"},
        {"four-byte", bytesOf("\xF0\x9F\x98\x80"), std::nullopt, "\xF0\x9F\x98\x80"},
        {"stray byte",
         bytesOf("a\xFF"
                 "b"),
         std::nullopt,
         "a\xEF\xBF\xBD"
         "b"},
        {"cut sequence", bytesOf("a\xE2\x82"), std::nullopt, "a\xEF\xBF\xBD"},
        {"cut then ascii",
         bytesOf("\xE2\x82"
                 "a"),
         std::nullopt,
         "\xEF\xBF\xBD"
         "a"},
        {"overlong", bytesOf("\xC0\xAF"), std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate", bytesOf("\xED\xA0\x80"), std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"past U+10FFFF", bytesOf("\xF4\x90\x80\x80"), std::nullopt,
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"ends at NUL", Bytes{'a', 'b', 0, 'c'}, std::nullopt, "ab"},
        {"empty uses fallback", Bytes{}, "com.example.signed", "com.example.signed"},
        {"leading NUL uses fallback", Bytes{0, 'x'}, "com.example.signed", "com.example.signed"},
        {"failed uses fallback", std::nullopt, "com.example.signed", "com.example.signed"},
        {"empty fallback is an answer", std::nullopt, "", ""},
        {"nothing", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const IdentityCase& c : cases) {
        FakeProcessTable table;
        // An absent field means that query has no answer for pid 5.
        if (c.bytes) {
            table.setIdentityBytes(5, *c.bytes);
        }
        if (c.fallback) {
            table.setIdentityFallback(5, *c.fallback);
        }
        EXPECT_EQ(Lineage::signingID(table, 5), c.expected) << c.name;
    }
}

struct Process {
    std::int32_t pid;
    std::optional<std::int32_t> parent;
    // The responsible pid is always set, while the parent may be absent, as for a process that has
    // exited.
    std::int32_t responsible;
};

struct AncestorCase {
    const char* name;
    std::vector<Process> processes;
    std::int32_t start;
    int limit;
    // Every case starts at `start` with the given limit, and the ids must come out in this order.
    std::vector<std::int32_t> expected;
};

TEST(LineageAncestors, Walk) {
    // Each step lists the responsible pid, then the parent. A responsible pid below 2, or equal to
    // the start, is skipped. A parent of 1, 0 or itself ends the walk without being listed. Ids
    // already listed are not listed again.
    const std::vector<AncestorCase> cases = {
        {"limit 0", {{10, 20, 30}}, 10, 0, {}},
        {"negative limit", {{10, 20, 30}}, 10, -1, {}},
        {"parent 1 stops the walk unlisted", {{10, 1, 50}}, 10, 8, {50}},
        {"own responsible process is skipped", {{10, 1, 10}}, 10, 8, {}},
        {"responsible below 2 is skipped", {{10, 20, 1}, {20, 1, 0}}, 10, 8, {20}},
        {"responsible then parent, level by level",
         {{10, 20, 11}, {20, 30, 21}, {30, 1, 0}},
         10,
         8,
         {11, 20, 21, 30}},
        {"responsible that is also the parent is listed once", {{10, 20, 20}, {20, 1, 0}}, 10, 8, {20}},
        {"exited process", {}, 10, 8, {}},
        {"exited process still with a responsible one", {{10, std::nullopt, 40}}, 10, 8, {40}},
        {"own parent", {{10, 10, 0}}, 10, 8, {}},
        {"parent 0", {{10, 0, 0}}, 10, 8, {}},
        {"loop lists the start once and ends at the limit", {{10, 20, 0}, {20, 10, 0}}, 10, 8, {20, 10}},
        {"limit counts parent steps",
         {{10, 11, 0}, {11, 12, 0}, {12, 13, 0}, {13, 14, 0}, {14, 1, 0}},
         10,
         3,
         {11, 12, 13}},
    };
    for (const AncestorCase& c : cases) {
        FakeProcessTable table;
        for (const Process& p : c.processes) {
            if (p.parent) {
                table.setParent(p.pid, *p.parent);
            }
            table.setResponsible(p.pid, p.responsible);
        }
        EXPECT_EQ(Lineage::ancestors(table, c.start, c.limit), c.expected) << c.name;
        // With a limit of 0 or below, the walk must not query the table at all.
        if (c.limit <= 0) {
            EXPECT_EQ(table.counts(), FakeProcessTable::Counts{}) << c.name << ": no query";
        }
    }
}

// Although the loop gives only two distinct ids, the walk still makes eight parent and eight
// responsible queries, one of each for every step up to the limit.
TEST(LineageAncestors, LoopIsWalkedUntilTheLimit) {
    FakeProcessTable table;
    table.setParent(10, 20);
    table.setParent(20, 10);
    EXPECT_EQ(Lineage::ancestors(table, 10, 8), (std::vector<std::int32_t>{20, 10}));
    EXPECT_EQ(table.counts().tableParent, 8);
    EXPECT_EQ(table.counts().responsible, 8);
}

// A parent known only through the information call still moves the walk, and reaching 1 ends it.
TEST(LineageAncestors, ParentFromTheInformationCallAlone) {
    FakeProcessTable table;
    table.setInfoParent(10, 20);
    table.setInfoParent(20, 1);
    EXPECT_EQ(Lineage::ancestors(table, 10, 8), (std::vector<std::int32_t>{20}));
}

// Forty chained pids, each with a distinct responsible pid, are cut at 8 steps with two ids per
// step, which gives 16 ids.
TEST(LineageAncestors, AtMostTwoIdsPerStep) {
    FakeProcessTable table;
    for (std::int32_t pid = 100; pid < 140; ++pid) {
        table.setParent(pid, pid + 1);
        table.setResponsible(pid, pid + 1000);
    }
    EXPECT_EQ(Lineage::ancestors(table, 100, 8).size(), 16u);
}

// The line reports whether a parent was found, the identity set for pid 1, and the responsible pid
// as given, even a negative one. With denyAll, every query fails, so the result is false, none and
// 0 despite the values that were set.
TEST(LineageProbe, OneLine) {
    FakeProcessTable working(4242);
    working.setParent(4242, 1);
    working.setIdentity(1, "com.example.launchd");
    working.setResponsible(4242, 4242);
    EXPECT_EQ(Lineage::probe(working), "parent:true identity:com.example.launchd responsible:4242");

    FakeProcessTable negative(4242);
    negative.setResponsible(4242, -3);
    EXPECT_EQ(Lineage::probe(negative), "parent:false identity:none responsible:-3");

    FakeProcessTable denied(4242);
    denied.setParent(4242, 1);
    denied.setIdentity(1, "com.example.launchd");
    denied.setResponsible(4242, 77);
    denied.denyAll();
    EXPECT_EQ(Lineage::probe(denied), "parent:false identity:none responsible:0");
}

}  // namespace
}  // namespace ferrow
