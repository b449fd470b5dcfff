#pragma once

#include "VEQTandrel/VEQExport.h"

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

namespace veq {

// The diagnostic log: one "[HH:mm:ss.SSS] message" line on standard error per event worth noting.
// Control characters in a message (C0, DEL, C1) are written as \u00XX, so a line stays one line and
// text from outside never reaches the terminal as a control sequence.
namespace VEQDebug {

// Set by the launcher for --verbose before any other thread exists.
VEQ_EXPORT extern std::atomic<bool> verbose;

VEQ_EXPORT void log(std::string_view message);
// Like log, but only when verbose is set.
VEQ_EXPORT void detail(std::string_view message);

// The line log would write for `message` now, without the trailing line feed.
std::string formatLine(std::string_view message);

// Tests capture log lines here instead of standard error; an empty function restores the default.
// Returns once no line is on its way to the replaced sink, so that a sink may refer to what goes away
// right after it is replaced; a sink must not call this itself.
using Sink = std::function<void(std::string_view line)>;
void setSinkForTesting(Sink sink);

} // namespace VEQDebug

} // namespace veq
