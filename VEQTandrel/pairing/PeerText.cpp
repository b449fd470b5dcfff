#include "VEQTandrel/pairing/PeerText.h"

#include "VEQTandrel/platform/Graphemes.h"
#include "VEQTandrel/platform/UnicodeText.h"

#include <algorithm>
#include <cstdint>

namespace veq {

namespace PeerText {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr const char* kEllipsis = "…";
constexpr char32_t kNone = 0xFFFFFFFF; // past the end: no character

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

constexpr char32_t kZeroWidthJoiner = 0x200D;
constexpr char32_t kTextPresentation = 0xFE0E;
constexpr char32_t kEmojiPresentation = 0xFE0F;
constexpr char32_t kKeycap = 0x20E3;

bool isControl(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true; // C0, DEL, C1
    return cp == 0x2028 || cp == 0x2029;                      // line and paragraph separators
}

bool isSkinToneModifier(char32_t cp) { return cp >= 0x1F3FB && cp <= 0x1F3FF; }

// Builds the shown text one code point at a time. Invisible characters go, except the joiner and
// the presentation selectors inside an emoji sequence, where they change what is drawn; a run of
// spaces is shown as its first space.
class Filter {
public:
    explicit Filter(std::string& out) : out_(out) {}

    void add(char32_t cp, char32_t following) {
        if (isControl(cp)) return;
        if (platform::UnicodeText::isSpaceSeparator(cp)) {
            if (!inSpaceRun_ && !out_.empty()) platform::UnicodeText::appendUtf8(out_, cp);
            inSpaceRun_ = true;
            inEmoji_ = false;
            return;
        }
        if (platform::UnicodeText::isInvisible(cp) && !joinsEmoji(cp, following)) return;
        inSpaceRun_ = false;
        inEmoji_ = platform::UnicodeText::isExtendedPictographic(cp) ||
                   (inEmoji_ && (isSkinToneModifier(cp) || cp == kEmojiPresentation || cp == kTextPresentation));
        platform::UnicodeText::appendUtf8(out_, cp);
    }

private:
    bool joinsEmoji(char32_t cp, char32_t following) const {
        if (cp == kZeroWidthJoiner) return inEmoji_ && platform::UnicodeText::isExtendedPictographic(following);
        if (cp == kEmojiPresentation || cp == kTextPresentation) return inEmoji_ || following == kKeycap;
        return false;
    }

    std::string& out_;
    bool inSpaceRun_ = false;
    bool inEmoji_ = false; // the last character shown belongs to an emoji
};

} // namespace

std::string plain(std::string_view text, std::size_t maxChars) {
    std::string out;
    out.reserve(std::min(text.size(), maxChars * 16));
    Filter filter(out);
    // Characters removed later cannot make the text longer, so decoding can stop well past the cap.
    const std::size_t scanLimit = maxChars * 64 + 64;
    std::size_t offset = 0;
    char32_t cp = text.empty() ? kNone : next(text, offset);
    while (cp != kNone) {
        const bool more = offset < text.size() && out.size() < scanLimit;
        const char32_t following = more ? next(text, offset) : kNone;
        filter.add(cp, following);
        cp = following;
    }
    // Spaces at either end would only pad what surrounds the text.
    const auto whole = platform::UnicodeText::trimWhitespaceAndNewlines(out);
    const bool cut = offset < text.size() || platform::Graphemes::count(whole) > maxChars;
    if (!cut) return std::string(whole);
    // A cut text ends in "…" within the cap, so that it never passes for the whole of itself.
    if (maxChars == 0) return {};
    return std::string(
               platform::UnicodeText::trimWhitespaceAndNewlines(platform::Graphemes::prefix(whole, maxChars - 1))) +
           kEllipsis;
}

} // namespace PeerText

} // namespace veq
