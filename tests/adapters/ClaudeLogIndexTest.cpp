// The index of Claude Code logs: what it reads again and what it keeps.
#include "VEQTandrel/adapters/ClaudeLogIndex.h"

#include "VEQTandrel/adapters/ClaudeCodeAdapter.h"
#include "VEQTandrel/adapters/ClaudeEventMapper.h"
#include "VEQTandrel/core/VEQJson.h"

#include "ClaudeFixture.h"
#include "EventDicts.h"
#include "support/ManualClock.h"

#include <boost/json/array.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace veq {

namespace {

using claudetest::ClaudeTree;
using claudetest::userLines;

// The stream is a temporary, so the bytes are written and the file is closed by the end of the
// statement, before the next reading looks at it.
void append(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::app)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// What a fresh adapter, with nothing known yet, says of the session.
struct Fresh {
    SessionSummary summary;
    boost::json::array events;
};
// The adapter made here is not given the fixture's index, so its answers serve as the reference
// for the one under test. An id missing from the list yields a default summary, so a later
// comparison fails instead of end() being dereferenced.
Fresh freshReading(const ClaudeTree& tree, const std::string& id, std::int64_t since) {
    auto adapter = tree.adapter();
    const auto list = adapter.listSessions(200);
    const auto entry = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.sessionId == id; });
    return {entry == list.end() ? SessionSummary{} : *entry, veqtest::eventDicts(adapter.readEvents(id, since, 1000))};
}

class ClaudeLogIndexTest : public ::testing::Test {
protected:
    ClaudeLogIndexTest()
        : index(std::make_shared<ClaudeLogIndex>()),
          adapter(tree.root(), veqtest::fixedClock(claudetest::kFixedNow), index) {
        log = tree.add("p/growing.jsonl", userLines(3000), 1000);
    }

    // The fixture's adapter shares `index`, so the growth of its counter while `work` runs is the
    // number of bytes that work made it read.
    std::uint64_t readFor(auto work) {
        const auto before = index->bytesRead();
        work();
        return index->bytesRead() - before;
    }

    // Members are built in this order: the adapter takes the tree's root and the index, so both
    // must be declared before it.
    ClaudeTree tree;
    std::shared_ptr<ClaudeLogIndex> index;
    ClaudeCodeAdapter adapter;
    std::filesystem::path log;
};

TEST_F(ClaudeLogIndexTest, ReadsALogOnceThenOnlyWhatWasAppended) {
    const auto size = std::filesystem::file_size(log);
    // The first listing reads the whole file. The second finds it unchanged and reads nothing, and
    // the events asked for next cost no bytes either.
    EXPECT_EQ(readFor([&] { adapter.listSessions(10); }), size);
    EXPECT_EQ(readFor([&] { adapter.listSessions(10); }), 0u);
    EXPECT_EQ(readFor([&] { adapter.readEvents("growing", 2990, 5); }), 0u);

    // Half a line, then its rest: the unfinished line is read again, nothing before it.
    const std::string next = R"({"type":"assistant","content":"新的一行"})";
    // The first 20 bytes are {"type":"assistant", so the cut falls between two members and splits
    // no character. A split character has its own test below.
    append(log, next.substr(0, 20));
    EXPECT_EQ(readFor([&] { adapter.listSessions(10); }), 20u);
    append(log, next.substr(20) + "\n");
    // The 20 bytes counted before are counted again, because their line had no end yet: the
    // expected sum is the whole line plus one for its line feed, with nothing for the 3000 lines
    // in front.
    EXPECT_EQ(readFor([&] { adapter.readEvents("growing", 2999, 5); }), next.size() + 1);
    const auto fresh = freshReading(tree, "growing", 2990);
    EXPECT_EQ(adapter.listSessions(10).at(0), fresh.summary);
    EXPECT_EQ(veqtest::eventDicts(adapter.readEvents("growing", 2990, 1000)), fresh.events);
    EXPECT_EQ(fresh.summary.eventCount, 3001);
}

TEST_F(ClaudeLogIndexTest, ALogChangedInAnyOtherWayIsReadAfresh) {
    const auto size = std::filesystem::file_size(log);
    adapter.listSessions(10);
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    // The cases run in this order on one and the same log, each starting from what the case before
    // it left on disk.
    const Case cases[] = {
        {"touched", [&] { ClaudeTree::setModificationTime(log, 2000); }},
        {"rewritten in place with the same size",
         [&] {
             // The third byte from the end is the first of the last line's two closing braces.
             // Overwriting it leaves the size as it was, so a comparison of sizes alone would miss
             // this change.
             std::fstream file(log, std::ios::binary | std::ios::in | std::ios::out);
             file.seekp(static_cast<std::streamoff>(size - 3));
             file.write("9", 1);
         }},
        {"written over in place, longer, with the same bytes where it used to end",
         [&] {
             // USER is as long as user, so the changed bytes lie near the start and the old end of
             // the file still matches. A longer file with a matching end must not pass for an
             // appended one.
             auto text = veqtest::readFile(log);
             text.replace(text.find("user"), 4, "USER");
             std::ofstream(log, std::ios::binary | std::ios::trunc) << text << userLines(1);
         }},
        {"replaced by a longer file with other last bytes",
         [&] {
             const auto text = userLines(2999) + R"({"type":"user","message":{"content":"other"}})" + "\n" + "{}\n";
             // The rename puts a different file under the known name, so this is no write to the
             // file the index has read.
             veqtest::writeFile(log.string() + ".new", text);
             std::filesystem::rename(log.string() + ".new", log);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        // The count must equal the full file size, which means nothing from the earlier reading
        // was reused.
        EXPECT_EQ(readFor([&] { adapter.listSessions(10); }), std::filesystem::file_size(log));
        const auto fresh = freshReading(tree, "growing", 2990);
        EXPECT_EQ(adapter.listSessions(10).at(0), fresh.summary);
        EXPECT_EQ(veqtest::eventDicts(adapter.readEvents("growing", 2990, 1000)), fresh.events);
    }
}

TEST_F(ClaudeLogIndexTest, ACharacterStillBeingWrittenIsReadOnWhenItIsComplete) {
    adapter.listSessions(10);
    append(log, R"({"type":"user","content":"写)");
    // These are the first two of the three bytes E4 BD A0 that encode 你. The listing that follows
    // makes the index meet the log while the character is split.
    append(log, "\xE4\xBD");
    EXPECT_EQ(adapter.listSessions(10).at(0).eventCount, 3000); // an unfinished line is no line yet
    append(log, "\xA0\"}\n");
    const auto fresh = freshReading(tree, "growing", 2999);
    EXPECT_EQ(adapter.listSessions(10).at(0), fresh.summary);
    const auto events = adapter.readEvents("growing", 2999, 10);
    EXPECT_EQ(veqtest::eventDicts(events), fresh.events);
    // Two events come back, and the second is the new line. Its text shows that the bytes from
    // before and after the listing were joined correctly.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(VEQJson::stringMember(events[1].payload, "content"), "写你");
}

TEST(ClaudeLogIndexGrowth, ALastLineWithoutItsLineFeedIsReadAgainWhenItGrows) {
    ClaudeTree tree;
    const auto log = tree.add("p/unfinished.jsonl", R"({"type":"assistant","content":"hi"})"
                                                    "\n"
                                                    R"({"type":"user","content":"first"})");
    auto adapter = tree.adapter();
    // The last line is complete JSON without a line feed, and its text already serves as the
    // title. What was learned from it must stay provisional, since the line can still grow into
    // something else.
    EXPECT_EQ(adapter.listSessions(1).at(0).title, "first");
    // The same line goes on, and is no record any more.
    append(log, R"(, "more": true}garbage)"
                "\n"
                R"({"type":"user","content":"second"})"
                "\n");
    const auto fresh = freshReading(tree, "unfinished", 0);
    EXPECT_EQ(fresh.summary.title, "second");
    EXPECT_EQ(adapter.listSessions(1).at(0), fresh.summary);
    EXPECT_EQ(veqtest::eventDicts(adapter.readEvents("unfinished", 0, 10)), fresh.events);
}

TEST(ClaudeLogIndexCaps, TheIndexStaysWithinItsCapsHoweverManyLogsItMeets) {
    ClaudeTree tree;
    constexpr int kLogs = 10'000;
    // Log i goes into directory i % 100, which gives 100 directories of 100 logs each, and its
    // modification time 1000 + i is unique.
    for (int i = 0; i < kLogs; ++i)
        tree.add("p" + std::to_string(i % 100) + "/log-" + std::to_string(i) + ".jsonl", userLines(2), 1000 + i);
    struct Case {
        const char* name;
        std::size_t maxLogs;
        std::size_t maxBytes;
    };
    // Each case after the first tightens one cap and leaves the other at its standard value, the
    // last one allowing 64 << 10 = 65536 bytes.
    const Case cases[] = {
        {"standard caps", ClaudeLogIndex::kMaxLogs, ClaudeLogIndex::kMaxBytes},
        {"few logs", 16, ClaudeLogIndex::kMaxBytes},
        {"few bytes", ClaudeLogIndex::kMaxLogs, 64 << 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClaudeLogIndex index(c.maxLogs, c.maxBytes);
        ClaudeEventMapper mapper;
        std::size_t stored = 0;
        for (int i = 0; i < kLogs; ++i) {
            const auto relative = "p" + std::to_string(i % 100) + "/log-" + std::to_string(i) + ".jsonl";
            const auto file = platform::RegularFile::open(tree.root() / relative);
            ASSERT_TRUE(file);
            const auto entry = index.entryFor(relative, *file, mapper);
            // The entry has to be usable even when the index is full, so a cap may cost a later
            // reading but not the answer.
            ASSERT_TRUE(entry && entry->readable);
            EXPECT_EQ(entry->lines, 2);
            stored = std::max(stored, index.size());
            ASSERT_LE(index.bytes(), c.maxBytes);
        }
        EXPECT_LE(stored, c.maxLogs);
        // Without this, an index that keeps nothing at all would pass the checks on the caps.
        EXPECT_GT(index.size(), 0u);
    }
    // An adapter with a small index gives the same answers as one with room for every log.
    auto small = ClaudeCodeAdapter(tree.root(), veqtest::fixedClock(claudetest::kFixedNow),
                                   std::make_shared<ClaudeLogIndex>(8, ClaudeLogIndex::kMaxBytes));
    auto roomy = tree.adapter();
    // Up to 200 sessions are listed with room for only 8 logs, so the small index has to do
    // without most of them in every round, and the answers must still agree.
    for (int round = 0; round < 3; ++round)
        EXPECT_EQ(small.listSessions(200), roomy.listSessions(200));
    EXPECT_LE(small.index().size(), 8u);
}

} // namespace

} // namespace veq
