// The router's methods over fake adapters, its parameter rules and the pair-request mapping.

#include "VEQTandrel/server/MessageRouter.h"

#include "VEQTandrel/core/Base64.h"
#include "VEQTandrel/core/VEQJson.h"
#include "VEQTandrel/core/VEQKeyStore.h"
#include "VEQTandrel/pairing/PairRequestHandler.h"
#include "VEQTandrel/platform/InMemoryCredentialStore.h"

#include "ServerFixtures.h"
#include "support/ManualClock.h"
#include "support/TestPhone.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <limits>

namespace veq {

namespace veqtest {
namespace {

// Sends requests straight into a MessageRouter built over two fake adapters, with no socket or
// cipher between, and reads each reply back from its serialised JSON. A test sets up the fakes,
// builds the router, calls it and then looks at both the reply and the counters the fakes kept,
// which show what the router asked of them. The pairing test goes further and puts a real handler
// and store on a scratch directory behind the router. The clock is fixed, so whole replies can be
// compared as text.
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

// The router takes copies of the adapter pointers when router() runs. A test that swaps krh or
// claude for another fake must do so first; changes made through the same pointer also show
// afterwards.
class RouterTest : public ::testing::Test {
protected:
    RouterTest() : keyStore(dir.path(), std::make_shared<platform::InMemoryCredentialStore>()) {}

    MessageRouter router(std::shared_ptr<PairRequestHandler> pairHandler = nullptr) {
        return MessageRouter("MAC-ID", "测试 Mac", "0.1.0", {krh, claude}, keyStore, {}, std::move(pairHandler),
                             fixedClock(1700000000));
    }

    // Goes through toJSONData and a parse, so the tests see what would be written out rather than
    // the response object. The id check runs on every call, failures included. The result is
    // returned by value, so a test that keeps a nested part has to copy it out of the temporary.
    boost::json::object call(const MessageRouter& r, std::string method, boost::json::object params = {},
                             std::int64_t id = 1) {
        auto response = r.handle(VEQRequest{id, std::move(method), std::move(params)}, nullptr);
        EXPECT_EQ(response.id, id);
        return VEQJson::parseObject(response.toJSONData()).value();
    }

    // Declared before keyStore because members are initialised in this order and keyStore is built
    // from dir.path().
    ScratchDir dir;
    VEQKeyStore keyStore;
    std::shared_ptr<FakeAdapter> krh = std::make_shared<FakeAdapter>("krh", AdapterHealth::online);
    std::shared_ptr<FakeAdapter> claude = std::make_shared<FakeAdapter>("claude-code", AdapterHealth::online);
};

struct ClampCase {
    const char* json;
    std::int64_t def, min, max, expected;
};

TEST(ParamClampTest, NumbersAreTruncatedAndClampedEverythingElseIsTheDefault) {
    // Fractions are cut towards zero, so 10.9 gives 10 and -10.9 gives -10. Numbers beyond 64 bits
    // signed, such as 1e300 or 18446744073709551615, end at the nearer bound instead of wrapping.
    // A quoted number is not a number here: "10" yields the default 50.
    const ClampCase cases[] = {
        {"7", 50, 1, 200, 7},
        {"0", 50, 1, 200, 1},
        {"1000", 50, 1, 200, 200},
        {"10.9", 50, 1, 200, 10},
        {"-10.9", 0, kMin, kMax, -10},
        {"\"10\"", 50, 1, 200, 50},
        {"true", 50, 1, 200, 50},
        {"null", 50, 1, 200, 50},
        {"[3]", 50, 1, 200, 50},
        {"1e300", 0, kMin, kMax, kMax},
        {"-1e300", 0, kMin, kMax, kMin},
        {"18446744073709551615", 0, 0, kMax, kMax},
        {"9223372036854775807", 0, 0, kMax, kMax},
        {"-5", 0, 0, kMax, 0},
        {"2.0", 0, 0, 10, 2},
    };
    for (const auto& c : cases) {
        const auto value = VEQJson::parse(c.json).value();
        EXPECT_EQ(VEQJson::clampedInt(&value, c.def, c.min, c.max), c.expected) << c.json;
    }
    // A null pointer, meaning no value at all, gives the default just as a value of the wrong type
    // does.
    EXPECT_EQ(VEQJson::clampedInt(nullptr, 50, 1, 200), 50);
}

TEST_F(RouterTest, PingAndUnknownMethods) {
    auto r = router();
    EXPECT_EQ(VEQJson::serialize(call(r, "ping", {}, 4)),
              R"({"id":4,"ok":true,"data":{"pong":true,"clock":1700000000}})");
    // Method names are matched by exact case, and an empty name is answered like any other unknown
    // one, with nothing after the colon.
    for (const char* method : {"foo", "Ping", ""}) {
        auto reply = call(r, method);
        EXPECT_EQ(reply["error"].at("code").as_string(), "UNKNOWN_METHOD");
        EXPECT_EQ(reply["error"].at("msg").as_string(), std::string("UNKNOWN_METHOD: ") + method);
    }
}

TEST_F(RouterTest, DeviceInfoAndAdapterListProbeEveryAdapterInOrder) {
    // Replaced before router() is called, or the router would still hold the online fake.
    claude = std::make_shared<FakeAdapter>("claude-code", AdapterHealth::offline);
    auto r = router();
    auto info = call(r, "device.info")["data"].as_object();
    EXPECT_EQ(info["device_id"].as_string(), "MAC-ID");
    EXPECT_EQ(info["name"].as_string(), "测试 Mac");
    EXPECT_EQ(info["version"].as_string(), "0.1.0");
    EXPECT_EQ(info["clock"].as_int64(), 1700000000);
    // The model depends on the machine running the test, so only its separator is checked.
    EXPECT_NE(std::string(info["model"].as_string()).find(" · Linux "), std::string::npos);
    EXPECT_EQ(VEQJson::serialize(info["adapters"]),
              R"([{"id":"krh","name":"Fake krh","health":"online","capabilities":["read","artifact"]},)"
              R"({"id":"claude-code","name":"Fake claude-code","health":"offline","capabilities":[]}])");
    EXPECT_EQ(call(r, "adapter.list")["data"], info["adapters"]);
    // One probe for device.info and one for adapter.list: health is asked for anew on each call,
    // not remembered from the last.
    EXPECT_EQ(krh->probes.load(), 2);

    MessageRouter empty("M", "N", "0.1.0", {}, keyStore, {}, nullptr);
    EXPECT_EQ(VEQJson::serialize(call(empty, "adapter.list")["data"]), "[]");
    EXPECT_EQ(VEQJson::serialize(call(empty, "device.info")["data"].at("adapters")), "[]");
}

TEST(RouterMachineModelTest, ProductNameThenLinuxKernelMajorMinor) {
    const auto model = MessageRouter::machineModel();
    const auto at = model.find(" · Linux ");
    // Must stop the test here: with npos the offset below would wrap round and cut out a
    // meaningless piece.
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(at, 0u) << "a machine without a DMI product name still has a name before the separator";
    const auto version = model.substr(at + std::string(" · Linux ").size());
    EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 1) << version;
}

TEST_F(RouterTest, SessionListMergesNewestFirstAndCutsAtTheClampedLimit) {
    // The two adapters' times interleave, k at even and c at odd seconds, so joining the lists
    // without sorting fails the order check. The newest are c149 at 1001 + 298 = 1299 and k149 at
    // 1298.
    for (int i = 0; i < 150; ++i)
        krh->addSession("k" + std::to_string(i), 1000 + 2 * i, 1);
    for (int i = 0; i < 150; ++i)
        claude->addSession("c" + std::to_string(i), 1001 + 2 * i, 1);
    auto r = router();
    // 300 sessions exist, so the counts show the limit at work: 50 by default, held within 1 to
    // 200. Filtering on krh leaves its 150 even with a limit of 200. An empty or non-string
    // adapter_id means no filter, while an unknown one matches nothing.
    struct Case {
        boost::json::object params;
        std::size_t count;
    } cases[] = {{{}, 50},
                 {{{"limit", 0}}, 1},
                 {{{"limit", 1000}}, 200},
                 {{{"limit", "10"}}, 50},
                 {{{"limit", 10.9}}, 10},
                 {{{"adapter_id", "krh"}, {"limit", 200}}, 150},
                 {{{"adapter_id", "nobody"}}, 0},
                 {{{"adapter_id", ""}, {"limit", 3}}, 3},
                 {{{"adapter_id", 5}}, 50}};
    for (auto& c : cases) {
        auto data = call(r, "session.list", c.params)["data"].as_object();
        const auto& sessions = data["sessions"].as_array();
        EXPECT_EQ(sessions.size(), c.count) << VEQJson::serialize(c.params);
        EXPECT_EQ(data["next_cursor"].as_int64(), static_cast<std::int64_t>(c.count));
        for (std::size_t i = 1; i < sessions.size(); ++i)
            EXPECT_GE(sessions[i - 1].at("updated_at").as_int64(), sessions[i].at("updated_at").as_int64());
    }
    auto top = call(r, "session.list", {{"limit", 2}})["data"].at("sessions").as_array();
    EXPECT_EQ(top[0].at("session_id").as_string(), "c149");
    EXPECT_EQ(top[1].at("session_id").as_string(), "k149");
}

TEST_F(RouterTest, SessionListSkipsAdaptersThatAreNotOnline) {
    krh = std::make_shared<FakeAdapter>("krh", AdapterHealth::needsLogin);
    krh->addSession("k", 1, 1);
    auto r = router();
    auto data = call(r, "session.list")["data"].as_object();
    EXPECT_TRUE(data["sessions"].as_array().empty());
    // An adapter that is not online is not even asked for its list, rather than asked and its
    // answer dropped.
    EXPECT_EQ(krh->lists.load(), 0);
}

TEST_F(RouterTest, SessionGetAnswersFromTheFirstAdapterListingTheSession) {
    krh->addSession("s1", 10, 450);
    claude->addSession("s1", 10, 5);
    for (int seq = 1; seq <= 450; ++seq)
        krh->events.push_back({"s1", seq, 100, "message", {}});
    auto r = router();

    // since_seq is exclusive: after 400 come 401 to 450, which is 50 events. Since -5 is raised to
    // 0 and limit 5000 lowered to 1000. The largest since_seq must yield an empty page, not
    // overflow.
    struct Case {
        boost::json::object params;
        std::size_t events;
        bool hasMore;
        std::int64_t since, limit;
    } cases[] = {{{{"session_id", "s1"}}, 200, true, 0, 200},
                 {{{"session_id", "s1"}, {"since_seq", 400}, {"limit", 100}}, 50, false, 400, 100},
                 {{{"session_id", "s1"}, {"since_seq", -5}, {"limit", 5000}}, 450, false, 0, 1000},
                 {{{"session_id", "s1"}, {"since_seq", kMax}}, 0, false, kMax, 200}};
    for (auto& c : cases) {
        auto data = call(r, "session.get", c.params)["data"].as_object();
        EXPECT_EQ(data["events"].as_array().size(), c.events) << VEQJson::serialize(c.params);
        EXPECT_EQ(data["has_more"].as_bool(), c.hasMore) << VEQJson::serialize(c.params);
        EXPECT_EQ(krh->lastSince.load(), c.since);
        EXPECT_EQ(krh->lastReadLimit.load(), c.limit);
        // Finding the session uses its own fixed limit, whatever limit the request set for events.
        EXPECT_EQ(krh->lastListLimit.load(), MessageRouter::kSessionLookupLimit);
    }
    EXPECT_EQ(claude->reads.load(), 0);
}

TEST_F(RouterTest, SessionGetErrors) {
    // s0 is the newest at 1000 and s200 the oldest at 800. As the 201st, s200 lies beyond the
    // lookup limit and is reported as not existing although the adapter has it.
    for (int i = 0; i < 201; ++i)
        krh->addSession("s" + std::to_string(i), 1000 - i, 1);
    auto r = router();
    struct Case {
        boost::json::object params;
        const char* message;
    } cases[] = {{{}, "BAD_PARAMS: 缺少 session_id"},
                 {{{"session_id", ""}}, "BAD_PARAMS: 缺少 session_id"},
                 {{{"session_id", 5}}, "BAD_PARAMS: 缺少 session_id"},
                 {{{"session_id", "nope"}}, "BAD_PARAMS: 会话不存在: nope"},
                 {{{"session_id", "s200"}}, "BAD_PARAMS: 会话不存在: s200"}};
    for (auto& c : cases) {
        auto reply = call(r, "session.get", c.params);
        EXPECT_FALSE(reply["ok"].as_bool());
        EXPECT_EQ(reply["error"].at("code").as_string(), "BAD_PARAMS");
        EXPECT_EQ(reply["error"].at("msg").as_string(), c.message);
    }
}

TEST_F(RouterTest, AnAdapterThatThrowsBecomesAnInternalError) {
    krh->throwOnProbe = true;
    auto r = router();
    auto reply = call(r, "adapter.list");
    EXPECT_EQ(reply["error"].at("code").as_string(), "INTERNAL");
    // The exception's text is passed on as it is, without the code in front that BAD_PARAMS
    // messages carry.
    EXPECT_EQ(reply["error"].at("msg").as_string(), "probe exploded");
}

TEST_F(RouterTest, PairRequestWithoutHandler) {
    auto r = router();
    auto reply = call(r, "pair.request", {{"n", "x"}});
    EXPECT_EQ(reply["error"].at("code").as_string(), "BAD_PARAMS");
    EXPECT_EQ(reply["error"].at("msg").as_string(), "BAD_PARAMS: 配对未启用（pairHandler 未注入）");
}

TEST_F(RouterTest, PairRequestDecisionsReachThePhoneAsFixedCodes) {
    // Shared with the handler, so nonces issued by the test are the ones the handler checks.
    auto store = std::make_shared<PairingStore>(dir.path() / "pairing");
    auto handler = std::make_shared<PairRequestHandler>(store);
    bool approve = false;
    // Captures approve by reference, so setting it later changes the answer of the handler already
    // inside the router.
    handler->setConfirmationOverride([&](const std::string&) { return approve; });
    auto r = router(handler);
    const auto phone = PhoneKey::generate();
    // The signature is made with the phone's own key whichever key is passed, so another key gives
    // a request whose signature cannot verify.
    const auto signedParams = [&](const std::string& nonce, const veq::Bytes& key) {
        const auto digest = PairRequestHandler::authDigest(nonce, "PHONE-9");
        return boost::json::object{{"n", nonce},
                                   {"device_id", "PHONE-9"},
                                   {"sign_pub", Base64::encode(key)},
                                   {"sig", Base64::encode(phone.signDer(digest))},
                                   {"name", "测试手机"}};
    };
    const auto nonce = store->issuePairNonce().value();
    const auto expectError = [&](const boost::json::object& params, const char* code, const char* message) {
        auto reply = call(r, "pair.request", params, 11);
        EXPECT_EQ(reply["error"].at("code").as_string(), code);
        EXPECT_EQ(reply["error"].at("msg").as_string(), message);
    };
    // The same nonce serves this request, the refusal and the failed write below. None of them is
    // answered with NONCE_EXPIRED, so neither a bad signature nor a refusal may use it up.
    expectError(signedParams(nonce, veq::Bytes(33, 4)), "BAD_SIGNATURE", "配对请求签名校验失败");
    expectError(signedParams("never-issued", phone.publicX963()), "NONCE_EXPIRED",
                "配对码已过期或已使用，请在电脑上重新生成");
    expectError(signedParams(nonce, phone.publicX963()), "USER_DENIED", "用户在电脑上拒绝了配对");
    approve = true;
    // An approval that cannot be written is no pairing: a directory replaced by a file fails the write.
    std::filesystem::remove_all(dir.path() / "pairing");
    writeFile(dir.path() / "pairing", "");
    expectError(signedParams(nonce, phone.publicX963()), "IO_FAILED", "IO_FAILED: 配对结果无法保存到电脑，配对未完成");
    // The key must not linger in memory after the failed write, or the phone would count as paired
    // until a restart.
    EXPECT_FALSE(store->lookupSigningKey("PHONE-9"));
    // The file has to go first, since a directory cannot be created under a name a file holds.
    std::filesystem::remove(dir.path() / "pairing");
    std::filesystem::create_directory(dir.path() / "pairing");
    const auto fresh = store->issuePairNonce().value();
    EXPECT_EQ(VEQJson::serialize(call(r, "pair.request", signedParams(fresh, phone.publicX963()), 12)),
              R"({"id":12,"ok":true,"data":{"ok":true,"device_id":"PHONE-9"}})");
    EXPECT_EQ(store->lookupSigningKey("PHONE-9"), phone.publicX963());
}

} // namespace
} // namespace veqtest

} // namespace veq
