#include "VEQTandrel/core/Utf8.h"

#include <simdjson.h>

namespace veq {
namespace {

constexpr std::size_t kMaxSequenceBytes = 4;

// The length of the sequence a lead byte begins; 0 for a byte that cannot begin one.
std::size_t sequenceLength(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

} // namespace

bool isValidUtf8(std::string_view text) { return simdjson::validate_utf8(text.data(), text.size()); }

std::size_t lengthBeforeOpenSequence(std::string_view bytes) {
    const std::size_t size = bytes.size();
    for (std::size_t back = 1; back < kMaxSequenceBytes && back <= size; ++back) {
        const auto byte = static_cast<unsigned char>(bytes[size - back]);
        if (byte < 0x80) return size;
        if (byte < 0xC0) continue; // a continuation byte: its lead lies further back
        const std::size_t needed = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
        return needed > back ? size - back : size;
    }
    return size;
}

bool isUnfinishedUtf8Sequence(std::string_view tail) {
    if (tail.empty()) return false;
    const auto lead = static_cast<unsigned char>(tail[0]);
    const auto needed = sequenceLength(lead);
    if (needed == 0 || tail.size() >= needed) return false;
    for (std::size_t i = 1; i < tail.size(); ++i) {
        const auto byte = static_cast<unsigned char>(tail[i]);
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        // The second byte also rules out overlong forms, surrogates and code points past U+10FFFF.
        if (i == 1) {
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        if (byte < low || byte > high) return false;
    }
    return true;
}

} // namespace veq
