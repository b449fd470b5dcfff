/*
 * Checks the protocol pieces in memory, from frames and keys through session encryption and the
 * pairing string to stored receipts. The key pairs made in the second section feed both the
 * session and the pairing string, so that section must come before them. An error inside a guarded
 * block becomes one failed check and later sections still run, whereas a section that returns
 * false ends run() at once, without the summary.
 */
#include "VEQTandrel/selftest/VEQSelfTest.h"

#include "VEQTandrel/core/VEQ.h"
#include "VEQTandrel/core/VEQFrameCodec.h"
#include "VEQTandrel/core/VEQSessionCipher.h"
#include "VEQTandrel/pairing/PairingCode.h"
#include "VEQTandrel/pairing/ReceiptStore.h"
#include "VEQTandrel/platform/Clock.h"
#include "VEQTandrel/platform/SecureRandom.h"
#include "VEQTandrel/selftest/PhoneCrypto.h"
#include "VEQTandrel/selftest/TamperCheck.h"
#include "VEQTandrel/selftest/TestDirectory.h"
#include "VEQTandrel/selftest/TestReport.h"

#include <iostream>
#include <memory>
#include <optional>
#include <string>

namespace veq {

namespace VEQSelfTest {

namespace {

using veq::Bytes;

const std::string kFramePayload = R"({"method":"ping"})";
const std::string kFirstMessage = "握手后第一条加密消息";
const std::string kReply = "pong";
constexpr std::int64_t kPairingLifetimeSeconds = 300;

// A failure in a guarded block ends the block; the block's one failed check shows its description.
// `name` is the identifier being declared, so it cannot stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define VEQ_TRY_ASSIGN(name, expression)                                                                               \
    auto name##Result = (expression);                                                                                  \
    if (!name##Result) return name##Result.error();                                                                    \
    auto name = std::move(name##Result).value()
// NOLINTEND(bugprone-macro-parentheses)

template <class T> veq::Result<T> orCryptoFailure(std::optional<T> value, std::string_view what) {
    // Turns an absent value into an error carrying `what`, so that calls returning an optional can
    // use VEQ_TRY_ASSIGN like those returning a Result.
    if (!value) return VEQError::cryptoFailed(std::string(what));
    return std::move(*value);
}

// A failed random source gives an error, so a buffer that was not filled is never used as a nonce.
veq::Result<Bytes> randomNonce() {
    Bytes bytes(16);
    if (!platform::secureRandomBytes(bytes)) return VEQError::cryptoFailed("RANDOM_FAILED");
    return bytes;
}

// Reads the length by hand, so the check does not depend on the codec's own decoder. Bytes 00 00
// 00 14 give 20. Fewer than four bytes give 0, which cannot equal an expected length of at least
// 3.
std::uint32_t bigEndianLength(const Bytes& encoded) {
    if (encoded.size() < 4) return 0;
    return (std::uint32_t{encoded[0]} << 24) | (std::uint32_t{encoded[1]} << 16) | (std::uint32_t{encoded[2]} << 8) |
           std::uint32_t{encoded[3]};
}

// Compares encoded bytes with a layout worked out here, then tests the decoder. An encoding error
// leaves through VEQ_TRY_ASSIGN, skips the remaining checks and is reported by frameSection().
veq::Result<void> frameChecks(TestReport& report) {
    const VEQFrame frame(VEQ::frameBinary, veq::bytesOf(kFramePayload));
    VEQ_TRY_ASSIGN(encoded, VEQFrameCodec::encode(frame));
    const auto length = bigEndianLength(encoded);
    // The length covers version, type, flags and payload but not its own four bytes: the 17-byte
    // payload gives 20.
    const auto expected = kFramePayload.size() + 3;
    report.check("长度字段 = payload+3 且大端", length == expected,
                 "期望 " + std::to_string(expected) + " 实际 " + std::to_string(length));
    // The size is tested first because bytes 4 to 6 are read directly.
    report.check("帧头字节 version/type/flags",
                 encoded.size() >= 7 && encoded[4] == 1 && encoded[5] == 3 && encoded[6] == 0);
    // Four length bytes and three header bytes precede the payload, so 17 bytes become 24.
    report.check("总字节数 = 4+3+payload", encoded.size() == kFramePayload.size() + 7);

    const auto decoded = VEQFrameCodec::decode(encoded);
    report.check("单帧解码往返", decoded.size() == 1 && decoded[0].payload == frame.payload);

    // The two frames differ in type and size, so a mix-up shows. The first takes 4 + 3 + 1 = 8
    // bytes, and the decoder must use its length field to find the second at offset 8.
    VEQ_TRY_ASSIGN(buffer, VEQFrameCodec::encode(VEQFrame(1, veq::bytesOf("a"))));
    VEQ_TRY_ASSIGN(second, VEQFrameCodec::encode(VEQFrame(3, veq::bytesOf("bb"))));
    buffer.insert(buffer.end(), second.begin(), second.end());
    const auto frames = VEQFrameCodec::decode(buffer);
    report.check("多帧拼接解码", frames.size() == 2 && frames[0].text() == std::optional<std::string>("a") &&
                                     frames[1].text() == std::optional<std::string>("bb"));

    VEQ_TRY_ASSIGN(line, VEQFrameCodec::encodeBase64(frame));
    const auto back = VEQFrameCodec::decodeBase64(line);
    report.check("base64 往返", back.size() == 1 && back[0].payload == frame.payload);

    // The length field says 2, less than the three header bytes a frame must have. The decoder has
    // to return no frame, even though five more bytes follow.
    const Bytes damaged{0x00, 0x00, 0x00, 0x02, 0x01, 0x01, 0x01, 0x41, 0x42};
    report.check("坏帧（L<3）不崩溃", VEQFrameCodec::decode(damaged).empty());
    return {};
}

void frameSection(TestReport& report) {
    report.section("帧编解码（契约 §2）");
    if (auto checked = frameChecks(report); !checked) report.check("帧编解码", false, checked.error().description());
}

// Both sides' keys for the later sections. A private key that could not be made is absent and its
// public key is empty.
struct KeyPairs {
    std::optional<platform::P256PrivateKey> phone;
    std::optional<platform::P256PrivateKey> mac;
    Bytes phonePub;
    Bytes macPub;
};

// A failed generation shows as a size of 0 in the checks, and the keys are returned all the same;
// sessionChecks() tests for them before use.
KeyPairs keyFormatSection(TestReport& report) {
    report.section("公钥格式（契约 §3.1）");
    KeyPairs keys;
    keys.phone = platform::P256PrivateKey::generate();
    keys.mac = platform::P256PrivateKey::generate();
    if (keys.phone) keys.phonePub = keys.phone->publicKeyX963();
    if (keys.mac) keys.macPub = keys.mac->publicKeyX963();
    report.check("手机公钥 65 字节", keys.phonePub.size() == 65, "实际 " + std::to_string(keys.phonePub.size()));
    report.check("Mac 公钥 65 字节", keys.macPub.size() == 65, "实际 " + std::to_string(keys.macPub.size()));
    // The test for empty guards the index. In X9.63 form, 0x04 marks an uncompressed point: one
    // prefix byte and two 32-byte coordinates make 65.
    report.check("手机公钥 0x04 前缀", !keys.phonePub.empty() && keys.phonePub[0] == 0x04);
    report.check("Mac 公钥 0x04 前缀", !keys.macPub.empty() && keys.macPub[0] == 0x04);
    return keys;
}

// Separate from the error of a Result: an error ends only the session checks, while endTest stops
// the whole run.
enum class Continue { yes, endTest };

// Sections 3 and 4 after the heading of section 3.
veq::Result<Continue> sessionChecks(TestReport& report, const KeyPairs& keys) {
    if (!keys.phone || !keys.mac) return VEQError::cryptoFailed("KEY_GENERATION_FAILED");
    VEQ_TRY_ASSIGN(nI, randomNonce());
    VEQ_TRY_ASSIGN(nM, randomNonce());

    // The Mac's side goes through the session cipher and the phone's side through PhoneCrypto.
    // Each starts from its own private key and the other's public key, with the nonces in the same
    // order, so they can read each other's boxes only if both derivations agree.
    VEQ_TRY_ASSIGN(macShared, VEQECDH::sharedSecret(*keys.mac, keys.phonePub));
    VEQ_TRY_ASSIGN(macCipher, VEQSessionCipher::make(macShared, nI, nM));

    VEQ_TRY_ASSIGN(phoneShared, orCryptoFailure(keys.phone->sharedSecret(keys.macPub), "ECDH_FAILED"));
    VEQ_TRY_ASSIGN(phoneKeys, orCryptoFailure(PhoneSessionKeys::derive(phoneShared, nI, nM), "HKDF_FAILED"));

    VEQ_TRY_ASSIGN(sealed, macCipher->seal(veq::bytesOf(kFirstMessage)));
    // A box that does not open leaves the function as an error; the check below then only has to
    // compare the text.
    VEQ_TRY_ASSIGN(opened, orCryptoFailure(PhoneBox::open(phoneKeys.s2c, sealed), "AUTH_TAG_MISMATCH"));
    report.check("Mac→手机 密钥一致（s2c 可解）", opened == veq::bytesOf(kFirstMessage));

    // Without this box neither the opposite direction nor the tampering can be tested, so its
    // absence ends the whole run.
    const auto combined = PhoneBox::seal(phoneKeys.c2s, veq::bytesOf(kReply));
    if (!combined) {
        report.check("手机→Mac 密钥一致（c2s 可解）", false, "无 combined");
        return Continue::endTest;
    }
    VEQ_TRY_ASSIGN(got, macCipher->open(*combined));
    report.check("手机→Mac 密钥一致（c2s 可解）", got == veq::bytesOf(kReply));
    // The same box has just opened with the right key, so a refusal here shows that the two
    // directions use different keys.
    report.check("错方向密钥必须失败", !PhoneBox::open(phoneKeys.s2c, *combined), "用 s2c 解 c2s 竟然成功");

    // A cipher that refuses everything would pass the tampering sweep, so the sweep counts only
    // after the unchanged box has opened.
    report.section("AES-GCM 完整性（契约 §3）");
    // The phone's box opens with the Mac's cipher untampered; that open is the control.
    if (!macCipher->open(*combined))
        report.check("篡改密文必须失败", false, "未篡改的密文也解不开");
    else
        report.check("篡改密文必须失败",
                     TamperCheck::everyTamperedCopyFails(
                         *combined, [&](const Bytes& tampered) { return macCipher->open(tampered).ok(); }),
                     "篡改后仍解密成功");
    // Nonce and tag alone take 12 + 16 = 28 bytes, the size of a sealed empty message, so this is
    // a lower bound.
    report.check("combined 含 12 字节 nonce", sealed.size() >= 28, "实际 " + std::to_string(sealed.size()));
    return Continue::yes;
}

// False when the test must end at once.
bool sessionSections(TestReport& report, const KeyPairs& keys) {
    report.section("ECDH + HKDF 双向密钥（契约 §3）");
    const auto outcome = sessionChecks(report, keys);
    if (!outcome) report.check("ECDH/HKDF", false, outcome.error().description());
    // True for an error as well, which has already been counted as a failed check; only endTest
    // gives false.
    return !outcome || *outcome == Continue::yes;
}

// False when the test must end at once.
bool pairingStringSection(TestReport& report, const KeyPairs& keys) {
    report.section("配对串（契约 §4.1）");
    Bytes nonce(16);
    // Without random bytes the code carries an empty nonce, and the round trip below compares
    // against that.
    if (!platform::secureRandomBytes(nonce)) nonce.clear();
    PairingCode code;
    code.deviceId = "TEST-DEVICE-ID";
    // Two different keys from the earlier section fill the two fields, so a parser that swapped
    // them would fail the round trip.
    code.ecdhPublicKey = keys.phonePub;
    code.signingPublicKey = keys.macPub;
    code.nonce = nonce;
    // Set 300 seconds ahead, so the expiry check below has ample time to run.
    code.expiresAt = platform::Clock().unixSeconds() + kPairingLifetimeSeconds;
    const auto url = code.toURLString();
    report.check("配对串前缀 veq://pair", url.starts_with("veq://pair?"));
    // Looks only for the parameter names; their values are compared after parsing.
    bool allParameters = true;
    for (const char* parameter : {"d=", "ek=", "sk=", "n=", "t="})
        allParameters = allParameters && url.find(parameter) != std::string::npos;
    report.check("含 d/ek/sk/n/t 五参数", allParameters);

    const auto parsed = PairingCode::parse(url);
    // The remaining checks read the parsed code, so they cannot run without it.
    if (!parsed) {
        report.check("配对串解析往返", false, "parse 返回 nil");
        return false;
    }
    report.check("配对串解析往返", parsed->deviceId == "TEST-DEVICE-ID" && parsed->ecdhPublicKey == keys.phonePub &&
                                       parsed->signingPublicKey == keys.macPub && parsed->nonce == nonce);
    report.check("公钥解析后仍 65 字节", parsed->ecdhPublicKey.size() == 65);
    report.check("未过期", !parsed->isExpired());
    return true;
}

void receiptSection(TestReport& report) {
    report.section("cmd_receipt 幂等（阶段2 预建）");
    // Declared before the store, so the directory is removed only after the store is gone.
    TestDirectory directory("veq-selftest-");
    ReceiptStore store(directory.path());
    const bool first = store.begin("dev1", "msg1", "s1", "prompt");
    // Same device and message id as the call before, which must make begin() return false.
    const bool second = store.begin("dev1", "msg1", "s1", "prompt");
    report.check("首次记账成功", first);
    report.check("重复 client_msg_id 被拒（幂等）", !second);
    // Leaves the receipt spawned but unfinished, as a crash would. Reconciling on the same store
    // then plays the restart and must report 1, for the single receipt recorded here.
    store.markSpawned("dev1", "msg1");
    report.check("崩溃残留标 unknown 不重试", store.reconcileOnStartup() == 1);
    const auto receipt = store.find("dev1", "msg1");
    // Looks the receipt up again, so the check covers the stored state and not just the count
    // returned.
    report.check("unknown 是终态", receipt && receipt->state == ReceiptState::unknown);
}

#undef VEQ_TRY_ASSIGN

} // namespace

bool run(std::ostream& out) {
    TestReport report("VEQ/1 协议栈自测", out);
    frameSection(report);
    const auto keys = keyFormatSection(report);
    // A false result returns before finish(), so the report then ends with the failed check that
    // caused it.
    if (!sessionSections(report, keys)) return false;
    if (!pairingStringSection(report, keys)) return false;
    receiptSection(report);
    return report.finish();
}

bool run() { return run(std::cout); }

} // namespace VEQSelfTest

} // namespace veq
