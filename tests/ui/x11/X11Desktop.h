#pragma once

// A desktop of its own for the window application's end-to-end test: an Xvfb display, a tray host
// (trayer) on it, and the X tools that look at it and act on it as a user would.

#include "support/LauncherProcess.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veq {

namespace veqtest {

struct X11Window {
    std::string id;
    std::string name;
    int x = 0, y = 0, width = 0, height = 0;
};

class X11Desktop {
public:
    // Starts Xvfb on a free display and a tray at its top right; check ready() before use.
    X11Desktop();
    // Ends the tray and the display server.
    ~X11Desktop();
    X11Desktop(const X11Desktop&) = delete;
    X11Desktop& operator=(const X11Desktop&) = delete;

    // Empty when both run, else what is missing.
    const std::string& problem() const { return problem_; }
    // ":<n>"
    const std::string& display() const { return display_; }

    // Runs an X tool against this display; its standard output, absent when it failed.
    std::optional<std::string> tool(const std::string& name, const std::vector<std::string>& args,
                                    std::chrono::milliseconds timeLimit = std::chrono::seconds(30)) const;
    // The visible windows of the X class, with their names and frames.
    std::vector<X11Window> windowsOfClass(const std::string& className) const;
    // Waits until a visible window of the class satisfies `match`.
    std::optional<X11Window> waitForWindow(const std::string& className,
                                           const std::function<bool(const X11Window&)>& match,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // Waits until the window no longer shows; true when it is gone.
    bool waitUntilHidden(const std::string& className, const std::string& id,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // Gives the window the keyboard (which also makes it the active window).
    bool focus(const X11Window& window) const;
    // Gives the window the keyboard and types the keys (xdotool key names).
    bool pressKeys(const X11Window& window, const std::vector<std::string>& keys) const;
    // A PNG of the window (or of the whole screen for "root").
    bool screenshot(const std::string& windowId, const std::filesystem::path& file) const;

private:
    std::unique_ptr<LauncherProcess> server_;
    std::unique_ptr<LauncherProcess> tray_;
    std::string display_;
    std::string problem_;
};

} // namespace veqtest

} // namespace veq
