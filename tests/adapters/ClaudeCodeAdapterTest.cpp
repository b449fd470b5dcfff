/*
 * Runs the adapter against log trees written to disk and checks what probe, listSessions and
 * readEvents report about them. A test usually fills a ClaudeTree, some files with a chosen
 * modification time, and then asks the adapter built over its root. The calls meet in two values:
 * the session id, which is the file name without its extension and the only key for reading, and
 * the sequence number, which counts non-empty lines from 1. A rule about ids or about counting
 * lines therefore has to change in listing and reading together.
 */
#include "VEQTandrel/core/VEQJson.h"

#include "ClaudeFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <limits>

namespace veq {

namespace {

using namespace claudetest;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

TEST(ClaudeCodeAdapter, IdentityAndDefaultRoot) {
    ClaudeCodeAdapter adapter;
    EXPECT_EQ(adapter.id(), "claude-code");
    EXPECT_EQ(adapter.displayName(), "Claude Code");
    EXPECT_EQ(adapter.sourceDescription(), "官方 CLI + 文档化本地会话记录（~/.claude/projects/**/*.jsonl）");
    // The expected path is built from HOME, so this test needs that variable to be set.
    EXPECT_EQ(adapter.projectsRoot(), std::filesystem::path(std::getenv("HOME")) / ".claude" / "projects");
}

TEST(ClaudeCodeAdapter, RelativeRootIsMadeAbsoluteAtConstruction) {
    // The ".." cancels "where", leaving some/projects below the current directory. Paths compare
    // element by element and a trailing slash counts as an empty last element, so the adapter has
    // to drop the slash as well for this to match.
    ClaudeCodeAdapter adapter(std::filesystem::path("some/where/../projects/"));
    EXPECT_EQ(adapter.projectsRoot(), std::filesystem::current_path() / "some" / "projects");
}

TEST(ClaudeCodeAdapter, MissingRootProbesOfflineAndListsNothing) {
    ClaudeTree tree;
    // Two ways to have no root: a path that does not exist and a path that names a regular file.
    // Both must give the same offline answer, and the later calls must return empty lists instead
    // of throwing.
    for (const auto& missing : {tree.root() / "nope", tree.add("file-not-dir", "{}")}) {
        SCOPED_TRACE(missing);
        ClaudeCodeAdapter adapter(missing);
        const auto result = adapter.probe();
        EXPECT_EQ(result.health, AdapterHealth::offline);
        EXPECT_TRUE(result.capabilities.empty());
        EXPECT_EQ(result.detail, "未找到 " + missing.string() + "，可能未安装 Claude Code 或从未使用");
        EXPECT_TRUE(adapter.listSessions(50).empty());
        EXPECT_TRUE(adapter.readEvents("x", 0, 10).empty());
    }
}

TEST(ClaudeCodeAdapter, RootWithoutVisibleLogsProbesOffline) {
    ClaudeTree tree;
    // Each file misses the naming rule in one way: a hidden file, a log in a hidden directory,
    // another extension, an extension that is not last, and a name with no dot before "jsonl". The
    // root does exist, so the detail text differs from that of a missing root.
    tree.add(".hidden.jsonl", "{}");
    tree.add(".hidden-project/inside.jsonl", "{}");
    tree.add("proj/notes.json", "{}");
    tree.add("proj/old.jsonl.bak", "{}");
    tree.add("proj/jsonl", "{}");
    const auto result = tree.adapter().probe();
    EXPECT_EQ(result.health, AdapterHealth::offline);
    EXPECT_TRUE(result.capabilities.empty());
    EXPECT_EQ(result.detail, "目录存在但没有会话记录");
    EXPECT_TRUE(tree.adapter().listSessions(10).empty());
}

TEST(ClaudeCodeAdapter, DiscoveryFollowsTheNamingRules) {
    ClaudeTree tree;
    // Four of these seven count. The hidden directory is skipped, and so are the file name holding
    // byte 0xFF and the directory name holding 0xFE, since neither byte can occur in UTF-8. Only
    // the last extension is removed for the id, so dotted.name.jsonl becomes "dotted.name".
    tree.add("-Users-me-app/plain.jsonl", "{}");
    tree.add("-Users-me-app/Upper.JSONL", "{}");
    tree.add("-Users-me-app/deep/nested/Mixed.JsOnL", "{}");
    tree.add("-Users-me-app/dotted.name.jsonl", "{}");
    tree.add("-Users-me-app/.secret/hidden.jsonl", "{}");
    tree.add(std::string("-Users-me-app/bad\xff.jsonl"), "{}");
    tree.add(std::string("dir\xfe/inside.jsonl"), "{}");
    // A link to a directory is not entered, so a loop back to the root cannot repeat anything.
    std::filesystem::create_directory_symlink(tree.root(), tree.root() / "loop");
    auto adapter = tree.adapter();
    const auto probe = adapter.probe();
    EXPECT_EQ(probe.health, AdapterHealth::online);
    EXPECT_THAT(probe.capabilities, ElementsAre("read", "artifact"));
    EXPECT_EQ(probe.detail, "发现 4 个会话文件");
    EXPECT_THAT(sessionIds(adapter.listSessions(100)), UnorderedElementsAre("plain", "Upper", "Mixed", "dotted.name"));
    // What is listed can be read back by its id, capitals in the extension included.
    for (const char* id : {"plain", "Upper", "Mixed", "dotted.name"}) {
        SCOPED_TRACE(id);
        EXPECT_THAT(seqs(adapter.readEvents(id, 0, 10)), ElementsAre(1));
    }
}

TEST(ClaudeCodeAdapter, ListingReturnsTheNewestSessionsOfTheWholeTree) {
    ClaudeTree tree;
    // The times do not follow the order of the names or of creation, so a listing in directory
    // order, or one cut to the limit before sorting, would fail the cases below.
    tree.add("a-one/old.jsonl", userLines(1), 100);
    tree.add("b-two/newest.jsonl", userLines(1), 300);
    tree.add("c-three/sub/middle.jsonl", userLines(1), 200);
    tree.add("stray.jsonl", userLines(1), 50);
    std::filesystem::create_symlink(tree.root() / "gone.jsonl", tree.root() / "dangling.jsonl");
    auto adapter = tree.adapter();
    struct Case {
        std::int64_t limit;
        std::vector<std::string> ids;
    };
    // A limit below 1 acts as 1, so 0, -5 and the smallest integer each give just the newest
    // session. A limit above the five entries gives all five. The two extreme values would expose
    // arithmetic on the limit that overflows.
    const Case cases[] = {
        {1, {"newest"}},
        {0, {"newest"}},
        {-5, {"newest"}},
        {std::numeric_limits<std::int64_t>::min(), {"newest"}},
        {2, {"newest", "middle"}},
        {10, {"newest", "middle", "old", "stray", "dangling"}},
        {std::numeric_limits<std::int64_t>::max(), {"newest", "middle", "old", "stray", "dangling"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        EXPECT_EQ(sessionIds(adapter.listSessions(c.limit)), c.ids);
    }
    const auto all = adapter.listSessions(10);
    EXPECT_EQ(all[0].updatedAt, 300);
    EXPECT_EQ(all[0].adapterId, "claude-code");
    EXPECT_EQ(all[0].workspace, "two");
    EXPECT_EQ(all[2].workspace, "one");
    EXPECT_EQ(all[3].workspace, "stray.jsonl");
    // A link to nothing has no modification date: it sorts last and reads as an empty session.
    EXPECT_EQ(all[4], (SessionSummary{"dangling", "claude-code", "dangling", ClaudeCodeAdapter::kDistantPast, 0,
                                      "dangling.jsonl"}));
}

TEST(ClaudeCodeAdapter, TitleIsTheFirstUserTextOfTheFirstTwentyLines) {
    const std::string other = R"({"type":"assistant","message":{"content":"not me"}})";
    const std::string user = R"({"type":"user","message":{"content":"the title"}})";
    const auto repeat = [](const std::string& line, int times) {
        std::string text;
        for (int i = 0; i < times; ++i)
            text += line + "\n\n";
        return text;
    };
    // Three emoji held together by two zero-width joiners: five code points and 18 bytes, but one
    // character to a reader.
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    struct Case {
        const char* name;
        std::string id;
        std::string log;
        std::string title;
    };
    // Without a title the first eight characters of the id stand in, so "abcdefghijk" gives
    // "abcdefgh". Empty text lets the search go on, while blank text ends it and is trimmed to an
    // empty title. The limit of forty counts visible characters: 39 letters and the family emoji
    // make exactly 40, so the emoji stays and "zz" goes.
    const Case cases[] = {
        {"user on line 20, empty lines between", "abcdefghijk", repeat(other, 19) + user, "the title"},
        {"user on line 21", "abcdefghijk", repeat(other, 20) + user, "abcdefgh"},
        {"broken and other kinds passed over", "s1", "not json\n[1]\n" + other + "\n" + user, "the title"},
        {"kind from role", "s1", R"({"role":"user","content":"from role"})", "from role"},
        {"role does not beat type", "s1", R"({"type":"summary","role":"user","content":"no"})", "s1"},
        {"empty user text passed over", "s1",
         R"({"type":"user","message":{"content":[]}})"
         "\n" +
             user,
         "the title"},
        {"blank user text gives an empty title", "s1",
         R"({"type":"user","content":" \n\t "})"
         "\n" +
             user,
         ""},
        {"trimmed then cut to forty", "s1", R"({"type":"user","content":"   )" + std::string(100, 'x') + "\"}",
         std::string(40, 'x')},
        {"unicode blanks trimmed", "s1", R"({"type":"user","content":"\u3000\u00a0 hello\u2028\u0085"})", "hello"},
        {"cut keeps clusters whole", "s1", R"({"type":"user","content":")" + std::string(39, 'a') + family + "zz\"}",
         std::string(39, 'a') + family},
        {"chinese", "s1", R"({"type":"user","content":"你好，帮我看看这个函数"})", "你好，帮我看看这个函数"},
        {"short id is its own fallback", "abc", other, "abc"},
        {"empty log", "0123456789", "", "01234567"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClaudeTree tree;
        tree.add("proj/" + c.id + ".jsonl", c.log);
        const auto list = tree.adapter().listSessions(5);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].title, c.title);
    }
}

TEST(ClaudeCodeAdapter, EventCountCountsEveryNonEmptyLine) {
    struct Case {
        const char* name;
        std::string log;
        std::int64_t count;
    };
    // Broken lines count too, since reading gives each of them a number: three records, "garbage"
    // and "[]" make 5. Lines end at the line feed alone, so a line holding just a carriage return
    // is not empty and brings the fifth case to 3.
    const Case cases[] = {
        {"records and broken lines", userLines(3) + "garbage\n[]\n", 5},
        {"empty lines use no number", "\n\n" + userLines(2) + "\n\n\n", 2},
        {"no final line feed", "{}\n{}", 2},
        {"crlf lines", "{}\r\n{}\r\n", 2},
        {"lone carriage return is a line", "{}\n\r\n{}\n", 3},
        {"empty file", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClaudeTree tree;
        tree.add("p/s.jsonl", c.log);
        EXPECT_EQ(tree.adapter().listSessions(1).at(0).eventCount, c.count);
    }
}

TEST(ClaudeCodeAdapter, WorkspaceNames) {
    struct Case {
        const char* file;
        const char* root;
        const char* workspace;
    };
    // The name is the last dash-separated piece of the first component below the root, so "my-app"
    // shrinks to "app". With nothing but dashes the whole component stays. Paths are normalised
    // first, which removes "a/.." and doubled slashes. The root is matched by whole components, so
    // /rx does not lie under /r, and a path outside the root, or the root itself, gives an empty
    // name.
    const Case cases[] = {
        {"/r/-Users-alice-code-my-app/s.jsonl", "/r", "app"},
        {"/r/----/s.jsonl", "/r", "----"},
        {"/r/plain/deeper/s.jsonl", "/r", "plain"},
        {"/r/direct-file.jsonl", "/r", "file.jsonl"},
        {"/r/./a/../-x-proj/s.jsonl", "/r/", "proj"},
        {"/r//-x-proj//s.jsonl", "/r/.", "proj"},
        {"/other/-x-proj/s.jsonl", "/r", ""},
        {"/rx/-x-proj/s.jsonl", "/r", ""},
        {"/r", "/r", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(ClaudeCodeAdapter::workspaceName(c.file, c.root), c.workspace);
    }
}

TEST(ClaudeCodeAdapter, ReadEventsFromASequenceNumber) {
    ClaudeTree tree;
    tree.add("-home-me-proj/sess.jsonl", "\n" + userLines(4) + "\n\n" + userLines(6));
    auto adapter = tree.adapter();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::int64_t sinceSeq;
        std::int64_t limit;
        std::vector<std::int64_t> seqs;
    };
    // sinceSeq is exclusive: 3 with limit 2 gives 4 and 5. Limits below 1 act as 1, and a negative
    // start reads from the first line. The pairs with kMax would overflow if start and limit were
    // simply added.
    const Case cases[] = {
        {3, 2, {4, 5}}, {0, 3, {1, 2, 3}},     {-5, 1, {1}},   {kMin, 2, {1, 2}}, {8, 0, {9}},
        {8, -3, {9}},   {7, kMax, {8, 9, 10}}, {9, 100, {10}}, {10, 5, {}},       {kMax, 5, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sinceSeq << "/" << c.limit);
        EXPECT_EQ(seqs(adapter.readEvents("sess", c.sinceSeq, c.limit)), c.seqs);
    }
    const auto events = adapter.readEvents("sess", 4, 2);
    ASSERT_EQ(events.size(), 2u);
    // Line 5 is the first line of the second group: numbering skipped the empty lines.
    EXPECT_EQ(VEQJson::stringMember(events[0].payload, "content"), "line 1");
    EXPECT_EQ(VEQJson::stringMember(events[1].payload, "content"), "line 2");
    EXPECT_EQ(events[0].sessionId, "sess");
    EXPECT_EQ(events[0].ts, kFixedNow);
    EXPECT_EQ(events[0].type, "message");
}

TEST(ClaudeCodeAdapter, SessionIdsAreMatchedExactlyNeverUsedAsPaths) {
    ClaudeTree tree;
    tree.add("proj/sess.jsonl", userLines(2));
    // A real log next to the root gives "../outside" something to find if an id were ever joined
    // to a path. Without it the empty result would prove nothing.
    veqtest::writeFile(tree.root().parent_path() / "outside.jsonl", userLines(2));
    auto adapter = tree.adapter();
    for (const char* id : {"Sess", "sess.jsonl", "proj/sess", "../outside", "", "sess ", "/sess"}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(adapter.readEvents(id, 0, 10).empty());
    }
    // The exact id still reads both lines, so the empty results above come from the ids and not
    // from the log.
    EXPECT_EQ(adapter.readEvents("sess", 0, 10).size(), 2u);
}

} // namespace

} // namespace veq
