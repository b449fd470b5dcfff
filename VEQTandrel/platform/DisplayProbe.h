#pragma once

#include <filesystem>
#include <string>

namespace veq {

namespace platform {

// Asks a display server whether it takes clients, the way a toolkit would connect to it, and hangs
// up at once. For deciding before a toolkit starts, which on a display it cannot open aborts the
// process.
namespace DisplayProbe {

// An X server takes a connection for this display name (":0", "host:1.0", …) with the
// authorisation the environment gives.
bool x11Opens(const std::string& display);
// A Wayland compositor accepts a connection on the socket at this path.
bool waylandAccepts(const std::filesystem::path& socket);

} // namespace DisplayProbe

} // namespace platform

} // namespace veq
