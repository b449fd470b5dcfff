/*
 * Checks how one log line becomes one SessionEvent, without any files. A line either fails to
 * parse as a JSON object and yields an error event holding a reason and the start of the raw text,
 * or it yields an event whose payload has role, raw_type, content and, for a named tool, tool. The
 * caller supplies session id, sequence number and reading time, and the last of these stands in
 * when the record has no usable timestamp. Most tests go through the map helper with a table of
 * lines; the reuse of one mapper has a test of its own.
 */
#include "VEQTandrel/adapters/ClaudeEventMapper.h"

#include "VEQTandrel/core/VEQJson.h"

#include <gtest/gtest.h>

#include <chrono>

namespace veq {

namespace {

// Passed in as the reading time, so an event carrying this value shows that the record's own
// timestamp was missing or rejected.
constexpr std::int64_t kNow = 1700000000;

// The mapper is destroyed on return, so the event has to own its payload and cannot point into the
// parser's buffers. A new mapper for each call also keeps one table row from affecting the next.
SessionEvent map(std::string_view line, std::int64_t seq = 7) {
    ClaudeEventMapper mapper;
    return mapper.parseLine(line, "sess-1", seq, kNow);
}

// The marker keeps a missing key, or one whose value is not text, apart from a key that holds an
// empty string.
std::string text(const boost::json::object& payload, std::string_view key) {
    const auto value = VEQJson::stringMember(payload, key);
    return value ? std::string(*value) : std::string("<absent>");
}

TEST(ClaudeEventMapper, LinesThatAreNoRecordBecomeParseFailedErrors) {
    // 3000 characters in all, of which the event keeps the first 2000.
    const std::string longBroken = "{" + std::string(2999, 'x');
    struct Case {
        const char* name;
        std::string line;
    };
    // Valid JSON is not enough: an array, a number, a string or null is no record and is reported
    // just like broken text.
    const Case cases[] = {
        {"array", "[1,2]"},
        {"bare number", "42"},
        {"bare string", "\"massive error\""},
        {"literal", "null"},
        {"broken json", R"({"type":"user",)"},
        {"trailing garbage", R"({"type":"user"} x)"},
        {"nested past the depth limit", std::string(100000, '[') + std::string(100000, ']')},
        {"objects nested past the depth limit", "{\"a\":" + std::string(300, '[') + std::string(300, ']') + "}"},
        {"long broken line", longBroken},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto event = map(c.line);
        EXPECT_EQ(event.type, "error");
        EXPECT_EQ(event.ts, kNow);
        EXPECT_EQ(event.seq, 7);
        EXPECT_EQ(event.sessionId, "sess-1");
        // An error event for a failed line holds only reason and raw, with no role or content.
        EXPECT_EQ(event.payload.size(), 2u);
        EXPECT_EQ(text(event.payload, "reason"), "PARSE_FAILED");
        const auto raw = text(event.payload, "raw");
        // Cutting by bytes gives the right expectation here because these lines are plain ASCII,
        // where a byte is a character.
        EXPECT_EQ(raw, c.line.substr(0, 2000));
    }
}

TEST(ClaudeEventMapper, RawTextIsCutAtWholeCharacters) {
    // 1999 letters and then a family emoji of several code points: the cut keeps the emoji whole.
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    const std::string line = "{" + std::string(1998, 'a') + family + "tail";
    // The brace and 1998 letters are 1999 characters and the emoji is number 2000, so the kept
    // text is 2017 bytes long: the limit counts visible characters, not bytes.
    EXPECT_EQ(text(map(line).payload, "raw"), "{" + std::string(1998, 'a') + family);
}

TEST(ClaudeEventMapper, KindsMapToEventTypesAndRoles) {
    struct Case {
        const char* line;
        const char* type;
        const char* role;
        const char* rawType;
    };
    // The kind is type if that is text, otherwise role, otherwise empty, and it becomes raw_type.
    // Matching is by exact case, so "Assistant" is an unknown kind and falls back to a message
    // from the user. A textual role field is passed on unchanged, even "bot"; only without one
    // does the kind "assistant" give "agent". That is why a numeric type with role "assistant"
    // shows "assistant" in both places.
    const Case cases[] = {
        {R"({"type":"assistant"})", "message", "agent", "assistant"},
        {R"({"type":"user"})", "message", "user", "user"},
        {R"({"type":"message"})", "message", "user", "message"},
        {R"({"type":"thinking"})", "thinking", "user", "thinking"},
        {R"({"type":"tool_use"})", "tool_call", "user", "tool_use"},
        {R"({"type":"tool_call"})", "tool_call", "user", "tool_call"},
        {R"({"type":"tool_result"})", "tool_result", "user", "tool_result"},
        {R"({"type":"system"})", "status", "user", "system"},
        {R"({"type":"status"})", "status", "user", "status"},
        {R"({"type":"file"})", "file", "user", "file"},
        {R"({"type":"error"})", "error", "user", "error"},
        {R"({"type":"summary"})", "message", "user", "summary"},
        {R"({"type":"Assistant"})", "message", "user", "Assistant"},
        {R"({})", "message", "user", ""},
        {R"({"type":5,"role":"assistant"})", "message", "assistant", "assistant"},
        {R"({"role":"system"})", "status", "system", "system"},
        {R"({"type":"assistant","role":"bot"})", "message", "bot", "assistant"},
        {R"({"type":null,"role":7})", "message", "user", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto event = map(c.line);
        EXPECT_EQ(event.type, c.type);
        EXPECT_EQ(text(event.payload, "role"), c.role);
        EXPECT_EQ(text(event.payload, "raw_type"), c.rawType);
        EXPECT_EQ(text(event.payload, "content"), "");
        EXPECT_FALSE(event.payload.contains("tool"));
    }
}

TEST(ClaudeEventMapper, ToolKeyOnlyForTextNames) {
    EXPECT_EQ(text(map(R"({"type":"tool_use","name":"Bash"})").payload, "tool"), "Bash");
    EXPECT_FALSE(map(R"({"type":"tool_use","name":12})").payload.contains("tool"));
    // Four keys: role, raw_type, content and tool. The record's "name" is not copied under its own
    // key as well.
    EXPECT_EQ(map(R"({"type":"tool_use","name":"Bash"})").payload.size(), 4u);
}

TEST(ClaudeEventMapper, TextComesFromTheFirstFormThatApplies) {
    struct Case {
        const char* name;
        const char* line;
        const char* content;
    };
    // Text directly in content wins, then text in message.content; the plain text field is the
    // last resort. A block list applies only if its elements are all objects, and an empty list
    // does apply, giving "" instead of "t". Blocks are joined by line feeds. Inside a message a
    // block gives its text or else its content, and a block with neither adds no piece, while an
    // empty text adds one, hence "\nb". Top-level blocks give text only, so "b" is missing from
    // "a\nc".
    const Case cases[] = {
        {"top-level content text", R"({"content":"top","message":{"content":"inner"}})", "top"},
        {"message content text", R"({"message":{"content":"inner"},"text":"t"})", "inner"},
        {"assistant blocks skip a tool-use block",
         R"({"type":"assistant","message":{"content":[{"type":"text","text":"one"},{"type":"tool_use","id":"x"},{"type":"text","text":"two"}]}})",
         "one\ntwo"},
        {"tool result block gives its content",
         R"({"type":"user","message":{"content":[{"type":"tool_result","content":"file created"}]}})", "file created"},
        {"text wins over content in a block", R"({"message":{"content":[{"text":"a","content":"b"}]}})", "a"},
        {"empty text still counts as a piece", R"({"message":{"content":[{"text":""},{"text":"b"}]}})", "\nb"},
        {"empty block array", R"({"message":{"content":[]},"text":"t"})", ""},
        {"message blocks not all objects fall through",
         R"({"message":{"content":["wow error",{"text":"x"}]},"text":"fallback"})", "fallback"},
        {"top-level blocks read text only", R"({"content":[{"text":"a"},{"content":"b"},{"text":"c"}]})", "a\nc"},
        {"top-level blocks not all objects", R"({"content":[{"text":"a"},1],"text":"t"})", "t"},
        {"message that is text", R"({"message":"error","text":"t"})", "t"},
        {"message without content", R"({"message":{"role":"user"},"content":[{"text":"x"}]})", "x"},
        {"numeric content", R"({"content":5})", ""},
        {"nothing", R"({"type":"user"})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text(map(c.line).payload, "content"), c.content);
    }
}

TEST(ClaudeEventMapper, TimeStamps) {
    struct Case {
        const char* name;
        const char* line;
        std::int64_t ts;
    };
    // Numbers are read as milliseconds whatever their size, so 1749895200 becomes 1749895.
    // Fractions are cut toward zero: -1500 gives -1, and half a second before the epoch gives 0.
    // Offsets are subtracted, so 05:30 at -04:30 is 10:00 UTC. The largest unsigned value fits a
    // signed 64-bit integer once divided by 1000, but 1e40 still does not and falls back to the
    // reading time.
    const Case cases[] = {
        {"utc with milliseconds", R"({"timestamp":"2025-06-14T10:00:00.123Z"})", 1749895200},
        {"utc without fraction", R"({"timestamp":"2025-06-14T10:00:00Z"})", 1749895200},
        {"fraction close to the next second", R"({"timestamp":"2025-06-14T10:00:00.999999999Z"})", 1749895200},
        {"positive offset", R"({"timestamp":"2025-06-14T12:00:00+02:00"})", 1749895200},
        {"negative offset", R"({"timestamp":"2025-06-14T05:30:00.5-04:30"})", 1749895200},
        {"before the epoch truncates toward zero", R"({"timestamp":"1969-12-31T23:59:59.5Z"})", 0},
        {"thirteen-digit milliseconds", R"({"timestamp":1749895200123})", 1749895200},
        {"ten digits taken as milliseconds", R"({"timestamp":1749895200})", 1749895},
        {"negative milliseconds", R"({"timestamp":-1500})", -1},
        {"fractional milliseconds", R"({"timestamp":1999.9})", 1},
        {"unsigned beyond int64", R"({"timestamp":18446744073709551615})", 18446744073709551},
        {"infinite number", R"({"timestamp":1e400})", kNow},
        {"beyond int64 after division", R"({"timestamp":1e40})", kNow},
        {"text that is no date", R"({"timestamp":"yesterday"})", kNow},
        {"numeric text is not tried as a number", R"({"timestamp":"1749895200123"})", kNow},
        {"date without time", R"({"timestamp":"2025-06-14"})", kNow},
        {"no zone", R"({"timestamp":"2025-06-14T10:00:00"})", kNow},
        {"impossible day", R"({"timestamp":"2025-02-30T10:00:00Z"})", kNow},
        {"hour 24", R"({"timestamp":"2025-06-14T24:00:00Z"})", kNow},
        {"empty fraction", R"({"timestamp":"2025-06-14T10:00:00.Z"})", kNow},
        {"space instead of T", R"({"timestamp":"2025-06-14 10:00:00Z"})", kNow},
        {"boolean", R"({"timestamp":true})", kNow},
        {"missing", R"({"timesstamp":"2025-06-14T10:00:00Z"})", kNow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(map(c.line).ts, c.ts);
    }
}

TEST(ClaudeEventMapper, ParseIsoReadsBothInternetForms) {
    using namespace std::chrono;
    const auto withFraction = ClaudeEventMapper::parseISO("2025-06-14T10:00:00.250Z");
    const auto without = ClaudeEventMapper::parseISO("2025-06-14T10:00:00Z");
    ASSERT_TRUE(withFraction && without);
    // parseISO keeps the fraction; cutting to whole seconds happens later, when the event's ts is
    // set.
    EXPECT_EQ(*withFraction - *without, milliseconds(250));
    EXPECT_EQ(duration_cast<seconds>(without->time_since_epoch()).count(), 1749895200);
    // Years 1 and 9999 lie outside the range of 64-bit nanoseconds, which reach about 292 years
    // either side of 1970, so the time point needs a coarser unit.
    EXPECT_TRUE(ClaudeEventMapper::parseISO("0001-01-01T00:00:00Z"));
    // The offset may also be written without its colon.
    EXPECT_TRUE(ClaudeEventMapper::parseISO("9999-12-31T23:59:59.999+0100"));
    EXPECT_FALSE(ClaudeEventMapper::parseISO(""));
    // The whole text has to match, so a valid date followed by anything else is refused.
    EXPECT_FALSE(ClaudeEventMapper::parseISO("2025-06-14T10:00:00Zjunk"));
}

TEST(ClaudeEventMapper, ValidJsonOfEveryShapeIsARecord) {
    // The arrays sit inside the record's own object, which is one level itself: 255 of them make
    // 256 levels and still parse, 256 make 257 and do not.
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    struct Case {
        const char* name;
        std::string line;
        const char* type;
        const char* content;
        std::int64_t ts;
    };
    const Case cases[] = {
        {"integer past 64 bits", R"({"type":"user","content":"x","n":123456789012345678901234567890})", "message", "x",
         kNow},
        {"number past a double", R"({"type":"user","content":"x","timestamp":1e400})", "message", "x", kNow},
        {"wide number elsewhere, time kept", R"({"type":"user","big":-1e400,"content":"x","timestamp":1749895200123})",
         "message", "x", 1749895200},
        {"repeated names: the last counts", R"({"type":"tool_use","type":"user","content":"a","content":"b"})",
         "message", "b", kNow},
        {"nesting at the limit", R"({"type":"file","content":"x","deep":)" + nested(255) + "}", "file", "x", kNow},
        {"nesting past the limit", R"({"type":"file","content":"x","deep":)" + nested(256) + "}", "error", "<absent>",
         kNow},
        {"malformed number", R"({"type":"user","content":"x","n":01})", "error", "<absent>", kNow},
        {"escapes unescaped", R"({"type":"user","content":"a\/b \u00e9 \ud83d\ude80 \"q\""})", "message",
         "a/b é 🚀 \"q\"", kNow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto event = map(c.line);
        EXPECT_EQ(event.type, c.type);
        EXPECT_EQ(text(event.payload, "content"), c.content);
        EXPECT_EQ(event.ts, c.ts);
    }
}

TEST(ClaudeEventMapper, OneMapperServesManyLines) {
    // The parser's buffers are reused; a long line followed by short ones must not leak old content.
    ClaudeEventMapper mapper;
    const std::string big = R"({"type":"user","content":")" + std::string(100000, 'b') + "\"}";
    EXPECT_EQ(mapper.parseLine(big, "s", 1, kNow).payload.at("content").as_string().size(), 100000u);
    // A failed parse between two good ones checks that the mapper recovers and carries no error
    // state over.
    EXPECT_EQ(mapper.parseLine("oops", "s", 2, kNow).type, "error");
    EXPECT_EQ(mapper.parseLine(R"({"type":"user","content":"small"})", "s", 3, kNow).payload.at("content"), "small");
    // userText gives the text of user records only. Another kind, or a line that is no record,
    // gives nullopt, which a caller can tell apart from a user record with empty text.
    EXPECT_EQ(mapper.userText(R"({"type":"user","message":{"content":"hi"}})"), "hi");
    EXPECT_EQ(mapper.userText(R"({"type":"assistant","content":"hi"})"), std::nullopt);
    EXPECT_EQ(mapper.userText("[]"), std::nullopt);
}

TEST(ClaudeEventMapper, CarriageReturnBeforeTheLineFeedIsWhiteSpace) {
    // Logs are split at line feeds alone, so a CRLF file hands over lines that still end in a
    // carriage return. JSON allows it as white space after the object; treating it as trailing
    // garbage would turn such a file's records into errors.
    const auto event = map("{\"type\":\"user\",\"content\":\"hi\"}\r");
    EXPECT_EQ(event.type, "message");
    EXPECT_EQ(text(event.payload, "content"), "hi");
}

} // namespace

} // namespace veq
