/*
 * Checks the framing in both directions, as raw bytes and as Base64 lines. A frame is a four-byte
 * big-endian length followed by version, type, flags and payload, where the length counts
 * everything after itself. Encoding reports an oversized frame as an error, whereas decoding
 * returns the complete frames it found before the first unusable one and reports nothing about the
 * rest.
 */
#include "VEQTandrel/core/VEQFrameCodec.h"

#include "VEQTandrel/core/Base64.h"

#include <gtest/gtest.h>

namespace veq {

namespace {

using veq::Bytes;

Bytes hex(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values)
        out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// A failed encode is recorded as a test failure and yields empty bytes, so the calling test goes
// on without touching a missing value.
Bytes encoded(const VEQFrame& frame) {
    auto bytes = VEQFrameCodec::encode(frame);
    EXPECT_TRUE(bytes.ok());
    return bytes.ok() ? *bytes : Bytes{};
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(VEQFrameCodec, EncodesTheWireLayout) {
    // One payload byte plus version, type and flags gives length 4; the short constructor fills in
    // version 1 and flags 0.
    EXPECT_EQ(encoded(VEQFrame(3, Bytes{0x61})), hex({0, 0, 0, 4, 1, 3, 0, 0x61}));
    EXPECT_EQ(VEQFrameCodec::encodeBase64(VEQFrame(3, Bytes{0x61})).value(), "AAAABAEDAGE=");
    const auto five = encoded(VEQFrame(1, veq::bytesOf("hello")));
    // Four length bytes, three header bytes and five of payload make 12, while the length field
    // says 8.
    ASSERT_EQ(five.size(), 12u);
    EXPECT_EQ(Bytes(five.begin(), five.begin() + 4), hex({0, 0, 0, 8}));
    EXPECT_EQ(encoded(VEQFrame(7, 1, 0, {})), hex({0, 0, 0, 3, 7, 1, 0}));
}

TEST(VEQFrameCodec, EnforcesTheMaximumFrameLengthOnEncode) {
    // The three header bytes count too: 1048573 + 3 = 1048576, or 0x00100000, is the largest
    // length allowed. One more payload byte gives the 1048577 named in the error below.
    const Bytes largest(1048573, 0xAB);
    const auto ok = VEQFrameCodec::encode(VEQFrame(3, largest));
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(Bytes(ok->begin(), ok->begin() + 4), hex({0x00, 0x10, 0x00, 0x00}));

    const auto tooLarge = VEQFrameCodec::encodeBase64(VEQFrame(3, Bytes(1048574, 0)));
    ASSERT_FALSE(tooLarge.ok());
    EXPECT_EQ(tooLarge.error(), VEQError::frameTooLarge(1048577));
    EXPECT_EQ(tooLarge.error().description(), "FRAME_TOO_LARGE(1048577)");
}

struct DecodeCase {
    const char* name;
    Bytes input;
    std::vector<VEQFrame> frames;
};

TEST(VEQFrameCodec, DecodesCompleteFramesAndDropsTheRest) {
    const VEQFrame a(3, veq::bytesOf("a"));
    const VEQFrame bb(1, veq::bytesOf("bb"));
    const VEQFrame twenty(3, Bytes(13, 0x55)); // 20 bytes on the wire
    const auto twentyBytes = encoded(twenty);
    // A length below 3 cannot cover version, type and flags, so decoding stops there, even if a
    // good frame follows. The cut frame announces 16 bytes but only 6 follow its length field. A
    // length of 0xFFFFFFFF must simply count as incomplete, without wrapping when the four length
    // bytes are added.
    const DecodeCase cases[] = {
        {"empty", {}, {}},
        {"shorter than a header", hex({0, 0, 0, 3, 1, 1}), {}},
        {"length 0", hex({0, 0, 0, 0, 1, 1, 0, 9, 9}), {}},
        {"length 1", hex({0, 0, 0, 1, 1, 1, 0}), {}},
        {"length 2", hex({0, 0, 0, 2, 1, 1, 0, 0}), {}},
        {"two frames in order", concat(encoded(a), encoded(bb)), {a, bb}},
        {"three stray bytes", concat(encoded(a), hex({1, 2, 3})), {a}},
        {"half of a second frame", concat(encoded(a), Bytes(twentyBytes.begin(), twentyBytes.begin() + 10)), {a}},
        {"announces more than it holds", hex({0, 0, 0, 9, 1, 3, 0, 1}), {}},
        {"announces 4 GiB", hex({0xFF, 0xFF, 0xFF, 0xFF, 1, 3, 0, 1, 2, 3}), {}},
        {"length below 3 hides what follows", concat(concat(encoded(a), hex({0, 0, 0, 2, 1, 1, 0})), encoded(bb)), {a}},
        {"version and flags carried", hex({0, 0, 0, 4, 9, 3, 7, 0x61}), {VEQFrame(9, 3, 7, veq::bytesOf("a"))}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VEQFrameCodec::decode(c.input), c.frames);
    }
}

TEST(VEQFrameCodec, Base64LinesAreStrict) {
    const VEQFrame frame(9, 3, 7, veq::bytesOf("payload"));
    const auto line = VEQFrameCodec::encodeBase64(frame).value();
    EXPECT_EQ(VEQFrameCodec::decodeBase64(line), std::vector<VEQFrame>{frame});
    // The frame is 14 bytes long, which Base64 writes with one padding character, so the stripped
    // text really differs from the line.
    auto unpadded = line;
    while (!unpadded.empty() && unpadded.back() == '=')
        unpadded.pop_back();
    for (const auto& bad : {line + "\n", line.substr(0, 4) + " " + line.substr(4), unpadded, std::string()}) {
        SCOPED_TRACE(bad);
        EXPECT_TRUE(VEQFrameCodec::decodeBase64(bad).empty());
    }
}

TEST(VEQFrame, TextIsAbsentForInvalidUtf8) {
    EXPECT_EQ(VEQFrame(1, veq::bytesOf("{\"step\":\"hello\"}")).text(), "{\"step\":\"hello\"}");
    // 0xC3 announces a two-byte character, but 0x28 is not a continuation byte.
    EXPECT_EQ(VEQFrame(1, veq::bytesOf("\xC3\x28")).text(), std::nullopt);
    EXPECT_EQ(VEQFrame(1, veq::bytesOf("\xED\xA0\x80")).text(), std::nullopt); // UTF-16 surrogate
}

} // namespace

} // namespace veq
