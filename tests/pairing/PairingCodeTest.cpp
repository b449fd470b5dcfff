#include "VEQTandrel/pairing/PairingCode.h"

#include "VEQTandrel/core/Base64.h"

#include <gtest/gtest.h>

namespace veq {

namespace {

// Laid out like an uncompressed elliptic-curve point, 0x04 and then 64 bytes, but with an
// arbitrary fill, so it serves for encoding tests and not for curve arithmetic.
veq::Bytes keyOf(std::uint8_t fill) {
    veq::Bytes key(65, fill);
    key[0] = 0x04;
    return key;
}

// Three 0xFB bytes encode as +/v7 and three 0xFF bytes as four slashes, so the Base64 here holds
// both characters that an eager URL encoder would escape.
PairingCode sample() {
    return PairingCode{"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", keyOf(0xFB), keyOf(0x3E), veq::Bytes(16, 0xFF),
                       1700000300};
}

TEST(PairingCodeTest, ServiceValuesRoundTripUnencodedIn273Characters) {
    const auto code = sample();
    const auto text = code.toURLString();
    EXPECT_EQ(text.size(), 273u);
    const std::string expected =
        "veq://pair?d=0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0&ek=" + Base64::encode(code.ecdhPublicKey) +
        "&sk=" + Base64::encode(code.signingPublicKey) + "&n=" + Base64::encode(code.nonce) + "&t=1700000300";
    EXPECT_EQ(text, expected);
    EXPECT_NE(text.find('+'), std::string::npos);
    EXPECT_NE(text.find('/'), std::string::npos);
    EXPECT_EQ(PairingCode::parse(text), code);
}

TEST(PairingCodeTest, UnusualDeviceIdsArePercentEncodedAndComeBack) {
    auto code = sample();
    // The &, #, space, %, newline and both UTF-8 bytes of ü come out escaped, while =, + and /
    // stay as they are.
    code.deviceId = "a&b#c d%e=f+g/ü\n";
    code.expiresAt = -5;
    const auto text = code.toURLString();
    EXPECT_NE(text.find("d=a%26b%23c%20d%25e=f+g/%C3%BC%0A&"), std::string::npos) << text;
    EXPECT_NE(text.find("&t=-5"), std::string::npos);
    EXPECT_EQ(PairingCode::parse(text), code);
}

TEST(PairingCodeTest, ExpiryIsTheWholeSecond) {
    auto code = sample();
    EXPECT_TRUE(code.isExpiredAt(1700000300.0));
    EXPECT_TRUE(code.isExpiredAt(1700000300.9));
    EXPECT_FALSE(code.isExpiredAt(1700000299.999));
    code.expiresAt = 4102444800; // 2100-01-01
    EXPECT_FALSE(code.isExpired());
}

struct ParseCase {
    const char* why;
    std::string text;
    bool parses;
};

const std::string kKey = Base64::encode(keyOf(1));
const std::string kNonce = Base64::encode(veq::Bytes(16, 2));

// Ends before t, so the tail must supply it; an item repeated in the tail overrides the one
// written here.
std::string url(const std::string& tail) {
    return "veq://pair?d=D1&ek=" + kKey + "&sk=" + kKey + "&n=" + kNonce + tail;
}

TEST(PairingCodeTest, ParseRules) {
    // The offsets below cut this text: 3 drops the scheme, 10 keeps everything from the question
    // mark on, and 11 starts at d=.
    const std::string good = url("&t=1700000300");
    const ParseCase cases[] = {
        {"well formed", good, true},
        {"scheme is case-sensitive", ("VEQ" + good.substr(3)), false},
        {"host is case-sensitive", ("veq://PAIR" + good.substr(10)), false},
        {"other host", ("veq://pairs" + good.substr(10)), false},
        {"no query", "veq://pair", false},
        {"no authority", ("veq:pair" + good.substr(10)), false},
        {"later d wins", (good + "&d=D2"), true},
        {"item without value removes d", (good + "&d"), false},
        {"empty d", (good + "&d="), false},
        {"empty ek is an empty key", ("veq://pair?d=D1&ek=&sk=" + kKey + "&n=" + kNonce + "&t=1"), true},
        {"unpadded n", "veq://pair?d=D1&ek=&sk=&n=" + kNonce.substr(0, 22) + "&t=1", false},
        {"n outside the alphabet", (good + "&n=AAAA*AAA"), false},
        {"n percent-encoded stays Base64", (good + "&n=AAA%3D"), true},
        {"t with letters", url("&t=12a"), false},
        {"t with plus sign", url("&t=+12"), true},
        {"t negative", url("&t=-12"), true},
        {"t two signs", url("&t=+-12"), false},
        {"t beyond 64 bits", url("&t=9223372036854775808"), false},
        {"t at 64-bit limit", url("&t=9223372036854775807"), true},
        {"t missing", url(""), false},
        {"unknown items, path, port and fragment ignored", ("veq://pair:99/x?zz=1&" + good.substr(11) + "#frag"), true},
        {"space is not a URL", (good + "&x=a b"), false},
        {"malformed escape", (good + "&x=%G1"), false},
        {"escape that is not UTF-8", (good + "&d=%FF"), false},
        {"empty text", "", false},
    };
    for (const auto& row : cases)
        EXPECT_EQ(PairingCode::parse(row.text).has_value(), row.parses) << row.why << ": " << row.text;
}

TEST(PairingCodeTest, ParsedValuesFollowTheLastItemAndPercentDecoding) {
    // The second n replaces kNonce: AAA%3D is unescaped to AAA=, which decodes to two zero bytes.
    // The plus in t is a sign, not a space.
    auto code = PairingCode::parse(url("&t=+7&d=D%2B2&n=AAA%3D"));
    ASSERT_TRUE(code);
    EXPECT_EQ(code->deviceId, "D+2");
    EXPECT_EQ(code->nonce, (veq::Bytes{0, 0}));
    EXPECT_EQ(code->expiresAt, 7);
    EXPECT_EQ(code->ecdhPublicKey.size(), 65u);
}

} // namespace

} // namespace veq
