#pragma once

#include "VEQTandrel/VEQExport.h"
#include "VEQTandrel/app/LaunchPlan.h"

#include <optional>

namespace veq {

// The launcher's test flags: each runs one built-in test on the calling thread, before anything of
// the application exists, with the ports the flags are documented with. A run that is interrupted
// ends its outside programs, removes its directories and exits with status 130 (RunInterruption).
namespace BuiltInTests {

// The verdict of the test the mode names (true when no check failed); absent when it names none.
VEQ_EXPORT std::optional<bool> run(LaunchMode mode);

} // namespace BuiltInTests

} // namespace veq
