#pragma once

#include <filesystem>
#include <string>

namespace veq {

namespace platform {

// Where the kernel shows what the firmware says about the machine.
inline constexpr const char* kDmiDirectory = "/sys/class/dmi/id";

// The machine's name as the firmware gives it in `dmiDirectory`: the product name, else the board
// name (each trimmed), else "Linux" (virtual machines and boards without DMI say nothing).
std::string machineName(const std::filesystem::path& dmiDirectory = kDmiDirectory);
// The running kernel's "major.minor" from uname (for example "6.1"); empty when unknown.
std::string kernelMajorMinor();

} // namespace platform

} // namespace veq
