#pragma once

#include <cstdint>

namespace veq {

namespace veqtest {

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:", "VmSize:"); -1 when it cannot be read.
std::int64_t processStatusKiB(const char* field);

// Sets the high-water mark of the resident set back to the current resident set.
void resetPeakResident();

// How far the resident set rises above its level before `work`, in MiB (the high-water mark is
// reset first).
template <class Work> double peakRiseMiB(Work work) {
    resetPeakResident();
    const auto before = processStatusKiB("VmRSS:");
    work();
    return static_cast<double>(processStatusKiB("VmHWM:") - before) / 1024.0;
}

} // namespace veqtest

} // namespace veq
