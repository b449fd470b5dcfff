/*
 * Gives the adapter logs that are damaged, oversized, deeply nested or not regular files, and
 * checks that it neither crashes nor blocks. Damage has two outcomes: bad UTF-8 or a failing read
 * empties the whole log, which expectUnreadable checks, while a line that is merely bad JSON
 * becomes one error event and its neighbours survive. Boundary cases are computed from
 * ClaudeLogReader::kChunkBytes and ClaudeSessionFiles::kMaxDepth, so they follow those constants
 * when they change.
 */
#include "VEQTandrel/adapters/ClaudeLogReader.h"
#include "VEQTandrel/adapters/ClaudeSessionFiles.h"
#include "VEQTandrel/core/VEQJson.h"

#include "ClaudeFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace veq {

namespace {

using namespace claudetest;
using ::testing::ElementsAre;

// A log that cannot be read as UTF-8 text is treated as unreadable as a whole.
void expectUnreadable(const ClaudeTree& tree, const std::string& id) {
    // Such a log stays in the list, with no events and the first eight characters of its id as
    // title, so "sessionid1" shows as "sessioni". The tree must hold exactly one log, because the
    // checks look at the first entry only.
    auto adapter = tree.adapter();
    const auto list = adapter.listSessions(10);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].sessionId, id);
    EXPECT_EQ(list[0].eventCount, 0);
    EXPECT_EQ(list[0].title, std::string(id).substr(0, 8));
    EXPECT_TRUE(adapter.readEvents(id, 0, 100).empty());
}

TEST(ClaudeCodeHostileLogs, InvalidUtf8AnywhereMakesTheLogUnreadable) {
    // Readable lines before the damage, and in the first case after it too, show that nothing is
    // kept from a log that fails further on.
    const std::string good = userLines(3);
    // Together with the line feed put before it, this padding fills kChunkBytes exactly, so the
    // byte that follows is the first one past the boundary.
    const std::string boundaryPad(ClaudeLogReader::kChunkBytes - 1, ' ');
    struct Case {
        const char* name;
        std::string log;
    };
    // C0 AF is a slash spelled in two bytes and ED A0 80 encodes a surrogate. UTF-8 forbids both
    // although their bit patterns look regular, so a check of lead and continuation bytes alone
    // would let them through.
    const Case cases[] = {
        {"stray byte in the middle", good + "{\"type\":\"user\",\"content\":\"caf\xe9\"}\n" + good},
        {"overlong slash", good + "\xC0\xAF\n"},
        {"surrogate", good + "\xED\xA0\x80\n"},
        {"a byte that begins no character at the end of the file", good + "\xF8"},
        {"stray continuation after a chunk boundary", "\n" + boundaryPad + "\x80" + good},
        {"lead byte without its tail across a chunk boundary", "\n" + boundaryPad + "\xE4\xBD" + "a\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClaudeTree tree;
        tree.add("p/sessionid1.jsonl", c.log);
        expectUnreadable(tree, "sessionid1");
    }
}

TEST(ClaudeCodeHostileLogs, CharactersAcrossReadBoundariesStayWhole) {
    ClaudeTree tree;
    // "你" is three bytes; place it so that every split of it falls on the reader's piece boundary.
    std::string log;
    for (std::size_t shift = 0; shift < 4; ++shift) {
        // The character starts at offset target - 1. With K for kChunkBytes, shift 0 puts it at
        // K-1, one byte before the boundary and two after; shift 1 at 2K-2, two before and one
        // after; shift 2 ends it exactly on the boundary; shift 3 ends it one byte earlier. The
        // padding subtracts what the log already holds, so the lines must be built in this order.
        const std::size_t target = (shift + 1) * ClaudeLogReader::kChunkBytes - shift;
        const std::string prefix = R"({"type":"user","content":")";
        const std::string pad(target - log.size() - prefix.size() - 1, 'a');
        log += prefix + pad + "你" + "\"}\n";
    }
    tree.add("p/wide.jsonl", log);
    auto adapter = tree.adapter();
    EXPECT_EQ(adapter.listSessions(1).at(0).eventCount, 4);
    const auto events = adapter.readEvents("wide", 0, 10);
    ASSERT_EQ(events.size(), 4u);
    for (const auto& event : events) {
        EXPECT_EQ(event.type, "message");
        const auto content = VEQJson::stringMember(event.payload, "content");
        ASSERT_TRUE(content);
        EXPECT_TRUE(content->ends_with("a你"));
    }
}

TEST(ClaudeCodeHostileLogs, FifoNamedLikeALogNeverBlocks) {
    ClaudeTree tree;
    std::filesystem::create_directories(tree.root() / "p");
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so an
    // ordinary blocking open would hang the test.
    ASSERT_EQ(::mkfifo((tree.root() / "p" / "pipe1234567.jsonl").c_str(), 0600), 0);
    expectUnreadable(tree, "pipe1234567");
}

TEST(ClaudeCodeHostileLogs, DirectoryNamedLikeALogIsListedButReadsEmpty) {
    ClaudeTree tree;
    // The directory's own name fits the log pattern, so it is listed as a session and also walked,
    // which is why two entries are expected.
    tree.add("p/folder.jsonl/inner.jsonl", userLines(1), 10);
    auto adapter = tree.adapter();
    const auto list = adapter.listSessions(10);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(adapter.readEvents("folder", 0, 10).empty());
    EXPECT_EQ(adapter.readEvents("inner", 0, 10).size(), 1u);
}

TEST(ClaudeCodeHostileLogs, EmptyFile) {
    ClaudeTree tree;
    tree.add("p/emptyfile.jsonl", "");
    auto adapter = tree.adapter();
    // A log without a single byte is enough for the adapter to count as online.
    EXPECT_EQ(adapter.probe().health, AdapterHealth::online);
    const auto list = adapter.listSessions(1);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].eventCount, 0);
    EXPECT_EQ(list[0].title, "emptyfil");
    EXPECT_TRUE(adapter.readEvents("emptyfile", 0, 10).empty());
}

TEST(ClaudeCodeHostileLogs, UnreadableFileReadsAsEmpty) {
    // Ways a log can fail that hold for root too, who reads files whatever their mode.
    struct Case {
        const char* name;
        const char* target; // what unreadable.jsonl links to
    };
    const Case cases[] = {
        {"a link to nothing cannot be opened", "gone.jsonl"},
        {"a link to itself cannot be opened", "unreadable.jsonl"},
        // A regular file by its status whose reads fail with EIO (nothing is mapped at offset 0).
        {"a file whose reads fail after it was opened", "/proc/self/mem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClaudeTree tree;
        std::filesystem::create_directories(tree.root() / "p");
        // A relative target is resolved from the link's own directory, so "unreadable.jsonl"
        // really points at itself and "gone.jsonl" at a file that is never created.
        std::filesystem::create_symlink(c.target, tree.root() / "p" / "unreadable.jsonl");
        expectUnreadable(tree, "unreadable");
    }
}

TEST(ClaudeCodeHostileLogs, DeeplyNestedLinesAreErrorsNotCrashes) {
    ClaudeTree tree;
    // A parser that recursed once per bracket could exhaust the stack here. The second line begins
    // like a user record, yet its "x" must not become the title, because a line that fails to
    // parse contributes no text.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string deepObject = R"({"type":"user","content":"x","n":)" + std::string(100000, '{') + "}";
    tree.add("p/nested.jsonl", deep + "\n" + deepObject + "\n" + R"({"type":"user","content":"after"})" + "\n");
    auto adapter = tree.adapter();
    const auto list = adapter.listSessions(1);
    EXPECT_EQ(list.at(0).title, "after");
    EXPECT_EQ(list.at(0).eventCount, 3);
    const auto events = adapter.readEvents("nested", 0, 10);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].type, "error");
    EXPECT_EQ(events[1].type, "error");
    EXPECT_EQ(VEQJson::stringMember(events[1].payload, "raw")->size(), 2000u);
    EXPECT_EQ(events[2].type, "message");
}

TEST(ClaudeCodeHostileLogs, HugeLinesSpanningManyReadsArriveWhole) {
    ClaudeTree tree;
    // Three chunks and 17 bytes force the line over several reads and keep its end off a multiple
    // of the chunk size.
    const std::string big(3 * ClaudeLogReader::kChunkBytes + 17, 'z');
    const std::string bigRecord = R"({"type":"user","content":")" + big + "\"}";
    const std::string bigBroken = "{" + big;
    tree.add("p/huge.jsonl", bigRecord + "\n" + bigBroken + "\n" + bigRecord);
    auto adapter = tree.adapter();
    const auto list = adapter.listSessions(1);
    EXPECT_EQ(list.at(0).eventCount, 3);
    EXPECT_EQ(list.at(0).title, std::string(40, 'z'));
    const auto events = adapter.readEvents("huge", 0, 10);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(VEQJson::stringMember(events[0].payload, "content"), big);
    EXPECT_EQ(VEQJson::stringMember(events[1].payload, "raw"), bigBroken.substr(0, 2000));
    EXPECT_EQ(VEQJson::stringMember(events[2].payload, "content"), big);
    // The broken middle line keeps its number 2, so reading can stop and resume on it.
    EXPECT_THAT(seqs(adapter.readEvents("huge", 1, 1)), ElementsAre(2));
}

TEST(ClaudeCodeHostileLogs, LogsNestedPastTheDepthLimitAreNotLookedFor) {
    ClaudeTree tree;
    // The finished path has kMaxDepth components, counting "p" and the file name. If the limit
    // were 4, the loop would add two directories and give p/d/d/deepest.jsonl.
    std::string deep = "p/";
    // The project directory is one level down; the log sits at the deepest level still walked.
    for (std::size_t level = 2; level < ClaudeSessionFiles::kMaxDepth; ++level)
        deep += "d/";
    tree.add(deep + "deepest.jsonl", userLines(1), 2000);
    // One directory deeper and newer than the other log, so it would head the list if it were
    // found. Reading by id obeys the same limit.
    tree.add(deep + "d/too-deep.jsonl", userLines(1), 3000);
    auto adapter = tree.adapter();
    EXPECT_THAT(sessionIds(adapter.listSessions(10)), ElementsAre("deepest"));
    EXPECT_EQ(adapter.readEvents("deepest", 0, 10).size(), 1u);
    EXPECT_TRUE(adapter.readEvents("too-deep", 0, 10).empty());
}

} // namespace

} // namespace veq
