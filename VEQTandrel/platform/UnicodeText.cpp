#include "VEQTandrel/platform/UnicodeText.h"

#include <utf8proc.h>

namespace platform::UnicodeText {
namespace {

bool isWhitespaceOrNewline(utf8proc_int32_t c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    const auto category = utf8proc_category(c);
    return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL ||
           category == UTF8PROC_CATEGORY_ZP;
}

// The code point that starts at `offset` and its length; a length of 0 for an invalid sequence.
utf8proc_ssize_t decodeAt(std::string_view text, std::size_t offset, utf8proc_int32_t& c) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data()) + offset;
    const auto length = utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(text.size() - offset), &c);
    return length > 0 ? length : 0;
}

} // namespace

std::string_view trimWhitespaceAndNewlines(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        utf8proc_int32_t c = 0;
        const auto length = decodeAt(text, begin, c);
        if (length == 0 || !isWhitespaceOrNewline(c)) break;
        begin += static_cast<std::size_t>(length);
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the lead byte of the last sequence (at most four bytes).
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        utf8proc_int32_t c = 0;
        const auto length = decodeAt(text, start, c);
        if (length == 0 || start + static_cast<std::size_t>(length) != end || !isWhitespaceOrNewline(c))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

} // namespace platform::UnicodeText
