#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veq {

// User-perceived characters (extended grapheme clusters) of UTF-8 text. Invalid bytes count as one
// character each, so a cut never goes out of bounds whatever the input.
namespace platform::Graphemes {

std::size_t count(std::string_view text);
// The first `n` characters; never splits a cluster.
std::string_view prefix(std::string_view text, std::size_t n);
// The last `n` characters; never splits a cluster.
std::string_view suffix(std::string_view text, std::size_t n);

} // namespace platform::Graphemes

} // namespace veq
