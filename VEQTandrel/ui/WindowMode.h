#pragma once

#include "VEQTandrel/VEQExport.h"

#include <functional>

namespace veq {

// The launcher's mode without a flag: the window application with its tray menu.
namespace WindowMode {

// An environment variable's value, nullptr when unset.
using Environment = std::function<const char*(const char* name)>;

// True when Qt has somewhere to draw: an X or Wayland display, or a Qt platform that needs no
// display server named in QT_QPA_PLATFORM (offscreen, minimal, vnc, linuxfb, eglfs).
VEQ_EXPORT bool hasDisplay(const Environment& environment);

// Runs the window application until it quits and gives the process's exit status: 0 after quitting,
// 1 when there is no display or the service cannot start. What it creates is never destroyed: the
// service's threads may still be at work while the process ends.
VEQ_EXPORT int run(int argc, char** argv);

} // namespace WindowMode

} // namespace veq
