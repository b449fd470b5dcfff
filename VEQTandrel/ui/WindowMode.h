#pragma once

#include "VEQTandrel/VEQExport.h"

#include <filesystem>
#include <functional>
#include <string>

namespace veq {

// The launcher's mode without a flag: the window application with its tray menu.
namespace WindowMode {

// An environment variable's value, nullptr when unset.
using Environment = std::function<const char*(const char* name)>;

// How the display servers are asked whether they take a client.
struct DisplayServers {
    std::function<bool(const std::string& display)> x11Opens;
    std::function<bool(const std::filesystem::path& socket)> waylandAccepts;
};
// The machine's own: a connection tried and closed at once.
DisplayServers connectingDisplayServers();

// True when one of the platforms Qt would try can draw: an X server or a Wayland compositor that
// takes a client where the environment points (as Qt picks them: QT_QPA_PLATFORM when set, else
// Wayland when WAYLAND_DISPLAY or a Wayland session says so, then X when DISPLAY is set), or a
// platform named in QT_QPA_PLATFORM that needs no display server (offscreen, vnc, …). Qt aborts on a
// display it cannot open, so this is asked first.
bool canOpenDisplay(const Environment& environment, const DisplayServers& servers);

// Where a Wayland client looks for its compositor: WAYLAND_DISPLAY (by default "wayland-0"), as a path
// when absolute, else in XDG_RUNTIME_DIR; empty when there is no such place.
std::filesystem::path waylandSocket(const Environment& environment);

// Runs the window application until it quits and gives the process's exit status: 0 after quitting,
// 1 when there is no display or the service cannot start. What it creates is never destroyed: the
// service's threads may still be at work while the process ends.
VEQ_EXPORT int run(int argc, char** argv);

} // namespace WindowMode

} // namespace veq
