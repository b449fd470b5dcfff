#pragma once

#include "VEQTandrel/VEQExport.h"

#include <string>

namespace veq {

namespace LauncherText {

// The fourteen lines of --help, without a trailing line feed.
VEQ_EXPORT std::string helpText();

} // namespace LauncherText

} // namespace veq
