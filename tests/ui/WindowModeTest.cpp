/*
 * Runs WindowMode::canOpenDisplay over a table of environments and compares its verdict with the
 * one each row expects. Both inputs are handed in: environmentOf turns a row's variables into the
 * lookup function, and two lambdas answer for the display servers from fixed sets of live names.
 * The outcome therefore depends on the row and those sets, not on a display of the machine running
 * the test.
 */
#include "VEQTandrel/ui/WindowMode.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace veq {

namespace {

using Variables = std::map<std::string, std::string>;

// An absent name gives null and a name set to "" gives an empty string, as getenv does; the rows
// with empty values depend on that difference. The lookup keeps a reference to the map and returns
// pointers into its strings, so the map must outlive it.
WindowMode::Environment environmentOf(const Variables& variables) {
    return [&variables](const char* name) -> const char* {
        const auto found = variables.find(name);
        return found == variables.end() ? nullptr : found->second.c_str();
    };
}

// Qt aborts on a display it cannot open, so a display named in the environment counts only when its
// server takes a client, and the platforms are tried in Qt's order.
TEST(WindowMode, ADisplayCountsWhenItsServerTakesAClientOrQtNeedsNone) {
    // Whatever is missing from these sets counts as dead, such as ":99". Sockets are listed by
    // full path: "wayland-0" is live only once joined to the runtime folder as
    // "/run/user/1000/wayland-0", while "/tmp/own-socket" must be asked for unchanged.
    const std::set<std::string> liveX{":0"};
    const std::set<std::string> liveWayland{"/run/user/1000/wayland-0", "/tmp/own-socket"};
    const WindowMode::DisplayServers servers{
        [&](const std::string& display) { return liveX.contains(display); },
        [&](const std::filesystem::path& socket) { return liveWayland.contains(socket.string()); }};
    const std::string runtime = "/run/user/1000";
    const struct {
        const char* why;
        Variables variables;
        bool display;
    } cases[] = {
        {"nothing named", {}, false},
        {"empty names", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, false},
        {"a live X display", {{"DISPLAY", ":0"}}, true},
        {"an X display nobody serves", {{"DISPLAY", ":99"}}, false},
        {"a live compositor", {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_RUNTIME_DIR", runtime}}, true},
        {"a Wayland name with no socket", {{"WAYLAND_DISPLAY", "wayland-9"}, {"XDG_RUNTIME_DIR", runtime}}, false},
        {"a Wayland name without a runtime folder", {{"WAYLAND_DISPLAY", "wayland-0"}}, false},
        {"an absolute Wayland socket", {{"WAYLAND_DISPLAY", "/tmp/own-socket"}}, true},
        {"a Wayland session finds the default socket",
         {{"XDG_SESSION_TYPE", "wayland"}, {"XDG_RUNTIME_DIR", runtime}},
         true},
        {"a dead compositor, then the X display Qt tries next",
         {{"WAYLAND_DISPLAY", "wayland-9"}, {"XDG_RUNTIME_DIR", runtime}, {"DISPLAY", ":0"}},
         true},
        {"both dead", {{"WAYLAND_DISPLAY", "wayland-9"}, {"XDG_RUNTIME_DIR", runtime}, {"DISPLAY", ":99"}}, false},
        {"Qt told to draw offscreen", {{"QT_QPA_PLATFORM", "offscreen"}}, true},
        {"a platform with arguments that needs no server", {{"QT_QPA_PLATFORM", "vnc:size=800x600"}}, true},
        // Naming a platform that needs a display server does not make one appear, and the name
        // decides alone: Qt tries nothing else.
        {"xcb named without a display", {{"QT_QPA_PLATFORM", "xcb"}}, false},
        {"xcb named with only a compositor",
         {{"QT_QPA_PLATFORM", "xcb"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_RUNTIME_DIR", runtime}},
         false},
        {"a list whose second entry draws", {{"QT_QPA_PLATFORM", "wayland;xcb"}, {"DISPLAY", ":0"}}, true},
        {"a list where nothing draws", {{"QT_QPA_PLATFORM", "wayland;xcb"}}, false},
        {"an empty platform name is not set", {{"QT_QPA_PLATFORM", ""}, {"DISPLAY", ":0"}}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WindowMode::canOpenDisplay(environmentOf(c.variables), servers), c.display) << c.why;
}

} // namespace

} // namespace veq
