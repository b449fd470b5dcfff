#pragma once

#include "VEQTandrel/VEQExport.h"

#include <atomic>
#include <cstddef>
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
void detail(std::string_view message);

// While a question waits for the user's answer on a terminal, lines written there would push it out
// of sight. While a LinesHeld lives (on any thread), lines wait instead of being written: at most
// kMaxHeldLines of them and kMaxHeldBytes in all, later ones are only counted. When the last one
// ends the waiting lines are written in order, followed by a line saying how many were not kept.
// Making one first lets the lines already on their way land (waiting a second at most), so that
// none lands after what its holder writes next.
inline constexpr std::size_t kMaxHeldLines = 256;
inline constexpr std::size_t kMaxHeldBytes = 64 * 1024;

class LinesHeld {
public:
    LinesHeld();
    ~LinesHeld();
    LinesHeld(const LinesHeld&) = delete;
    LinesHeld& operator=(const LinesHeld&) = delete;
};

// The line log would write for `message` now, without the trailing line feed.
std::string formatLine(std::string_view message);

// Tests capture log lines here instead of standard error; an empty function restores the default.
// Returns once no line is on its way to the replaced sink, so that a sink may refer to what goes away
// right after it is replaced; a sink must not call this itself.
using Sink = std::function<void(std::string_view line)>;
void setSinkForTesting(Sink sink);

} // namespace VEQDebug

} // namespace veq
