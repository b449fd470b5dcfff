/*
 * Reads and resets the kernel's memory figures for the calling process through /proc/self.
 */
#include "support/ProcessMemory.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace veq {

namespace veqtest {

std::int64_t processStatusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    // The match covers only the start of a line; strtoll then skips the padding and stops at the
    // unit.
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::strtoll(line.c_str() + std::strlen(field), nullptr, 10);
    return -1;
}

void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

} // namespace veqtest

} // namespace veq
