#pragma once

#include <cstddef>
#include <string_view>

namespace veq {

// Strict UTF-8 validation: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

// The length of the longest prefix of `bytes` that does not stop inside a multi-byte sequence:
// what is left over (at most three bytes, a lead byte and some of its continuation bytes) may be
// completed by bytes that have not arrived yet. Says nothing about validity.
std::size_t lengthBeforeOpenSequence(std::string_view bytes);

// True when `tail` (one to three bytes) is the beginning of a valid multi-byte sequence that more
// bytes could still complete, such as the first two bytes of a three-byte character.
bool isUnfinishedUtf8Sequence(std::string_view tail);

} // namespace veq
