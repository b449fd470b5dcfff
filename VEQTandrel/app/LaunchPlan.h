#pragma once

#include "VEQTandrel/VEQExport.h"

#include <string>
#include <string_view>
#include <vector>

namespace veq {

// What the launcher does for a command line: exactly one mode, plus the verbose switch.
enum class LaunchMode { help, selftest, e2e, e2ePair, e2eWs, testKrh, printPair, headless, window };

struct LaunchPlan {
    LaunchMode mode = LaunchMode::window;
    bool verbose = false;

    friend bool operator==(const LaunchPlan&, const LaunchPlan&) = default;
};

// True when some argument, the program path included, equals the flag exactly.
bool hasFlag(const std::vector<std::string>& args, std::string_view flag);

// Help wins over everything; the first test flag wins over the run modes; --print-pair wins over
// --headless; --verbose combines with any mode; anything else is ignored.
VEQ_EXPORT LaunchPlan planLaunch(const std::vector<std::string>& args);

} // namespace veq
