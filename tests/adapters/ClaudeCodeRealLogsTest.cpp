/*
 * Runs complete sample logs from the test data through listing and reading, where the other
 * adapter tests use lines made up for one rule. SetUp copies four logs into a fresh tree, and the
 * tests compare titles, counts and selected events with values fixed for those files. Events are
 * picked by position, and index i holds sequence number i + 1, so adding or removing a non-empty
 * line in a data file shifts the expectations after it.
 */
#include "VEQTandrel/core/VEQJson.h"

#include "ClaudeFixture.h"

#include <gtest/gtest.h>

#include <map>

namespace veq {

namespace {

using namespace claudetest;

const std::filesystem::path kLogs = std::filesystem::path(VEQ_TEST_DATA_DIR) / "claude-code-logs";

class ClaudeCodeRealLogs : public ::testing::Test {
protected:
    void SetUp() override {
        std::int64_t mtime = 1000;
        for (const char* name : {"edge_cases", "representative_messages", "session_b", "todowrite_examples"})
            tree_.add(std::string("-Users-dev-log-viewer/") + name + ".jsonl",
                      veqtest::readFile(kLogs / (std::string(name) + ".jsonl")), mtime++);
    }

    // Missing text and empty text both come back as an empty string, so a check against "" accepts
    // either.
    std::string content(const SessionEvent& event) {
        const auto text = VEQJson::stringMember(event.payload, "content");
        return text ? std::string(*text) : std::string();
    }

    ClaudeTree tree_;
};

TEST_F(ClaudeCodeRealLogs, ListedWithTitlesAPersonRecognises) {
    const auto list = tree_.adapter().listSessions(50);
    std::map<std::string, SessionSummary> byId;
    // Keyed by id, two sessions with the same id would collapse into one, and the size check below
    // would notice.
    for (const auto& summary : list)
        byId[summary.sessionId] = summary;
    ASSERT_EQ(byId.size(), 4u);
    EXPECT_EQ(list.front().sessionId, "todowrite_examples");
    EXPECT_EQ(byId["representative_messages"].title, "Hello Claude! Can you help me understand");
    // Titles are trimmed before they are cut to forty characters, so a blank that lands on
    // position 40 stays at the end.
    EXPECT_EQ(byId["edge_cases"].title, "Here's a message with some **markdown** ");
    EXPECT_EQ(byId["session_b"].title, "This is from a different session file to");
    EXPECT_EQ(byId["todowrite_examples"].title, "Can you help me implement a new feature ");
    EXPECT_EQ(byId["edge_cases"].eventCount, 19);
    EXPECT_EQ(byId["representative_messages"].eventCount, 12);
    EXPECT_EQ(byId["session_b"].eventCount, 3);
    EXPECT_EQ(byId["todowrite_examples"].eventCount, 12);
    for (const auto& summary : list)
        EXPECT_EQ(summary.workspace, "viewer");
}

TEST_F(ClaudeCodeRealLogs, EveryLineMapsToAnEvent) {
    auto adapter = tree_.adapter();
    for (const auto& summary : adapter.listSessions(50)) {
        SCOPED_TRACE(summary.sessionId);
        // The limit is far above the longest log, which has 19 lines, so the size check compares
        // whole logs with the count from the listing.
        const auto events = adapter.readEvents(summary.sessionId, 0, 1000);
        ASSERT_EQ(static_cast<std::int64_t>(events.size()), summary.eventCount);
        for (std::size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].seq, static_cast<std::int64_t>(i + 1));
            EXPECT_EQ(events[i].sessionId, summary.sessionId);
            // Serialises: whatever a line holds, the reply to the phone can be written.
            EXPECT_FALSE(VEQJson::serialize(events[i].toDict()).empty());
        }
    }
}

TEST_F(ClaudeCodeRealLogs, EventsReadAsAPersonExpects) {
    auto adapter = tree_.adapter();
    const auto rep = adapter.readEvents("representative_messages", 0, 100);
    ASSERT_EQ(rep.size(), 12u);
    EXPECT_EQ(rep[0].type, "message");
    EXPECT_EQ(rep[0].ts, 1749895200); // 2025-06-14T10:00:00Z
    EXPECT_EQ(content(rep[0]), "Hello Claude! Can you help me understand how Python decorators work?");
    EXPECT_EQ(*VEQJson::stringMember(rep[0].payload, "role"), "user");
    // A record of type "assistant" reaches the phone under the role "agent"; the original word
    // survives in raw_type only.
    EXPECT_EQ(*VEQJson::stringMember(rep[1].payload, "role"), "agent");
    EXPECT_TRUE(content(rep[1]).starts_with("I'd be happy to help you understand Python decorators!"));
    // A tool result shows what the tool returned.
    EXPECT_TRUE(content(rep[4]).starts_with("File created successfully at: /tmp/decorator_example.py"));
    EXPECT_EQ(*VEQJson::stringMember(rep[11].payload, "raw_type"), "summary");
    // The summary takes the reading time, as a record without a usable timestamp does.
    EXPECT_EQ(rep[11].ts, kFixedNow);

    const auto edge = adapter.readEvents("edge_cases", 0, 100);
    ASSERT_EQ(edge.size(), 19u);
    EXPECT_TRUE(
        content(edge[11]).starts_with("Testing special characters: café, naïve, résumé, 中文, العربية, русский, 🎉"));
    // A misspelt "timestamp" falls back to the reading time; a misspelt "content" leaves no text.
    EXPECT_EQ(edge[10].ts, kFixedNow);
    EXPECT_EQ(content(edge[9]), "");
    // "massive error", {"silly": "this"}, 42, [1]: only the object is a record.
    EXPECT_EQ(edge[12].type, "error");
    EXPECT_EQ(*VEQJson::stringMember(edge[12].payload, "raw"), "\"massive error\"");
    EXPECT_EQ(edge[13].type, "message");
    // An object with neither type nor role is still a record: it becomes a message with an empty
    // raw_type instead of an error.
    EXPECT_EQ(*VEQJson::stringMember(edge[13].payload, "raw_type"), "");
    EXPECT_EQ(edge[14].type, "error");
    EXPECT_EQ(edge[15].type, "error");
    // A content array holding a bare string is no array of objects: no text.
    EXPECT_EQ(content(edge[17]), "");

    const auto todo = adapter.readEvents("todowrite_examples", 0, 100);
    EXPECT_EQ(content(todo[0]), "Can you help me implement a new feature with proper task management?");
    // The event is a message even though its text is what a tool returned.
    EXPECT_EQ(todo[3].type, "message");
    EXPECT_TRUE(content(todo[3]).starts_with("Todos have been modified successfully"));
}

} // namespace

} // namespace veq
