// The server over real TCP and WebSocket on loopback, with a phone written in the test.

#include "VEQTandrel/core/Base64.h"
#include "VEQTandrel/core/VEQJson.h"

#include "RawSockets.h"
#include "ServerHarness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace veq {

namespace veqtest {
namespace {

// The value each TEST_P below runs under. googletest builds a new fixture for each test and each
// value, so the TCP and WebSocket runs share no server, phones or pairings.
enum class Via { tcp, webSocket };

class ServerTransportTest : public ::testing::TestWithParam<Via> {
protected:
    // Opens the transport only. The caller still has to do the handshake, which lets a test send
    // its own first line instead.
    bool connect(TestPhone& phone) {
        return GetParam() == Via::tcp ? phone.connectTcp(harness.server->boundPort())
                                      : phone.connectWebSocket(harness.server->boundWsPort());
    }
    ServerHarness harness;
};

// at() throws when a member is missing, so passing a successful reply here ends the test with an
// exception instead of comparing an empty code.
std::string errorCode(const boost::json::object& reply) {
    return std::string(reply.at("error").at("code").as_string());
}
std::string errorMsg(const boost::json::object& reply) { return std::string(reply.at("error").at("msg").as_string()); }

TEST_P(ServerTransportTest, EveryMethodAnswersWithItsShape) {
    auto phone = harness.phone("PHONE-A");
    ASSERT_TRUE(connect(*phone));
    ASSERT_TRUE(phone->handshake(harness.macKey)) << "handshake";
    EXPECT_TRUE(phone->handshakeState().macSignatureVerified());

    auto ping = phone->call(1, "ping");
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->at("id").as_int64(), 1);
    EXPECT_TRUE(ping->at("data").at("pong").as_bool());
    EXPECT_TRUE(ping->at("data").at("clock").is_int64());

    // auto copies the object out of the temporary reply, so the lookups on the next lines do not
    // depend on that reply still existing.
    auto info = phone->call(2, "device.info")->at("data").as_object();
    EXPECT_EQ(info["device_id"].as_string(), "MAC-E2E");
    EXPECT_EQ(info["adapters"].as_array().size(), 1u);
    EXPECT_EQ(phone->call(3, "adapter.list")->at("data").as_array().at(0).at("health").as_string(), "online");

    auto list = phone->call(4, "session.list", {{"limit", 5}})->at("data").as_object();
    EXPECT_EQ(list["next_cursor"].as_int64(), 1);
    EXPECT_EQ(list["sessions"].as_array().at(0).at("session_id").as_string(), "S-1");

    // The harness gives S-1 the events 1 to 3, and the fake adapter returns those with a seq above
    // since_seq. With 1 that leaves 2 and 3, hence two events and nothing more to fetch.
    auto events = phone->call(5, "session.get", {{"session_id", "S-1"}, {"since_seq", 1}})->at("data").as_object();
    EXPECT_EQ(events["events"].as_array().size(), 2u);
    EXPECT_FALSE(events["has_more"].as_bool());
    EXPECT_EQ(events["events"].as_array().at(0).at("payload").at("text").as_string(), "hi/there");

    // Blobs are asked for by the SHA-256 of their content in lower-case hex. Each byte gives two
    // digits, the high half first: 0xa7 becomes "a7". The text hashed here must stay the same as
    // what the harness writes to note.txt.
    const auto digest = [] {
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string out;
        for (auto b : sha256(veq::bytesOf("blob content")))
            out += {kDigits[b >> 4], kDigits[b & 15]};
        return out;
    }();
    // Comparing the serialized text also pins the order of the members and the escaped slash in
    // the mime type. The size 12 is the length of "blob content".
    EXPECT_EQ(VEQJson::serialize(phone->call(6, "blob.head", {{"sha256", digest}})->at("data")),
              R"({"size":12,"mime":"text\/plain","name":"note.txt"})");
    // Offset 5 skips "blob " and leaves the 7 bytes of "content". 5 + 7 reaches the size of 12, so
    // this chunk is also the last one.
    auto chunk = phone->call(7, "blob.get", {{"sha256", digest}, {"offset", 5}})->at("data").as_object();
    EXPECT_EQ(Base64::decode(chunk["data_b64"].as_string()), veq::bytesOf("content"));
    EXPECT_TRUE(chunk["eof"].as_bool());

    // Each row holds the method, its parameters, the expected code and the full message. The
    // messages are compared word for word, so a change of wording in the server has to be made
    // here too.
    const std::tuple<const char*, boost::json::object, const char*, std::string> failures[] = {
        {"session.get", {}, "BAD_PARAMS", "BAD_PARAMS: 缺少 session_id"},
        {"session.get", {{"session_id", "nope"}}, "BAD_PARAMS", "BAD_PARAMS: 会话不存在: nope"},
        {"blob.head", {}, "BAD_PARAMS", "BAD_PARAMS: 缺少 sha256"},
        {"blob.get", {{"sha256", "00"}}, "BAD_PARAMS", "BAD_PARAMS: 未找到产物: 00"},
        {"pair.request", {}, "BAD_SIGNATURE", "配对请求签名校验失败"},
        {"nope", {}, "UNKNOWN_METHOD", "UNKNOWN_METHOD: nope"},
    };
    // The calls use the ids 101 to 106, apart from 1 to 7 above, so an answer left over from an
    // earlier call cannot pass for one of these.
    std::int64_t id = 100;
    for (const auto& [method, params, code, message] : failures) {
        auto reply = phone->call(++id, method, params);
        ASSERT_TRUE(reply) << method;
        EXPECT_EQ(reply->at("id").as_int64(), id);
        EXPECT_FALSE(reply->at("ok").as_bool());
        EXPECT_EQ(errorCode(*reply), code) << method;
        EXPECT_EQ(errorMsg(*reply), message) << method;
    }
}

TEST_P(ServerTransportTest, UnpairedDeviceAndBadSignatureAreClosedWithoutAnAnswer) {
    // The first round uses a device id the server has no key for, the second a known id whose
    // stored key does not match the one the phone signs with. Both must look the same from
    // outside.
    for (const bool paired : {false, true}) {
        auto phone = harness.phone(paired ? "PHONE-BADSIG" : "PHONE-UNKNOWN", false);
        if (paired) harness.paired.add("PHONE-BADSIG", PhoneKey::generate().publicX963()); // another key
        ASSERT_TRUE(connect(*phone));
        // The handshake is taken step by step because the hello is still answered in both cases.
        // Only the auth line brings the refusal, so a single handshake call would not show where
        // it happens.
        ASSERT_TRUE(phone->channel().send(phone->handshakeState().helloLine()));
        auto ack = phone->readHandshake();
        ASSERT_TRUE(ack);
        ASSERT_TRUE(phone->handshakeState().acceptHelloAck(*ack, harness.macKey));
        ASSERT_TRUE(phone->channel().send(phone->handshakeState().authLine()));
        EXPECT_FALSE(phone->channel().readLine(2s)) << "nothing may be answered";
        EXPECT_TRUE(phone->channel().waitForClose());
    }
}

TEST_P(ServerTransportTest, PairingThroughThePlaintextStepThenTheHandshakeIsAccepted) {
    // Stands in for the user and agrees to one name only, so the pairing succeeds only if the name
    // in the request reaches the confirmation unchanged.
    harness.handler->setConfirmationOverride([](const std::string& name) { return name == "新手机"; });
    auto phone = harness.phone("PHONE-NEW", false);
    ASSERT_TRUE(connect(*phone));
    // The nonce has to come from the store that the harness's handler was built with. The
    // signature covers the nonce together with the device id, so the params below must carry the
    // same two values.
    const auto nonce = harness.store->issuePairNonce().value();
    const auto key = phone->signingPublicKey();
    const auto sig = phone->handshakeState().signingKey().signDer(PairRequestHandler::authDigest(nonce, "PHONE-NEW"));
    ASSERT_TRUE(phone->channel().send(handshakeLine({{"step", "pair_request"},
                                                     {"id", 3},
                                                     {"params",
                                                      {{"n", nonce},
                                                       {"device_id", "PHONE-NEW"},
                                                       {"sign_pub", Base64::encode(key)},
                                                       {"sig", Base64::encode(sig)},
                                                       {"name", "新手机"}}}})));
    auto result = phone->readHandshake();
    ASSERT_TRUE(result);
    // The whole line is compared: the result names the device but does not carry the id 3 that the
    // request was sent with.
    EXPECT_EQ(VEQJson::serialize(*result),
              R"({"step":"pair_result","ok":true,"data":{"ok":true,"device_id":"PHONE-NEW"}})");
    // The handshake follows on the same connection. This phone was never added to the harness's
    // paired table, so the key lookup falls through to the pairing store and succeeds only because
    // the pairing saved the key there.
    ASSERT_TRUE(phone->handshake(harness.macKey));
    EXPECT_TRUE(phone->call(1, "ping")->at("ok").as_bool());
}

TEST_P(ServerTransportTest, SecondAuthClosesTheConnection) {
    auto phone = harness.phone("PHONE-TWICE");
    ASSERT_TRUE(connect(*phone));
    ASSERT_TRUE(phone->handshake(harness.macKey));
    // The handshake is complete by now, so this auth line arrives where the connection no longer
    // accepts one.
    ASSERT_TRUE(phone->channel().send(phone->handshakeState().authLine()));
    EXPECT_TRUE(phone->channel().waitForClose());
}

// The lambda supplies the end of each test name, as in
// Both/ServerTransportTest.SecondAuthClosesTheConnection/Tcp. Without it googletest would number
// the runs 0 and 1.
INSTANTIATE_TEST_SUITE_P(Both, ServerTransportTest, ::testing::Values(Via::tcp, Via::webSocket),
                         [](const auto& param) { return param.param == Via::tcp ? "Tcp" : "WebSocket"; });

TEST(ServerTest, PairRequestWithoutRouterIsDisabled) {
    // Without pairing the harness hands the server a null pair router. The request below can leave
    // out its params, because the refusal does not depend on them.
    ServerHarness harness({}, /*pairing=*/false);
    auto phone = harness.phone("PHONE-P", false);
    ASSERT_TRUE(phone->connectTcp(harness.server->boundPort()));
    ASSERT_TRUE(phone->channel().send(handshakeLine({{"step", "pair_request"}, {"id", 7}})));
    EXPECT_EQ(VEQJson::serialize(*phone->readHandshake()),
              R"({"step":"pair_result","ok":false,"code":"PAIRING_DISABLED"})");
}

TEST(ServerTest, APairRequestWaitingForTheUserDoesNotHoldUpOtherPhones) {
    ServerHarness harness;
    std::promise<bool> answer;
    // A shared future can be read more than once, so the callback does not use up the answer.
    auto answered = answer.get_future().share();
    std::promise<void> asked;
    // Runs on the server's side: it reports that the question has been asked, then blocks until
    // the test answers. set_value works only once per promise, so a second question would throw
    // here.
    harness.handler->setConfirmationOverride([&](const std::string&) {
        asked.set_value();
        return answered.get();
    });
    auto waiting = harness.phone("PHONE-WAIT", false);
    ASSERT_TRUE(waiting->connectTcp(harness.server->boundPort()));
    const auto nonce = harness.store->issuePairNonce().value();
    const auto sig =
        waiting->handshakeState().signingKey().signDer(PairRequestHandler::authDigest(nonce, "PHONE-WAIT"));
    // Both lines go out in one send, so the hello directly follows the pair request without
    // waiting for its result.
    ASSERT_TRUE(waiting->channel().send(handshakeLine({{"step", "pair_request"},
                                                       {"params",
                                                        {{"n", nonce},
                                                         {"device_id", "PHONE-WAIT"},
                                                         {"sign_pub", Base64::encode(waiting->signingPublicKey())},
                                                         {"sig", Base64::encode(sig)}}}}) +
                                        waiting->handshakeState().helloLine()));
    // The question is open from here on. Connecting the other phone earlier would not show that it
    // gets through while somebody is being asked.
    asked.get_future().wait();

    auto other = harness.connectedPhone("PHONE-OTHER");
    EXPECT_TRUE(other->call(1, "ping")->at("ok").as_bool());
    EXPECT_FALSE(waiting->channel().readLine(100ms)) << "the hello waits behind the pair request";

    // Releases the callback. The two answers must then come in the order in which their lines were
    // sent.
    answer.set_value(true);
    EXPECT_EQ(VEQJson::stringMember(*waiting->readHandshake(), "step"), "pair_result");
    EXPECT_EQ(VEQJson::stringMember(*waiting->readHandshake(), "step"), "hello_ack");
}

// A presenter that holds each question until the test answers it, and counts the questions shown.
class HeldPresenter final : public PairConfirmationPresenter {
public:
    // Blocks the calling thread until the test answers, the request is cancelled or the deadline
    // passes. Without an answer the result is a refusal.
    bool confirm(const PairConfirmationRequest&, const platform::Deadline& deadline,
                 const platform::CancelSignal& cancel) override {
        std::unique_lock lock(mutex_);
        // Counted before the wait, so waitShown can return while the question is still open.
        ++shown_;
        changed_.notify_all();
        changed_.wait_until(lock, deadline.onSystemClock(), [&] { return answer_.has_value() || cancel.fired(); });
        return answer_.value_or(false);
    }
    // Waits until at least this many questions have been shown in total, answered ones included.
    // Gives up after 10 seconds and returns false.
    bool waitShown(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return shown_ >= count; });
    }
    // The answer stays set: it releases the question on screen, and later questions return at once
    // with the same answer until another call replaces it.
    void answer(bool approve) {
        std::lock_guard lock(mutex_);
        answer_ = approve;
        changed_.notify_all();
    }
    int shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int shown_ = 0;
    // Empty until the test decides, which keeps "not answered yet" apart from "refused".
    std::optional<bool> answer_;
};

// Refuses what is still on screen when a test ends, so that no worker is left waiting on it.
struct RefuseAtEnd {
    HeldPresenter& presenter;
    // Also runs when a failed ASSERT leaves the test early. Declare it after the harness and the
    // presenter, so that it is destroyed, and the question released, before the server goes down.
    ~RefuseAtEnd() { presenter.answer(false); }
};

// The pair_request line of a phone for a fresh nonce.
std::string pairRequestLine(ServerHarness& harness, TestPhone& phone) {
    // Each call issues its own nonce, so two phones never sign the same one. The digest ties it to
    // the device id sent below.
    const auto nonce = harness.store->issuePairNonce().value();
    const auto sig =
        phone.handshakeState().signingKey().signDer(PairRequestHandler::authDigest(nonce, phone.deviceId()));
    return handshakeLine({{"step", "pair_request"},
                          {"params",
                           {{"n", nonce},
                            {"device_id", phone.deviceId()},
                            {"sign_pub", Base64::encode(phone.signingPublicKey())},
                            {"sig", Base64::encode(sig)}}}});
}

// At the cap, a connection whose pair request is on screen keeps its place; one whose request is
// still being handled (here: waiting for its turn behind that question) makes room like an idle
// one, and its question is never shown.
TEST(ServerTest, OnlyAPairRequestOnScreenKeepsItsPlace) {
    auto limits = sharedAddressLimits();
    // sharedAddressLimits has already copied the default into the per-address limit, so lowering
    // this value changes only the total.
    limits.maxUnauthenticated = 2;
    ServerHarness harness(limits);
    auto presenter = std::make_shared<HeldPresenter>();
    harness.handler->setPresenter(presenter);
    const RefuseAtEnd refuseAtEnd{*presenter};

    auto shown = harness.phone("PHONE-SHOWN", false);
    ASSERT_TRUE(shown->connectTcp(harness.server->boundPort()));
    ASSERT_TRUE(shown->channel().send(pairRequestLine(harness, *shown)));
    // The first question must be on screen before the second phone sends its request. Otherwise
    // either of the two could be the one shown.
    ASSERT_TRUE(presenter->waitShown(1));
    auto queued = harness.phone("PHONE-QUEUED", false);
    ASSERT_TRUE(queued->connectTcp(harness.server->boundPort()));
    ASSERT_TRUE(queued->channel().send(pairRequestLine(harness, *queued)));
    // Now both unauthenticated places are taken, one by the request on screen and one by the
    // request behind it. Connecting the newcomer sooner could find a free place and displace
    // nobody.
    ASSERT_TRUE(eventually([&] { return harness.handler->waitingForTurn() == 1; }));

    // Sends nothing: its arrival alone is the third unauthenticated connection where two are
    // allowed.
    const int newcomer = rawConnect(harness.server->boundPort());
    EXPECT_TRUE(queued->channel().waitForClose()) << "the request not on screen makes room";
    EXPECT_FALSE(shown->channel().readLine(100ms)) << "the one on screen keeps its place";

    presenter->answer(true);
    EXPECT_EQ(VEQJson::serialize(shown->readHandshake()->at("ok")), "true");
    EXPECT_TRUE(eventually([&] { return harness.handler->waitingForTurn() == 0; }));
    // Read only after the queue has emptied. The presenter still holds the answer true, so a
    // question for the phone that left would have raised the count to 2.
    EXPECT_EQ(presenter->shown(), 1) << "nobody is asked about a phone that has gone";
    ::close(newcomer);
}

// While the user decides, what the phone sends meanwhile waits: up to the cap in the server, the
// rest in the kernel, without closing the connection; once answered, it is all handled in order.
TEST(ServerTest, LinesPastTheCapBehindAQuestionWaitAndAreHandledAfterTheAnswer) {
    ServerHarness harness;
    auto presenter = std::make_shared<HeldPresenter>();
    harness.handler->setPresenter(presenter);
    const RefuseAtEnd refuseAtEnd{*presenter};

    auto phone = harness.phone("PHONE-WAITING", false);
    ASSERT_TRUE(phone->connectTcp(harness.server->boundPort()));
    ASSERT_TRUE(phone->channel().send(pairRequestLine(harness, *phone)));
    // Everything sent after this point arrives behind an open question.
    ASSERT_TRUE(presenter->waitShown(1));
    // Lines that hold no frame, four times what the connection may hold before auth, then a hello.
    const std::string junk = std::string(1023, 'A') + "\n";
    // Each piece is 1024 bytes with its line feed. These are complete lines, so what is tested is
    // many waiting lines, not one line that never ends.
    for (std::size_t sent = 0; sent < 4 * VEQConnection::kMaxBufferedBytesBeforeAuth; sent += junk.size())
        ASSERT_TRUE(phone->channel().send(junk));
    ASSERT_TRUE(phone->channel().send(phone->handshakeState().helloLine()));
    EXPECT_FALSE(phone->channel().readLine(200ms)) << "still open, nothing answered yet";

    // The hello_ack has to be the very next line after the pair_result: the junk in between is
    // passed over without an answer and without costing the connection.
    presenter->answer(true);
    EXPECT_EQ(VEQJson::stringMember(*phone->readHandshake(), "step"), "pair_result");
    EXPECT_EQ(VEQJson::stringMember(*phone->readHandshake(), "step"), "hello_ack");
}

// A listing held inside the adapter (a huge log, a decompressor at work) holds up only the phone
// that asked: the others are accepted, shake hands and are answered meanwhile.
TEST(ServerTest, ASlowRequestHoldsUpOnlyThePhoneThatMadeIt) {
    ServerHarness harness;
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    // The hook runs in every listing, but a promise can be set only once.
    std::once_flag enteredOnce;
    // Set before any phone connects, because the adapter reads the hook on a worker thread without
    // a lock.
    harness.adapter->whileListing = [&] {
        std::call_once(enteredOnce, [&] { entered.set_value(); });
        released.wait();
    };
    // Lets the held listing go when the test ends early. It is declared after the harness and so
    // destroyed before it; otherwise the server would go down with a worker still blocked in the
    // hook.
    struct OpenAtEnd {
        std::promise<void>& latch;
        bool opened = false;
        void open() {
            // The test opens the latch itself and the destructor tries again. A second set_value
            // would throw, and an exception leaving a destructor ends the process.
            if (!std::exchange(opened, true)) latch.set_value();
        }
        ~OpenAtEnd() { open(); }
    } latch{release};

    auto slow = harness.connectedPhone("PHONE-SLOW");
    // sendRequest does not wait for the answer, so the ping can follow while the listing is still
    // held.
    ASSERT_TRUE(slow->sendRequest(1, "session.list"));
    ASSERT_TRUE(slow->sendRequest(2, "ping"));
    // The checks below mean something only once the listing is really inside the adapter.
    entered.get_future().wait();

    auto other = harness.connectedPhone("PHONE-OTHER");
    EXPECT_TRUE(other->call(1, "ping")->at("ok").as_bool());
    auto late = harness.connectedPhone("PHONE-LATE", /*webSocket=*/true);
    EXPECT_TRUE(late->call(1, "device.info")->at("ok").as_bool());
    EXPECT_FALSE(slow->channel().readLine(100ms)) << "the ping waits behind the listing";

    latch.open();
    auto list = slow->readResponse();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->at("id").as_int64(), 1);
    EXPECT_EQ(list->at("data").at("sessions").as_array().size(), 1u);
    auto pong = slow->readResponse();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->at("id").as_int64(), 2);
}

// Phones that leave while their listings still read give those up at the next step: the workers
// they held answer other phones again, instead of waiting out every reading nobody wants.
TEST(ServerTest, APhoneThatLeavesGivesUpItsRequestAndFreesItsWorker) {
    ServerHarness harness;
    harness.adapter->listingWaitsForCancel = true;
    std::vector<std::unique_ptr<TestPhone>> leaving;
    // One phone for each request worker, so that every worker is taken and none is left over to
    // answer the last phone by chance.
    for (std::size_t i = 0; i < VEQServer::kRequestWorkers; ++i) {
        leaving.push_back(harness.connectedPhone("PHONE-LEAVING-" + std::to_string(i)));
        ASSERT_TRUE(leaving.back()->sendRequest(1, "session.list"));
    }
    // The phones may leave only when all their listings are being read. A listing that had not
    // begun would never be counted as cancelled.
    ASSERT_TRUE(eventually(
        [&] { return harness.adapter->listingsWaiting.load() == static_cast<int>(VEQServer::kRequestWorkers); }));

    for (auto& phone : leaving)
        phone->channel().close();
    // Counts only waits ended by a cancellation, so a listing that ran into the fake's limit of
    // one minute does not pass for one given up.
    EXPECT_TRUE(eventually(
        [&] { return harness.adapter->listingsCancelled.load() == static_cast<int>(VEQServer::kRequestWorkers); }));
    // Must be off before the next listing, which would otherwise wait for a cancellation that
    // nobody sends.
    harness.adapter->listingWaitsForCancel = false;
    auto staying = harness.connectedPhone("PHONE-STAYING");
    const auto list = staying->call(1, "session.list");
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->at("ok").as_bool());
}

// The server stops while a WebSocket phone that does not read still has megabytes of answers coming:
// the close frame waits behind the write in flight, and that write must still find its line (the
// sanitizer build tells when it does not).
TEST(ServerTest, StoppingWhileALargeAnswerIsBeingWrittenOverWebSocket) {
    ServerHarness harness;
    // No phone is connected yet, so no worker reads the adapter's lists while they grow.
    harness.adapter->addSession("BIG", 1800000000, 400);
    for (int seq = 1; seq <= 400; ++seq)
        harness.adapter->events.push_back({"BIG", seq, 1, "message", {{"text", std::string(2000, 'x')}}});
    auto phone = harness.phone("PHONE-NOT-READING");
    // The small receive buffer fills soon, so the server's write stalls long before the answers
    // are through.
    ASSERT_TRUE(phone->connectWebSocket(harness.server->boundWsPort(), /*receiveBuffer=*/64 * 1024));
    ASSERT_TRUE(phone->handshake(harness.macKey));
    // One answer holds 400 texts of 2000 bytes, 800,000 bytes. Ten make 8 MB, and Base64 adds a
    // third, which gives about 10.7 MB before the JSON around the texts.
    constexpr int kAnswers = 10; // about 11 MB: far more than the socket buffers take
    for (int id = 1; id <= kAnswers; ++id)
        ASSERT_TRUE(phone->sendRequest(id, "session.get", {{"session_id", "BIG"}, {"limit", 400}}));
    // Stopping earlier could catch requests that had not reached the adapter, with too little
    // waiting to be written.
    ASSERT_TRUE(eventually([&] { return harness.adapter->reads.load() == kAnswers; }));
    harness.server->stop();
    // Now the phone reads: the write in flight goes on, then the close frame comes.
    EXPECT_TRUE(phone->channel().waitForClose());
    EXPECT_TRUE(harness.counts.waitFor(0));
}

TEST(ServerTest, HandshakeTimeoutClosesSilentAndNeverUpgradedConnectionsOnly) {
    VEQServer::Limits limits;
    limits.handshakeTimeout = 300ms;
    ServerHarness harness(limits);
    auto phone = harness.connectedPhone("PHONE-T");
    LogCapture log;
    // One connection never sends a hello, the other reaches the WebSocket port but never asks for
    // the upgrade. The same time limit has to end both.
    const int silent = rawConnect(harness.server->boundPort());
    const int notUpgraded = rawConnect(harness.server->boundWsPort());
    EXPECT_TRUE(closedByServer(silent));
    EXPECT_TRUE(closedByServer(notUpgraded));
    ::close(silent);
    ::close(notUpgraded);
    EXPECT_TRUE(log.contains("握手超时，关闭连接"));
    // Both closings above came after the 300 ms had run out, and this phone connected before them,
    // so it is past the limit as well.
    EXPECT_TRUE(phone->call(9, "ping")->at("ok").as_bool()) << "an authenticated phone has no time limit";
}

TEST(ServerTest, AtTheCapsTheOldestUnauthenticatedMakesRoomAndOnlyPhonesAreNeverDisplaced) {
    auto limits = sharedAddressLimits();
    limits.maxConnections = 4;
    limits.maxUnauthenticated = 2;
    ServerHarness harness(limits);
    auto first = harness.connectedPhone("PHONE-1");
    auto second = harness.connectedPhone("PHONE-2", /*webSocket=*/true);
    const int idle1 = rawConnect(harness.server->boundPort());
    // Waiting for the count after each connection fixes their ages: idle1 is known to the server
    // before idle2, although they come in on different ports.
    ASSERT_TRUE(harness.counts.waitFor(3));
    const int idle2 = rawConnect(harness.server->boundWsPort());
    ASSERT_TRUE(harness.counts.waitFor(4));

    // Full: each newcomer takes the place of the oldest connection that has not authenticated.
    const int newcomer1 = rawConnect(harness.server->boundPort());
    EXPECT_TRUE(closedByServer(idle1));
    const int newcomer2 = rawConnect(harness.server->boundPort());
    EXPECT_TRUE(closedByServer(idle2));
    // After idle1 and idle2 have gone, the two newcomers hold the unauthenticated places, and
    // newcomer1 is the older one. It is therefore the next to go, when PHONE-3 connects.
    EXPECT_FALSE(closedByServer(newcomer1, 200ms));
    EXPECT_TRUE(first->call(1, "ping")->at("ok").as_bool());
    EXPECT_TRUE(second->call(1, "ping")->at("ok").as_bool());

    // A phone gets in the same way, and once in it is never displaced.
    auto third = harness.connectedPhone("PHONE-3");
    EXPECT_TRUE(closedByServer(newcomer1));
    ::close(newcomer2);
    // Wait until the server has noticed that newcomer2 left. PHONE-4 then takes a free place, and
    // the four places all belong to phones.
    ASSERT_TRUE(harness.counts.waitFor(3));
    auto fourth = harness.connectedPhone("PHONE-4", /*webSocket=*/true);
    ASSERT_TRUE(harness.counts.waitFor(4));
    const int refused = rawConnect(harness.server->boundPort());
    EXPECT_TRUE(closedByServer(refused)) << "every place is held by a phone";
    for (auto* phone : {first.get(), second.get(), third.get(), fourth.get()})
        EXPECT_TRUE(phone->call(2, "ping")->at("ok").as_bool());
    // newcomer2 is missing because it was closed above. Closing its number again could hit a
    // descriptor opened since.
    for (int fd : {idle1, idle2, newcomer1, refused})
        ::close(fd);
}

TEST(ServerTest, UnterminatedBytesBeyondTheCapCloseOverTcp) {
    ServerHarness harness;
    auto phone = harness.phone("PHONE-FLOOD", false);
    ASSERT_TRUE(phone->connectTcp(harness.server->boundPort()));
    // One byte over the cap and no line feed, so the server never gets a complete line that it
    // could take out of its buffer.
    std::string flood(VEQConnection::kMaxBufferedBytes + 1, 'A');
    // The result is not checked: the server may close while the rest is still being sent.
    phone->channel().send(flood);
    EXPECT_TRUE(phone->channel().waitForClose());
}

TEST(ServerTest, ResponseTooLargeIsAnsweredWithFrameTooLarge) {
    ServerHarness harness;
    // 1000 events of 2000 characters put 2 MB of text into a single reply. It is refused as a
    // whole under the id of the request, and the connection stays usable.
    harness.adapter->addSession("BIG", 1800000000, 1000);
    for (int seq = 1; seq <= 1000; ++seq)
        harness.adapter->events.push_back({"BIG", seq, 1, "message", {{"text", std::string(2000, 'x')}}});
    auto phone = harness.connectedPhone("PHONE-BIG");
    auto reply = phone->call(77, "session.get", {{"session_id", "BIG"}, {"limit", 1000}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->at("id").as_int64(), 77);
    EXPECT_EQ(errorCode(*reply), "FRAME_TOO_LARGE");
    EXPECT_TRUE(phone->call(78, "ping")->at("ok").as_bool());
}

TEST(ServerTest, BusyPortsStartAndStop) {
    ServerHarness harness;
    const auto tcpPort = harness.server->boundPort();
    const auto wsPort = harness.server->boundWsPort();
    EXPECT_TRUE(harness.server->start().ok()) << "a second start does nothing";
    EXPECT_EQ(harness.server->boundPort(), tcpPort);

    // Asks for the TCP port the harness already holds. The key lookup and the request handler can
    // stay empty, because neither extra server in this test ever sees a handshake.
    VEQServer busyTcp(tcpPort, std::uint16_t{0}, {}, {}, harness.keyStore);
    auto failed = busyTcp.start();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().description(), "IO_FAILED: LISTEN_FAILED port=" + std::to_string(tcpPort));

    LogCapture log;
    // Now the TCP port is free and only the WebSocket port is taken. That does not fail the start:
    // the server logs it, reports WebSocket port 0 and goes on over TCP.
    VEQServer busyWs(0, wsPort, {}, {}, harness.keyStore);
    ASSERT_TRUE(busyWs.start().ok());
    EXPECT_TRUE(log.contains("WebSocket 监听失败（端口 " + std::to_string(wsPort) + "）: "));
    EXPECT_TRUE(log.contains("。TCP " + std::to_string(busyWs.boundPort()) + " 仍可用。"));
    EXPECT_EQ(busyWs.boundWsPort(), 0);
    const int fd = rawConnect(busyWs.boundPort());
    EXPECT_FALSE(closedByServer(fd, 100ms));
    ::close(fd);
}

TEST(ServerTest, StopClosesEveryConnectionAndReportsZeroForEach) {
    ServerHarness harness;
    auto a = harness.connectedPhone("PHONE-S1");
    auto b = harness.connectedPhone("PHONE-S2", true);
    ASSERT_TRUE(harness.counts.waitFor(2));
    EXPECT_EQ(harness.server->activeConnectionCount(), 2);
    // Connecting has already reported counts, so only what follows this position belongs to the
    // stop.
    const auto before = harness.counts.counts().size();
    harness.server->stop();
    auto counts = harness.counts.counts();
    // Two connections give two reports, and both already say 0: the count does not step down
    // through 1.
    EXPECT_EQ(std::vector<int>(counts.begin() + static_cast<std::ptrdiff_t>(before), counts.end()),
              (std::vector<int>{0, 0}));
    EXPECT_EQ(harness.server->activeConnectionCount(), 0);
    EXPECT_TRUE(a->channel().waitForClose());
    EXPECT_TRUE(b->channel().waitForClose());
    // A second stop closes nothing and must not report again.
    harness.server->stop();
    EXPECT_EQ(harness.counts.counts().size(), counts.size());
    EXPECT_EQ(harness.counts.counts().front(), 1);
}

} // namespace
} // namespace veqtest

} // namespace veq
