#pragma once

#include <string_view>

namespace veq {

// Strict UTF-8 validation: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

} // namespace veq
