// A log read while its agent is still writing it: a read may land after a write that ended in the
// middle of a character. Those last bytes are a write in progress, not damage.
#include "VEQTandrel/adapters/ClaudeCodeAdapter.h"
#include "VEQTandrel/adapters/KRBotAdapter.h"

#include "ClaudeFixture.h"
#include "EventDicts.h"
#include "KRBotFixture.h"

#include <boost/json/array.hpp>
#include <gtest/gtest.h>

namespace veq {

namespace {

constexpr std::int64_t kNow = 1'800'000'000;

// A last line with characters of two, three and four bytes.
const std::string kClaudeLastLine = R"({"type":"assistant","content":"é你🚀x"})"
                                    "\n";
const std::string kHarnessLastLine = R"({"type":"assistant/message","seq":2,"data":{"content":"é你🚀x"}})"
                                     "\n";

// The largest cut at or before `cut` that does not fall inside a character.
std::size_t characterBoundaryAtOrBefore(std::string_view text, std::size_t cut) {
    while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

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
    KRBotAdapter adapter(archive.root(), krbottest::libzstdTier(), [] { return kNow; });
    return {adapter.listSessions(5), veqtest::eventDicts(adapter.readEvents("writing-session", 0, 100))};
}

// Every cut of the last line reads like the same log cut at the last whole character before it:
// the complete lines as they were, plus one last line when anything of it is there.
TEST(UnfinishedWrite, ACutInsideACharacterReadsLikeTheCutBeforeIt) {
    struct Case {
        const char* name;
        std::string completeLines;
        std::string lastLine;
        Reading (*read)(const std::string&);
    };
    const Case cases[] = {
        {"Claude Code", claudetest::userLines(2), kClaudeLastLine, readClaude},
        {"harness",
         krbottest::logText({krbottest::headerLine("writing-session", "/w/proj"),
                             krbottest::recordLine("user/message", 1, {{"content", "写一个函数"}})}),
         kHarnessLastLine, readHarness},
    };
    for (const auto& c : cases) {
        const auto before = c.read(c.completeLines);
        ASSERT_EQ(before.list.size(), 1u) << c.name;
        for (std::size_t cut = 0; cut <= c.lastLine.size(); ++cut) {
            SCOPED_TRACE(std::string(c.name) + ", cut after byte " + std::to_string(cut));
            const auto whole = characterBoundaryAtOrBefore(c.lastLine, cut);
            const auto expected = c.read(c.completeLines + c.lastLine.substr(0, whole));
            const auto actual = c.read(c.completeLines + c.lastLine.substr(0, cut));
            EXPECT_EQ(actual.list, expected.list);
            EXPECT_EQ(actual.events, expected.events);
            // What the writer had finished before stays as it was, and one line more is counted
            // as soon as any byte of the last line is there.
            ASSERT_EQ(actual.list.size(), 1u);
            EXPECT_EQ(actual.list[0].title, before.list[0].title);
            EXPECT_EQ(actual.list[0].eventCount, before.list[0].eventCount + (whole > 0 ? 1 : 0));
            ASSERT_GE(actual.events.size(), before.events.size());
            for (std::size_t i = 0; i < before.events.size(); ++i)
                EXPECT_EQ(actual.events[i], before.events[i]);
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
    KRBotAdapter adapter(archive.root(), krbottest::libzstdTier(), [] { return kNow; });
    EXPECT_TRUE(adapter.readEvents("zipped-session", 0, 10).empty());
    EXPECT_EQ(adapter.listSessions(1).at(0).eventCount, 0);
}

} // namespace

} // namespace veq
