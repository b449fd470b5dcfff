// A log read while its agent is still writing it: a read may land anywhere in a write, inside a
// line or inside a character. Those last bytes are a write in progress, not damage, and not a line
// until they hold a whole record.
#include "VEQTandrel/adapters/ClaudeCodeAdapter.h"
#include "VEQTandrel/adapters/KRBotAdapter.h"

#include "ClaudeFixture.h"
#include "EventDicts.h"
#include "KRBotFixture.h"
#include "support/ManualClock.h"

#include <boost/json/array.hpp>
#include <gtest/gtest.h>

namespace veq {

namespace {

constexpr std::int64_t kNow = 1'800'000'000;

struct Reading {
    std::vector<SessionSummary> list;
    boost::json::array events;
};

Reading readClaude(const std::string& content) {
    claudetest::ClaudeTree tree;
    tree.add("p/writing-session.jsonl", content);
    auto adapter = tree.adapter();
    return {adapter.listSessions(5), veqtest::eventDicts(adapter.readEvents("writing-session", 0, 100))};
}

Reading readHarness(const std::string& content) {
    krbottest::Archive archive;
    archive.add("--p--", "writing-session", "session.jsonl", content, 1000);
    KRBotAdapter adapter(archive.root(), krbottest::libzstdTier(), veqtest::fixedClock(kNow));
    return {adapter.listSessions(5), veqtest::eventDicts(adapter.readEvents("writing-session", 0, 100))};
}

// A log cut at every byte of its last line reads as its complete lines alone until the cut holds
// the last record whole; from then on, line feed or not, it reads as the finished log. A last line
// that is no record is a line only once its line feed is there.
TEST(UnfinishedWrite, ALogCutInItsLastLineReadsAsItsCompleteLinesUntilTheRecordIsWhole) {
    const std::string harnessHead =
        krbottest::logText({krbottest::headerLine("writing-session", "/w/proj"),
                            krbottest::recordLine("assistant/message", 1, {{"content", "写一个函数"}})});
    struct Case {
        const char* name;
        std::string completeLines;
        std::string lastLine;
        std::size_t wholeFrom; // the shortest cut that holds the last record whole
        Reading (*read)(const std::string&);
    };
    const std::string claudeRecord = R"({"type":"assistant","content":"é你🚀x"})";
    const std::string claudeTitle = R"({"type":"user","message":{"content":"  标题在最后一行 🚀 "}})";
    const std::string harnessRecord = R"({"type":"assistant/message","seq":2,"data":{"content":"é你🚀x"}})";
    const std::string harnessTitle = krbottest::recordLine("session/title", 2, {{"title", "最后才有的标题"}});
    const std::string notARecord = "not a record 你 {\"type\":\"user\"}";
    const Case cases[] = {
        {"Claude Code record", claudetest::userLines(2), claudeRecord + "\n", claudeRecord.size(), readClaude},
        {"Claude Code record that gives the title",
         R"({"type":"assistant","content":"先说"})"
         "\n",
         claudeTitle + "\n", claudeTitle.size(), readClaude},
        {"Claude Code record ended by CR LF", claudetest::userLines(1), claudeRecord + "\r\n", claudeRecord.size(),
         readClaude},
        {"Claude Code line that is no record", claudetest::userLines(2), notARecord + "\n", notARecord.size() + 1,
         readClaude},
        {"Claude Code log of one line", "", claudeTitle + "\n", claudeTitle.size(), readClaude},
        {"harness record", harnessHead, harnessRecord + "\n", harnessRecord.size(), readHarness},
        {"harness title record", harnessHead, harnessTitle + "\n", harnessTitle.size(), readHarness},
        {"harness line that is no record", harnessHead, notARecord + "\n", notARecord.size() + 1, readHarness},
        {"harness header", "", krbottest::headerLine("writing-session", "/w/proj") + "\n",
         krbottest::headerLine("writing-session", "/w/proj").size(), readHarness},
    };
    for (const auto& c : cases) {
        const auto before = c.read(c.completeLines);
        const auto finished = c.read(c.completeLines + c.lastLine);
        ASSERT_EQ(before.list.size(), 1u) << c.name;
        ASSERT_EQ(finished.list.size(), 1u) << c.name;
        for (std::size_t cut = 0; cut <= c.lastLine.size(); ++cut) {
            SCOPED_TRACE(std::string(c.name) + ", cut after byte " + std::to_string(cut));
            const auto actual = c.read(c.completeLines + c.lastLine.substr(0, cut));
            const auto& expected = cut >= c.wholeFrom ? finished : before;
            EXPECT_EQ(actual.list, expected.list);
            EXPECT_EQ(actual.events, expected.events);
        }
    }
}

// Bytes that no later write can turn into text keep the whole log unreadable, at the end of the
// file as anywhere else.
TEST(UnfinishedWrite, BytesThatCanNeverBecomeTextStillMakeTheLogUnreadable) {
    const std::pair<const char*, std::string> endings[] = {
        {"a byte that never begins a character", "\xFF"},
        {"a lead byte of an overlong form", "\xC0"},
        {"a lone continuation byte", "\x80"},
        {"the start of an overlong three-byte form", "\xE0\x80"},
        {"the start of a surrogate", "\xED\xA0"},
        {"the start of a code point past U+10FFFF", "\xF4\x90"},
        {"a lead byte past U+10FFFF", "\xF5"},
        {"an unfinished character followed by another", "\xE4\xBD\xE4"},
        {"an unfinished character in the middle", "\xE4\xBD"
                                                  "abc"},
    };
    for (const auto& [name, ending] : endings) {
        SCOPED_TRACE(name);
        const auto claude = readClaude(claudetest::userLines(2) + R"({"type":"user","content":"x)" + ending);
        ASSERT_EQ(claude.list.size(), 1u);
        EXPECT_EQ(claude.list[0].eventCount, 0);
        EXPECT_EQ(claude.list[0].title, "writing-");
        EXPECT_TRUE(claude.events.empty());

        const auto harness =
            readHarness(krbottest::logText({krbottest::headerLine("writing-session"),
                                            krbottest::recordLine("session/title", 1, {{"title", "标题"}})}) +
                        R"({"type":"user/message","seq":2,"data":{"content":"x)" + ending);
        ASSERT_EQ(harness.list.size(), 1u);
        EXPECT_EQ(harness.list[0].eventCount, 0);
        EXPECT_EQ(harness.list[0].title, "writing-");
        EXPECT_TRUE(harness.events.empty());
    }
}

// Compressed harness logs are written whole: content that stops inside a character is damage.
TEST(UnfinishedWrite, ACompressedLogThatStopsInsideACharacterStaysUnreadable) {
    krbottest::Archive archive;
    const auto text = krbottest::logText({krbottest::headerLine("z"), krbottest::recordLine("turn/end", 1, {})}) +
                      R"({"type":"turn/end","seq":2,"data":{"content":"你)";
    archive.add("--p--", "zipped-session", "session.jsonl.zstd", krbottest::zstdFrame(text.substr(0, text.size() - 1)),
                1000);
    KRBotAdapter adapter(archive.root(), krbottest::libzstdTier(), veqtest::fixedClock(kNow));
    EXPECT_TRUE(adapter.readEvents("zipped-session", 0, 10).empty());
    EXPECT_EQ(adapter.listSessions(1).at(0).eventCount, 0);
}

} // namespace

} // namespace veq
