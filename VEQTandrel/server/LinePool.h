#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace veq {

// Lines that have been written, kept for the next large reply to be written into, so that a phone
// polling a big session does not make the server fault in fresh pages for every answer. Holds at
// most kMaxPooledBytes in all, so an idle service stays small; lines too small to be worth keeping
// or too large to keep are let go. Safe to share between threads.
class LinePool {
public:
    // Lines shorter than this cost less to allocate afresh than to keep.
    static constexpr std::size_t kMinKeptBytes = 64 * 1024;
    // The largest line kept: a full frame's Base64 with its line feed, and some room.
    static constexpr std::size_t kMaxKeptBytes = 2 * 1024 * 1024;
    static constexpr std::size_t kMaxPooledBytes = 8 * 1024 * 1024;

    // A kept line (its content is to be overwritten), or an empty one.
    std::string take();
    // Keeps `line` for a later take() when it is worth keeping and there is room.
    void give(std::string line);

    std::size_t pooledBytes() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::size_t bytes_ = 0;
};

} // namespace veq
