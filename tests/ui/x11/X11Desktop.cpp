/*
 * Sets up a private X display and drives it by running command-line programs. Construction checks
 * that the programs exist, starts Xvfb, builds the display name from the number it prints, then
 * starts trayer on that display. Later queries and actions pass through tool(), which hands the
 * display name to a short-lived child process and turns failure into an absent result. The waiting
 * methods repeat windowsOfClass() until their condition holds or time runs out.
 */
#include "X11Desktop.h"

#include "VEQTandrel/platform/ChildProcess.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace veq {

namespace veqtest {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxToolOutput = 1 << 20;

// Nothing tells an outside program that a window has appeared or gone, so it looks again now and then.
bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The condition is tested before the clock, so it runs at least once even with a zero
        // timeout. A slow condition can overrun the deadline, because the clock is read only
        // between tests.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
}

// Reads one KEY=number line. For key "WIDTH", the line "WIDTH=640" matches at position 0 and
// parsing starts at offset 6, giving 640. An absent key gives nullopt, while text that is not a
// number gives 0.
std::optional<int> shellValue(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(key + "=", 0) == 0)
            return static_cast<int>(std::strtol(line.c_str() + key.size() + 1, nullptr, 10));
    return std::nullopt;
}

} // namespace

X11Desktop::X11Desktop() {
    // Collects every absent program, so one run reports them all.
    for (const char* needed : {"Xvfb", "trayer", "xdotool", "import", "zbarimg"})
        if (findProgram(needed).empty())
            problem_ += std::string(needed) + " is not installed (scripts/setup-deps.sh). ";
    if (!problem_.empty()) return;

    // -displayfd 1: the server picks a free display and writes its number on standard output.
    Environment environment{{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}};
    server_ = std::make_unique<LauncherProcess>(
        findProgram("Xvfb"),
        std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, environment);
    auto number = server_->waitForStdoutLines(1, 30s);
    // The line may still carry its ending, which would spoil the display name: "99\n" has to
    // become ":99".
    while (!number.empty() && (number.back() == '\n' || number.back() == '\r'))
        number.pop_back();
    if (number.empty()) {
        problem_ = "Xvfb did not start: " + server_->stderrText();
        return;
    }
    display_ = ":" + number;

    // DISPLAY can only be added now, since the number is unknown until Xvfb has printed it.
    environment["DISPLAY"] = display_;
    tray_ = std::make_unique<LauncherProcess>(
        findProgram("trayer"),
        std::vector<std::string>{"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                                 "--height", "28", "--transparent", "false", "--tint", "0xdddddd"},
        environment);
    // With --sync the search blocks until a match exists, so the time limit of tool() is what ends
    // the wait if no tray appears.
    if (!tool("xdotool", {"search", "--sync", "--classname", "trayer"})) problem_ = "trayer did not start";
}

X11Desktop::~X11Desktop() {
    // The tray is a client of the server, so it ends first. Both pointers may be null after an
    // early return from the constructor.
    tray_.reset();
    server_.reset();
}

std::optional<std::string> X11Desktop::tool(const std::string& name, const std::vector<std::string>& args,
                                            std::chrono::milliseconds timeLimit) const {
    platform::ChildProcess::Options options;
    options.executable = findProgram(name);
    options.arguments = args;
    options.environment = {{"DISPLAY", display_}, {"LANG", "C.UTF-8"}};
    options.maxOutputBytes = kMaxToolOutput;
    options.timeLimit = timeLimit;
    auto result = platform::ChildProcess::run(options);
    if (!result.succeeded()) return std::nullopt;
    return std::move(result.output);
}

std::vector<X11Window> X11Desktop::windowsOfClass(const std::string& className) const {
    std::vector<X11Window> windows;
    const auto ids = tool("xdotool", {"search", "--onlyvisible", "--classname", className});
    // A failed search yields an empty list, not an error.
    if (!ids) return windows;
    std::istringstream lines(*ids);
    for (std::string id; std::getline(lines, id);) {
        // A window can vanish between the search and these queries. It then stays in the list with
        // an empty name or a zero frame.
        X11Window window{id, {}, 0, 0, 0, 0};
        if (auto name = tool("xdotool", {"getwindowname", id})) {
            window.name = *name;
            if (!window.name.empty() && window.name.back() == '\n') window.name.pop_back();
        }
        if (auto shell = tool("xdotool", {"getwindowgeometry", "--shell", id})) {
            window.x = shellValue(*shell, "X").value_or(0);
            window.y = shellValue(*shell, "Y").value_or(0);
            window.width = shellValue(*shell, "WIDTH").value_or(0);
            window.height = shellValue(*shell, "HEIGHT").value_or(0);
        }
        windows.push_back(std::move(window));
    }
    return windows;
}

std::optional<X11Window> X11Desktop::waitForWindow(const std::string& className,
                                                   const std::function<bool(const X11Window&)>& match,
                                                   std::chrono::milliseconds timeout) const {
    std::optional<X11Window> found;
    pollUntil(
        [&] {
            for (auto& window : windowsOfClass(className))
                if (match(window)) found = window;
            return found.has_value();
        },
        timeout);
    return found;
}

bool X11Desktop::waitUntilHidden(const std::string& className, const std::string& id,
                                 std::chrono::milliseconds timeout) const {
    return pollUntil(
        [&] {
            const auto shown = windowsOfClass(className);
            return std::none_of(shown.begin(), shown.end(), [&](const X11Window& w) { return w.id == id; });
        },
        timeout);
}

bool X11Desktop::focus(const X11Window& window) const {
    return tool("xdotool", {"windowfocus", "--sync", window.id}).has_value();
}

bool X11Desktop::pressKeys(const X11Window& window, const std::vector<std::string>& keys) const {
    // The key command below names no window and types into whichever has the focus, so focus must
    // come first.
    if (!focus(window)) return false;
    std::vector<std::string> args{"key", "--clearmodifiers"};
    args.insert(args.end(), keys.begin(), keys.end());
    return tool("xdotool", args).has_value();
}

bool X11Desktop::screenshot(const std::string& windowId, const std::filesystem::path& file) const {
    std::filesystem::create_directories(file.parent_path());
    // The file's extension selects the image format. The limit is 60 seconds instead of the
    // default 30.
    return tool("import", {"-window", windowId, file.string()}, 60s).has_value();
}

} // namespace veqtest

} // namespace veq
