#include "VEQTandrel/platform/ThreadAffinity.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace veq {

namespace platform {

void threadRuleBroken(const char* rule, const char* file, int line) {
    const std::string text = std::string("违反线程规则: ") + rule + " (" + file + ":" + std::to_string(line) + ")\n";
    // Straight to the descriptor: whatever the log would take may be what is broken.
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text.data(), text.size());
    std::abort();
}

} // namespace platform

} // namespace veq
