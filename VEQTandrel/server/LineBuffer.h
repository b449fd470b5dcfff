#pragma once

#include "VEQTandrel/core/Bytes.h"

#include <cstddef>
#include <optional>
#include <string>

namespace veq {

// Received bytes cut into lines at each line feed. Scanning resumes where the previous scan
// stopped, so a long line arriving in many small pieces costs linear time, not quadratic.
class LineBuffer {
public:
    void append(veq::ByteView bytes);
    // The next complete line without its line feed; absent until one has arrived.
    std::optional<std::string> nextLine();
    // Bytes received and not yet taken as lines.
    std::size_t pendingBytes() const { return data_.size() - start_; }

private:
    void compact();

    std::string data_;
    std::size_t start_ = 0; // first byte not yet taken
    std::size_t scan_ = 0;  // no line feed lies in [start_, scan_)
};

} // namespace veq
