/*
 * Splits UTF-8 text into grapheme clusters with one forward scan that the three public functions
 * share. The scan reports the offset where each cluster after the first begins, and the callers
 * count these offsets, stop at one or collect them. Returned views point into the caller's text,
 * so they last no longer than it does.
 */
#include "VEQTandrel/platform/Graphemes.h"

#include <utf8proc.h>

#include <vector>

namespace veq {

namespace platform::Graphemes {
namespace {

// Calls visit(offset) at the start of every cluster after the first; stops when visit returns false.
template <class Visit> void forEachBoundary(std::string_view text, Visit visit) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    const auto size = static_cast<utf8proc_ssize_t>(text.size());
    utf8proc_ssize_t offset = 0;
    // A negative value means there is no valid code point to compare with, which forces a
    // boundary.
    utf8proc_int32_t previous = -1;
    utf8proc_int32_t state = 0;
    while (offset < size) {
        utf8proc_int32_t codepoint = 0;
        utf8proc_ssize_t length = utf8proc_iterate(bytes + offset, size - offset, &codepoint);
        if (length <= 0) {
            // An invalid byte stands alone: break before it and after it.
            length = 1;
            codepoint = -1;
        }
        if (offset > 0) {
            const bool boundary =
                previous < 0 || codepoint < 0 || utf8proc_grapheme_break_stateful(previous, codepoint, &state);
            if (boundary && !visit(static_cast<std::size_t>(offset))) return;
        }
        // Break state gathered before an invalid byte must not affect the text after it.
        if (codepoint < 0) state = 0;
        previous = codepoint;
        offset += length;
    }
}

} // namespace

std::size_t count(std::string_view text) {
    if (text.empty()) return 0;
    std::size_t clusters = 1;
    forEachBoundary(text, [&](std::size_t) {
        ++clusters;
        return true;
    });
    return clusters;
}

std::string_view prefix(std::string_view text, std::size_t n) {
    if (n == 0) return text.substr(0, 0);
    // The first cluster is never reported, so it is counted here. For "abc" and n = 2, offset 1
    // raises seen to 2 and offset 2 becomes the end, giving "ab".
    std::size_t seen = 1;
    std::size_t end = text.size();
    forEachBoundary(text, [&](std::size_t offset) {
        if (seen == n) {
            end = offset;
            return false;
        }
        ++seen;
        return true;
    });
    return text.substr(0, end);
}

std::string_view suffix(std::string_view text, std::size_t n) {
    if (n == 0) return text.substr(text.size());
    std::vector<std::size_t> starts{0};
    forEachBoundary(text, [&](std::size_t offset) {
        starts.push_back(offset);
        return true;
    });
    if (text.empty() || n >= starts.size()) return text;
    // For "abc" and n = 2, starts is {0, 1, 2}, so the cut is at starts[1] = 1, giving "bc".
    return text.substr(starts[starts.size() - n]);
}

} // namespace platform::Graphemes

} // namespace veq
