/*
 * Drives TandrelApp inside the test process, with real loopback sockets and phones but scripted
 * adapters, a scripted presenter, a fake publisher, a manual clock and a manual main loop.
 * makeApp() wires these together; the test and the app share them, so a test can change an answer
 * or read a counter while the app exists. Timers fire when a test ticks them. The cases cover
 * start, stop and restart, failures part way through a start, status lines, the advertised ports,
 * pairing, and cancellation of work still running when stop() is called.
 */
#include "VEQTandrel/app/TandrelApp.h"

#include "VEQTandrel/core/VEQJson.h"
#include "VEQTandrel/core/VEQKeyStore.h"
#include "VEQTandrel/discovery/BonjourPublisher.h"
#include "VEQTandrel/pairing/PairConfirmationPresenter.h"
#include "VEQTandrel/pairing/PairingStore.h"
#include "VEQTandrel/pairing/ReceiptStore.h"
#include "VEQTandrel/platform/InMemoryCredentialStore.h"

#include "AppTestSupport.h"
#include "support/LauncherProcess.h"
#include "support/ManualClock.h"
#include "support/ManualMainLoop.h"
#include "support/StoreTestSupport.h"
#include "support/TestPhone.h"
#include "support/TestSupport.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace veq {

namespace {

using namespace std::chrono_literals;
using veqtest::acceptsConnections;
using veqtest::LogCapture;
using veqtest::ScriptedAdapter;
using veqtest::TestPhone;

const ProbeResult kOnline{AdapterHealth::online, {"read", "artifact"}, "发现 2 个会话"};
const ProbeResult kOffline{AdapterHealth::offline, {}, "未找到"};

// What the service did with its advertisement; the test decides whether it reached the network.
struct Advert {
    int made = 0;
    int starts = 0;
    int stops = 0;
    std::string deviceId, fingerprint, name;
    std::int32_t port = 0;
    std::int32_t wsPort = 0;
    // Set by the test and read by isPublished(). An atomic member makes Advert non-copyable, so it
    // is shared by pointer.
    std::atomic<bool> onNetwork{false};
};

// Writes its calls to the shared Advert rather than to itself, because the app owns the publisher.
// The counts therefore outlive it, and the publisher made by a later start adds to the same
// numbers.
class FakePublisher final : public BonjourPublisher {
public:
    explicit FakePublisher(std::shared_ptr<Advert> advert) : advert_(std::move(advert)) {}
    void start() override {
        ++advert_->starts;
        started_ = true;
    }
    void stop() override {
        ++advert_->stops;
        started_ = false;
    }
    // Needs both conditions: a started publisher not yet on the network reads as unpublished, and
    // so does a stopped one even if onNetwork is still true.
    bool isPublished() const override { return started_ && advert_->onNetwork; }

private:
    std::shared_ptr<Advert> advert_;
    bool started_ = false;
};

// Answers as told; or, with waitForCancel, holds the question until it is cancelled.
class ScriptedPresenter final : public PairConfirmationPresenter {
public:
    // Records the request before fulfilling askedOnce, so a test woken by the future knows the
    // question is open. A presenter can take one question, since setting the promise a second time
    // throws.
    bool confirm(const PairConfirmationRequest& request, const platform::Deadline& deadline,
                 const platform::CancelSignal& cancel) override {
        asked.push_back(request);
        askedOnce.set_value();
        if (!waitForCancel) return approve;
        // Keeps the result of the wait, so a test can tell a cancellation from a question that ran
        // to its deadline. The answer is a refusal either way.
        cancelled = cancel.waitUntil(deadline.onSystemClock());
        return false;
    }

    bool approve = true;
    bool waitForCancel = false;
    std::vector<PairConfirmationRequest> asked;
    std::promise<void> askedOnce;
    std::atomic<bool> cancelled{false};
};

// The log without the connection counts, which the server reports from its own thread.
std::vector<std::string> serviceLines(const LogCapture& log) {
    // rfind() from position 0 can match nowhere but at the start, so this is a prefix test; a line
    // with the same words further in is kept.
    std::vector<std::string> lines;
    for (auto& line : log.lines())
        if (line.rfind("当前连接数", 0) != 0) lines.push_back(line);
    return lines;
}

class TandrelAppTest : public ::testing::Test {
protected:
    // Copies the ports, the presenter and the probe deadline as they stand at the call, so a test
    // must change those fields first. The loop and the key store belong to the fixture, and apps
    // made one after another in a test use the same ones.
    std::unique_ptr<TandrelApp> makeApp() {
        TandrelAppOptions options;
        options.dataDirectory = dir / "data";
        options.port = tcpPort;
        options.wsPort = wsPort;
        // This order is the order of the probe and status lines: with three lines before them, krh
        // is at index 3 of statusLines() and claude-code at index 4.
        options.adapters = std::vector<std::shared_ptr<AgentAdapter>>{harness, claude};
        options.clock = clock.clock();
        // The init-capture copies the shared_ptr, so the factory keeps the Advert alive on its own
        // and does not refer back to the fixture.
        options.makePublisher = [advert = advert](const std::string& deviceId, const std::string& fingerprint,
                                                  std::int32_t port, std::int32_t webSocketPort,
                                                  const std::string& name) {
            ++advert->made;
            advert->deviceId = deviceId;
            advert->fingerprint = fingerprint;
            advert->port = port;
            advert->wsPort = webSocketPort;
            advert->name = name;
            return std::make_unique<FakePublisher>(advert);
        };
        options.presenter = presenter;
        options.probeDeadline = probeDeadline;
        return std::make_unique<TandrelApp>(loop, keyStore, std::move(options));
    }

    // Connects a phone and has the server answer its hello, so the connection is surely counted.
    std::unique_ptr<TestPhone> greetedPhone() {
        // The checks here are EXPECTs because a fatal ASSERT needs a function returning void.
        // After a failure the phone is still returned, and the caller's own checks go on.
        auto phone = std::make_unique<TestPhone>("PHONE-HELLO");
        EXPECT_TRUE(phone->connectTcp(tcpPort));
        EXPECT_TRUE(phone->channel().send(phone->handshakeState().helloLine()));
        EXPECT_TRUE(phone->readHandshake());
        return phone;
    }

    // Member order matters: keyStore is built from dir and credentials, so both have to come
    // before it. Destruction runs in reverse, so the directory goes after the members declared
    // below it.
    veqtest::ScratchDir dir;
    std::shared_ptr<platform::InMemoryCredentialStore> credentials =
        std::make_shared<platform::InMemoryCredentialStore>();
    VEQKeyStore keyStore{dir / "keys", credentials};
    veqtest::ManualMainLoop loop;
    veqtest::ManualClock clock;
    std::shared_ptr<ScriptedAdapter> harness = std::make_shared<ScriptedAdapter>("krh", kOnline);
    std::shared_ptr<ScriptedAdapter> claude = std::make_shared<ScriptedAdapter>("claude-code", kOffline);
    std::shared_ptr<Advert> advert = std::make_shared<Advert>();
    std::shared_ptr<ScriptedPresenter> presenter = std::make_shared<ScriptedPresenter>();
    std::chrono::milliseconds probeDeadline = 10s;
    std::uint16_t tcpPort = veqtest::freeLoopbackPort();
    std::uint16_t wsPort = veqtest::freeLoopbackPort();
};

TEST_F(TandrelAppTest, StartRunsItsStepsInOrderAndStopUndoesThem) {
    {
        // Sets up what an interrupted run leaves: one receipt marked as spawned without an outcome
        // and one merely begun. The start has to turn the first into unknown and leave the second
        // accepted, hence the count of 1 in the log. The block closes this store before the app is
        // made on the same directory.
        ReceiptStore receipts(dir / "data");
        ASSERT_TRUE(receipts.begin("PHONE", "spawned", "S", "run"));
        receipts.markSpawned("PHONE", "spawned");
        ASSERT_TRUE(receipts.begin("PHONE", "waiting", "S", "run"));
    }
    auto app = makeApp();
    LogCapture log;
    ASSERT_TRUE(app->start().ok());
    const auto& identity = app->identity();
    // Comparing the whole list fixes the order of the steps: identity, reconciliation of receipts,
    // probes, the TCP listener, the WebSocket listener, and readiness last.
    EXPECT_EQ(serviceLines(log), (std::vector<std::string>{
                                     "Morvane Tandrel 启动",
                                     "deviceId = " + identity.deviceId(),
                                     "deviceName = " + identity.displayName(),
                                     "启动对账：1 条未完成指令标记为 unknown（不自动重试）",
                                     R"(probe krh: online caps=["read", "artifact"] 发现 2 个会话)",
                                     "probe claude-code: offline caps=[] 未找到",
                                     "TCP 监听就绪 :" + std::to_string(tcpPort),
                                     "WebSocket 监听就绪 :" + std::to_string(wsPort),
                                     "就绪：手机可在「设备」页发现这台电脑",
                                 }));
    // A new store reads the directory again, so this checks what was saved and not what the app
    // holds in memory. The temporary lives until the whole expression ends, so the result of
    // find() can still be read.
    EXPECT_EQ(ReceiptStore(dir / "data").find("PHONE", "spawned")->state, ReceiptState::unknown);
    EXPECT_EQ(ReceiptStore(dir / "data").find("PHONE", "waiting")->state, ReceiptState::accepted);

    EXPECT_EQ(advert->made, 1);
    EXPECT_EQ(advert->starts, 1);
    EXPECT_EQ(advert->deviceId, identity.deviceId());
    EXPECT_EQ(advert->fingerprint, keyStore.signingFingerprint().value());
    EXPECT_EQ(advert->port, tcpPort);
    EXPECT_EQ(advert->name, identity.displayName());
    const auto timers = loop.liveTimers();
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0]->interval, std::chrono::milliseconds(TandrelApp::kProbeInterval));
    EXPECT_TRUE(acceptsConnections(tcpPort));
    EXPECT_TRUE(acceptsConnections(wsPort));

    // Counted before stop(), so that a line logged by either of the two stops below would show up
    // as a difference.
    const auto logged = serviceLines(log).size();
    app->stop();
    EXPECT_TRUE(loop.liveTimers().empty());
    EXPECT_EQ(advert->stops, 1);
    EXPECT_FALSE(acceptsConnections(tcpPort));
    EXPECT_FALSE(acceptsConnections(wsPort));
    // A repeated stop must not reach the publisher again; the count stays at 1.
    app->stop();
    EXPECT_EQ(advert->stops, 1);
    EXPECT_EQ(serviceLines(log).size(), logged) << "stopping logs nothing of its own";
}

TEST_F(TandrelAppTest, BeforeStartNothingRunsAndStopDoesNothing) {
    tcpPort = VEQ::port; // never opened: nothing is started here
    auto app = makeApp();
    LogCapture log;
    app->stop();
    app->stop();
    EXPECT_TRUE(log.lines().empty());
    // The TCP part shows the configured port even though nothing listens, while the WebSocket part
    // says it is not running. Adapters that were never probed read as unknown.
    EXPECT_EQ(app->statusLines(), (std::vector<std::string>{
                                      "监听 TCP 6769 · WebSocket 未运行 · 连接 0",
                                      "mDNS 广播：未运行（_veq._tcp）",
                                      "已配对设备 0 台",
                                      "Agent krh：unknown",
                                      "Agent claude-code：unknown",
                                  }));
    EXPECT_EQ(harness->probes(), 0);
    EXPECT_TRUE(loop.timers().empty());
    EXPECT_EQ(advert->made, 0);
}

// A write cut short by a kill leaves its temporary file beside the file it was to replace. Those of
// the service's own files go when it is made; a newer one (another instance's write in progress)
// and anything outside the data directory stay.
TEST_F(TandrelAppTest, LeftoversOfWritesCutShortAreRemovedFromTheDataDirectoryOnly) {
    using FileClock = std::filesystem::file_time_type::clock;
    const auto data = dir / "data";
    const auto leave = [](const std::filesystem::path& path, std::filesystem::file_time_type modified) {
        veqtest::writeFile(path, "partial");
        // Has to follow the write, which sets the modification time to the present.
        std::filesystem::last_write_time(path, modified);
    };
    const std::string leftovers[] = {".identity.json.tmp.a1B2c3", ".signing.key.tmp.a1B2c3", ".pairing.json.tmp.a1B2c3",
                                     ".cmd_receipt.json.tmp.a1B2c3"};
    for (const auto& name : leftovers)
        leave(data / name, FileClock::now() - 1h);
    // Fits the same name pattern as the leftovers but is dated an hour ahead, so it is newer than
    // the app made below and must survive.
    leave(data / ".pairing.json.tmp.Later1", FileClock::now() + 1h);
    // Old enough to be removed, but one level above the data directory.
    leave(dir / ".pairing.json.tmp.a1B2c3", FileClock::now() - 1h);

    LogCapture log;
    // Making the app is enough to clear the leftovers; start() is not called in this test. The log
    // then reports 4, one for each name in the array.
    const auto app = makeApp();
    for (const auto& name : leftovers)
        EXPECT_FALSE(std::filesystem::exists(data / name)) << name;
    EXPECT_TRUE(std::filesystem::exists(data / ".pairing.json.tmp.Later1"));
    EXPECT_TRUE(std::filesystem::exists(dir / ".pairing.json.tmp.a1B2c3"));
    EXPECT_TRUE(log.contains("已删除数据目录中 4 个中断的写入留下的临时文件"));
}

TEST_F(TandrelAppTest, StatusLinesFollowTheServiceState) {
    auto app = makeApp();
    ASSERT_TRUE(app->start().ok());
    // Held until the end of the test so that its connection stays open and the line can read 1.
    const auto phone = greetedPhone();
    const auto listening =
        "监听 TCP " + std::to_string(tcpPort) + " · WebSocket " + std::to_string(wsPort) + " · 连接 1";
    EXPECT_EQ(app->statusLines(), (std::vector<std::string>{
                                      listening,
                                      "mDNS 广播：未运行（_veq._tcp）",
                                      "已配对设备 0 台",
                                      "Agent krh：online",
                                      "Agent claude-code：offline",
                                  }))
        << "an advertisement not yet on the network is not running";
    // No restart is needed, because statusLines() reflects the publisher's state at the time of
    // the call.
    advert->onNetwork = true;
    EXPECT_EQ(app->statusLines()[1], "mDNS 广播：运行中（_veq._tcp）");

    // The hourly probe replaces the results of the one before.
    harness->setResult({AdapterHealth::error, {}, "存档损坏"});
    // Changing the adapter's result shows nothing by itself; the tick stands in for the interval
    // running out and makes the app probe again.
    loop.liveTimers().at(0)->tick();
    EXPECT_EQ(app->statusLines()[3], "Agent krh：error");

    app->stop();
    // The probe results outlive the stop, while the connection count falls to 0. onNetwork is
    // still true here, so the mDNS line changes because of the stop and not because the network
    // lost the advertisement.
    EXPECT_EQ(app->statusLines(), (std::vector<std::string>{
                                      "监听 TCP " + std::to_string(tcpPort) + " · WebSocket 未运行 · 连接 0",
                                      "mDNS 广播：未运行（_veq._tcp）",
                                      "已配对设备 0 台",
                                      "Agent krh：error",
                                      "Agent claude-code：offline",
                                  }));
}

// A phone connects to what the advertisement names, so it names the ports the listeners hold.
TEST_F(TandrelAppTest, TheAdvertisementNamesThePortsTheListenersHold) {
    veqtest::PortOccupier busy;
    // Saved because the loop overwrites tcpPort and wsPort, the members makeApp() reads.
    const auto givenTcp = tcpPort;
    const auto givenWs = wsPort;
    const struct {
        const char* name;
        std::uint16_t tcp;
        std::uint16_t ws;
    } cases[] = {
        {"both moved away from the protocol's ports", givenTcp, givenWs},
        // Only the listeners know which ports they took.
        {"any free ports", 0, 0},
        // Nothing holds a WebSocket port: the one asked for is named, and TCP serves.
        {"the WebSocket port taken", givenTcp, busy.port()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tcpPort = c.tcp;
        wsPort = c.ws;
        auto app = makeApp();
        ASSERT_TRUE(app->start().ok());
        const auto listening = app->statusLines()[0];
        // Port 0 asks the system for a free port. An advertised 0 would be the number requested
        // instead of the one the listener received.
        ASSERT_NE(advert->port, 0);
        ASSERT_NE(advert->wsPort, 0);
        if (c.tcp != 0) {
            EXPECT_EQ(advert->port, c.tcp);
        }
        if (c.ws != 0) {
            EXPECT_EQ(advert->wsPort, c.ws);
        }
        EXPECT_NE(listening.find("监听 TCP " + std::to_string(advert->port) + " "), std::string::npos) << listening;
        // When the WebSocket port is taken, the status line carries no number for it, so there is
        // nothing to compare.
        if (c.ws != busy.port()) {
            EXPECT_NE(listening.find("WebSocket " + std::to_string(advert->wsPort) + " "), std::string::npos)
                << listening;
        }
        // Frees the ports for the next row; the first and the last row both use givenTcp.
        app->stop();
    }
}

TEST_F(TandrelAppTest, AWebSocketPortInUseLeavesTcpServingAndTheLineSaysSo) {
    veqtest::PortOccupier busy;
    wsPort = busy.port();
    auto app = makeApp();
    ASSERT_TRUE(app->start().ok());
    EXPECT_EQ(app->statusLines()[0], "监听 TCP " + std::to_string(tcpPort) + " · WebSocket 未运行 · 连接 0");
    EXPECT_TRUE(acceptsConnections(tcpPort));
}

TEST_F(TandrelAppTest, ABusyTcpPortFailsBeforeAnythingListensAndALaterStartWorks) {
    // Optional so that the port can be released half way through the test, before the second
    // start.
    auto busy = std::make_optional<veqtest::PortOccupier>();
    tcpPort = busy->port();
    auto app = makeApp();
    LogCapture log;
    const auto started = app->start();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().description(), "IO_FAILED: LISTEN_FAILED port=" + std::to_string(tcpPort));
    // The probes come before the TCP listener, so their lines are logged even in a start that
    // fails. The readiness line, the WebSocket listener, the advertisement and the timer come
    // after it and must be absent.
    EXPECT_TRUE(log.contains("probe krh: online"));
    EXPECT_FALSE(log.contains("就绪："));
    EXPECT_FALSE(acceptsConnections(wsPort));
    EXPECT_EQ(advert->made, 0);
    EXPECT_TRUE(loop.timers().empty());
    EXPECT_FALSE(app->isRunning());
    EXPECT_EQ(app->statusLines()[0], "监听 TCP " + std::to_string(tcpPort) + " · WebSocket 未运行 · 连接 0");

    // The same app object is started again: a failed start must leave it able to run once the port
    // is free.
    busy.reset();
    ASSERT_TRUE(app->start().ok());
    EXPECT_TRUE(acceptsConnections(tcpPort));
    EXPECT_EQ(loop.liveTimers().size(), 1u);
}

TEST_F(TandrelAppTest, ACorruptSigningKeyFailsAfterListeningAndStopClosesTheServer) {
    const auto keyFile = dir / "keys/signing.key";
    // Written before the app is made. The key store must refuse a key of 31 bytes, and the size
    // check at the end shows that it did not put a new key in its place.
    veqtest::writeFile(keyFile, std::string(31, '\x5a'));
    auto app = makeApp();
    LogCapture log;
    const auto started = app->start();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().description(), "CRYPTO_FAILED: SIGNING_KEY_CORRUPT(file)");
    EXPECT_TRUE(acceptsConnections(tcpPort)) << "the server stays up until stop()";
    EXPECT_EQ(advert->made, 0);
    EXPECT_TRUE(loop.timers().empty());
    EXPECT_EQ(app->statusLines()[1], "mDNS 广播：未运行（_veq._tcp）");

    // The pair string needs the signing key as well, so it fails for the same reason and the cause
    // goes to the log.
    EXPECT_FALSE(app->makePairString());
    EXPECT_TRUE(log.contains("生成配对串失败: CRYPTO_FAILED: SIGNING_KEY_CORRUPT(file)"));
    const auto pairingFile = dir / "data/pairing.json";
    // The file may be missing when nothing has been saved; if it exists, its list of nonces must
    // be empty.
    if (std::filesystem::exists(pairingFile)) {
        EXPECT_TRUE(boost::json::parse(veqtest::readFile(pairingFile)).at("nonces").as_array().empty())
            << "no nonce is issued without a signing key";
    }

    app->stop();
    EXPECT_FALSE(acceptsConnections(tcpPort));
    EXPECT_EQ(veqtest::readFile(keyFile).size(), 31u) << "the stored key is never replaced";
}

TEST_F(TandrelAppTest, ASecondStartDoesNothingAndStartAfterStopStartsAfresh) {
    auto app = makeApp();
    ASSERT_TRUE(app->start().ok());
    {
        // The inner block ends this capture before the next one begins, so the lines of the
        // ignored start and of the real restart are not mixed.
        LogCapture log;
        ASSERT_TRUE(app->start().ok());
        EXPECT_TRUE(serviceLines(log).empty());
    }
    EXPECT_EQ(loop.liveTimers().size(), 1u);
    EXPECT_EQ(advert->made, 1);

    app->stop();
    LogCapture log;
    ASSERT_TRUE(app->start().ok());
    EXPECT_TRUE(log.contains("Morvane Tandrel 启动"));
    EXPECT_TRUE(acceptsConnections(tcpPort));
    EXPECT_EQ(loop.liveTimers().size(), 1u);
    // The restart makes a new publisher instead of reviving the stopped one, so the count goes
    // from 1 to 2.
    EXPECT_EQ(advert->made, 2);
}

TEST_F(TandrelAppTest, EveryPairStringCarriesItsOwnPendingNonceAndTheStoresExpiry) {
    auto app = makeApp();
    LogCapture log;
    // The app has not been started here: issuing pair strings does not depend on the listeners.
    const auto first = app->makePairString();
    const auto second = app->makePairString();
    ASSERT_TRUE(first && second);
    const auto a = PairingCode::parse(*first);
    const auto b = PairingCode::parse(*second);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->nonce, b->nonce);

    // A second store over the same directory knows the nonces only if they were saved when the
    // strings were made. It shares the manual clock, so both sides measure the remaining time from
    // the same moment.
    PairingStore reread(dir / "data", clock.clock());
    const auto signingKey = keyStore.signingPublicKeyData().value();
    for (const auto& code : {*a, *b}) {
        const auto nonce = Base64::encode(code.nonce);
        EXPECT_EQ(code.nonce.size(), 16u);
        EXPECT_TRUE(reread.isNonceValid(nonce));
        EXPECT_DOUBLE_EQ(*reread.nonceSecondsLeft(nonce), static_cast<double>(code.expiresAt) - clock.now())
            << "t is the expiry the store keeps for the nonce";
        // With the five minutes named in the log, 300 seconds, this matches a manual clock
        // standing at 1700000000.
        EXPECT_EQ(code.expiresAt, 1700000300);
        EXPECT_EQ(code.deviceId, app->identity().deviceId());
        EXPECT_EQ(code.signingPublicKey, signingKey);
        // An uncompressed curve point is the byte 0x04 followed by two coordinates of 32 bytes: 1
        // + 32 + 32 = 65.
        ASSERT_EQ(code.ecdhPublicKey.size(), 65u);
        EXPECT_EQ(code.ecdhPublicKey[0], 0x04);
    }
    // The ECDH key is new for each string, whereas the signing key compared above is the same in
    // both.
    EXPECT_NE(a->ecdhPublicKey, b->ecdhPublicKey);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"生成配对串（5 分钟有效）", "生成配对串（5 分钟有效）"}));
}

TEST_F(TandrelAppTest, AHangingProbeDoesNotHoldUpTheStart) {
    // Set before makeApp(), which copies the deadline into the options.
    probeDeadline = 200ms;
    harness->hold();
    auto app = makeApp();
    LogCapture log;
    // The condition waits for the claude-code probe to end, so that moving the clock by 200 ms
    // leaves krh as the one that is late. An ASSERT inside the lambda returns from the lambda
    // alone; the checks below still run.
    clock.advanceWhileWaiting(
        probeDeadline, [&] { ASSERT_TRUE(app->start().ok()); }, [&] { return claude->probingThreadsEnded() == 1; });
    EXPECT_TRUE(log.contains("probe krh: 200 毫秒内未完成，结果到达后再记录"));
    EXPECT_TRUE(log.contains("就绪：手机可在「设备」页发现这台电脑"));
    EXPECT_EQ(app->statusLines()[3], "Agent krh：unknown");

    harness->release();
    // The late result arrives through the main loop, so the test has to run the loop before the
    // status can change from unknown to online.
    ASSERT_TRUE(loop.runUntil([&] { return app->statusLines()[3] == "Agent krh：online"; }));
}

TEST_F(TandrelAppTest, APhonePairsThroughTheServiceAndListsSessions) {
    harness->addSession({"S-1", "krh", "第一个会话", 1700000000, 3, "ws"});
    auto app = makeApp();
    ASSERT_TRUE(app->start().ok());
    const auto code = PairingCode::parse(app->makePairString().value()).value();

    TestPhone phone("PHONE-A");
    ASSERT_TRUE(phone.connectTcp(tcpPort));
    ASSERT_TRUE(phone.channel().send(veqtest::pairRequestLine(phone, code, "测试手机")));
    const auto result = phone.readHandshake();
    ASSERT_TRUE(result);
    EXPECT_EQ(VEQJson::serialize(*result),
              R"({"step":"pair_result","ok":true,"data":{"ok":true,"device_id":"PHONE-A"}})");
    // The presenter approves by default, so pairing needs no further step here; one entry shows
    // that the user was asked exactly once.
    ASSERT_EQ(presenter->asked.size(), 1u);
    EXPECT_EQ(presenter->asked[0].name, "测试手机");

    ASSERT_TRUE(phone.handshake(code.signingPublicKey));
    const auto sessions = phone.call(2, "session.list");
    ASSERT_TRUE(sessions);
    EXPECT_EQ(VEQJson::stringMember(sessions->at("data").as_object().at("sessions").as_array().at(0).as_object(),
                                    "session_id"),
              "S-1");

    const auto devices = app->pairedDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].deviceId, "PHONE-A");
    // The presenter was shown the bare name from the request; the stored name carries a suffix in
    // brackets after it.
    EXPECT_EQ(devices[0].displayName, "测试手机 (Pixel 8)");
    EXPECT_EQ(app->statusLines()[2], "已配对设备 1 台");
}

// A phone's listing still reading when the service stops is cut short at its next step rather than
// waited for: stop() does not outlast the reading.
TEST_F(TandrelAppTest, StopCancelsAReadingStillRunning) {
    harness->addSession({"S-1", "krh", "第一个会话", 1700000000, 3, "ws"});
    auto app = makeApp();
    ASSERT_TRUE(app->start().ok());
    const auto code = PairingCode::parse(app->makePairString().value()).value();
    TestPhone phone("PHONE-C");
    ASSERT_TRUE(phone.connectTcp(tcpPort));
    ASSERT_TRUE(phone.channel().send(veqtest::pairRequestLine(phone, code, "列表中")));
    ASSERT_TRUE(phone.readHandshake());
    ASSERT_TRUE(phone.handshake(code.signingPublicKey));

    // Switched on after pairing and handshake, so the request below is the one that blocks.
    harness->listingWaitsForCancel = true;
    ASSERT_TRUE(phone.sendRequest(2, "session.list"));
    // stop() must find the reading under way. Without this wait it could come before the listing
    // began, and there would be nothing to cancel. The 30 seconds merely bound a run that hangs.
    ASSERT_EQ(harness->listingEntered.get_future().wait_for(30s), std::future_status::ready);
    app->stop();
    EXPECT_TRUE(harness->listingCancelled) << "the reading ended by its cancellation, not by running out";
    EXPECT_TRUE(phone.channel().waitForClose());

    // A new start reads again, with a cancellation of its own.
    harness->listingWaitsForCancel = false;
    // Restarts the same app. The cancellation used by the stop must not carry over, or the new
    // run's readings would end at once.
    ASSERT_TRUE(app->start().ok());
    EXPECT_TRUE(harness->cancellable());
}

TEST_F(TandrelAppTest, StopRefusesAPairConfirmationStillWaitingForTheUser) {
    // Makes confirm() hold the question open, so the pairing is still undecided when stop() is
    // called.
    presenter->waitForCancel = true;
    auto app = makeApp();
    ASSERT_TRUE(app->start().ok());
    const auto code = PairingCode::parse(app->makePairString().value()).value();
    TestPhone phone("PHONE-B");
    ASSERT_TRUE(phone.connectTcp(tcpPort));
    ASSERT_TRUE(phone.channel().send(veqtest::pairRequestLine(phone, code, "等待中")));
    // Waits until the presenter has the question, so that stop() interrupts a confirmation in
    // progress rather than a request not yet handled.
    ASSERT_EQ(presenter->askedOnce.get_future().wait_for(30s), std::future_status::ready);

    app->stop();
    EXPECT_TRUE(presenter->cancelled);
    EXPECT_TRUE(phone.channel().waitForClose());
    // After the cancellation confirm() returns false, so the phone must not appear among the
    // paired devices.
    EXPECT_TRUE(app->pairedDevices().empty());
}

} // namespace

} // namespace veq
