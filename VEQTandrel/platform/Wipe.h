#pragma once

#include <cstdint>
#include <span>

namespace veq {

namespace platform {

// Overwrites key material with zeros in a way the compiler cannot drop as a dead store.
void wipe(std::span<std::uint8_t> bytes);

} // namespace platform

} // namespace veq
