#pragma once

#include <algorithm>
#include <optional>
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

// The lines of a log that may still be being written: the piece after the last line feed is a
// line only when it is a whole record.
template <class IsRecord> std::vector<std::string> linesSoFar(std::string_view text, IsRecord isRecord) {
    auto lines = plainSplit(text);
    if (!text.empty() && text.back() != '\n' && !lines.empty() && !isRecord(lines.back())) lines.pop_back();
    return lines;
}

// The text a log that may still be being written reads as: all of it when it is valid UTF-8, else
// all but its last few bytes when those are the start of a character that more bytes could
// complete; absent when it can never become text.
inline std::optional<std::string_view> textSoFar(std::string_view text, bool (*isValid)(std::string_view)) {
    if (isValid(text)) return text;
    for (std::size_t drop = 1; drop <= 3 && drop <= text.size(); ++drop) {
        const auto kept = text.substr(0, text.size() - drop);
        const std::string tail(text.substr(kept.size()));
        if (tail.find('\n') != std::string::npos || !isValid(kept)) continue;
        for (const char fill : {'\x80', '\x90', '\xA0'})
            for (std::size_t more = 1; more <= 3; ++more)
                if (isValid(tail + std::string(more, fill))) return kept;
    }
    return std::nullopt;
}

} // namespace fuzzsupport

} // namespace veq
