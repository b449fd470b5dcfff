#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veq {

// Text that a phone sent, made safe to show and to log: control characters (C0, DEL, C1), line and
// paragraph separators and bidirectional formatting characters removed, invalid UTF-8 replaced by
// U+FFFD, and the length capped in user-perceived characters.
namespace PeerText {

inline constexpr std::size_t kMaxNameChars = 64;
inline constexpr std::size_t kMaxModelChars = 64;
inline constexpr std::size_t kMaxDeviceIdChars = 128;

std::string plain(std::string_view text, std::size_t maxChars);

} // namespace PeerText

} // namespace veq
