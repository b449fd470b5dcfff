#pragma once

#include <QString>

#include <string>
#include <string_view>

namespace veq {

// Text on its way from the service to the screen.
namespace UiText {

// UTF-8 to QString; invalid sequences become U+FFFD.
QString fromUtf8(std::string_view text);
// The text as a menu item's title: "&" would otherwise mark the next letter as a shortcut and vanish.
QString menuTitle(std::string_view text);
// The text with a line-break opportunity (U+200B, which shows as nothing) between every two
// characters, so that a wrapping label breaks a long word where it must instead of cutting it off
// at its edge. Where the text fits it reads as before.
std::string breakableAnywhere(std::string_view text);

} // namespace UiText

} // namespace veq
