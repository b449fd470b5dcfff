#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace veq {

namespace fuzzsupport {

// The non-empty pieces of the text between line feeds: what a streaming line reader must agree with.
inline std::vector<std::string> plainSplit(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = std::min(text.find('\n', start), text.size());
        if (end > start) lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

} // namespace fuzzsupport

} // namespace veq
