/*
 * Plays six pair requests against one PairingStore, each through a handler of its own. A scenario
 * takes a nonce, builds signed parameters, sends them, then compares the decision with what the
 * store holds afterwards. The order matters: the first scenario pairs the phone that the fifth
 * sends again, and its device count of 1 relies on the store starting empty.
 */
#include "VEQTandrel/selftest/VEQE2EPairingTest.h"

#include "VEQTandrel/core/Base64.h"
#include "VEQTandrel/pairing/PairRequestHandler.h"
#include "VEQTandrel/pairing/PairingStore.h"
#include "VEQTandrel/platform/SecureRandom.h"
#include "VEQTandrel/selftest/TestDirectory.h"
#include "VEQTandrel/selftest/TestReport.h"

#include <iostream>
#include <memory>
#include <optional>
#include <string>

namespace veq {

namespace VEQE2EPairingTest {

namespace {

using Kind = PairRequestHandler::Decision::Kind;

const std::string kPhoneName = "iPhone 15 Pro";
const std::string kModel = "iPhone16,1";

// A simulated phone's signing key. When generation fails, `key` is absent and `publicX963` empty;
// the scenarios still run with those values and leave it to their checks to show the failure.
struct Key {
    std::optional<platform::P256PrivateKey> key;
    veq::Bytes publicX963;

    static Key generate() {
        Key made{platform::P256PrivateKey::generate(), {}};
        if (made.key) made.publicX963 = made.key->publicKeyX963();
        return made;
    }
};

// Keeps ids apart between runs. Without a UUID the result is zeros of the same length, so a length
// of 8 gives "00000000".
std::string uuidPrefix(std::size_t length) {
    const auto uuid = platform::randomUUIDString();
    return uuid ? uuid->substr(0, length) : std::string(length, '0');
}

// The request a phone sends: signed over the nonce and the device id with `key`; `pubOverride`
// replaces only the public key it carries.
boost::json::object makeParams(const std::string& nonce, const std::string& deviceId, const Key& key,
                               const std::string& name, const std::optional<veq::Bytes>& pubOverride = std::nullopt) {
    // Stays absent when there is no key or signing fails; "sig" then goes out as an empty string,
    // so the handler still gets a request with every field.
    std::optional<veq::Bytes> signature;
    if (key.key) signature = key.key->signDer(PairRequestHandler::authDigest(nonce, deviceId));
    return {{"n", nonce},
            {"device_id", deviceId},
            {"sign_pub", Base64::encode(pubOverride ? *pubOverride : key.publicX963)},
            {"sig", signature ? Base64::encode(*signature) : std::string()},
            {"name", name},
            {"model", kModel}};
}

// One scenario: a new handler on the shared store, its confirmation answer, one request.
class Scenario {
public:
    // The callback stands in for the user: it returns the fixed answer and records that the
    // handler asked. It holds `this`, so the scenario must stay at its address for as long as the
    // handler may call it.
    Scenario(TestReport& report, std::shared_ptr<PairingStore> store, std::string_view heading, bool answer)
        : report_(report), handler_(std::move(store)) {
        report_.section(heading);
        handler_.setConfirmationOverride([this, answer](const std::string&) {
            asked_ = true;
            return answer;
        });
    }

    // Keeps the outcome for the check methods, which must therefore come after it.
    void send(const boost::json::object& params) { outcome_ = handler_.handleRequest(params); }

    void checkDecision(std::string_view name, Kind expected) {
        report_.check(name, outcome_.decision.kind == expected, "实际 " + outcome_.decision.text());
    }
    // A result with no code, or with one that is not a string, fails the check instead of
    // throwing.
    void checkCode(std::string_view name, std::string_view code) {
        const auto* value = outcome_.result.if_contains("code");
        report_.check(name, value && value->is_string() && value->get_string() == code);
    }
    bool asked() const { return asked_; }
    const boost::json::object& result() const { return outcome_.result; }

private:
    TestReport& report_;
    PairRequestHandler handler_;
    PairRequestHandler::Outcome outcome_;
    // Never set back to false, so it covers everything sent through this scenario.
    bool asked_ = false;
};

} // namespace

bool run(std::ostream& out) {
    TestReport report("VEQ/1 配对流程端到端测试（契约 §4.2）", out);
    TestDirectory directory("veq-pair-");
    // Declared after `directory`, so this reference to the store is released before the directory
    // is removed.
    const auto store = std::make_shared<PairingStore>(directory.path());
    const auto phone = Key::generate();
    const std::string phoneId = "PHONE-" + uuidPrefix(8);
    // If the store issues no nonce, the request carries an empty one and the scenario goes on.
    const auto nonce = [&] { return store->issuePairNonce().value_or(std::string()); };
    // Compares the whole key, so a missing entry and a different key both count as a mismatch.
    const auto storedKeyIs = [&](const std::string& deviceId, const veq::Bytes& expected) {
        const auto stored = store->lookupSigningKey(deviceId);
        return stored && *stored == expected;
    };

    {
        Scenario scenario(report, store, "有效请求 + 用户点允许", true);
        // Kept in a variable because the same nonce is looked up again after the request, to see
        // that pairing used it up.
        const auto n = nonce();
        scenario.send(makeParams(n, phoneId, phone, kPhoneName));
        scenario.checkDecision("配对成功", Kind::allowed);
        const auto* ok = scenario.result().if_contains("ok");
        report.check("响应 ok=true", ok && ok->is_bool() && ok->get_bool());
        report.check("公钥已落库", storedKeyIs(phoneId, phone.publicX963));
        report.check("nonce 已消费（用过即废）", !store->isNonceValid(n));
        report.check("配对设备数 = 1", store->pairedCount() == 1);
    }
    {
        Scenario scenario(report, store, "有效请求 + 用户点拒绝", false);
        // An id and a key of its own, so the lookup below cannot find what the first scenario
        // stored.
        const std::string refusedId = "PHONE-REJECT-" + uuidPrefix(6);
        const auto refused = Key::generate();
        const auto n = nonce();
        scenario.send(makeParams(n, refusedId, refused, "陌生设备"));
        scenario.checkDecision("用户拒绝生效", Kind::denied);
        report.check("公钥未落库", !store->lookupSigningKey(refusedId));
        // Refusal must differ from success here: the nonce stays valid, so the phone can send it
        // again.
        report.check("nonce 未被消费（可重试）", store->isNonceValid(n));
    }
    {
        Scenario scenario(report, store, "过期 nonce", true);
        // Sixteen bytes the store did not issue, with a fixed pattern when no random bytes can be
        // had. The request is otherwise properly signed, which leaves the nonce as the reason to
        // refuse it.
        veq::Bytes neverIssued(16);
        if (!platform::secureRandomBytes(neverIssued)) neverIssued.assign(16, 0xA5);
        scenario.send(makeParams(Base64::encode(neverIssued), "PHONE-X", phone, "X"));
        scenario.checkDecision("无效 nonce 被拒", Kind::expired);
        // The prepared answer is yes, so this shows that the refusal comes before the user is
        // asked.
        report.check("未弹确认框（省得用户白点）", !scenario.asked());
        scenario.checkCode("错误码 NONCE_EXPIRED", "NONCE_EXPIRED");
    }
    {
        Scenario scenario(report, store, "签名不匹配", true);
        const auto n = nonce();
        // The request is signed with the phone's key but carries the forger's public key. Both
        // keys are well formed, so only verifying the signature can tell that they do not belong
        // together.
        const auto forger = Key::generate();
        scenario.send(makeParams(n, "PHONE-FAKE", phone, "伪造", forger.publicX963));
        scenario.checkDecision("验签失败被拒", Kind::badSignature);
        report.check("未弹确认框", !scenario.asked());
        report.check("公钥未落库", !store->lookupSigningKey("PHONE-FAKE"));
        scenario.checkCode("错误码 BAD_SIGNATURE", "BAD_SIGNATURE");
        report.check("nonce 未被消费", store->isNonceValid(n));
    }
    {
        // Repeats the first scenario's device id and key with a new nonce. The handler must
        // recognise the pair without asking, and the stored key must stay the same.
        Scenario scenario(report, store, "已配对设备重复请求（幂等）", true);
        scenario.send(makeParams(nonce(), phoneId, phone, kPhoneName));
        scenario.checkDecision("已配对设备幂等放行", Kind::alreadyPaired);
        report.check("不重复打扰用户（未弹框）", !scenario.asked());
        report.check("公钥仍是原来那把", storedKeyIs(phoneId, phone.publicX963));
    }
    {
        Scenario scenario(report, store, "公钥格式校验", true);
        auto params = makeParams(nonce(), "PHONE-C", phone, "C");
        // 33 bytes starting with 0x02 have the shape of a compressed P-256 point, while the
        // handler expects the 65-byte form. The key is swapped after signing, which leaves the
        // signature as it was, since the digest is made from the nonce and device id alone.
        veq::Bytes malformed(33, 0xAA);
        malformed[0] = 0x02;
        params["sign_pub"] = Base64::encode(malformed);
        scenario.send(params);
        scenario.checkDecision("33 字节公钥被拒", Kind::badSignature);
        // The decision kind is the same as for a forged signature; the code is what tells the two
        // cases apart.
        scenario.checkCode("错误码 SIGN_PUB_NOT_X963_65", "SIGN_PUB_NOT_X963_65");
    }
    return report.finish();
}

bool run() { return run(std::cout); }

} // namespace VEQE2EPairingTest

} // namespace veq
