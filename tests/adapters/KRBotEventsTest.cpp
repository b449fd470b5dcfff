/*
 * Checks how KRBotAdapter turns log records into session events, at two levels. The first tests
 * pass single JSON values to the static functions jsonObject, parseEvent and extractText, with no
 * files involved. The later ones write logs into a scratch Archive and call readEvents, which adds
 * the session lookup, decoding, the skipped first line and the filtering by start and limit.
 * Expected results are compared through seqs() for order and selection and through text() for
 * payload strings. The last test reads compressed logs through an external runtime and is skipped
 * where node or zstd is not installed.
 */
#include "VEQTandrel/adapters/KRBotAdapter.h"
#include "VEQTandrel/core/VEQJson.h"

#include "KRBotFixture.h"
#include "support/ManualClock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace veq {

namespace {

using krbottest::Archive;
using krbottest::headerLine;
using krbottest::logText;
using krbottest::recordLine;

// The fallback time for records without a usable one. It differs from the times written in the
// logs, so a fallback cannot pass for a time that was read.
constexpr std::int64_t kNow = 1'800'000'000;

// Keeps the order of the events and any repeated numbers, so a comparison checks order as well as
// selection.
std::vector<std::int64_t> seqs(const std::vector<SessionEvent>& events) {
    std::vector<std::int64_t> out;
    for (const auto& e : events)
        out.push_back(e.seq);
    return out;
}

// A missing key and a value that is no string both give "<absent>". An empty string comes back as
// it is, so the tests can tell "present but empty" from "not there".
std::string text(const boost::json::object& payload, std::string_view key) {
    const auto* value = payload.if_contains(key);
    return value && value->is_string() ? std::string(value->get_string()) : "<absent>";
}

class KRBotEvents : public ::testing::Test {
protected:
    // Each call writes a one-session archive and builds a new adapter, so no cached state passes
    // from one read to the next. The file name matters: tests pass one ending in .zstd to have the
    // content read as compressed.
    std::vector<SessionEvent> read(const std::string& log, std::int64_t since = 0, std::int64_t limit = 100,
                                   const char* file = "session.jsonl") {
        Archive archive;
        archive.add("--p--", "s", file, log);
        KRBotAdapter adapter(archive.root(), krbottest::libzstdTier(), veqtest::fixedClock(kNow));
        return adapter.readEvents("s", since, limit);
    }

    // Puts a header in front, because readEvents drops the first line of a log. A nullopt leaves
    // the seq key out of its record altogether, so seqLog({std::nullopt, 5}) gives a header, a
    // record without seq and a record with seq 5.
    static std::string seqLog(std::initializer_list<std::optional<std::int64_t>> seqValues) {
        std::vector<std::string> lines{headerLine("s")};
        for (const auto& seq : seqValues)
            lines.push_back(recordLine("turn/end", seq, {}));
        return logText(lines);
    }
};

// Fixes the mapping from record type to event type and which payload keys go with it. In these
// cases role appears just for messages and tool just for tool calls, while content is present even
// when there is no text. Types outside the known set become "status" and are not dropped.
TEST_F(KRBotEvents, MapsRecordsToEvents) {
    struct Case {
        const char* name;
        std::string line;
        std::string type;
        std::string content;
        std::string role;
        std::string tool;
    };
    // For tool calls, "name" is preferred to "tool": the case with both "read" and "other" expects
    // "read". When neither gives a string, as with a numeric name or data that is no object, the
    // tool key is still there and empty.
    const Case cases[] = {
        {"user message", recordLine("user/message", 0, {{"content", "帮我重构登录模块，先看现有实现"}}), "message",
         "帮我重构登录模块，先看现有实现", "user", "<absent>"},
        {"assistant message", recordLine("assistant/message", 1, {{"content", "好"}}), "message", "好", "agent",
         "<absent>"},
        {"developer message", recordLine("developer/message", 1, {{"text", "d"}}), "message", "d", "system",
         "<absent>"},
        {"system message", recordLine("system/message", 1, {}), "message", "", "system", "<absent>"},
        {"tool call by name", recordLine("tool/call", 2, {{"name", "read"}, {"tool", "other"}, {"content", "a/b"}}),
         "tool_call", "a/b", "<absent>", "read"},
        {"tool call by tool", recordLine("tool/call", 2, {{"tool", "grep"}}), "tool_call", "", "<absent>", "grep"},
        {"tool call without a name", recordLine("tool/call", 2, {{"name", 5}}), "tool_call", "", "<absent>", ""},
        {"tool call without data", R"({"type":"tool/call","data":"text"})", "tool_call", "", "<absent>", ""},
        {"tool result", recordLine("tool/result", 3, {{"content", "读取成功"}}), "tool_result", "读取成功", "<absent>",
         "<absent>"},
        {"todo", recordLine("todo/write", 4, {{"content", "1. 拆分"}}), "todo", "1. 拆分", "<absent>", "<absent>"},
        {"deliverables", recordLine("deliverables/presented", 4, {{"title", "报告"}}), "file", "报告", "<absent>",
         "<absent>"},
        {"session title is a status", recordLine("session/title", 0, {{"title", "修复导出 CSV 乱码"}}), "status",
         "修复导出 CSV 乱码", "<absent>", "<absent>"},
        {"turn end", recordLine("turn/end", 5, {}), "status", "", "<absent>", "<absent>"},
        {"unknown type", recordLine("future/thing", 5, {{"content", "c"}}), "status", "c", "<absent>", "<absent>"},
        {"types are case-sensitive", recordLine("User/Message", 5, {}), "status", "", "<absent>", "<absent>"},
        {"no type", R"({"seq":1,"data":{"content":"c"}})", "status", "c", "<absent>", "<absent>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto record = KRBotAdapter::jsonObject(c.line);
        ASSERT_TRUE(record);
        const auto event = KRBotAdapter::parseEvent(*record, "sid", kNow);
        EXPECT_EQ(event.sessionId, "sid");
        EXPECT_EQ(event.type, c.type);
        EXPECT_EQ(text(event.payload, "content"), c.content);
        EXPECT_EQ(text(event.payload, "role"), c.role);
        EXPECT_EQ(text(event.payload, "tool"), c.tool);
        // raw_type keeps the type as logged. A record without a type must still carry the key with
        // an empty string, since text() would give "<absent>" if the key were missing.
        const auto* const rawType = record->if_contains("type");
        EXPECT_EQ(text(event.payload, "raw_type"),
                  rawType && rawType->is_string() ? std::string(rawType->get_string()) : "");
    }
}

// Numbers are accepted as integers or doubles, but strings, booleans and null are not converted:
// seq then becomes 0 and the time becomes the given now.
TEST_F(KRBotEvents, TakesSeqAndTimeAsNumbers) {
    struct Case {
        const char* fields;
        std::int64_t seq;
        std::int64_t ts;
    };
    // Times above 100000000000 count as milliseconds and are divided by 1000, so 100000000000
    // stays as it is while 100000000001 becomes 100000000. Fractions of a time are cut towards
    // zero, as -5.5 to -5, but a seq of 2.5 is refused and gives 0. The largest unsigned 64-bit
    // time fits the signed result because it is divided first; 1e300 does not fit and gives now.
    const Case cases[] = {
        {R"("seq":3,"time":1765000001)", 3, 1765000001},
        {R"("seq":3.0,"time":1765000001123)", 3, 1765000001},
        {R"("time":100000000000)", 0, 100000000000},
        {R"("time":100000000001)", 0, 100000000},
        {R"("time":1765000001.9)", 0, 1765000001},
        {R"("time":-5.5)", 0, -5},
        {R"("time":1765000001999.0)", 0, 1765000001},
        {R"("seq":2.5,"time":"1765000001")", 0, kNow},
        {R"("seq":"4","time":true)", 0, kNow},
        {R"("seq":null,"time":1e400)", 0, kNow},
        {R"("time":1e300)", 0, kNow},
        {R"("seq":99999999999999999999,"time":18446744073709551615)", 0, 18446744073709551},
        {R"("seq":-7)", -7, kNow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        // The fields are spliced in after a trailing comma, so a case must name at least one field
        // or the JSON is invalid and the assertion below stops the test.
        const auto record = KRBotAdapter::jsonObject(std::string(R"({"type":"turn/end",)") + c.fields + "}");
        ASSERT_TRUE(record);
        const auto event = KRBotAdapter::parseEvent(*record, "s", kNow);
        EXPECT_EQ(event.seq, c.seq);
        EXPECT_EQ(event.ts, c.ts);
    }
}

// The keys of an object are tried in the order content, text, title, and an empty string lets the
// search go on. The message key is reached only when there is no content key at all, so even a
// null content blocks it.
TEST_F(KRBotEvents, ExtractsText) {
    struct Case {
        const char* name;
        const char* json; // nullptr: absent
        std::string text;
    };
    // Blocks are joined by line feeds. In the "blocks" case the third element has neither key and
    // adds nothing, while the fourth has an empty text that counts as a piece: "a", "b" and ""
    // join to "a\nb\n". One element that is no object, as in the mixed array, empties the whole
    // result.
    const Case cases[] = {
        {"absent", nullptr, ""},
        {"string", R"("  as is ")", "  as is "},
        {"empty string", R"("")", ""},
        {"blocks", R"([{"text":"a"},{"content":"b"},{"other":1},{"text":"","content":"skipped"}])", "a\nb\n"},
        {"empty array", "[]", ""},
        {"mixed array", R"([{"text":"a"},"b"])", ""},
        {"content before text", R"({"content":"c","text":"t","title":"ti"})", "c"},
        {"text when content is empty", R"({"content":"","text":"t"})", "t"},
        {"title last", R"({"content":"","text":"","title":"ti"})", "ti"},
        {"nested content blocks", R"({"content":[{"text":"x"},{"content":"y"},{}]})", "x\ny"},
        {"empty content key stops before message", R"({"content":"","message":{"text":"m"}})", ""},
        {"null content stops before message", R"({"content":null,"message":"m"})", ""},
        {"message object", R"({"message":{"text":"m"}})", "m"},
        {"number", "5", ""},
        {"null", "null", ""},
        {"bool", "true", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An absent value is a null pointer, which is not the same input as the JSON value null.
        // The latter is parsed and passed by address like the other cases.
        if (!c.json) {
            EXPECT_EQ(KRBotAdapter::extractText(nullptr), c.text);
            continue;
        }
        const auto value = VEQJson::parse(c.json);
        ASSERT_TRUE(value);
        EXPECT_EQ(KRBotAdapter::extractText(&*value), c.text);
    }
}

// The start is inclusive and the limit counts returned events: since 2 with limit 2 gives 2 and 3.
// A limit of 0 or below still yields one event, and a negative start simply lets everything
// through.
TEST_F(KRBotEvents, ReadsFromSinceSeqInclusiveUpToTheLimit) {
    const auto log = seqLog({0, 1, 2, 3, 4, 5});
    struct Case {
        std::int64_t since;
        std::int64_t limit;
        std::vector<std::int64_t> seqs;
    };
    const Case cases[] = {
        {0, 10, {0, 1, 2, 3, 4, 5}}, {4, 100, {4, 5}}, {0, 0, {0}}, {0, -5, {0}}, {2, 2, {2, 3}}, {6, 10, {}},
        {-100, 3, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "since " << c.since << " limit " << c.limit);
        EXPECT_EQ(seqs(read(log, c.since, c.limit)), c.seqs);
    }
}

// Every record is judged by its own number, so reading cannot stop at, or jump to, a position in
// the file: with since 3, the log 7, 1, 9, 3 gives 7, 9, 3.
TEST_F(KRBotEvents, FiltersEachRecordByItself) {
    struct Case {
        const char* name;
        std::string log;
        std::int64_t since;
        std::vector<std::int64_t> seqs;
    };
    // A record without seq is compared by the number of events collected so far, although its
    // event reports seq 0. With since 3 and the log none, 5, 6, 7, none, the first is judged as 0
    // and skipped; the last is judged as 3, after three events, and returned.
    const Case cases[] = {
        {"records without seq count the events collected", seqLog({std::nullopt, std::nullopt}), 0, {0, 0}},
        {"without seq and a late start, skipped until enough are collected",
         seqLog({std::nullopt, 5, std::nullopt}),
         3,
         {5}},
        {"without seq, returned once three are collected",
         seqLog({std::nullopt, 5, 6, 7, std::nullopt}),
         3,
         {5, 6, 7, 0}},
        {"seq need not rise", seqLog({7, 1, 9, 3}), 3, {7, 9, 3}},
        {"a repeated seq key: the last one counts",
         logText({headerLine("s"), R"({"seq":9,"type":"turn/end","seq":1})", R"({"seq":1,"seq":9})"}),
         5,
         {9}},
        {"an escaped key is the same key",
         logText({headerLine("s"), R"({"s\u0065q":2})", R"({"s\u0065q":8})"}),
         5,
         {8}},
        {"a whole-number double", logText({headerLine("s"), R"({"seq":4.0})", R"({"seq":6.0})"}), 5, {6}},
        {"an invalid line with a small seq is skipped",
         logText({headerLine("s"), R"({"seq":1,)", R"({"seq":6})"}),
         5,
         {6}},
        {"an invalid line with a large seq is skipped",
         logText({headerLine("s"), R"({"seq":7,)", R"({"seq":6})"}),
         5,
         {6}},
        {"arrays and scalars are no records", logText({headerLine("s"), "[1]", "42", "null", R"({"seq":1})"}), 0, {1}},
        {"a line nested 100000 deep is no record",
         logText({headerLine("s"), R"({"seq":1,"a":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
                  R"({"seq":6,"a":)" + std::string(100000, '[') + std::string(100000, ']') + "}", R"({"seq":7})"}),
         5,
         {7}},
        {"the first line is skipped whatever it is", logText({R"({"seq":1})", R"({"seq":2})"}), 0, {2}},
        {"only a header", logText({headerLine("s")}), 0, {}},
        {"empty log", "", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(seqs(read(c.log, c.since, 100)), c.seqs);
    }
}

// A log is taken whole or not at all: text that is not valid UTF-8, or compressed data that does
// not decode to its end, discards the good events in front of it too.
TEST_F(KRBotEvents, AnUnreadableLogGivesNoEvents) {
    const auto good = seqLog({0, 1, 2});
    // Holds the same text as the plain case, so the compressed cases differ from it only by the
    // encoding and the damage done to it.
    const auto frame = krbottest::zstdFrame(good);
    struct Case {
        const char* name;
        std::string file;
        std::string content;
        std::size_t events;
    };
    const Case cases[] = {
        {"plain", "session.jsonl", good, 3},
        {"one invalid byte after the limit still spoils the log", "session.jsonl", good + "{\"x\":\"\xFF\"}\n", 0},
        {"a surrogate encoded in UTF-8", "session.jsonl", good + "\xED\xA0\x80\n", 0},
        {"compressed", "session.jsonl.zstd", frame, 3},
        {"two frames", "session.jsonl.zstd",
         frame + krbottest::zstdFrame(R"({"seq":3})"
                                      "\n"),
         4},
        {"truncated frame", "session.jsonl.zstd", frame.substr(0, frame.size() - 1), 0},
        {"trailing garbage", "session.jsonl.zstd", frame + "trailing garbage", 0},
        {"not compressed at all", "session.jsonl.zstd", good, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With limit 1 a reader could stop after the first event and miss damage further on.
        // Expecting 0 here for the spoiled logs proves that the rest is still checked, while the
        // readable ones give min(3, 1) = 1.
        EXPECT_EQ(read(c.content, 0, 1, c.file.c_str()).size(), std::min<std::size_t>(c.events, 1));
        EXPECT_EQ(read(c.content, 0, 100, c.file.c_str()).size(), c.events);
    }
}

// An id is compared with the session names found by walking the archive and is not joined into a
// path. That keeps ids such as "../x" or "--p--/s" from reaching a log, even where the path would
// exist.
TEST_F(KRBotEvents, FindsSessionsOnlyByNamesTheWalkFound) {
    Archive archive;
    archive.add("--p--", "s", "session.jsonl", seqLog({0}));
    archive.add("--p--", "t", "session.jsonl", seqLog({0}));
    // Directories that a path built from the id would reach, but that are no sessions of the walk.
    std::filesystem::create_directories(archive.root() / "x");
    // A real, readable log directly below the root. Without it the lookups of "x" and "../x" would
    // come back empty merely because nothing is there.
    veqtest::writeFile(archive.root() / "x" / "session.jsonl", seqLog({0}));
    KRBotAdapter adapter(archive.root(), krbottest::libzstdTier());
    // Shows that the archive and the adapter work, so the empty results below come from the ids.
    EXPECT_EQ(adapter.readEvents("s", 0, 10).size(), 1u);
    for (const char* id : {"nope", "", "S", "--p--/s", "../x", "x", "--p--", "/", ".", "..", "s/"}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(adapter.readEvents(id, 0, 10).empty());
    }
}

// Follows one realistic session from file to serialized event, with a project directory, a
// versioned file name and times in the records.
TEST_F(KRBotEvents, SelfTestSessionReadsAsSixEvents) {
    Archive archive;
    archive.add(
        "--Users-test-projA--", "sess-alpha", "session.v3.jsonl",
        logText({headerLine("sess-alpha", "/Users/test/kestrune-harness/default-workspace/MorvaneApp"),
                 recordLine("user/message", 0, {{"content", "帮我重构登录模块，先看现有实现"}}, 1765000001),
                 recordLine("assistant/message", 1, {{"content", "好的"}}, 1765000005),
                 recordLine("tool/call", 2, {{"name", "read"}, {"content", "Sources/Auth/Login.swift"}}, 1765000006),
                 recordLine("tool/result", 3, {{"content", "读取成功，共 240 行"}}, 1765000007),
                 recordLine("todo/write", 4, {{"content", "1. 拆分校验逻辑 2. 补测试"}}, 1765000008),
                 recordLine("turn/end", 5, {}, 1765000010)}));
    KRBotAdapter adapter(archive.root(), krbottest::libzstdTier());
    const auto events = adapter.readEvents("sess-alpha", 0, 100);
    std::vector<std::string> types;
    for (const auto& e : events)
        types.push_back(e.type);
    EXPECT_EQ(types, (std::vector<std::string>{"message", "message", "tool_call", "tool_result", "todo", "status"}));
    EXPECT_EQ(seqs(events), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(events[0].ts, 1765000001);
    EXPECT_EQ(text(events[2].payload, "tool"), "read");
    // Compares the exact text, which fixes the key order and the escaped slashes besides the
    // values. There is no role key, as this event is a tool call.
    EXPECT_EQ(
        VEQJson::serialize(events[2].toDict()),
        R"({"session_id":"sess-alpha","seq":2,"ts":1765000006,"type":"tool_call","payload":{"raw_type":"tool\/call","content":"Sources\/Auth\/Login.swift","tool":"read"}})");
}

// Repeats whole, damaged and non-text logs with decoding done by a separate process, where a
// failure has to come back across the process boundary and still end as an empty list.
TEST_F(KRBotEvents, CompressedLogsReadThroughTheRuntimeTier) {
    if (!krbottest::Runtimes::available()) GTEST_SKIP() << "needs /usr/bin/node and /usr/bin/zstd";
    krbottest::Runtimes runtimes;
    Archive archive;
    const auto frame = krbottest::zstdFrame(seqLog({0, 1, 2}));
    archive.add("--p--", "whole", "session.jsonl.zstd", frame);
    // One byte short, so decoding itself fails. The "bad" log below is a complete frame whose
    // decoded text is invalid, so there the check of the text must refuse it.
    archive.add("--p--", "torn", "session.jsonl.zstd", frame.substr(0, frame.size() - 1));
    archive.add("--p--", "bad", "session.jsonl.zstd", krbottest::zstdFrame(seqLog({0}) + "\xFF\n"));
    KRBotAdapter adapter(archive.root(), krbottest::runtimeTier(runtimes));
    EXPECT_EQ(seqs(adapter.readEvents("whole", 1, 100)), (std::vector<std::int64_t>{1, 2}));
    EXPECT_TRUE(adapter.readEvents("torn", 0, 100).empty());
    EXPECT_TRUE(adapter.readEvents("bad", 0, 100).empty());
}

} // namespace

} // namespace veq
