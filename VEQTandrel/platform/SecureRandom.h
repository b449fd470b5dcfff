#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace veq {

namespace platform {

// Fills `out` from the system's cryptographically secure generator; false when it cannot.
bool secureRandomBytes(std::span<std::uint8_t> out);

// A random (version 4) UUID in upper-case text form; absent when no secure random bytes can be had.
std::optional<std::string> randomUUIDString();

} // namespace platform

} // namespace veq
