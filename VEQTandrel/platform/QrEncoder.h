#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace veq {

namespace platform {

// A QR code's modules without any quiet zone: `size` rows of `size` modules, row by row.
struct QrMatrix {
    int size = 0;
    std::vector<bool> dark;

    bool isDark(int x, int y) const {
        return dark[static_cast<std::size_t>(y) * static_cast<std::size_t>(size) + static_cast<std::size_t>(x)];
    }
};

// QR codes through libqrencode.
namespace QrEncoder {

// What version 40 holds in byte mode at level M; longer input is refused before it reaches the encoder.
inline constexpr std::size_t kMaxBytes = 2331;

// The bytes in byte mode at error correction level M, in the smallest version that holds them;
// absent when they do not fit into the largest version (or the encoder fails).
std::optional<QrMatrix> encode(std::string_view bytes);

} // namespace QrEncoder

} // namespace platform

} // namespace veq
