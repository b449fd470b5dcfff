#pragma once

#include <string>
#include <string_view>

namespace veq {

// Unicode text operations on UTF-8 beyond grapheme clusters. Invalid bytes are kept as they are.
namespace platform::UnicodeText {

// Full lower-casing of the whole text (a capital I with dot above becomes two code points).
std::string lowercase(std::string_view text);

// The text without leading and trailing white space and line ends: separators of the Unicode
// categories Zs, Zl and Zp, U+0009 to U+000D and U+0085.
std::string_view trimWhitespaceAndNewlines(std::string_view text);
// The text without leading and trailing tabs and space separators (category Zs); line ends stay.
std::string_view trimTabsAndSpaces(std::string_view text);

// Characters that show as nothing: Default_Ignorable_Code_Point (zero-width spaces and joiners,
// variation selectors, Hangul fillers, tag characters, …) or of the category Cf (format: soft
// hyphen, byte order mark, bidirectional controls, …).
bool isInvisible(char32_t scalar);
// Extended_Pictographic: emoji and the symbols that emoji sequences are built from.
bool isExtendedPictographic(char32_t scalar);
// Separators of the category Zs: the space, the no-break space, the ideographic space, …
bool isSpaceSeparator(char32_t scalar);

// Appends the UTF-8 form of one Unicode scalar value (not a surrogate, at most U+10FFFF).
void appendUtf8(std::string& out, char32_t scalar);

} // namespace platform::UnicodeText

} // namespace veq
