#include "VEQTandrel/server/LineBuffer.h"

#include <cstring>

namespace veq {

namespace {
// Below this, moving the unread tail to the front costs more than it saves.
constexpr std::size_t kCompactThreshold = 64 * 1024;
} // namespace

void LineBuffer::append(veq::ByteView bytes) { data_.append(veq::textOf(bytes)); }

std::optional<std::string> LineBuffer::nextLine() {
    const void* found = scan_ < data_.size() ? std::memchr(data_.data() + scan_, '\n', data_.size() - scan_) : nullptr;
    if (!found) {
        scan_ = data_.size();
        return std::nullopt;
    }
    const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - data_.data());
    std::string line = data_.substr(start_, end - start_);
    start_ = scan_ = end + 1;
    compact();
    return line;
}

void LineBuffer::compact() {
    if (start_ == data_.size()) {
        // An idle connection should not keep the room a long line once took.
        if (data_.capacity() > kCompactThreshold) {
            std::string().swap(data_);
        } else {
            data_.clear();
        }
        start_ = scan_ = 0;
    } else if (start_ >= kCompactThreshold && start_ * 2 >= data_.size()) {
        data_.erase(0, start_);
        scan_ -= start_;
        start_ = 0;
    }
}

} // namespace veq
