#include "VEQTandrel/pairing/PairingCode.h"
#include "VEQTandrel/pairing/PeerText.h"

#include "X11Desktop.h"
#include "app/AppTestSupport.h"
#include "support/LauncherProcess.h"
#include "support/TestPhone.h"
#include "support/TestSupport.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <thread>

namespace veq {

namespace {

using namespace std::chrono_literals;
using veqtest::X11Window;

// Kept in the build tree for people to look at.
const std::filesystem::path kScreenshots = std::filesystem::path(VEQ_BINARY_DIR) / "ui-screenshots";
const std::string kAppClass = "veq-tandrel";

bool named(const X11Window& window, const char* name) { return window.name == name; }

class WindowModeOnX11 : public ::testing::Test {
protected:
    WindowModeOnX11() {
        ::chmod((root / "runtime").c_str(), 0700); // Qt wants its runtime folder private
        environment["DISPLAY"] = desktop.display();
        environment["VEQ_TANDREL_PORT"] = std::to_string(tcpPort);
        environment["VEQ_TANDREL_WS_PORT"] = std::to_string(wsPort);
        // Qt's own event dispatcher instead of GLib's: no GLib allocation reaches the leak checker.
        environment["QT_NO_GLIB"] = "1";
        // libxkbcommon-x11 hands strndup() a bounded name without a terminating NUL: correct C, but
        // what AddressSanitizer's strict string checks report. Everything else stays checked.
        if (auto options = environment.find("ASAN_OPTIONS"); options != environment.end())
            options->second += ":strict_string_checks=0";
    }

    // veq-tandrel with no flag, on this test's display, in a scratch home.
    std::unique_ptr<veqtest::LauncherProcess> launch() {
        return std::make_unique<veqtest::LauncherProcess>(std::vector<std::string>{}, environment);
    }

    // Return in the main window opens the pairing window; its code, read off the screen, is a valid
    // pairing string. Keeps a screenshot of the window.
    std::optional<PairingCode> pairThroughTheScreen(const X11Window& mainWindow, const std::string& shot,
                                                    std::optional<X11Window>& pairingWindow) {
        if (!desktop.pressKeys(mainWindow, {"Return"})) return std::nullopt;
        pairingWindow = desktop.waitForWindow(kAppClass, [](const X11Window& w) { return named(w, "配对这台电脑"); });
        if (!pairingWindow) return std::nullopt;
        EXPECT_EQ(pairingWindow->width, 420);
        EXPECT_EQ(pairingWindow->height, 560);
        const auto file = kScreenshots / shot;
        if (!desktop.screenshot(pairingWindow->id, file)) return std::nullopt;
        auto scanned = desktop.tool("zbarimg", {"--quiet", "--raw", file.string()});
        if (!scanned) return std::nullopt;
        while (!scanned->empty() && scanned->back() == '\n')
            scanned->pop_back();
        auto code = PairingCode::parse(*scanned);
        EXPECT_TRUE(code) << *scanned;
        if (code) {
            EXPECT_FALSE(code->isExpired());
        }
        return code;
    }

    // A left click on the tray icon; the menu that opens, told apart from the windows already known.
    std::optional<X11Window> openTrayMenu(const X11Window& trayIcon, const std::vector<std::string>& known) {
        if (!desktop.tool("xdotool", {"mousemove", "--window", trayIcon.id, std::to_string(trayIcon.width / 2),
                                      std::to_string(trayIcon.height / 2), "click", "1"}))
            return std::nullopt;
        return desktop.waitForWindow(kAppClass, [&](const X11Window& w) {
            return std::find(known.begin(), known.end(), w.id) == known.end() && w.id != trayIcon.id && w.height > 150;
        });
    }

    veqtest::X11Desktop desktop;
    veqtest::ScratchDir root;
    veqtest::Environment environment = veqtest::scratchEnvironment(root.path());
    std::uint16_t tcpPort = veqtest::freeLoopbackPort();
    std::uint16_t wsPort = veqtest::freeLoopbackPort();
};

// The whole session a user has with the window mode: the main window opens, Return opens the
// pairing window, the phone scans the code off the screen and asks to pair, the user allows it in
// the dialog; hiding leaves the tray icon, whose menu brings the main window back; a second phone
// with a long id asks, and while its dialog is open the tray menu still opens and its quit item
// ends the program with status 0, refusing that phone.
TEST_F(WindowModeOnX11, APhonePairsThroughTheScreenAndTheTrayMenuQuitsWhileADialogIsOpen) {
    ASSERT_EQ(desktop.problem(), "");
    const auto process = launch();
    auto& launcher = *process;
    ASSERT_TRUE(launcher.waitForStderr("就绪：手机可在「设备」页发现这台电脑", 60s)) << launcher.stderrText();
    EXPECT_EQ(launcher.stderrText().find("没有可用的系统托盘"), std::string::npos) << "trayer is the tray";

    // The main window: its content area of 620 x 600 below the menu bar.
    const auto mainWindow = desktop.waitForWindow(kAppClass, [](const X11Window& w) { return named(w, "Morvane"); });
    ASSERT_TRUE(mainWindow) << launcher.stderrText();
    EXPECT_EQ(mainWindow->width, 620);
    EXPECT_GT(mainWindow->height, 600);
    EXPECT_LT(mainWindow->height, 660);
    EXPECT_TRUE(desktop.screenshot(mainWindow->id, kScreenshots / "main-window.png"));
    const auto trayIcon = desktop.waitForWindow(
        kAppClass, [](const X11Window& w) { return w.width > 0 && w.width <= 64 && w.height <= 64; });
    ASSERT_TRUE(trayIcon);

    std::optional<X11Window> pairingWindow;
    const auto code = pairThroughTheScreen(*mainWindow, "pairing-window.png", pairingWindow);
    ASSERT_TRUE(code) << launcher.stderrText();

    // The phone asks; the dialog shows on this display and the user allows it from the keyboard.
    veqtest::TestPhone phone("PHONE-X11");
    phone.timeout = 60s;
    ASSERT_TRUE(phone.connectTcp(tcpPort));
    auto answer = veqtest::askToPair(phone, *code, "屏幕测试机");
    const auto dialog = desktop.waitForWindow(
        kAppClass, [&](const X11Window& w) { return named(w, "Morvane") && w.id != mainWindow->id; });
    ASSERT_TRUE(dialog) << launcher.stderrText();
    EXPECT_TRUE(desktop.screenshot(dialog->id, kScreenshots / "pair-dialog.png"));
    ASSERT_TRUE(desktop.pressKeys(*dialog, {"Return"}));
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    const auto result = answer.get();
    ASSERT_TRUE(result) << launcher.stderrText();
    EXPECT_TRUE(result->at("ok").as_bool()) << boost::json::serialize(*result);
    EXPECT_TRUE(launcher.waitForStderr("✅ 配对完成：屏幕测试机"));

    // Ctrl+W closes the pairing window; back in the main window, the new phone is listed.
    ASSERT_TRUE(desktop.pressKeys(*pairingWindow, {"ctrl+w"}));
    EXPECT_TRUE(desktop.waitUntilHidden(kAppClass, pairingWindow->id)) << "the pairing window still shows";
    ASSERT_TRUE(desktop.focus(*mainWindow));
    // Becoming active refreshes the list; nothing outside the program tells when it has repainted.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(desktop.screenshot(mainWindow->id, kScreenshots / "main-window-paired.png"));

    // Ctrl+H hides the window but not the tray icon, whose menu brings the window back.
    ASSERT_TRUE(desktop.pressKeys(*mainWindow, {"ctrl+h"}));
    ASSERT_TRUE(desktop.waitUntilHidden(kAppClass, mainWindow->id)) << "the main window still shows";
    const auto shown = desktop.windowsOfClass(kAppClass);
    ASSERT_TRUE(std::any_of(shown.begin(), shown.end(), [&](const X11Window& w) { return w.id == trayIcon->id; }))
        << "hiding took the tray icon too";
    const auto menu = openTrayMenu(*trayIcon, {mainWindow->id, pairingWindow->id, dialog->id});
    ASSERT_TRUE(menu) << launcher.stderrText();
    EXPECT_TRUE(desktop.screenshot("root", kScreenshots / "tray-menu.png"));
    // Down reaches the first item, "打开主窗口".
    ASSERT_TRUE(desktop.tool("xdotool", {"key", "Down", "Return"}));
    ASSERT_TRUE(desktop.waitForWindow(kAppClass, [&](const X11Window& w) { return w.id == mainWindow->id; }))
        << "the main window came not back";

    // A phone whose long id differs from another's only at its end: the dialog shows all of it.
    std::optional<X11Window> secondPairingWindow;
    const auto second = pairThroughTheScreen(*mainWindow, "pairing-window-again.png", secondPairingWindow);
    ASSERT_TRUE(second) << launcher.stderrText();
    veqtest::TestPhone other("PHONE-X11-" + std::string(PeerText::kMaxDeviceIdChars - 11, 'A') + "Z");
    other.timeout = 60s;
    ASSERT_TRUE(other.connectTcp(tcpPort));
    auto refused = veqtest::askToPair(other, *second, "长 ID 测试机");
    const auto secondDialog = desktop.waitForWindow(kAppClass, [&](const X11Window& w) {
        return named(w, "Morvane") && w.id != mainWindow->id && w.id != dialog->id;
    });
    ASSERT_TRUE(secondDialog) << launcher.stderrText();
    EXPECT_TRUE(desktop.screenshot(secondDialog->id, kScreenshots / "pair-dialog-long-id.png"));

    // The open question blocks neither the tray icon nor its menu; Up reaches "退出Morvane".
    const auto menuOverDialog =
        openTrayMenu(*trayIcon, {mainWindow->id, secondPairingWindow->id, dialog->id, secondDialog->id});
    ASSERT_TRUE(menuOverDialog) << "the tray menu does not open while the dialog is open";
    EXPECT_TRUE(desktop.screenshot("root", kScreenshots / "tray-menu-over-dialog.png"));
    ASSERT_TRUE(desktop.tool("xdotool", {"key", "Up", "Return"}));
    EXPECT_EQ(launcher.waitForExit(60s), 0) << launcher.stderrText();
    EXPECT_TRUE(launcher.waitForStderr("用户拒绝了 长 ID 测试机 的配对请求")) << launcher.stderrText();
    ASSERT_EQ(refused.wait_for(60s), std::future_status::ready);
    const auto refusal = refused.get();
    EXPECT_TRUE(!refusal || !refusal->at("ok").as_bool()) << boost::json::serialize(*refusal);
    EXPECT_FALSE(veqtest::acceptsConnections(tcpPort));
    EXPECT_FALSE(veqtest::acceptsConnections(wsPort));
}

// A port already taken: the alert says so, and dismissing it ends the program with status 1.
TEST_F(WindowModeOnX11, AStartFailureShowsItsAlertAndEndsWithStatusOne) {
    ASSERT_EQ(desktop.problem(), "");
    veqtest::PortOccupier busy;
    environment["VEQ_TANDREL_PORT"] = std::to_string(busy.port());
    const auto launcher = launch();
    const auto alert = desktop.waitForWindow(kAppClass, [](const X11Window& w) { return named(w, "Morvane"); });
    ASSERT_TRUE(alert) << launcher->stderrText();
    EXPECT_LT(alert->width, 620) << "the alert, not the main window";
    EXPECT_TRUE(desktop.screenshot(alert->id, kScreenshots / "start-failure-alert.png"));
    EXPECT_TRUE(launcher->waitForStderr("启动失败: IO_FAILED: LISTEN_FAILED port=" + std::to_string(busy.port())));
    ASSERT_TRUE(desktop.pressKeys(*alert, {"Return"}));
    EXPECT_EQ(launcher->waitForExit(60s), 1) << launcher->stderrText();
    EXPECT_FALSE(veqtest::acceptsConnections(wsPort));
}

// Qt aborts on a display it cannot open; the program says what it says when there is no display at
// all, instead, and ends with status 1 without starting anything.
TEST_F(WindowModeOnX11, ADisplayThatCannotBeOpenedGetsTheNoDisplayLineAndStatusOne) {
    // A display number nobody serves: no socket of that number in the X servers' folder.
    int unused = 90;
    while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(unused)))
        ++unused;
    const auto without = [&](const std::vector<std::string>& names, veqtest::Environment set) {
        auto changed = environment;
        for (const auto& name : names)
            changed.erase(name);
        for (auto& [name, value] : set)
            changed[name] = value;
        return changed;
    };
    // The log line without its time stamp.
    const auto lineOf = [](veqtest::LauncherProcess& launcher) {
        EXPECT_EQ(launcher.waitForExit(60s), 1) << launcher.stderrText();
        EXPECT_TRUE(launcher.waitForOutputEnd());
        const auto text = launcher.stderrText();
        const auto stamp = text.find("] ");
        return stamp == std::string::npos ? text : text.substr(stamp + 2);
    };
    veqtest::LauncherProcess nothing({}, without({"DISPLAY", "WAYLAND_DISPLAY"}, {}));
    const auto noDisplay = lineOf(nothing);
    ASSERT_NE(noDisplay.find("--headless"), std::string::npos) << noDisplay;
    ASSERT_EQ(std::count(noDisplay.begin(), noDisplay.end(), '\n'), 1) << noDisplay;

    const struct {
        const char* name;
        veqtest::Environment environment;
    } cases[] = {
        {"an X display nobody serves", without({"WAYLAND_DISPLAY"}, {{"DISPLAY", ":" + std::to_string(unused)}})},
        {"a Wayland socket that is not there",
         without({"DISPLAY"},
                 {{"WAYLAND_DISPLAY", "wayland-veq-none"}, {"XDG_RUNTIME_DIR", (root / "runtime").string()}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        veqtest::LauncherProcess launcher({}, c.environment);
        EXPECT_EQ(lineOf(launcher), noDisplay);
        EXPECT_FALSE(std::filesystem::exists(root / "data/identity.json")) << "nothing was started";
        EXPECT_FALSE(veqtest::acceptsConnections(tcpPort));
    }
}

} // namespace

} // namespace veq
