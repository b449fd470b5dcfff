#include "VEQTandrel/pairing/PairingCode.h"

#include "X11Desktop.h"
#include "app/AppTestSupport.h"
#include "support/LauncherProcess.h"
#include "support/TestPhone.h"
#include "support/TestSupport.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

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

    veqtest::X11Desktop desktop;
    veqtest::ScratchDir root;
    veqtest::Environment environment = veqtest::scratchEnvironment(root.path());
    std::uint16_t tcpPort = veqtest::freeLoopbackPort();
    std::uint16_t wsPort = veqtest::freeLoopbackPort();
};

// The whole session a user has with the window mode: the main window opens, Return opens the
// pairing window, the phone scans the code off the screen and asks to pair, the user allows it in
// the dialog, the tray menu shows, and its quit item ends the program with status 0.
TEST_F(WindowModeOnX11, APhonePairsThroughTheScreenAndTheTrayMenuQuits) {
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

    // Return pairs; the pairing window shows a code that reads back as a valid pairing string.
    ASSERT_TRUE(desktop.pressKeys(*mainWindow, {"Return"}));
    const auto pairingWindow =
        desktop.waitForWindow(kAppClass, [](const X11Window& w) { return named(w, "配对这台电脑"); });
    ASSERT_TRUE(pairingWindow) << launcher.stderrText();
    EXPECT_EQ(pairingWindow->width, 420);
    EXPECT_EQ(pairingWindow->height, 560);
    const auto pairingShot = kScreenshots / "pairing-window.png";
    ASSERT_TRUE(desktop.screenshot(pairingWindow->id, pairingShot));
    auto scanned = desktop.tool("zbarimg", {"--quiet", "--raw", pairingShot.string()});
    ASSERT_TRUE(scanned) << "no QR code found in " << pairingShot;
    while (!scanned->empty() && scanned->back() == '\n')
        scanned->pop_back();
    const auto code = PairingCode::parse(*scanned);
    ASSERT_TRUE(code) << *scanned;
    EXPECT_FALSE(code->isExpired());

    // The phone asks; the dialog shows on this display and the user allows it from the keyboard.
    veqtest::TestPhone phone("PHONE-X11");
    phone.timeout = 60s;
    ASSERT_TRUE(phone.connectTcp(tcpPort));
    auto answer = std::async(std::launch::async, [&] {
        phone.channel().send(veqtest::pairRequestLine(phone, *code, "屏幕测试机"));
        return phone.readHandshake();
    });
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

    // The tray icon opens its menu on a left click.
    const auto trayIcon = desktop.waitForWindow(
        kAppClass, [](const X11Window& w) { return w.width > 0 && w.width <= 64 && w.height <= 64; });
    ASSERT_TRUE(trayIcon);
    ASSERT_TRUE(desktop.tool("xdotool", {"mousemove", "--window", trayIcon->id, std::to_string(trayIcon->width / 2),
                                         std::to_string(trayIcon->height / 2), "click", "1"}));
    const auto menu = desktop.waitForWindow(kAppClass, [&](const X11Window& w) {
        return w.id != mainWindow->id && w.id != pairingWindow->id && w.id != trayIcon->id && w.id != dialog->id &&
               w.height > 150;
    });
    ASSERT_TRUE(menu) << launcher.stderrText();
    EXPECT_TRUE(desktop.screenshot("root", kScreenshots / "tray-menu.png"));

    // Up reaches the last item, "退出Morvane".
    ASSERT_TRUE(desktop.tool("xdotool", {"key", "Up", "Return"}));
    EXPECT_EQ(launcher.waitForExit(60s), 0) << launcher.stderrText();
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

} // namespace

} // namespace veq
