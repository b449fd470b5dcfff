// The reply line made in place against the plain way of making it: the response built as one JSON
// object and serialised, "/" escaped, sealed into a fresh box, framed and Base64-encoded, each step
// a copy of its own. Both must give the same bytes for every answer a phone can get.

#include "VEQTandrel/server/SealedReply.h"

#include "VEQTandrel/adapters/ClaudeCodeAdapter.h"
#include "VEQTandrel/core/Base64.h"
#include "VEQTandrel/core/VEQFrameCodec.h"
#include "VEQTandrel/core/VEQJson.h"
#include "VEQTandrel/core/VEQKeyStore.h"
#include "VEQTandrel/core/VEQSessionCipher.h"
#include "VEQTandrel/platform/InMemoryCredentialStore.h"
#include "VEQTandrel/server/MessageRouter.h"

#include "ServerFixtures.h"
#include "support/TestSupport.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace veq {
namespace veqtest {
namespace {

const std::filesystem::path kLogs = std::filesystem::path(VEQ_TEST_DATA_DIR) / "claude-code-logs";

std::unique_ptr<VEQSessionCipher> cipher() {
    const veq::Bytes secret(32, 0x42);
    return VEQSessionCipher::make(secret, veq::Bytes(16, 1), veq::Bytes(16, 2)).value();
}

// The line as it was made before, one copy per step.
std::string plainLine(const VEQResponse& response, VEQSessionCipher& cipher) {
    const auto text = [](const VEQResponse& r) {
        boost::json::object object;
        object["id"] = r.id;
        object["ok"] = r.ok;
        if (r.ok) {
            object["data"] = r.data ? *r.data : boost::json::object{};
        } else {
            object["error"] =
                boost::json::object{{"code", r.errorCode.value_or("UNKNOWN")}, {"msg", r.errorMessage.value_or("")}};
        }
        std::string escaped;
        for (char c : boost::json::serialize(object)) {
            if (c == '/') escaped.push_back('\\');
            escaped.push_back(c);
        }
        return escaped;
    };
    auto json = text(response);
    const auto frameLength = json.size() + 12 + 16 + 3;
    if (frameLength > static_cast<std::size_t>(VEQ::maxFrameBytes)) {
        const auto error = VEQError::frameTooLarge(static_cast<std::int64_t>(frameLength));
        json = text(VEQResponse::failure(response.id, error.code(), error.description()));
    }
    auto box = cipher.seal(veq::bytesOf(json)).value();
    return VEQFrameCodec::encodeBase64(VEQFrame(VEQ::frameBinary, std::move(box))).value() + "\n";
}

class SealedReplyTest : public ::testing::Test {
protected:
    // Two ciphers with the same keys and counters: one for each way. The line is written into storage
    // from `pool`, when there is one, and given back to it afterwards, as a transport does once the
    // line is written: later lines reuse it, longer and shorter.
    std::string expectSameLine(const VEQResponse& response, LinePool* pool) {
        const auto expected = plainLine(response, *plain_);
        auto line = SealedReply::write(response, *inPlace_, pool);
        EXPECT_TRUE(line.ok());
        if (!line) return {};
        EXPECT_EQ(*line, expected) << VEQJson::serialize(response.data.value_or(nullptr)).substr(0, 200);
        if (pool) pool->give(*line);
        return std::move(line).value();
    }

    std::unique_ptr<VEQSessionCipher> plain_ = cipher();
    std::unique_ptr<VEQSessionCipher> inPlace_ = cipher();
};

// Every answer the router gives over the real logs: lists, whole sessions, one event, none, and
// requests that fail; the storage is reused throughout, so lines grow and shrink in it.
TEST_F(SealedReplyTest, EveryAnswerOverTheRealLogsIsTheSameLine) {
    ScratchDir dir;
    for (const char* name : {"edge_cases", "representative_messages", "session_b", "todowrite_examples"})
        writeFile(dir / ("projects/-Users-dev-log-viewer/" + std::string(name) + ".jsonl"),
                  readFile(kLogs / (std::string(name) + ".jsonl")));
    VEQKeyStore keyStore(dir / "keys", std::make_shared<platform::InMemoryCredentialStore>());
    const MessageRouter router("MAC", "Mac/Studio", "0.1.0",
                               {std::make_shared<ClaudeCodeAdapter>(dir.path() / "projects")}, keyStore, {}, nullptr);
    std::vector<VEQRequest> requests{{1, "session.list", {}}, {2, "session.list", {{"limit", 1}}},
                                     {3, "adapter.list", {}}, {4, "session.get", {}},
                                     {5, "nope", {}},         {6, "session.get", {{"session_id", "missing"}}}};
    for (const char* session : {"edge_cases", "representative_messages", "session_b", "todowrite_examples"})
        for (const auto& [since, limit] : std::vector<std::pair<int, int>>{{0, 1000}, {0, 1}, {5, 3}, {1000, 10}})
            requests.push_back({7, "session.get", {{"session_id", session}, {"since_seq", since}, {"limit", limit}}});
    LinePool pool;
    for (const auto& request : requests) {
        SCOPED_TRACE(request.method + " " + VEQJson::serialize(request.params));
        expectSameLine(router.handle(request, nullptr), &pool);
    }
}

TEST_F(SealedReplyTest, EdgeCasesAreTheSameLine) {
    const std::string nearTheCap(1048576 - 64, 'x');
    const VEQResponse cases[] = {
        VEQResponse::success(1, boost::json::object{}),
        VEQResponse::success(-7, boost::json::object{{"events", boost::json::array{}}, {"has_more", false}}),
        VEQResponse::success(2, boost::json::array{boost::json::object{{"path", "/a/b"}, {"t", "\x01\"\\/é"}}}),
        VEQResponse{3, true, std::nullopt, std::nullopt, std::nullopt},
        VEQResponse::failure(4, "BAD_PARAMS", "BAD_PARAMS: 会话不存在: a/b"),
        VEQResponse{5, false, std::nullopt, std::nullopt, std::nullopt},
        // A frame of the limit exactly, one byte over it, and far over it: the frame holds 3 bytes of
        // header past its length field, the box's 28 and the JSON, of which 28 are around the string
        // ({"id":6,"ok":true,"data":""}).
        VEQResponse::success(6, boost::json::string(std::string(1048576 - 3 - 28 - 28, 'y'))),
        VEQResponse::success(7, boost::json::string(std::string(1048576 - 3 - 28 - 28 + 1, 'y'))),
        VEQResponse::success(8, boost::json::array(8, boost::json::string(nearTheCap))),
    };
    LogCapture log;
    for (const bool pooled : {false, true}) {
        LinePool pool;
        for (const auto& response : cases) {
            SCOPED_TRACE(response.id);
            expectSameLine(response, pooled ? &pool : nullptr);
        }
    }
    EXPECT_FALSE(log.contains("FRAME_TOO_LARGE(1048576)")) << "the limit itself fits";
    EXPECT_TRUE(log.contains("FRAME_TOO_LARGE(1048577)"));
}

// A reply too large for a frame is measured as it is written, never held whole; the phone learns
// its full length all the same.
TEST_F(SealedReplyTest, AReplyOverTheCapIsAnsweredWithItsWholeLength) {
    LogCapture log;
    const auto response = VEQResponse::success(9, boost::json::string(std::string(3 * 1048576, '/')));
    const auto line = expectSameLine(response, nullptr);
    const std::size_t json = std::string_view(R"({"id":9,"ok":true,"data":")").size() + 2 * 3 * 1048576 + 2;
    EXPECT_TRUE(log.contains("发送响应失败: FRAME_TOO_LARGE(" + std::to_string(json + 28 + 3) + ")"));
    EXPECT_LT(line.size(), 1024u);
}

} // namespace
} // namespace veqtest
} // namespace veq
