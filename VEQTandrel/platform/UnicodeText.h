#pragma once

#include <string_view>

namespace platform::UnicodeText {

// `text` without the white space and line breaks at either end: the separators (Unicode
// categories Zs, Zl, Zp), U+0009 to U+000D and U+0085. Invalid bytes are never trimmed.
std::string_view trimWhitespaceAndNewlines(std::string_view text);

} // namespace platform::UnicodeText
