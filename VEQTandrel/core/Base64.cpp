/*
 * Converts between bytes and Base64 text with tables built at compile time. Encoding looks up two
 * characters per 12 bits through kPairs and finishes a remainder of one or two bytes by hand with
 * padding. Decoding maps each character back through kReverse, where one marker value stands for
 * every character outside the alphabet, and treats a padded last group apart from the full ones.
 */
#include "VEQTandrel/core/Base64.h"

#include <array>
#include <cstring>

namespace veq {

namespace Base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

// Starts with every entry invalid, so that only the 64 alphabet characters map to a value; '='
// stays invalid too, and decode() relies on that.
constexpr std::array<std::uint8_t, 256> makeReverse() {
    std::array<std::uint8_t, 256> table{};
    for (auto& entry : table)
        entry = kInvalid;
    for (std::uint8_t i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}
constexpr auto kReverse = makeReverse();

// The two characters of every 12-bit value.
constexpr std::array<std::array<char, 2>, 4096> makePairs() {
    std::array<std::array<char, 2>, 4096> pairs{};
    for (std::size_t v = 0; v < pairs.size(); ++v)
        pairs[v] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
    return pairs;
}
constexpr auto kPairs = makePairs();

} // namespace

std::string encode(veq::ByteView bytes) {
    std::string out(encodedSize(bytes.size()), '\0');
    encodeInto(bytes, out.data());
    return out;
}

void encodeInto(veq::ByteView bytes, char* out) {
    std::size_t o = 0;
    std::size_t i = 0;
    // Two characters per table look-up: every 12 bits of input at once.
    for (; i + 3 <= bytes.size(); i += 3, o += 4) {
        // "Man" gives v = 0x4D616E: the upper half 0x4D6 looks up "TW", the lower half 0x16E looks
        // up "Fu".
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        std::memcpy(out + o, kPairs[v >> 12].data(), 2);
        std::memcpy(out + o + 2, kPairs[v & 0xFFF].data(), 2);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // The missing low bits are zero: the byte 0x4D gives the values 19 and 16, so "TQ==".
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = '=';
        out[o++] = '=';
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = kAlphabet[(v >> 6) & 63];
        out[o++] = '=';
    }
}

std::optional<veq::Bytes> decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    veq::Bytes out;
    if (text.empty()) return out;
    std::size_t padding = 0;
    // The text has at least four characters here, so looking at the last but one stays in range.
    if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    out.reserve(text.size() / 4 * 3 - padding);
    // Only the last group may hold padding. A '=' in an earlier group meets kInvalid in the loop
    // and fails the whole text.
    const std::size_t fullEnd = text.size() - (padding ? 4 : 0);
    auto value = [&](char c) { return kReverse[static_cast<unsigned char>(c)]; };
    for (std::size_t i = 0; i < fullEnd; i += 4) {
        const std::uint8_t a = value(text[i]), b = value(text[i + 1]), c = value(text[i + 2]), d = value(text[i + 3]);
        if (a == kInvalid || b == kInvalid || c == kInvalid || d == kInvalid) return std::nullopt;
        const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    }
    if (padding) {
        const std::size_t i = fullEnd;
        const std::uint8_t a = value(text[i]), b = value(text[i + 1]);
        if (a == kInvalid || b == kInvalid) return std::nullopt;
        if (padding == 2) {
            // "TQ==" has a = 19 and b = 16, so (19 << 2) | (16 >> 4) = 77, the byte 0x4D.
            out.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
        } else {
            const std::uint8_t c = value(text[i + 2]);
            if (c == kInvalid) return std::nullopt;
            out.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
            out.push_back(static_cast<std::uint8_t>((b << 4) | (c >> 2)));
        }
    }
    return out;
}

} // namespace Base64

} // namespace veq
