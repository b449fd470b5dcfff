/*
 * Turns the command line into one launch mode by looking for known flags in a fixed order, so
 * their position among the arguments does not matter.
 */
#include "VEQTandrel/app/LaunchPlan.h"

#include <algorithm>
#include <utility>

namespace veq {

bool hasFlag(const std::vector<std::string>& args, std::string_view flag) {
    return std::any_of(args.begin(), args.end(), [&](const std::string& arg) { return arg == flag; });
}

LaunchPlan planLaunch(const std::vector<std::string>& args) {
    LaunchPlan plan;
    // Returns before --verbose is read, so "--help --verbose" leaves verbose false.
    if (hasFlag(args, "--help") || hasFlag(args, "-h")) {
        plan.mode = LaunchMode::help;
        return plan;
    }
    plan.verbose = hasFlag(args, "--verbose");
    // The order is the precedence: "--headless --e2e" gives e2e, as that entry comes first.
    constexpr std::pair<std::string_view, LaunchMode> kOrdered[] = {
        {"--selftest", LaunchMode::selftest}, {"--e2e", LaunchMode::e2e},
        {"--e2e-pair", LaunchMode::e2ePair},  {"--e2e-ws", LaunchMode::e2eWs},
        {"--test-krh", LaunchMode::testKrh},  {"--print-pair", LaunchMode::printPair},
        {"--headless", LaunchMode::headless},
    };
    for (const auto& [flag, mode] : kOrdered) {
        if (hasFlag(args, flag)) {
            plan.mode = mode;
            return plan;
        }
    }
    plan.mode = LaunchMode::window;
    return plan;
}

} // namespace veq
