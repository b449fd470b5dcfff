#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace veq {

// Cuts a byte stream, fed in pieces of any size, into its lines at every line feed and hands out
// the non-empty ones (a carriage return before a line feed stays with its line). Every line handed
// out is followed in memory by at least kPadding readable bytes, as simdjson requires, so lines can
// be parsed where they lie.
class LineSplitter {
public:
    static constexpr std::size_t kPadding = 64;

    // Returning false asks for no more lines.
    using Sink = std::function<bool(std::string_view)>;

    // False once the sink has asked to stop.
    bool feed(std::string_view bytes, const Sink& sink);
    // Hands out the last line when the stream did not end with a line feed.
    bool finish(const Sink& sink);

private:
    void reserveFor(std::size_t more);

    std::string buffer_; // [begin_, used_) is the unfinished line, then at least kPadding zero bytes
    std::size_t begin_ = 0;
    std::size_t used_ = 0;
};

} // namespace veq
