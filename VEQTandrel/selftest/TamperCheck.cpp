/*
 * Walks the box byte by byte, inverts that byte in a fresh copy, and stops at the first copy that
 * still opens.
 */
#include "VEQTandrel/selftest/TamperCheck.h"

#include <cstdint>

namespace veq {

namespace TamperCheck {

bool everyTamperedCopyFails(const veq::Bytes& box, const std::function<bool(const veq::Bytes&)>& opens) {
    if (box.empty()) return false;
    for (std::size_t i = 0; i < box.size(); ++i) {
        auto tampered = box;
        // Inverting all the bits guarantees a different value: 0x00 becomes 0xFF.
        tampered[i] = static_cast<std::uint8_t>(~tampered[i]);
        if (opens(tampered)) return false;
    }
    return true;
}

} // namespace TamperCheck

} // namespace veq
