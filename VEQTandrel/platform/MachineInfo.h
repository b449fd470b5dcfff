#pragma once

#include <string>

namespace veq {

namespace platform {

// The machine's product name from DMI (/sys/class/dmi/id/product_name), trimmed; empty when the
// firmware does not say.
std::string dmiProductName();
// The running kernel's "major.minor" from uname (for example "6.1"); empty when unknown.
std::string kernelMajorMinor();

} // namespace platform

} // namespace veq
