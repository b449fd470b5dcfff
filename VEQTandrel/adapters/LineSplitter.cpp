#include "VEQTandrel/adapters/LineSplitter.h"

#include <algorithm>
#include <cstring>

namespace veq {

void LineSplitter::reserveFor(std::size_t more) {
    // Drop the lines already handed out; only then can the buffer be reused from its start. Moving
    // only when something was handed out keeps one long line from being moved again and again.
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, used_ - begin_);
        used_ -= begin_;
        begin_ = 0;
    }
    const std::size_t needed = used_ + more + kPadding;
    if (buffer_.size() < needed) buffer_.resize(std::max(needed, buffer_.size() * 2));
}

bool LineSplitter::feed(std::string_view bytes, const Sink& sink) {
    if (bytes.empty()) return true;
    reserveFor(bytes.size());
    char* data = buffer_.data();
    std::memcpy(data + used_, bytes.data(), bytes.size());
    std::size_t scan = used_;
    used_ += bytes.size();
    std::memset(data + used_, 0, kPadding);
    while (scan < used_) {
        const auto* newline = static_cast<const char*>(std::memchr(data + scan, '\n', used_ - scan));
        if (!newline) break;
        const auto end = static_cast<std::size_t>(newline - data);
        const std::string_view line(data + begin_, end - begin_);
        begin_ = end + 1;
        scan = begin_;
        if (!line.empty() && !sink(line)) return false;
    }
    return true;
}

bool LineSplitter::finish(const Sink& sink) {
    const std::string_view line(buffer_.data() + begin_, used_ - begin_);
    begin_ = used_ = 0;
    return line.empty() || sink(line);
}

} // namespace veq
