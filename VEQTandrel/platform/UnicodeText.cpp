/*
 * Lowercases, trims and classifies Unicode text on top of utf8proc's character data. The string
 * functions walk UTF-8 through one shared decoder that turns a malformed byte into a one-byte step
 * with a negative code point, so bad input neither stops a walk nor gets altered. Trimming returns
 * a view into the caller's text, which must outlive it. The classifiers take single code points
 * and answer false for invalid ones.
 */
#include "VEQTandrel/platform/UnicodeText.h"

#include <utf8proc.h>

namespace veq {

namespace platform::UnicodeText {
namespace {

struct Decoded {
    utf8proc_int32_t codepoint; // -1 for an invalid byte
    std::size_t length;
};

Decoded decodeAt(std::string_view text, std::size_t offset) {
    utf8proc_int32_t codepoint = -1;
    const auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + offset),
                                         static_cast<utf8proc_ssize_t>(text.size() - offset), &codepoint);
    // A length of 1 keeps the callers' loops moving; with utf8proc's zero or negative result they
    // would stall or run backwards.
    if (length <= 0) return {-1, 1};
    return {codepoint, static_cast<std::size_t>(length)};
}

bool isWhitespaceOrNewline(utf8proc_int32_t c) {
    if (c < 0) return false;
    // Tab to carriage return and U+0085 are control characters by category, so the separator test
    // below would miss them.
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    const auto category = utf8proc_category(c);
    return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP;
}

} // namespace

std::string lowercase(std::string_view text) {
    std::string out;
    // Only a first guess: U+0130 grows from two bytes to three, for example.
    out.reserve(text.size());
    for (std::size_t offset = 0; offset < text.size();) {
        const auto [c, length] = decodeAt(text, offset);
        if (c < 0) {
            out.push_back(text[offset]);
        } else if (c == 0x0130) {
            // The one unconditional full mapping to more than one code point (SpecialCasing.txt).
            out += "i\xCC\x87";
        } else {
            appendUtf8(out, utf8proc_tolower(c));
        }
        offset += length;
    }
    return out;
}

// Trims the front by decoding forwards, then the back by finding where the last code point starts.
// Text made up wholly of trimmed characters leaves begin at the end and gives an empty view. The
// predicate also receives -1 for malformed bytes and must reject it for them to be kept.
template <class Predicate> std::string_view trimWhere(std::string_view text, Predicate trimmed) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto [c, length] = decodeAt(text, begin);
        if (!trimmed(c)) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last code point: skip continuation bytes.
        std::size_t start = end - 1;
        // Goes back at most three bytes, the longest tail a UTF-8 sequence can have. For "a"
        // followed by U+3000 (E3 80 80), end is 4 and start moves from 3 to 1.
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4)
            --start;
        const auto [c, length] = decodeAt(text, start);
        // The decoded character must end exactly at end. In "a", space, stray 0x80, the step back
        // lands on the space, whose length 1 leaves the stray byte uncovered, so trimming stops
        // and both stay.
        if (start + length != end || !trimmed(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string_view trimWhitespaceAndNewlines(std::string_view text) { return trimWhere(text, isWhitespaceOrNewline); }

std::string_view trimTabsAndSpaces(std::string_view text) {
    // Tab is named separately because its category is control, not space separator. A -1 cast to
    // char32_t and back is still -1, which isSpaceSeparator rejects.
    return trimWhere(text, [](utf8proc_int32_t c) { return c == 0x09 || isSpaceSeparator(static_cast<char32_t>(c)); });
}

bool isInvisible(char32_t scalar) {
    const auto c = static_cast<utf8proc_int32_t>(scalar);
    // Surrogates and values past U+10FFFF leave here, before the property lookup.
    if (!utf8proc_codepoint_valid(c)) return false;
    if (utf8proc_get_property(c)->ignorable || utf8proc_category(c) == UTF8PROC_CATEGORY_CF) return true;
    // Reserved code points that are default-ignorable too, so that whatever is assigned there later
    // shows as nothing; the character data marks assigned ones only.
    return scalar == 0x2065 || (scalar >= 0xFFF0 && scalar <= 0xFFF8) || (scalar >= 0xE0000 && scalar <= 0xE0FFF);
}

bool isExtendedPictographic(char32_t scalar) {
    const auto c = static_cast<utf8proc_int32_t>(scalar);
    if (!utf8proc_codepoint_valid(c)) return false;
    const auto boundclass = utf8proc_get_property(c)->boundclass;
    return boundclass == UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC || boundclass == UTF8PROC_BOUNDCLASS_E_ZWG;
}

bool isSpaceSeparator(char32_t scalar) {
    const auto c = static_cast<utf8proc_int32_t>(scalar);
    return utf8proc_codepoint_valid(c) && utf8proc_category(c) == UTF8PROC_CATEGORY_ZS;
}

void appendUtf8(std::string& out, char32_t scalar) {
    utf8proc_uint8_t bytes[4];
    // Gives one to four bytes, or zero for a value past U+10FFFF, in which case nothing is
    // appended.
    const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(scalar), bytes);
    out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
}

} // namespace platform::UnicodeText

} // namespace veq
