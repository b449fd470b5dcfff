/*
 * Runs the simulated phones, PhoneSimulator over TCP and WSPhoneSimulator over WebSocket, against
 * FakeMac scripts and compares the exact list of steps they report. rows() pairs a script with the
 * steps expected on either transport, and the first test plays each row over both. The other tests
 * cover a port without a listener, a phone that lacks the Mac's key, and data left over from an
 * earlier run or a timed-out read. Expected lists are put together from shared step names, which
 * must equal the simulators' own text.
 */
#include "VEQTandrel/platform/SecureRandom.h"
#include "VEQTandrel/selftest/PhoneSimulator.h"
#include "VEQTandrel/selftest/WSPhoneSimulator.h"

#include "FakeMac.h"
#include "support/LauncherProcess.h"
#include "support/TestPhone.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <ostream>
#include <thread>
#include <vector>

namespace veq {

namespace {

using namespace std::chrono_literals;

PhoneStep passed(std::string name) { return {std::move(name), true, {}}; }
PhoneStep failed(std::string name, std::string detail = {}) { return {std::move(name), false, std::move(detail)}; }

} // namespace

// Readable failures: gtest prints steps with this.
void PrintTo(const PhoneStep& step, std::ostream* out) {
    *out << (step.ok ? "+ " : "- ") << step.name << (step.detail.empty() ? "" : " | " + step.detail);
}

namespace {

// Puts one step on each line in the format of PrintTo, so the got and expected lists in a failure
// message can be compared by eye.
std::string describe(const std::vector<PhoneStep>& steps) {
    std::string text;
    for (const auto& step : steps)
        text +=
            "\n  " + std::string(step.ok ? "+ " : "- ") + step.name + (step.detail.empty() ? "" : " | " + step.detail);
    return text;
}

// Step names of the TCP phone.
const std::string kConnect = "连接 Mac 端口";
const std::string kHello = "发送 Hello";
const std::string kAck = "收到 HelloAck";
const std::string kFields = "HelloAck 字段完整";
const std::string kMacKey = "Mac 公钥 65 字节 x963";
const std::string kMacSignature = "验证 Mac 签名（双向认证）";
const std::string kAuth = "发送 Auth";
const std::string kAuthOk = "收到 auth_ok";
// Step names of the WebSocket phone where they differ.
const std::string kWsHello = "WebSocket 建连并发 Hello（真 WS 升级握手）";
const std::string kWsAck = "收到 HelloAck（WS 文本帧承载明文握手帧）";

// The TCP phone's detail when no usable hello_ack came. Missing fields are a separate step there,
// while the WebSocket phone reports both cases as kWsAckFailed.
const std::string kNotHandshake = "未收到或不是握手帧";
const std::string kWsAckFailed = "未收到或字段不全";

// The TCP phone's steps when it accepted the hello_ack and the Mac then refused its auth.
std::vector<PhoneStep> tcpRefusedAfter(std::vector<PhoneStep> ackSteps) {
    // ackSteps holds the key length and signature results. Neither ends the run when it fails,
    // which is why the auth step follows them unconditionally.
    std::vector<PhoneStep> steps{passed(kConnect), passed(kHello), passed(kAck), passed(kFields)};
    steps.insert(steps.end(), ackSteps.begin(), ackSteps.end());
    steps.push_back(passed(kAuth));
    steps.push_back(failed(kAuthOk, "握手未完成"));
    return steps;
}
// Built at start-up from the names above. Constants in one file are initialised from top to
// bottom, so this has to stay below them.
const std::vector<PhoneStep> kTcpRefused = tcpRefusedAfter({passed(kMacKey), passed(kMacSignature)});

// Five steps against the TCP phone's eight: connecting and sending hello are one step here, and
// neither the field check nor the key length has a step of its own.
std::vector<PhoneStep> wsRefusedAfter(PhoneStep macSignature) {
    return {passed(kWsHello), passed(kWsAck), std::move(macSignature), passed(kAuth), failed(kAuthOk, "握手未完成")};
}
const std::vector<PhoneStep> kWsRefused = wsRefusedAfter(passed(kMacSignature));

// The steps when the phone got through the handshake and then `tcpLast` / `wsLast` ended the run.
std::vector<PhoneStep> tcpAfterPing(PhoneStep last) {
    // The last step is a parameter because the TCP phone tells a missing pong from one it cannot
    // decrypt.
    return {passed(kConnect),        passed(kHello),  passed(kAck),
            passed(kFields),         passed(kMacKey), passed(kMacSignature),
            passed(kAuth),           passed(kAuthOk), passed("手机侧派生双向密钥"),
            passed("发送加密 ping"), std::move(last)};
}
// Takes no parameter: the WebSocket phone reports the same failed step for a missing pong and for
// an undecryptable one.
std::vector<PhoneStep> wsAfterPing() {
    return {passed(kWsHello),
            passed(kWsAck),
            passed(kMacSignature),
            passed(kAuth),
            passed("收到 auth_ok（WS 上握手完整跑通）"),
            passed("发送加密 ping（WS 文本帧）"),
            failed("收到并解密 pong", "未收到或密钥不一致")};
}

using MacScript = std::function<void(FakePeer&, const FakeMacIdentity&)>;

// One script serves both transports, with a separate list of expected steps for each. The rows are
// filled by position, so the order of the fields matters. Rows in which the phone has to sit out a
// silence shorten readTimeout to keep the test quick.
struct Row {
    const char* name;
    MacScript script;
    std::vector<PhoneStep> tcp;
    std::vector<PhoneStep> webSocket;
    std::chrono::milliseconds readTimeout = 3s;
};

// Answers the hello with `reply`, then reads the auth and closes: the Mac refuses the phone.
MacScript replyThenRefuse(std::function<void(FakePeer&, const FakeMacIdentity&, const std::string& hello)> reply) {
    // reply is captured by value because the returned script outlives this call.
    return [reply](FakePeer& peer, const FakeMacIdentity& mac) {
        if (const auto hello = peer.readLine()) reply(peer, mac, *hello);
        // Takes the phone's auth, or notices that the phone gave up. The script then returns and
        // the peer is closed, so the phone never gets auth_ok.
        peer.readLine();
    };
}

// The default shape gives a sound hello_ack, so the refusal that follows is the only thing that
// goes wrong.
MacScript ackThenRefuse(HelloAckShape shape = {}) {
    return replyThenRefuse([shape](FakePeer& peer, const FakeMacIdentity& mac, const std::string& hello) {
        peer.send(mac.helloAckLine(hello, shape));
    });
}

// Lets the phone through the handshake, then `onPing` answers its ping.
MacScript acceptThenOnPing(std::function<void(FakePeer&)> onPing) {
    return [onPing](FakePeer& peer, const FakeMacIdentity& mac) {
        const auto hello = peer.readLine();
        if (!hello) return;
        // hello_ack and auth_ok in one write: the second line must wait in the phone's buffer.
        peer.send(mac.helloAckLine(*hello) + veqtest::handshakeLine({{"step", "auth_ok"}}));
        peer.readLine(); // auth
        // onPing runs only if a third line, the ping, really arrives.
        if (peer.readLine()) onPing(peer);
        // Keeps the connection open, so a phone that gets no pong runs into its own read timeout
        // and not into a closed socket.
        peer.waitForClose();
    };
}

// Where the two lists of a row disagree on success, as with the carriage return, the transports
// treat the same bytes differently on purpose; a change to one simulator should not level that out
// by accident.
std::vector<Row> rows() {
    return {
        {"the Mac closes after hello",
         [](FakePeer& peer, const FakeMacIdentity&) { peer.readLine(); },
         {passed(kConnect), passed(kHello), failed(kAck, kNotHandshake)},
         {passed(kWsHello), failed(kWsAck, kWsAckFailed)}},
        {"a silent Mac",
         [](FakePeer& peer, const FakeMacIdentity&) { peer.waitForClose(); },
         {passed(kConnect), passed(kHello), failed(kAck, kNotHandshake)},
         {passed(kWsHello), failed(kWsAck, kWsAckFailed)},
         300ms},
        {"hello_ack without n_m",
         ackThenRefuse({.omitNonce = true}),
         {passed(kConnect), passed(kHello), passed(kAck), failed(kFields, "缺字段")},
         {passed(kWsHello), failed(kWsAck, kWsAckFailed)}},
        {"hello_ack whose sig is no Base64",
         ackThenRefuse({.signatureNotBase64 = true}),
         {passed(kConnect), passed(kHello), passed(kAck), failed(kFields, "缺字段")},
         {passed(kWsHello), failed(kWsAck, kWsAckFailed)}},
        {"an e_m_pub of 33 bytes is reported and the run goes on", ackThenRefuse({.macKeyBytes = 33}),
         tcpRefusedAfter({failed(kMacKey, "实际 33"), passed(kMacSignature)}), kWsRefused},
        {"a raw r||s Mac signature verifies", ackThenRefuse({.rawSignature = true}), kTcpRefused, kWsRefused},
        {"a Mac signature by another key fails, and auth is still sent", ackThenRefuse({.signWithOtherKey = true}),
         tcpRefusedAfter({passed(kMacKey), failed(kMacSignature, "签名校验失败")}),
         wsRefusedAfter(failed(kMacSignature))},
        {"two frames in one line: the first is taken",
         replyThenRefuse([](FakePeer& peer, const FakeMacIdentity& mac, const std::string& hello) {
             // The extra frame has type 3 while a handshake frame has type 1. The phone takes the
             // first and goes on, so the run ends like a plain refusal.
             peer.send(lineOfFrames({handshakeFrame(*mac.helloAck(hello)), VEQFrame(3, veq::bytesOf("x"))}));
         }),
         kTcpRefused, kWsRefused},
        {"two frames in one line: the second is dropped",
         [](FakePeer& peer, const FakeMacIdentity& mac) {
             // The same two frames in reverse order: the phone looks at the type 3 frame, finds no
             // handshake and never gets to the valid hello_ack behind it.
             if (const auto hello = peer.readLine())
                 peer.send(lineOfFrames({VEQFrame(3, veq::bytesOf("x")), handshakeFrame(*mac.helloAck(*hello))}));
             peer.waitForClose();
         },
         {passed(kConnect), passed(kHello), failed(kAck, kNotHandshake)},
         {passed(kWsHello), failed(kWsAck, kWsAckFailed)}},
        {"a line split over two writes or messages",
         replyThenRefuse([](FakePeer& peer, const FakeMacIdentity& mac, const std::string& hello) {
             const auto line = mac.helloAckLine(hello);
             // The first half has no line feed, so the phone must hold it and join it with the
             // next write. Over WebSocket the halves are two messages, and they are joined as
             // well.
             peer.send(line.substr(0, line.size() / 2));
             // Without the pause TCP could deliver both halves in one read, and the joining would
             // go untested.
             std::this_thread::sleep_for(50ms);
             peer.send(line.substr(line.size() / 2));
         }),
         kTcpRefused, kWsRefused},
        {"blank lines are skipped and spaces around a line trimmed",
         replyThenRefuse([](FakePeer& peer, const FakeMacIdentity& mac, const std::string& hello) {
             auto line = mac.helloAckLine(hello);
             line.pop_back();
             // The phone sees an empty line, a line of blanks, and then the hello_ack with a tab
             // before it and an ideographic space after it. Trimming therefore has to know more
             // than ASCII blanks.
             peer.send("\n \t \n\t" + line + "\u3000\n");
         }),
         kTcpRefused, kWsRefused},
        {"a carriage return spoils a TCP line, not a WebSocket one",
         replyThenRefuse([](FakePeer& peer, const FakeMacIdentity& mac, const std::string& hello) {
             auto line = mac.helloAckLine(hello);
             // size() - 1 is the position of the final line feed, so the line now ends in "\r\n".
             line.insert(line.size() - 1, "\r");
             peer.send(line);
         }),
         {passed(kConnect), passed(kHello), failed(kAck, kNotHandshake)},
         kWsRefused,
         500ms},
        {"a binary message is read like a text one",
         replyThenRefuse([](FakePeer& peer, const FakeMacIdentity& mac, const std::string& hello) {
             // Over TCP sendBinary is the same as send, so this row differs from a sound hello_ack
             // only on WebSocket.
             peer.sendBinary(mac.helloAckLine(hello));
         }),
         kTcpRefused, kWsRefused},
        {"hello_ack and auth_ok in one write, and no pong", acceptThenOnPing([](FakePeer&) {}),
         tcpAfterPing(failed("收到加密 pong", "未收到业务帧")), wsAfterPing(), 500ms},
        {"a pong sealed with another key", acceptThenOnPing([](FakePeer& peer) {
             // FakeMacIdentity keeps no session key, so random bytes take the place of a foreign
             // pong; they cannot pass the tag check. The TCP phone reports the failed decryption
             // directly, without a passed step for receiving the frame.
             veq::Bytes box(60);
             platform::secureRandomBytes(box);
             peer.send(veqtest::frameLine(3, box));
         }),
         tcpAfterPing(failed("解密 pong（验证 tag）", "解密失败 —— 两端密钥不一致")), wsAfterPing()},
    };
}

// mac must be the identity whose key signs in the script, because the phone checks the hello_ack
// against mac.publicKey().
std::vector<PhoneStep> runPhone(Transport transport, std::uint16_t port, const FakeMacIdentity& mac,
                                const platform::P256PrivateKey& key, std::chrono::milliseconds readTimeout) {
    if (transport == Transport::tcp) return PhoneSimulator::run(port, key, "PHONE-T", mac.publicKey(), {readTimeout});
    return WSPhoneSimulator::run(port, key, "PHONE-T", mac.publicKey(), {readTimeout});
}

TEST(PhoneSimulators, ReportEachWayAMacCanFail) {
    const FakeMacIdentity mac;
    const auto key = *platform::P256PrivateKey::generate();
    for (const auto& row : rows()) {
        for (const auto transport : {Transport::tcp, Transport::webSocket}) {
            SCOPED_TRACE(std::string(row.name) + (transport == Transport::tcp ? " (TCP)" : " (WebSocket)"));
            // A new FakeMac for each run, as one accepts a single connection. Its thread uses row
            // and mac by reference; both outlive it, since fake joins the thread before the
            // iteration ends.
            FakeMac fake(transport, [&](FakePeer& peer) { row.script(peer, mac); });
            const auto steps = runPhone(transport, fake.port(), mac, key, row.readTimeout);
            const auto& expected = transport == Transport::tcp ? row.tcp : row.webSocket;
            // An EXPECT and not an ASSERT, so one failing row does not hide the results of those
            // after it.
            EXPECT_EQ(steps, expected) << "got:" << describe(steps) << "\nexpected:" << describe(expected);
            fake.finish();
        }
    }
}

TEST(PhoneSimulators, WithoutAListenerOnlyTheFirstStepIsReported) {
    const auto key = *platform::P256PrivateKey::generate();
    // Nothing listens on this port, so the connection is refused. The TCP phone names the errno,
    // while the WebSocket phone has only a general send failure to report.
    const auto port = veqtest::freeLoopbackPort();
    EXPECT_EQ(PhoneSimulator::run(port, key, "PHONE-T", std::nullopt),
              std::vector<PhoneStep>{failed(kConnect, "connect 失败 errno=" + std::to_string(ECONNREFUSED))});
    EXPECT_EQ(WSPhoneSimulator::run(port, key, "PHONE-T", std::nullopt),
              std::vector<PhoneStep>{failed(kWsHello, "发送失败")});
}

TEST(PhoneSimulators, WithoutTheMacsKeyTheSignatureStepFailsAndAuthIsSent) {
    const FakeMacIdentity mac;
    const auto key = *platform::P256PrivateKey::generate();
    // The Mac signs correctly here; what is missing is the phone's copy of its key. The TCP phone
    // gives that as the detail, the WebSocket phone fails the step without one.
    FakeMac tcpMac(Transport::tcp, [&](FakePeer& peer) { ackThenRefuse()(peer, mac); });
    EXPECT_EQ(PhoneSimulator::run(tcpMac.port(), key, "PHONE-T", std::nullopt),
              tcpRefusedAfter({passed(kMacKey), failed(kMacSignature, "拿不到 Mac 公钥")}));
    FakeMac wsMac(Transport::webSocket, [&](FakePeer& peer) { ackThenRefuse()(peer, mac); });
    EXPECT_EQ(WSPhoneSimulator::run(wsMac.port(), key, "PHONE-T", std::nullopt), wsRefusedAfter(failed(kMacSignature)));
}

// Bytes a Mac sent after the line a run consumed belong to that run: a later run on a new
// connection must not read them as its own reply.
TEST(PhoneSimulators, ATcpRunLeavesNothingForTheNextRun) {
    const FakeMacIdentity mac;
    const auto key = *platform::P256PrivateKey::generate();
    FakeMac chatty(Transport::tcp, [&](FakePeer& peer) {
        // Both hello_acks go out in one write, so the second is already waiting when the phone
        // looks for auth_ok, and it must not pass for one.
        if (const auto hello = peer.readLine()) peer.send(mac.helloAckLine(*hello) + mac.helloAckLine(*hello));
        peer.readLine();
    });
    EXPECT_EQ(PhoneSimulator::run(chatty.port(), key, "PHONE-T", mac.publicKey()), kTcpRefused);
    // This Mac sends nothing, so a passed hello_ack step in the second run could come only from
    // bytes kept from the first.
    FakeMac closing(Transport::tcp, [](FakePeer& peer) { peer.readLine(); });
    EXPECT_EQ(PhoneSimulator::run(closing.port(), key, "PHONE-T", mac.publicKey()),
              (std::vector<PhoneStep>{passed(kConnect), passed(kHello), failed(kAck, kNotHandshake)}));
}

// A read that timed out leaves its receive outstanding; the next read takes over that same receive,
// so nothing that arrives in between is lost and no second receive is ever started beside it.
TEST(PhoneSimulators, AWebSocketReadThatTimedOutLosesNothing) {
    const FakeMacIdentity mac;
    // Atomic because the script polls it on the Mac's thread while the test sets it; declared
    // before fake so that it outlives that thread.
    std::atomic<bool> firstReadOver{false};
    FakeMac fake(Transport::webSocket, [&](FakePeer& peer) {
        while (!firstReadOver)
            std::this_thread::sleep_for(5ms);
        peer.send(veqtest::handshakeLine({{"step", "one"}}));
        peer.send(veqtest::handshakeLine({{"step", "two"}}));
        peer.waitForClose();
    });
    WSPhoneSimulator phone(fake.port());
    ASSERT_TRUE(phone.sendJSON({{"step", "hello"}}));
    // The script is still held back by firstReadOver, so this read has to time out, leaving its
    // receive pending.
    EXPECT_FALSE(phone.readFrame(100ms));
    firstReadOver = true;
    // "one" must come first: a receive that was abandoned and started anew could have swallowed
    // it.
    for (const char* step : {"one", "two"}) {
        const auto frame = phone.readFrame(5s);
        ASSERT_TRUE(frame) << step;
        EXPECT_EQ(veq::textOf(frame->payload), std::string("{\"step\":\"") + step + "\"}");
    }
    // The script sits in waitForClose until the phone closes, so this has to come before finish(),
    // which joins it.
    phone.cancel();
    EXPECT_EQ(fake.finish(), 1001) << "the phone says it is going away";
}

} // namespace

} // namespace veq
