/*
 * Fixes the JSON that requests, responses and payload records take on the wire, along with the
 * error texts placed in failures. Request tests feed text to the parser and check either the error
 * or the fields it fills in; response and record tests serialise a value and usually parse it
 * back, so that key order does not matter. Where the written form itself counts, such as escaping,
 * spacing and integers, they look at the raw text instead.
 */
#include "VEQTandrel/core/AdapterDescriptor.h"
#include "VEQTandrel/core/BlobMeta.h"
#include "VEQTandrel/core/DeviceInfoPayload.h"
#include "VEQTandrel/core/SessionEvent.h"
#include "VEQTandrel/core/SessionSummary.h"
#include "VEQTandrel/core/VEQJson.h"
#include "VEQTandrel/core/VEQRequest.h"
#include "VEQTandrel/core/VEQResponse.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace veq {

namespace {

namespace json = boost::json;

// The description takes one of three forms: the code alone, the code with a size in parentheses
// for an oversized frame, or the code, a colon and the detail. An empty detail still leaves the
// colon and the space.
TEST(VEQError, CodesAndDescriptions) {
    const struct {
        VEQError error;
        const char* code;
        const char* description;
    } cases[] = {
        {VEQError::frameTooLarge(1048577), "FRAME_TOO_LARGE", "FRAME_TOO_LARGE(1048577)"},
        {VEQError::handshakeFailed("AUTH_SIGNATURE_INVALID"), "HANDSHAKE_FAILED",
         "HANDSHAKE_FAILED: AUTH_SIGNATURE_INVALID"},
        {VEQError::cryptoFailed(""), "CRYPTO_FAILED", "CRYPTO_FAILED: "},
        {VEQError::ioFailed("LISTEN_FAILED port=6769"), "IO_FAILED", "IO_FAILED: LISTEN_FAILED port=6769"},
        {VEQError::unknownMethod("x.y"), "UNKNOWN_METHOD", "UNKNOWN_METHOD: x.y"},
        {VEQError::badParams("缺少 method"), "BAD_PARAMS", "BAD_PARAMS: 缺少 method"},
        {VEQError::badFrame(), "BAD_FRAME", "BAD_FRAME"},
        {VEQError::notPaired(), "NOT_PAIRED", "NOT_PAIRED"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.description(), c.description);
        // what() returns a C string, so it is compared by content; a plain equality check would
        // compare pointers.
        EXPECT_STREQ(c.error.what(), c.description);
    }
}

// There are two kinds of refusal. Text that is not exactly one JSON object gets the first message,
// trailing characters included; an object whose method is absent, not a string or empty gets the
// second.
TEST(VEQRequest, RefusesWhatIsNotARequestObject) {
    const struct {
        const char* json;
        const char* detail;
    } cases[] = {
        {"", "request 不是 JSON 对象"},
        {"null", "request 不是 JSON 对象"},
        {"\"ping\"", "request 不是 JSON 对象"},
        {"42", "request 不是 JSON 对象"},
        {R"([{"method":"ping"}])", "request 不是 JSON 对象"},
        {"{method:ping}", "request 不是 JSON 对象"},
        {R"({"method":"ping"} trailing)", "request 不是 JSON 对象"},
        {"{\"id\":1}", "缺少 method"},
        {"{\"method\":null}", "缺少 method"},
        {"{\"method\":5}", "缺少 method"},
        {R"({"method":""})", "缺少 method"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto request = VEQRequest::parse(c.json);
        ASSERT_FALSE(request.ok());
        EXPECT_EQ(request.error(), VEQError::badParams(c.detail));
    }
}

// A request with a usable method is accepted whatever its id and params look like: an unusable id
// becomes 0 and params that are not an object become an empty one.
TEST(VEQRequest, IdAndParamsNeverFailParsing) {
    const struct {
        const char* json;
        // Integral doubles count as integers, so 2.0 gives 2 while 2.5 gives 0. The lowest 64-bit
        // value is kept, but 9223372036854775808 is one above the highest and gives 0 instead of
        // wrapping round to a negative id.
        std::int64_t id;
        const char* params;
    } cases[] = {
        {R"({"method":"ping"})", 0, "{}"},
        {R"({"method":"ping","id":7})", 7, "{}"},
        {R"({"method":"ping","id":2.0})", 2, "{}"},
        {R"({"method":"ping","id":2.5})", 0, "{}"},
        {R"({"method":"ping","id":"7"})", 0, "{}"},
        {R"({"method":"ping","id":null})", 0, "{}"},
        {R"({"method":"ping","id":-9223372036854775808})", INT64_MIN, "{}"},
        {R"({"method":"ping","id":9223372036854775808})", 0, "{}"},
        {R"({"method":"ping","id":1e300})", 0, "{}"},
        {R"({"method":"ping","params":[1,2]})", 0, "{}"},
        {R"({"method":"ping","params":"x"})", 0, "{}"},
        {R"({"method":"session.list","id":3,"params":{"limit":5},"extra":true})", 3, R"({"limit":5})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto request = VEQRequest::parse(c.json);
        ASSERT_TRUE(request.ok());
        EXPECT_EQ(request->id, c.id);
        // The object is wrapped in a value because json::parse returns a value, and both sides
        // need the same type.
        EXPECT_EQ(json::value(request->params), json::parse(c.params));
    }
    // Blank is not the same as empty: the method is neither trimmed nor refused.
    EXPECT_EQ(VEQRequest::parse(R"({"method":"  "})")->method, "  ");
}

TEST(VEQRequest, DeepNestingIsNotJsonRatherThanACrash) {
    // The brackets are balanced and the two closing braces complete the text, so depth is the sole
    // reason for refusing it. It must come back as an ordinary error, without exhausting the
    // stack.
    std::string deep = R"({"method":"ping","params":{"a":)";
    deep.append(100000, '[');
    deep.append(100000, ']');
    deep += "}}";
    const auto request = VEQRequest::parse(deep);
    ASSERT_FALSE(request.ok());
    EXPECT_EQ(request.error(), VEQError::badParams("request 不是 JSON 对象"));
}

TEST(VEQResponse, SerialisesTheTwoWireShapes) {
    EXPECT_EQ(json::parse(VEQResponse::success(4, json::object{}).toJSONData()),
              json::parse(R"({"id":4,"ok":true,"data":{}})"));
    // The ok flag selects the shape. This success carries an error text that must be dropped, and
    // its missing data is written as an empty object.
    VEQResponse noData{5, true, std::nullopt, std::string("IGNORED"), std::nullopt};
    EXPECT_EQ(json::parse(noData.toJSONData()), json::parse(R"({"id":5,"ok":true,"data":{}})"));
    // The reverse case: the data value 1 is left out, and a failure without code or message gets
    // "UNKNOWN" and an empty string.
    VEQResponse bare{6, false, json::value(1), std::nullopt, std::nullopt};
    EXPECT_EQ(json::parse(bare.toJSONData()),
              json::parse(R"({"id":6,"ok":false,"error":{"code":"UNKNOWN","msg":""}})"));
    // The message repeats the full description, so the code appears in both members.
    EXPECT_EQ(json::parse(VEQResponse::failure(7, VEQError::unknownMethod("nope")).toJSONData()),
              json::parse(R"({"id":7,"ok":false,"error":{"code":"UNKNOWN_METHOD","msg":"UNKNOWN_METHOD: nope"}})"));
}

TEST(VEQResponse, WritesCompactTextWithEscapedSlashesAndRawUtf8) {
    const auto text = VEQResponse::success(1, json::object{{"path", "a/b"}, {"名", "值"}}).toJSONData();
    // The slash is written with a backslash before it, which a JSON parser reads back as a plain
    // slash, as the last check shows.
    EXPECT_NE(text.find(R"("a\/b")"), std::string::npos);
    EXPECT_NE(text.find("\"名\":\"值\""), std::string::npos);
    // None of the keys or values contains a space or line break, so one found here would come from
    // the formatting.
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(json::parse(text).at("data").at("path"), "a/b");
}

TEST(PayloadRecords, EveryKeyIsAlwaysPresent) {
    // Empty strings and zeros must still be written, so that a reader can rely on the keys being
    // there.
    const SessionSummary empty{};
    const auto summary = json::parse(VEQResponse::success(1, empty.toDict()).toJSONData()).at("data");
    EXPECT_EQ(
        summary,
        json::parse(R"({"session_id":"","adapter_id":"","title":"","updated_at":0,"event_count":0,"workspace":""})"));

    // The final empty braces are the adapter list, which must appear as an empty array and not be
    // left out.
    const DeviceInfoPayload device{"D", "Mac", "Model · Linux 6.1", "0.1.0", 1700000000, {}};
    EXPECT_EQ(
        json::value(device.toDict()),
        json::parse(
            R"({"device_id":"D","name":"Mac","model":"Model · Linux 6.1","version":"0.1.0","clock":1700000000,"adapters":[]})"));

    const AdapterDescriptor adapter{"krh", "Kestrune Harness", "online", {"read", "artifact"}};
    EXPECT_EQ(
        json::value(adapter.toDict()),
        json::parse(R"({"id":"krh","name":"Kestrune Harness","health":"online","capabilities":["read","artifact"]})"));
    EXPECT_EQ(json::value(BlobMeta{12, "image/png", "a.png"}.toDict()),
              json::parse(R"({"size":12,"mime":"image/png","name":"a.png"})"));
}

TEST(PayloadRecords, EventPayloadIsCopiedUnchangedAndTimesStayIntegers) {
    // Nulls sit both inside a list and as a member, where a copy that skips empty values would
    // lose them.
    const auto payload = json::parse(R"({"text":"hi","nested":{"list":[1,null,{"x":false}]},"none":null})").as_object();
    const SessionEvent event{"s1", 3, 1700000001, "message", payload};
    const auto back = json::parse(VEQResponse::success(1, event.toDict()).toJSONData()).at("data");
    EXPECT_EQ(back.at("payload"), json::value(payload));
    const SessionSummary summary{"s", "a", "t", 1700000002, 9, "w"};
    const auto text = VEQResponse::success(1, summary.toDict()).toJSONData();
    // Searched in the raw text, because a number written in exponent form, such as 1.700000002E9,
    // must not pass.
    EXPECT_NE(text.find("\"updated_at\":1700000002"), std::string::npos);
}

TEST(VEQJson, PrettyFormIsTwoSpaceIndentedWithSpacedColons) {
    const json::object record{{"device_id", "AB/CD"}, {"created_at", 1700000000}};
    // Slashes are escaped as in the compact form, keys keep their insertion order and no line
    // break follows the closing brace.
    EXPECT_EQ(VEQJson::serializePretty(record), "{\n  \"device_id\" : \"AB\\/CD\",\n  \"created_at\" : 1700000000\n}");
}

} // namespace

} // namespace veq
