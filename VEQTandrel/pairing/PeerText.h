#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veq {

// Text that a phone sent, made safe to show and to log: control characters (C0, DEL, C1), line and
// paragraph separators and every character that shows as nothing (format and default-ignorable
// characters: bidirectional controls, zero-width spaces, tag characters, Hangul fillers, …) removed,
// except the joiners and presentation selectors that build an emoji; a run of spaces shown as one
// and none at either end; invalid UTF-8 replaced by U+FFFD; the length capped in user-perceived
// characters, a longer text cut to one less and ended with "…". Two texts that look alike this way
// are shown alike.
namespace PeerText {

inline constexpr std::size_t kMaxNameChars = 64;
inline constexpr std::size_t kMaxModelChars = 64;
inline constexpr std::size_t kMaxDeviceIdChars = 128;

std::string plain(std::string_view text, std::size_t maxChars);

} // namespace PeerText

} // namespace veq
