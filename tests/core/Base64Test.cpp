/*
 * Checks Base64 in both directions: a table fixes which texts decode and to what, and a growing
 * buffer is encoded and decoded again. Refusal is expressed as an empty optional, which is
 * distinct from the empty byte string that empty text yields.
 */
#include "VEQTandrel/core/Base64.h"

#include <gtest/gtest.h>

namespace veq {

namespace {

struct DecodeCase {
    const char* name;
    std::string text;
    std::optional<std::string> bytes;
};

TEST(Base64, DecodesOnlyStrictStandardText) {
    // The NUL case passes its length explicitly, since a plain literal would end at the NUL and
    // test only three characters.
    const DecodeCase cases[] = {
        {"empty", "", std::string()},
        {"rfc4648 f", "Zg==", std::string("f")},
        {"rfc4648 fo", "Zm8=", std::string("fo")},
        {"rfc4648 foobar", "Zm9vYmFy", std::string("foobar")},
        {"plus and slash", "+/+/", std::string("\xfb\xff\xbf", 3)},
        {"padding removed", "Zg", std::nullopt},
        {"trailing line feed", "Zg==\n", std::nullopt},
        {"inner space", "Zm9v YmFy", std::nullopt},
        {"carriage return", "Zm9v\rYmF", std::nullopt},
        {"url-safe alphabet", "-_-_", std::nullopt},
        {"padding in the middle", "Zg==Zg==", std::nullopt},
        {"three padding chars", "Z===", std::nullopt},
        {"lone padding", "====", std::nullopt},
        {"nul byte", std::string("Zg=\0", 4), std::nullopt},
        {"high byte", "Zm9\xc3", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = Base64::decode(c.text);
        // This has to stop the test on a mismatch, because the next step dereferences the decoded
        // value.
        ASSERT_EQ(decoded.has_value(), c.bytes.has_value());
        if (c.bytes) {
            EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.bytes);
        }
    }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
    veq::Bytes bytes;
    for (int n = 0; n < 300; ++n) {
        const auto text = Base64::encode(bytes);
        EXPECT_EQ(text.size() % 4, 0u);
        const auto back = Base64::decode(text);
        ASSERT_TRUE(back.has_value()) << n;
        EXPECT_EQ(*back, bytes);
        // Appending after the checks makes the first round test empty input. As 37 is odd, n * 37
        // + 11 runs through all 256 byte values in 256 steps, and lengths 0 to 299 cover each
        // remainder modulo 3, so each padding form occurs.
        bytes.push_back(static_cast<std::uint8_t>(n * 37 + 11));
    }
}

} // namespace

} // namespace veq
