// Framing and frame dispatch of one connection, driven through a fake transport (no sockets).

#include "VEQTandrel/core/Base64.h"
#include "VEQTandrel/core/VEQJson.h"
#include "VEQTandrel/core/VEQKeyStore.h"
#include "VEQTandrel/platform/InMemoryCredentialStore.h"
#include "VEQTandrel/platform/ThreadAffinity.h"
#include "VEQTandrel/server/MessageRouter.h"
#include "VEQTandrel/server/VEQConnection.h"

#include "ServerFixtures.h"
#include "support/ManualClock.h"
#include "support/TestPhone.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

namespace veq {

namespace veqtest {
namespace {

class ConnectionHarness {
public:
    // Lets a test choose the connection's hooks; onClose is the harness's own.
    using Configure = std::function<void(ConnectionHarness&, VEQConnection::Hooks&)>;

    explicit ConnectionHarness(VEQTransportKind kind = VEQTransportKind::tcp, const std::string& deviceId = "PHONE-1",
                               const Configure& configure = {})
        : keyStore(dir.path(), std::make_shared<platform::InMemoryCredentialStore>()),
          transport(std::make_shared<FakeTransport>(kind)), phone(deviceId, PhoneKey::generate()) {
        paired.add(deviceId, phone.signingKey().publicX963());
        VEQConnection::Hooks hooks;
        if (configure) configure(*this, hooks);
        hooks.onClose = [this](VEQConnection&) { ++closes; };
        auto made = VEQConnection::make(
            transport, [this](const std::string& id) { return paired.lookup(id); },
            [this](const VEQRequest& request, VEQConnection&) { return answer(request); }, keyStore, std::move(hooks));
        EXPECT_TRUE(made.ok());
        connection = std::move(made).value();
        connection->start();
    }

    // A router without a pair handler, kept alive by the harness.
    std::shared_ptr<MessageRouter> makeRouter() {
        router = std::make_shared<MessageRouter>("MAC", "Mac", "0.1.0", std::vector<std::shared_ptr<AgentAdapter>>{},
                                                 keyStore, std::vector<std::filesystem::path>{}, nullptr);
        return router;
    }

    VEQResponse answer(const VEQRequest& request) {
        handled.push_back(request);
        if (request.method == "huge")
            return VEQResponse::success(request.id, boost::json::string(std::string(1100000, 'x')));
        return VEQResponse::success(request.id, boost::json::object{{"method", request.method}});
    }

    void feed(std::string_view bytes) { connection->receiveBytes(veq::bytesOf(bytes)); }

    std::vector<VEQFrame> frames() const { return transport->sentFrames(); }
    std::optional<boost::json::object> handshakeReply(std::size_t index) const {
        const auto all = frames();
        if (index >= all.size() || all[index].type != 1) return std::nullopt;
        return VEQJson::parseObject(veq::textOf(all[index].payload));
    }
    std::optional<boost::json::object> response(std::size_t index) const {
        const auto all = frames();
        if (index >= all.size() || all[index].type != 3) return std::nullopt;
        auto plain = phone.session().open(all[index].payload);
        if (!plain) return std::nullopt;
        return VEQJson::parseObject(veq::textOf(*plain));
    }

    // Runs hello and auth; the transport then holds hello_ack and auth_ok after what it held before.
    void authenticate() {
        const auto base = transport->sent.size();
        feed(phone.helloLine());
        auto ack = handshakeReply(base);
        ASSERT_TRUE(ack);
        auto macKey = keyStore.signingPublicKeyData();
        ASSERT_TRUE(macKey.ok());
        ASSERT_TRUE(phone.acceptHelloAck(*ack, *macKey));
        EXPECT_TRUE(phone.macSignatureVerified());
        feed(phone.authLine());
        auto ok = handshakeReply(base + 1);
        ASSERT_TRUE(ok);
        EXPECT_EQ(VEQJson::serialize(*ok), R"({"step":"auth_ok"})");
        ASSERT_TRUE(connection->isAuthenticated());
    }

    std::string sealedLine(std::string_view json) const {
        return frameLine(3, phone.session().seal(veq::bytesOf(json)));
    }

    ScratchDir dir;
    VEQKeyStore keyStore;
    PairedPhones paired;
    std::shared_ptr<FakeTransport> transport;
    PhoneHandshake phone;
    std::shared_ptr<MessageRouter> router;
    std::shared_ptr<VEQConnection> connection;
    std::vector<VEQRequest> handled;
    int closes = 0;
};

std::string helloPayloadLine(PhoneHandshake& phone) { return phone.helloLine(); }

// The Base64 text of the hello frame, without its line feed.
std::string helloText(PhoneHandshake& phone) {
    auto line = helloPayloadLine(phone);
    line.pop_back();
    return line;
}

struct FramingCase {
    const char* name;
    // Builds the chunks fed one receive at a time from the hello line's text.
    std::vector<std::string> (*chunks)(PhoneHandshake&);
    std::size_t expectedAcks;
};

const FramingCase kFramingCases[] = {
    {"LineSplitAcrossReadsIsHandledOnceComplete",
     [](PhoneHandshake& p) {
         auto t = helloText(p);
         return std::vector<std::string>{t.substr(0, 5), t.substr(5, 20), t.substr(25) + "\n"};
     },
     1},
    {"TwoLinesInOneRead",
     [](PhoneHandshake& p) { return std::vector<std::string>{helloText(p) + "\n" + helloText(p) + "\n"}; }, 2},
    {"TwoFramesInOneLine", [](PhoneHandshake& p) { return std::vector<std::string>{concatenatedFrames(p, 2) + "\n"}; },
     2},
    {"CutLastFrameDropsOnlyItsBytes",
     [](PhoneHandshake& p) {
         return std::vector<std::string>{concatenatedFrames(p, 2, 3) + "\n" + helloText(p) + "\n"};
     },
     2},
    {"CarriageReturnLineFeed", [](PhoneHandshake& p) { return std::vector<std::string>{helloText(p) + "\r\n"}; }, 1},
    {"UnicodeSpacesAroundLine",
     [](PhoneHandshake& p) { return std::vector<std::string>{"\u3000 " + helloText(p) + "\u00A0\n"}; }, 1},
    {"NoLineFeedYet", [](PhoneHandshake& p) { return std::vector<std::string>{helloText(p)}; }, 0},
    {"EmptyAndBlankLines", [](PhoneHandshake&) { return std::vector<std::string>{"\n   \n\t\n"}; }, 0},
    {"InvalidBase64",
     [](PhoneHandshake& p) {
         return std::vector<std::string>{helloText(p).substr(1) + "\n", "AA=A\n", "@@@@\n"};
     },
     0},
    {"InvalidUtf8",
     [](PhoneHandshake& p) {
         return std::vector<std::string>{helloText(p) + "\xff\n", "\xc3\x28\n"};
     },
     0},
    {"LengthFieldBelowThree",
     [](PhoneHandshake&) {
         return std::vector<std::string>{Base64::encode(veq::Bytes{0, 0, 0, 2, 1, 1, 0}) + "\n"};
     },
     0},
};

class ConnectionFramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(ConnectionFramingTest, HandlesEachCompleteFrameOnce) {
    ConnectionHarness harness;
    for (const auto& chunk : GetParam().chunks(harness.phone))
        harness.feed(chunk);
    const auto frames = harness.frames();
    EXPECT_EQ(frames.size(), GetParam().expectedAcks);
    for (const auto& frame : frames) {
        EXPECT_EQ(frame.type, 1);
        auto reply = VEQJson::parseObject(veq::textOf(frame.payload));
        ASSERT_TRUE(reply);
        EXPECT_EQ(VEQJson::stringMember(*reply, "step"), "hello_ack");
    }
    EXPECT_FALSE(harness.connection->isClosed());
}

INSTANTIATE_TEST_SUITE_P(Lines, ConnectionFramingTest, ::testing::ValuesIn(kFramingCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(ConnectionWebSocketTest, EachMessageEndsALine) {
    ConnectionHarness harness(VEQTransportKind::webSocket);
    const auto text = helloText(harness.phone);
    for (const auto& message : {text, text + "\n", text + "\n" + text})
        harness.connection->receiveMessage(veq::bytesOf(message));
    harness.connection->receiveMessage({});
    EXPECT_EQ(harness.frames().size(), 4u);
}

std::string typeOneLine(std::string_view payload) { return frameLine(1, veq::bytesOf(payload)); }

struct FailureCase {
    const char* name;
    std::string (*line)(ConnectionHarness&);
    // What a phone with a session sees: the error code and message of the sealed reply at id 0.
    const char* code;
    const char* message;
};

const FailureCase kFailureCases[] = {
    {"PayloadIsArray", [](ConnectionHarness&) { return typeOneLine("[1,2]"); }, "BAD_FRAME", "BAD_FRAME"},
    {"PayloadIsNotJson", [](ConnectionHarness&) { return typeOneLine("{nope"); }, "BAD_FRAME", "BAD_FRAME"},
    {"StepMissing", [](ConnectionHarness&) { return typeOneLine(R"({"x":1})"); }, "HANDSHAKE_FAILED",
     "HANDSHAKE_FAILED: UNKNOWN_STEP:"},
    {"StepUnknown", [](ConnectionHarness&) { return typeOneLine(R"({"step":"bye"})"); }, "HANDSHAKE_FAILED",
     "HANDSHAKE_FAILED: UNKNOWN_STEP:bye"},
    {"UnknownFrameType", [](ConnectionHarness&) { return frameLine(2, veq::bytesOf("{}")); }, "BAD_FRAME", "BAD_FRAME"},
    {"TamperedBox",
     [](ConnectionHarness& h) {
         auto box = h.phone.session().seal(veq::bytesOf(R"({"id":5,"method":"ping"})"));
         box[14] ^= 1;
         return frameLine(3, box);
     },
     "CRYPTO_FAILED", "CRYPTO_FAILED: DECRYPT_FAILED"},
    {"BoxSealedWithWrongKey", [](ConnectionHarness&) { return frameLine(3, randomBytes(60)); }, "CRYPTO_FAILED",
     "CRYPTO_FAILED: DECRYPT_FAILED"},
    {"RequestWithoutMethod", [](ConnectionHarness& h) { return h.sealedLine(R"({"id":9,"params":{}})"); }, "BAD_PARAMS",
     "BAD_PARAMS: request 不是合法 JSON"},
    {"RequestNotObject", [](ConnectionHarness& h) { return h.sealedLine("[]"); }, "BAD_PARAMS",
     "BAD_PARAMS: request 不是合法 JSON"},
};

class ConnectionFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ConnectionFailureTest, BeforeAuthNothingIsSentAndTheConnectionStaysOpen) {
    ConnectionHarness harness;
    harness.feed(harness.phone.helloLine()); // gives the phone a session key to seal with
    const auto before = harness.transport->sent.size();
    auto ack = harness.handshakeReply(0);
    ASSERT_TRUE(ack);
    ASSERT_TRUE(harness.phone.acceptHelloAck(*ack, std::nullopt));
    (void)harness.phone.authLine(); // derives the keys without sending the auth
    harness.feed(GetParam().line(harness));
    EXPECT_EQ(harness.transport->sent.size(), before);
    EXPECT_FALSE(harness.connection->isClosed());
    EXPECT_TRUE(harness.handled.empty());
}

TEST_P(ConnectionFailureTest, AfterAuthASealedErrorWithIdZeroAndTheNextRequestIsAnswered) {
    ConnectionHarness harness;
    harness.authenticate();
    LogCapture log;
    harness.feed(GetParam().line(harness));
    auto error = harness.response(2);
    ASSERT_TRUE(error) << "no sealed reply";
    EXPECT_EQ(VEQJson::serialize(*error),
              VEQJson::serialize(boost::json::object{
                  {"id", 0}, {"ok", false}, {"error", {{"code", GetParam().code}, {"msg", GetParam().message}}}}));
    EXPECT_EQ(log.contains("解密失败（tag 不匹配，通常是对端密钥格式不一致）"),
              std::string(GetParam().code) == "CRYPTO_FAILED");

    harness.feed(harness.sealedLine(R"({"id":8,"method":"ping"})"));
    auto next = harness.response(3);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->at("id").as_int64(), 8);
    EXPECT_FALSE(harness.connection->isClosed());
}

INSTANTIATE_TEST_SUITE_P(Table, ConnectionFailureTest, ::testing::ValuesIn(kFailureCases),
                         [](const auto& param) { return std::string(param.param.name); });

struct ClosingCase {
    const char* name;
    std::string (*line)(ConnectionHarness&);
    const char* logLine;
};

const ClosingCase kClosingCases[] = {
    {"HelloWithoutKey", [](ConnectionHarness&) { return typeOneLine(R"({"step":"hello","n_i":""})"); },
     "握手失败: HANDSHAKE_FAILED: HELLO_MISSING_E_I_PUB"},
    {"HelloWithShortKey",
     [](ConnectionHarness&) { return typeOneLine(R"({"step":"hello","e_i_pub":"AQ==","n_i":""})"); },
     "握手失败: HANDSHAKE_FAILED: E_I_PUB_NOT_X963_65(count=1)"},
    {"AuthBeforeHello",
     [](ConnectionHarness&) { return typeOneLine(R"({"step":"auth","device_id":"PHONE-1","sig":"AA=="})"); },
     "握手失败: HANDSHAKE_FAILED: AUTH_BEFORE_HELLO"},
    {"AuthFromUnpairedDevice",
     [](ConnectionHarness& h) {
         h.feed(h.phone.helloLine());
         return typeOneLine(R"({"step":"auth","device_id":"STRANGER","sig":"AA=="})");
     },
     "握手失败: NOT_PAIRED"},
    {"AuthWithBadSignature",
     [](ConnectionHarness& h) {
         h.feed(h.phone.helloLine());
         return typeOneLine(R"({"step":"auth","device_id":"PHONE-1","sig":"AAAA"})");
     },
     "握手失败: HANDSHAKE_FAILED: AUTH_SIGNATURE_INVALID"},
};

class ConnectionClosingTest : public ::testing::TestWithParam<ClosingCase> {};

TEST_P(ConnectionClosingTest, FailedStepLogsClosesOnceAndSendsNothing) {
    ConnectionHarness harness;
    LogCapture log;
    auto line = GetParam().line(harness);
    const auto before = harness.transport->sent.size();
    // A valid hello behind the failing line in the same read must not be answered.
    harness.feed(line + harness.phone.helloLine());
    EXPECT_TRUE(log.contains(GetParam().logLine)) << GetParam().logLine;
    EXPECT_TRUE(harness.connection->isClosed());
    EXPECT_EQ(harness.closes, 1);
    EXPECT_EQ(harness.transport->closeReasons, std::vector<VEQCloseReason>{VEQCloseReason::handshakeFailed});
    EXPECT_EQ(harness.transport->sent.size(), before);
    harness.connection->close(VEQCloseReason::serverStopping);
    EXPECT_EQ(harness.closes, 1);
}

INSTANTIATE_TEST_SUITE_P(Table, ConnectionClosingTest, ::testing::ValuesIn(kClosingCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(ConnectionTest, AuthLogsPeerAndRawSignatureIsAccepted) {
    ConnectionHarness harness;
    LogCapture log;
    harness.feed(harness.phone.helloLine());
    ASSERT_TRUE(harness.phone.acceptHelloAck(*harness.handshakeReply(0), std::nullopt));
    harness.feed(harness.phone.authLine(/*rawSignature=*/true));
    EXPECT_TRUE(harness.connection->isAuthenticated());
    EXPECT_TRUE(log.contains("握手完成 peer=PHONE-1"));
    harness.feed(harness.sealedLine(R"({"id":3,"method":"ping","params":{}})"));
    ASSERT_EQ(harness.handled.size(), 1u);
    EXPECT_EQ(harness.handled[0].method, "ping");
    EXPECT_EQ(harness.response(2)->at("id").as_int64(), 3);
}

// The device id is the phone's own text: logged, it must not be able to forge or erase log lines.
TEST(ConnectionTest, PeerDeviceIdIsLoggedAsPlainText) {
    // NOLINTNEXTLINE(misc-misleading-bidirectional): a hostile, unclosed override
    ConnectionHarness harness(VEQTransportKind::tcp, "PHONE\n[00:00:00.000] \u2705 forged\x1b[2J\u202E");
    LogCapture log;
    harness.authenticate();
    EXPECT_EQ(log.lines(), std::vector<std::string>{"握手完成 peer=PHONE[00:00:00.000] \u2705 forged[2J"});
}

TEST(ConnectionTest, SecondAuthOnAnEstablishedConnectionIsRefusedAndCloses) {
    ConnectionHarness harness;
    harness.authenticate();
    LogCapture log;
    harness.feed(harness.phone.authLine());
    EXPECT_TRUE(harness.connection->isClosed());
    EXPECT_TRUE(log.contains("握手失败: HANDSHAKE_FAILED"));
}

TEST(ConnectionTest, ResponseTooLargeForAFrameIsAnsweredWithFrameTooLarge) {
    ConnectionHarness harness;
    harness.authenticate();
    LogCapture log;
    harness.feed(harness.sealedLine(R"({"id":41,"method":"huge"})") +
                 harness.sealedLine(R"({"id":42,"method":"ping"})"));
    auto error = harness.response(2);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->at("id").as_int64(), 41);
    EXPECT_EQ(error->at("error").at("code").as_string(), "FRAME_TOO_LARGE");
    EXPECT_TRUE(error->at("error").at("msg").as_string().starts_with("FRAME_TOO_LARGE("));
    EXPECT_TRUE(log.contains("发送响应失败: FRAME_TOO_LARGE("));
    EXPECT_EQ(harness.response(3)->at("id").as_int64(), 42);
}

TEST(ConnectionTest, PairRequestWithoutRouterAnswersPairingDisabledInPlaintextEvenAfterAuth) {
    ConnectionHarness harness;
    const auto pairLine = typeOneLine(R"({"step":"pair_request","id":7,"params":{}})");
    harness.feed(pairLine);
    harness.authenticate();
    harness.feed(pairLine);
    for (std::size_t index : {0u, 3u}) {
        auto reply = harness.handshakeReply(index);
        ASSERT_TRUE(reply) << index;
        EXPECT_EQ(VEQJson::serialize(*reply), R"({"step":"pair_result","ok":false,"code":"PAIRING_DISABLED"})");
    }
    EXPECT_FALSE(harness.connection->isClosed());
}

TEST(ConnectionTest, LinesBehindAPairRequestWaitForItsAnswer) {
    std::deque<std::pair<std::function<std::string()>, std::function<void(std::string)>>> jobs;
    ConnectionHarness harness(VEQTransportKind::tcp, "PHONE-1", [&](ConnectionHarness& h, VEQConnection::Hooks& hooks) {
        hooks.pairRouter = h.makeRouter();
        hooks.pairRunner = [&](auto work, auto done) { jobs.emplace_back(std::move(work), std::move(done)); };
    });

    // The pair request and a hello share one line; a second hello follows on its own line.
    auto pairFrame =
        VEQFrameCodec::encode(VEQFrame(1, veq::bytesOf(R"({"step":"pair_request","id":"x","params":[]})"))).value();
    auto helloFrame = Base64::decode(helloText(harness.phone)).value();
    pairFrame.insert(pairFrame.end(), helloFrame.begin(), helloFrame.end());
    harness.feed(Base64::encode(pairFrame) + "\n" + harness.phone.helloLine());
    EXPECT_TRUE(harness.transport->sent.empty());
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_TRUE(harness.connection->isBusy());

    auto job = std::move(jobs.front());
    jobs.pop_front();
    job.second(job.first());
    const auto frames = harness.frames();
    ASSERT_EQ(frames.size(), 3u);
    auto result = harness.handshakeReply(0);
    EXPECT_EQ(VEQJson::serialize(*result),
              VEQJson::serialize(boost::json::object{{"step", "pair_result"},
                                                     {"ok", false},
                                                     {"code", "BAD_PARAMS"},
                                                     {"msg", "BAD_PARAMS: 配对未启用（pairHandler 未注入）"}}));
    EXPECT_EQ(VEQJson::stringMember(*harness.handshakeReply(1), "step"), "hello_ack");
    EXPECT_EQ(VEQJson::stringMember(*harness.handshakeReply(2), "step"), "hello_ack");
}

// Making room and showing the question exclude each other: whichever comes first decides, so the
// user is never asked about a phone that was just closed, nor one on screen closed after all.
TEST(ConnectionTest, DisplacementAndTheQuestionOnScreenExcludeEachOther) {
    for (const bool askedFirst : {false, true}) {
        SCOPED_TRACE(askedFirst ? "asked first" : "displaced first");
        std::function<void()> finish;
        ConnectionHarness harness(
            VEQTransportKind::tcp, "PHONE-1", [&](ConnectionHarness& h, VEQConnection::Hooks& hooks) {
                hooks.pairRouter = h.makeRouter();
                hooks.pairRunner = [&](auto work, auto done) { finish = [work, done] { done(work()); }; };
            });
        harness.feed(typeOneLine(R"({"step":"pair_request"})"));
        ASSERT_EQ(harness.connection->state(), VEQConnection::State::handshakingBusy);
        if (askedFirst) {
            EXPECT_TRUE(harness.connection->askingUser());
            EXPECT_FALSE(harness.connection->displace());
            EXPECT_FALSE(harness.connection->isClosed());
        } else {
            EXPECT_TRUE(harness.connection->displace());
            EXPECT_FALSE(harness.connection->askingUser());
            harness.connection->closeDisplaced(VEQCloseReason::makingRoom);
            EXPECT_EQ(harness.closes, 1);
            EXPECT_EQ(harness.transport->closeReasons, std::vector<VEQCloseReason>{VEQCloseReason::makingRoom});
        }
        finish();
    }
}

// Two sealed frames in one line: the Base64 of both frames' bytes.
std::string oneLineOf(std::string first, std::string second) {
    first.pop_back();
    second.pop_back();
    auto bytes = Base64::decode(first).value();
    const auto more = Base64::decode(second).value();
    bytes.insert(bytes.end(), more.begin(), more.end());
    return Base64::encode(bytes) + "\n";
}

// A request that may read files runs away from the io thread; the connection takes up its next
// frame only once the answer is queued, so the phone still gets its answers in the order it asked.
TEST(ConnectionTest, SealedRequestsRunOffTheLoopOneAtATimeAndAreAnsweredInOrder) {
    std::deque<std::pair<std::function<std::string()>, std::function<void(std::string)>>> jobs;
    ConnectionHarness harness(VEQTransportKind::tcp, "PHONE-1", [&](ConnectionHarness&, VEQConnection::Hooks& hooks) {
        hooks.requestRunner = [&](auto work, auto done) { jobs.emplace_back(std::move(work), std::move(done)); };
    });
    harness.authenticate();
    const auto base = harness.frames().size();
    harness.feed(oneLineOf(harness.sealedLine(R"({"id":1,"method":"session.list","params":{}})"),
                           harness.sealedLine(R"({"id":2,"method":"ping","params":{}})")) +
                 harness.sealedLine(R"({"id":3,"method":"session.get","params":{}})"));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_TRUE(harness.connection->isBusy());
    EXPECT_TRUE(harness.handled.empty()); // nothing of the request has run on this thread
    EXPECT_EQ(harness.frames().size(), base);

    for (std::size_t answered = 0; answered < 2; ++answered) {
        ASSERT_EQ(jobs.size(), 1u) << answered;
        auto job = std::move(jobs.front());
        jobs.pop_front();
        job.second(job.first());
    }
    EXPECT_FALSE(harness.connection->isBusy());
    std::vector<std::int64_t> ids;
    for (auto index = base; index < harness.frames().size(); ++index)
        ids.push_back(VEQJson::wholeNumber(harness.response(index)->at("id")).value_or(-1));
    EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3}));
}

// A phone that leaves while its request waits for a worker gets nothing and costs nothing more.
TEST(ConnectionTest, ARequestOfAClosedConnectionIsNeitherRunNorAnswered) {
    std::function<void()> finish;
    ConnectionHarness harness(VEQTransportKind::tcp, "PHONE-1", [&](ConnectionHarness&, VEQConnection::Hooks& hooks) {
        hooks.requestRunner = [&](auto work, auto done) { finish = [work, done] { done(work()); }; };
    });
    harness.authenticate();
    const auto sent = harness.transport->sent.size();
    harness.feed(harness.sealedLine(R"({"id":1,"method":"session.list","params":{}})"));
    ASSERT_TRUE(finish);
    harness.connection->close(VEQCloseReason::peerLeft);
    finish();
    EXPECT_TRUE(harness.handled.empty());
    EXPECT_EQ(harness.transport->sent.size(), sent);
}

TEST(ConnectionTest, HandshakeDeadlineDoesNotCountTheWaitForTheUser) {
    ManualClock clock;
    const auto start = clock.steadyNow();
    std::function<void()> finish;
    ConnectionHarness harness(VEQTransportKind::tcp, "PHONE-1", [&](ConnectionHarness& h, VEQConnection::Hooks& hooks) {
        hooks.clock = clock.clock();
        hooks.handshakeTimeout = std::chrono::seconds(30);
        hooks.pairRouter = h.makeRouter();
        hooks.pairRunner = [&](auto work, auto done) { finish = [work, done] { done(work()); }; };
    });
    EXPECT_FALSE(harness.connection->handshakeTimedOut(start + std::chrono::seconds(29)));
    EXPECT_TRUE(harness.connection->handshakeTimedOut(start + std::chrono::seconds(30)));
    EXPECT_EQ(harness.transport->wakeDelay, std::chrono::seconds(30));

    clock.advance(std::chrono::seconds(10));
    harness.feed(typeOneLine(R"({"step":"pair_request"})"));
    clock.advance(std::chrono::seconds(100)); // the user takes their time
    EXPECT_FALSE(harness.connection->handshakeTimedOut(clock.steadyNow()));
    harness.transport->wake(); // the first deadline passes while the user decides
    EXPECT_FALSE(harness.connection->isClosed());

    finish();
    const auto answered = clock.steadyNow();
    EXPECT_FALSE(harness.connection->handshakeTimedOut(answered + std::chrono::seconds(19)));
    EXPECT_TRUE(harness.connection->handshakeTimedOut(answered + std::chrono::seconds(20)));
    // The answer itself sets the next wake-up: nothing polls for it.
    EXPECT_EQ(harness.transport->wakeDelay, std::chrono::seconds(20));

    // Woken before its deadline by the connection's clock (the system's timer runs on its own), it
    // waits for the rest.
    clock.advance(std::chrono::seconds(15));
    harness.transport->wake();
    EXPECT_FALSE(harness.connection->isClosed());
    EXPECT_EQ(harness.transport->wakeDelay, std::chrono::seconds(5));

    LogCapture log;
    clock.advance(std::chrono::seconds(5));
    harness.transport->wake();
    EXPECT_TRUE(harness.connection->isClosed());
    EXPECT_TRUE(log.contains("握手超时，关闭连接"));
    EXPECT_EQ(harness.transport->closeReasons, std::vector<VEQCloseReason>{VEQCloseReason::handshakeTimedOut});
}

TEST(ConnectionTest, AnAuthenticatedConnectionHasNoHandshakeDeadline) {
    ManualClock clock;
    ConnectionHarness harness(VEQTransportKind::tcp, "PHONE-1",
                              [&](ConnectionHarness&, VEQConnection::Hooks& hooks) { hooks.clock = clock.clock(); });
    harness.authenticate();
    clock.advance(std::chrono::hours(1));
    EXPECT_FALSE(harness.connection->handshakeTimedOut(clock.steadyNow()));
    harness.transport->wake();
    EXPECT_FALSE(harness.connection->isClosed());
}

// A peer that has not authenticated may send only handshake steps, so it may hold far less.
TEST(ConnectionTest, UnterminatedBytesBeyondTheCapClose) {
    for (const bool authenticated : {false, true}) {
        SCOPED_TRACE(authenticated ? "authenticated" : "before auth");
        ConnectionHarness harness;
        if (authenticated) harness.authenticate();
        LogCapture log;
        const auto cap = authenticated ? VEQConnection::kMaxBufferedBytes : VEQConnection::kMaxBufferedBytesBeforeAuth;
        const std::string chunk(16384, 'A');
        for (std::size_t sent = 0; sent < cap; sent += chunk.size())
            harness.feed(chunk);
        EXPECT_FALSE(harness.connection->isClosed());
        harness.feed("A");
        EXPECT_TRUE(harness.connection->isClosed());
        EXPECT_EQ(harness.closes, 1);
        EXPECT_TRUE(log.contains("连接缓冲超过 " + std::to_string(cap) + " 字节"));
        EXPECT_EQ(harness.transport->closeReasons, std::vector<VEQCloseReason>{VEQCloseReason::lineTooLong});
        EXPECT_EQ(harness.transport->messageLimit, cap) << "a WebSocket message may not exceed it either";
    }
}

// A transport may hand over a whole line at once (a WebSocket message, a large read): it is held
// all the same, so a line past the cap closes even though it ended.
TEST(ConnectionTest, AWholeLineBeyondTheCapCloses) {
    for (const bool authenticated : {false, true}) {
        SCOPED_TRACE(authenticated ? "authenticated" : "before auth");
        const auto cap = authenticated ? VEQConnection::kMaxBufferedBytes : VEQConnection::kMaxBufferedBytesBeforeAuth;
        for (const std::size_t length : {cap, cap + 1}) {
            ConnectionHarness harness;
            if (authenticated) harness.authenticate();
            harness.feed(std::string(length, '*') + "\n");
            EXPECT_EQ(harness.connection->isClosed(), length > cap) << length;
        }
    }
}

// Behind a request in progress, the frames of a line and the lines after it wait, counted against
// the cap; past it the connection stops reading (the rest waits in the kernel) instead of closing,
// and reads again once the answer has gone out.
TEST(ConnectionTest, WhatWaitsBehindARequestIsCappedAndPausesReading) {
    std::function<void()> finish;
    ConnectionHarness harness(VEQTransportKind::tcp, "PHONE-1", [&](ConnectionHarness& h, VEQConnection::Hooks& hooks) {
        hooks.pairRouter = h.makeRouter();
        hooks.pairRunner = [&](auto work, auto done) { finish = [work, done] { done(work()); }; };
    });
    // A pair request followed, in its line, by frames of 4 KiB each, as many as fit below the cap.
    const auto large = VEQFrameCodec::encode(VEQFrame(1, veq::bytesOf(std::string(4089, 'x')))).value();
    veq::Bytes behind;
    while (behind.size() + large.size() < VEQConnection::kMaxBufferedBytesBeforeAuth * 3 / 4 - 64)
        behind.insert(behind.end(), large.begin(), large.end());
    auto line = VEQFrameCodec::encode(VEQFrame(1, veq::bytesOf(R"({"step":"pair_request"})"))).value();
    line.insert(line.end(), behind.begin(), behind.end());
    harness.feed(Base64::encode(line) + "\n");
    ASSERT_TRUE(finish);
    EXPECT_TRUE(harness.connection->isBusy());
    EXPECT_FALSE(harness.transport->readingPaused);

    // The decoded rest of the line counts: one byte more than the room it leaves is over the cap.
    harness.feed(std::string(VEQConnection::kMaxBufferedBytesBeforeAuth - behind.size() + 1, 'A'));
    EXPECT_TRUE(harness.transport->readingPaused);
    EXPECT_FALSE(harness.connection->isClosed());

    finish();
    // The frames were handled (each an unparsable step, answered with nothing before auth); what is
    // left, the unterminated line, is within the cap.
    EXPECT_FALSE(harness.connection->isBusy());
    EXPECT_FALSE(harness.transport->readingPaused);
    EXPECT_FALSE(harness.connection->isClosed());
}

// Each hello costs a signature: a line of hundreds of them must not keep the server signing.
TEST(ConnectionTest, HellosPastTheLimitCloseAsAFailedHandshake) {
    for (const bool oneLine : {true, false}) {
        ConnectionHarness harness;
        LogCapture log;
        const int sent = VEQConnection::kMaxHellos + 3;
        if (oneLine) {
            harness.feed(concatenatedFrames(harness.phone, sent) + "\n");
        } else {
            for (int i = 0; i < sent; ++i)
                harness.feed(harness.phone.helloLine());
        }
        EXPECT_EQ(harness.frames().size(), static_cast<std::size_t>(VEQConnection::kMaxHellos)) << oneLine;
        EXPECT_TRUE(harness.connection->isClosed()) << oneLine;
        EXPECT_TRUE(log.contains("握手失败: HANDSHAKE_FAILED: TOO_MANY_HELLOS")) << oneLine;
        EXPECT_EQ(harness.transport->closeReasons, std::vector<VEQCloseReason>{VEQCloseReason::handshakeFailed});
    }
}

// Before auth every frame is work for a peer nobody has vouched for: a line of thousands of tiny
// frames must not keep the io thread busy. An authenticated phone has no such limit.
TEST(ConnectionTest, FramesPastTheLimitBeforeAuthCloseAsAFailedHandshake) {
    ConnectionHarness harness;
    LogCapture log;
    const auto junk = typeOneLine("x");
    for (int i = 0; i < VEQConnection::kMaxFramesBeforeAuth; ++i)
        harness.feed(junk);
    EXPECT_FALSE(harness.connection->isClosed());
    harness.feed(junk);
    EXPECT_TRUE(harness.connection->isClosed());
    EXPECT_TRUE(log.contains("握手失败: HANDSHAKE_FAILED: TOO_MANY_FRAMES"));
    EXPECT_EQ(harness.transport->closeReasons, std::vector<VEQCloseReason>{VEQCloseReason::handshakeFailed});

    ConnectionHarness phone;
    phone.authenticate();
    const auto base = phone.frames().size();
    for (int i = 0; i < 2 * VEQConnection::kMaxFramesBeforeAuth; ++i)
        phone.feed(phone.sealedLine(R"({"id":1,"method":"ping","params":{}})"));
    EXPECT_FALSE(phone.connection->isClosed());
    EXPECT_EQ(phone.frames().size() - base, 2u * VEQConnection::kMaxFramesBeforeAuth);
}

TEST(ConnectionTest, APhoneMayRepeatItsHelloUpToTheLimitAndStillAuthenticate) {
    ConnectionHarness harness;
    for (int i = 1; i < VEQConnection::kMaxHellos; ++i)
        harness.feed(harness.phone.helloLine());
    harness.authenticate(); // the last allowed hello, then auth
    EXPECT_FALSE(harness.connection->isClosed());
}

// A peer that has not authenticated and does not read may only make the server hold a little.
TEST(ConnectionTest, TheSendQueueIsSmallUntilAuth) {
    ConnectionHarness harness;
    EXPECT_EQ(harness.transport->sendQueueLimit, VEQConnection::kMaxUnsentBytesBeforeAuth);
    harness.authenticate();
    EXPECT_EQ(harness.transport->sendQueueLimit, VEQTransport::kMaxUnsentBytes);
}

TEST(ConnectionTest, ReceiveAfterCloseDoesNothing) {
    ConnectionHarness harness;
    harness.connection->close(VEQCloseReason::serverStopping);
    harness.feed(harness.phone.helloLine());
    harness.connection->transportClosed(VEQCloseReason::peerLeft);
    EXPECT_TRUE(harness.transport->sent.empty());
    EXPECT_EQ(harness.closes, 1);
}

// A connection lives on the thread that made it, the io thread in the server: in debug builds a
// call from any other thread aborts naming the rule, where it would otherwise race with the io thread.
TEST(ConnectionTest, IoThreadCallsFromAnotherThreadAbortNamingTheRuleInDebugBuilds) {
    using FinishPairRequest = std::function<void()>;
    struct OffThreadCall {
        const char* what;
        // Runs on the connection's own thread before `call` runs on another.
        std::function<void(ConnectionHarness&)> prepare;
        std::function<void(ConnectionHarness&, const FinishPairRequest&)> call;
        const char* rule;
    };
    const OffThreadCall calls[] = {
        {"a transport delivering bytes",
         {},
         [](ConnectionHarness& h, const FinishPairRequest&) { h.feed(h.phone.helloLine()); },
         "VEQConnection: io thread only"},
        {"a worker sending an answer",
         {},
         [](ConnectionHarness& h, const FinishPairRequest&) {
             h.connection->sendResponse(VEQResponse::success(1, boost::json::object{}));
         },
         "VEQConnection: io thread only"},
        {"an off-loop runner that does not post the answer back",
         [](ConnectionHarness& h) { h.feed(typeOneLine(R"({"step":"pair_request"})")); },
         [](ConnectionHarness&, const FinishPairRequest& finish) { finish(); },
         "VEQConnection: off-loop work is finished on the io thread"},
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& call : calls) {
        SCOPED_TRACE(call.what);
        FinishPairRequest finish;
        ConnectionHarness harness(
            VEQTransportKind::tcp, "PHONE-1", [&](ConnectionHarness& h, VEQConnection::Hooks& hooks) {
                hooks.pairRouter = h.makeRouter();
                hooks.pairRunner = [&](auto work, auto done) { finish = [work, done] { done(work()); }; };
            });
        if (call.prepare) call.prepare(harness);
        const auto fromAnotherThread = [&] { std::thread([&] { call.call(harness, finish); }).join(); };
        if constexpr (platform::kCheckThreadRules) {
            EXPECT_DEATH(fromAnotherThread(), std::string("违反线程规则: ") + call.rule);
        } else {
            fromAnotherThread(); // checks are left out of release builds
        }
    }
}

} // namespace
} // namespace veqtest

} // namespace veq
