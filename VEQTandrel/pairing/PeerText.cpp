#include "VEQTandrel/pairing/PeerText.h"

#include "VEQTandrel/platform/Graphemes.h"
#include "VEQTandrel/platform/UnicodeText.h"

#include <cstdint>

namespace veq {

namespace PeerText {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One code point from the front of `text`; invalid or overlong sequences and surrogates give
// U+FFFD for their first byte.
char32_t next(std::string_view text, std::size_t& offset) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[offset + i]); };
    const std::uint8_t lead = byte(0);
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        ++offset;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, minimum = 0x10000;
    }
    if (length == 0 || offset + length > text.size()) {
        ++offset;
        return kReplacement;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            ++offset;
            return kReplacement;
        }
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++offset;
        return kReplacement;
    }
    offset += length;
    return cp;
}

bool removed(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;      // C0, DEL, C1
    if (cp == 0x2028 || cp == 0x2029) return true;                 // line and paragraph separators
    if (cp == 0x061C || cp == 0x200E || cp == 0x200F) return true; // bidi marks
    if (cp >= 0x202A && cp <= 0x202E) return true;                 // embeddings and overrides
    if (cp >= 0x2066 && cp <= 0x2069) return true;                 // isolates
    return false;
}

} // namespace

std::string plain(std::string_view text, std::size_t maxChars) {
    std::string out;
    out.reserve(text.size());
    std::size_t offset = 0;
    // Characters removed later cannot make the text longer, so decoding can stop well past the cap.
    const std::size_t scanLimit = maxChars * 64 + 64;
    while (offset < text.size() && out.size() < scanLimit) {
        const char32_t cp = next(text, offset);
        if (!removed(cp)) platform::UnicodeText::appendUtf8(out, cp);
    }
    return std::string(platform::Graphemes::prefix(out, maxChars));
}

} // namespace PeerText

} // namespace veq
