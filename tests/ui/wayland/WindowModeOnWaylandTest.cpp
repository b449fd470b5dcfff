#include "VEQTandrel/platform/DisplayProbe.h"

#include "support/LauncherProcess.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace veq {

namespace {

using namespace std::chrono_literals;

// Nothing tells an outside program that a compositor listens or that a client made a window, so it
// looks again now and then.
bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
}

std::string textOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A Wayland desktop of its own with no screen: weston's headless backend, on a socket in a runtime
// folder in the build tree, so no real session is ever reached. Its log records every request its
// clients make, which is how the test sees which windows the program opens.
class HeadlessWeston {
public:
    explicit HeadlessWeston(const std::filesystem::path& folder)
        : runtime_(folder / "runtime"), log_(folder / "weston.log") {
        const auto weston = veqtest::findProgram("weston");
        if (weston.empty()) {
            problem_ = "weston is not installed (scripts/setup-deps.sh)";
            return;
        }
        std::filesystem::create_directories(runtime_);
        ::chmod(runtime_.c_str(), 0700); // as a session's runtime folder is
        const veqtest::Environment environment{{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
                                               {"XDG_RUNTIME_DIR", runtime_.string()}};
        compositor_ = std::make_unique<veqtest::LauncherProcess>(
            weston,
            std::vector<std::string>{"--backend=headless-backend.so", "--socket=" + socket().filename().string(),
                                     "--no-config", "--idle-time=0", "--log=" + log_.string(),
                                     "--logger-scopes=log,proto"},
            environment);
        if (!pollUntil([&] { return platform::DisplayProbe::waylandAccepts(socket()); }))
            problem_ = "weston did not start: " + compositor_->stderrText() + textOf(log_);
    }

    // Empty when the compositor runs, else what is missing.
    const std::string& problem() const { return problem_; }
    std::filesystem::path socket() const { return runtime_ / "veq-wayland"; }
    // Waits until a client has asked for a window with this title.
    bool waitForWindowTitled(const std::string& title) const {
        const auto request = "set_title(\"" + title + "\")";
        return pollUntil([&] { return textOf(log_).find(request) != std::string::npos; });
    }

private:
    std::filesystem::path runtime_;
    std::filesystem::path log_;
    std::unique_ptr<veqtest::LauncherProcess> compositor_;
    std::string problem_;
};

// A Wayland desktop without an X server or a tray: the window mode starts, shows its main window,
// opens the pairing window on SIGUSR1 (there is no tray to pair from) and quits on SIGTERM with
// status 0, its service stopped.
TEST(WindowModeOnWayland, StartsOpensThePairingWindowAndQuits) {
    veqtest::ScratchDir root;
    // The compositor's runtime folder holds its socket, whose path must stay short: in the build tree.
    const auto folder = std::filesystem::path(VEQ_BINARY_DIR) / "wayland" / root.path().filename();
    std::filesystem::remove_all(folder);
    HeadlessWeston desktop(folder);
    ASSERT_EQ(desktop.problem(), "");

    auto environment = veqtest::scratchEnvironment(root.path());
    ::chmod((root / "runtime").c_str(), 0700); // Qt wants its runtime folder private
    environment["WAYLAND_DISPLAY"] = desktop.socket().string();
    const auto tcpPort = veqtest::freeLoopbackPort();
    const auto wsPort = veqtest::freeLoopbackPort();
    environment["VEQ_TANDREL_PORT"] = std::to_string(tcpPort);
    environment["VEQ_TANDREL_WS_PORT"] = std::to_string(wsPort);
    // Qt's own event dispatcher instead of GLib's: no GLib allocation reaches the leak checker.
    environment["QT_NO_GLIB"] = "1";
    if (auto options = environment.find("ASAN_OPTIONS"); options != environment.end())
        options->second += ":strict_string_checks=0"; // libxkbcommon, as on X11
    veqtest::LauncherProcess launcher({}, environment);

    ASSERT_TRUE(launcher.waitForStderr("就绪：手机可在「设备」页发现这台电脑", 60s)) << launcher.stderrText();
    EXPECT_TRUE(launcher.waitForStderr("没有可用的系统托盘")) << "weston has no tray";
    EXPECT_TRUE(desktop.waitForWindowTitled("Morvane")) << launcher.stderrText();
    EXPECT_TRUE(veqtest::acceptsConnections(tcpPort));

    launcher.signal(SIGUSR1);
    EXPECT_TRUE(desktop.waitForWindowTitled("配对这台电脑")) << launcher.stderrText();
    EXPECT_TRUE(launcher.waitForStderr("生成配对串（5 分钟有效）"));

    launcher.signal(SIGTERM);
    EXPECT_EQ(launcher.waitForExit(60s), 0) << launcher.stderrText();
    EXPECT_FALSE(veqtest::acceptsConnections(tcpPort));
    EXPECT_FALSE(veqtest::acceptsConnections(wsPort));
    std::filesystem::remove_all(folder);
}

} // namespace

} // namespace veq
