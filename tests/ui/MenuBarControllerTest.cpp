/*
 * Drives the tray menu through its real QMenu and checks what a user would meet: item order, check
 * marks, clipboard, windows and quitting. Apart from the test without a pairing string, which
 * calls onPair() directly, each test runs setup() to build the menu and then opens it or triggers
 * an item found by its title. Callbacks such as statusProvider, onPairRequest and onQuit are the
 * controller's way out to the program, and the tests swap them, often after setup(), so the
 * controller has to use the one in place at that moment. Launch-at-login state lives on disk, in
 * the autostart entry below XDG_CONFIG_HOME.
 */
#include "VEQTandrel/ui/MenuBarController.h"

#include "VEQTandrel/ui/MainWindowController.h"
#include "VEQTandrel/ui/PairingWindowController.h"

#include "UiTestSupport.h"
#include "support/TestSupport.h"

#include <QAction>
#include <QClipboard>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <gtest/gtest.h>

namespace veq {

namespace {

using namespace std::chrono_literals;

// One menu item as a user sees it: its title (separators are "-"), and whether it can be chosen or
// carries a check mark.
struct Item {
    QString title;
    bool enabled = true;
    bool checked = false;
    friend bool operator==(const Item&, const Item&) = default;
};

// GoogleTest finds this operator through the argument's namespace, so a failed comparison of item
// lists prints titles and states instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Item& item) {
    return out << item.title.toStdString() << (item.enabled ? "" : " (disabled)") << (item.checked ? " (checked)" : "");
}

class MenuBarControllerTest : public veqtest::WidgetTest {
protected:
    // Opens the menu as the user would, then closes it again.
    std::vector<Item> openedMenu() {
        auto* menu = controller.menu();
        menu->popup({0, 0});
        // popup() returns at once instead of running a loop of its own, so events have to be
        // pumped here until the menu is up.
        veqtest::processEventsUntil([&] { return menu->isVisible(); });
        menu->hide();
        // Hiding leaves the actions in the menu, so what this opening put there can still be read.
        return items();
    }

    // Reads the menu as it stands without opening it, so the result shows the last rebuild. A
    // separator becomes "-" whatever text its action has.
    std::vector<Item> items() const {
        std::vector<Item> shown;
        for (auto* action : controller.menu()->actions())
            shown.push_back({action->isSeparator() ? QStringLiteral("-") : action->text(), action->isEnabled(),
                             action->isChecked()});
        return shown;
    }

    // Gives the first action whose whole text matches, or null. The text compared is the raw
    // action text, in which a literal "&" is written "&&".
    QAction* item(const char* title) const {
        for (auto* action : controller.menu()->actions())
            if (action->text() == QString::fromUtf8(title)) return action;
        return nullptr;
    }

    // Where the launch-at-login entry lives in this test's scratch home.
    std::filesystem::path autostartFile() const {
        // XDG_CONFIG_HOME must be set when this runs, because a path cannot be built from a null
        // pointer.
        return std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "autostart/veq-tandrel.desktop";
    }

    MenuBarController controller;
};

Item enabled(const char* title) { return {QString::fromUtf8(title), true, false}; }
// Status lines are disabled: they can be read in the menu but not chosen.
Item status(const char* title) { return {QString::fromUtf8(title), false, false}; }
// A separator action counts as enabled in Qt by default, so enabled must be true here for the
// comparison to hold.
const Item kSeparator{QStringLiteral("-"), true, false};

TEST_F(MenuBarControllerTest, TheMenuReadsItsItemsInOrderWithTheStatusLinesBetweenSeparators) {
    controller.setup();
    ASSERT_TRUE(controller.statusItem());
    EXPECT_EQ(controller.statusItem()->contextMenu(), controller.menu());
    EXPECT_FALSE(controller.statusItem()->icon().isNull());
    EXPECT_EQ(controller.statusItem()->toolTip(), "Morvane");

    // Without a provider the two separators that enclose the status lines stand next to each
    // other, at indexes 2 and 3.
    const std::vector<Item> withoutProvider{
        enabled("打开主窗口"),   enabled("配对这台电脑…"),  kSeparator, kSeparator,
        enabled("开机自动启动"), enabled("复制配对命令行"), kSeparator, enabled("退出Morvane")};
    EXPECT_EQ(items(), withoutProvider) << "built once by setup()";
    EXPECT_EQ(openedMenu(), withoutProvider);

    // A status line is text to show: "&" stays a character instead of marking a shortcut.
    controller.statusProvider = [] { return std::vector<std::string>{"监听 TCP 6769", "Tom & Jerry"}; };
    auto shown = openedMenu();
    // Two status lines go in at indexes 3 and 4, so 8 entries become 10 and the closing separator
    // moves from 3 to 5.
    ASSERT_EQ(shown.size(), withoutProvider.size() + 2);
    EXPECT_EQ(shown[3], status("监听 TCP 6769"));
    // Qt draws "&&" in an action's text as one "&"; a single one would vanish and underline the
    // next character.
    EXPECT_EQ(shown[4], (Item{QStringLiteral("Tom && Jerry"), false, false}));
    EXPECT_EQ(shown[5], kSeparator);

    // A tray menu cannot take keys, so none is shown beside its items.
    for (auto* action : controller.menu()->actions())
        EXPECT_TRUE(action->shortcut().isEmpty()) << action->text().toStdString();
}

TEST_F(MenuBarControllerTest, EveryOpeningReadsTheStatusLinesAgain) {
    int connections = 0;
    int asked = 0;
    controller.statusProvider = [&] {
        ++asked;
        return std::vector<std::string>{"连接 " + std::to_string(connections)};
    };
    controller.setup();
    connections = 2;
    // Index 3 is the first status line, after the two window items and the first separator. The
    // provider holds connections by reference, so a line cached since setup() would still say 0.
    EXPECT_EQ(openedMenu()[3], status("连接 2"));
    connections = 5;
    EXPECT_EQ(openedMenu()[3], status("连接 5"));
    EXPECT_EQ(asked, 3) << "setup, then each opening";
}

TEST_F(MenuBarControllerTest, LaunchAtLoginTogglesTheAutostartEntryAndTheCheckMarkShowsTheStateReadAfterwards) {
    controller.setup();
    EXPECT_FALSE(item("开机自动启动")->isChecked());
    // Capturing starts after setup() and covers all three toggles below, none of which may log a
    // line.
    veqtest::LogCapture log;

    // trigger() acts like a click on the item without opening the menu, so the check mark has to
    // be brought up to date by the action itself.
    item("开机自动启动")->trigger();
    EXPECT_TRUE(std::filesystem::exists(autostartFile()));
    EXPECT_TRUE(item("开机自动启动")->isChecked());
    EXPECT_NE(veqtest::readFile(autostartFile()).find("Exec="), std::string::npos);

    item("开机自动启动")->trigger();
    EXPECT_FALSE(std::filesystem::exists(autostartFile()));
    EXPECT_FALSE(item("开机自动启动")->isChecked());

    // An entry the session skips counts as off, and choosing the item writes a working one.
    veqtest::writeFile(autostartFile(), "[Desktop Entry]\nHidden=true\n");
    EXPECT_FALSE(openedMenu()[5].checked);
    // The file already exists here, so a toggle that went by the file's presence alone would
    // delete it instead of turning the entry on.
    item("开机自动启动")->trigger();
    EXPECT_TRUE(item("开机自动启动")->isChecked());
    EXPECT_EQ(veqtest::readFile(autostartFile()).find("Hidden"), std::string::npos);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(MenuBarControllerTest, AFailedLaunchAtLoginWriteLogsOneLineAndLeavesTheCheckMarkOff) {
    std::filesystem::remove_all(autostartFile().parent_path());
    // With a plain file under the folder's name, nothing can be created below that path. Unlike
    // removed permissions, this also stops a process that runs as root.
    veqtest::writeFile(autostartFile().parent_path(), "a file where the folder belongs");
    controller.setup();
    veqtest::LogCapture log;
    item("开机自动启动")->trigger();
    ASSERT_EQ(log.lines().size(), 1u);
    // rfind() with position 0 can match only at the start, so this is a prefix check; the rest of
    // the line is left open.
    EXPECT_EQ(log.lines()[0].rfind("开机启动设置失败: ", 0), 0u) << log.lines()[0];
    EXPECT_FALSE(item("开机自动启动")->isChecked());
}

TEST_F(MenuBarControllerTest, CopyingThePairCommandReplacesTheClipboard) {
    controller.setup();
    // Other text goes in first, so the check cannot pass on what the clipboard held before.
    QGuiApplication::clipboard()->setText(QStringLiteral("something else"));
    item("复制配对命令行")->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "veq-tandrel --print-pair");
}

TEST_F(MenuBarControllerTest, OpeningTheMainWindowCallsItsCallbackWhenThereIsOne) {
    controller.setup();
    item("打开主窗口")->trigger(); // nothing installed: nothing happens
    int shown = 0;
    // The callback arrives after setup(), so the item must look it up when chosen, not when the
    // menu is built.
    controller.onShowMainWindow = [&] { ++shown; };
    item("打开主窗口")->trigger();
    EXPECT_EQ(shown, 1);
}

TEST_F(MenuBarControllerTest, PairingTwiceShowsANewStringInTheSameWindow) {
    int issued = 0;
    // Each call hands out the next number, so the string shown also tells how often the controller
    // asked: 1 and 2 for the two menu choices, 3 for the refresh.
    controller.onPairRequest = [&]() -> std::optional<std::string> {
        return "veq://pair?n=" + std::to_string(++issued);
    };
    controller.setup();
    item("配对这台电脑…")->trigger();
    auto* window = controller.existingPairingWindow();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->window().isVisible());
    EXPECT_EQ(window->pairString(), "veq://pair?n=1");
    window->window().close();

    item("配对这台电脑…")->trigger();
    // The same pointer shows that closing only hid the window; it was neither destroyed nor
    // replaced.
    EXPECT_EQ(controller.existingPairingWindow(), window);
    EXPECT_TRUE(window->window().isVisible()) << "brought back after closing";
    EXPECT_EQ(window->pairString(), "veq://pair?n=2");

    // Its refresh asks again; a refresh that gets nothing keeps the string shown, without an alert.
    window->onRefresh();
    EXPECT_EQ(window->pairString(), "veq://pair?n=3");
    // Swapping the callback while the window exists shows that refresh uses the controller's
    // current callback, not one kept from when the window was first shown.
    controller.onPairRequest = [] { return std::nullopt; };
    window->onRefresh();
    EXPECT_EQ(window->pairString(), "veq://pair?n=3");
    EXPECT_EQ(veqtest::visibleMessageBox(), nullptr);
}

TEST_F(MenuBarControllerTest, NoPairingStringShowsAnAlertAndNoWindow) {
    // There are two ways to have no string: no callback at all, and a callback that returns
    // nothing. Both must end in the same alert.
    for (const bool withCallback : {false, true}) {
        SCOPED_TRACE(withCallback);
        if (withCallback) controller.onPairRequest = [] { return std::nullopt; };
        veqtest::ShownMessage shown;
        // The answerer has to exist before onPair(), because its timer closes the box while that
        // call is still running; the checks below rely on the box being dealt with by then.
        veqtest::ModalAnswerer answerer([&](QMessageBox& box) {
            shown = veqtest::shownMessage(box);
            box.accept();
        });
        controller.onPair();
        EXPECT_EQ(answerer.answered(), 1);
        EXPECT_EQ(shown.text, "无法生成配对码");
        EXPECT_EQ(shown.informativeText, "请查看终端日志。常见原因：密钥环访问被拒绝。");
        EXPECT_TRUE(shown.plain);
        EXPECT_EQ(controller.existingPairingWindow(), nullptr);
    }
}

TEST_F(MenuBarControllerTest, TheMenuAndTheMainWindowKeepPairingWindowsOfTheirOwn) {
    int issued = 0;
    // Both copies of this callback count in the same variable, so a number tells which window
    // asked when: 1 goes to the menu's window, 2 to the main window's, 3 to the menu's refresh,
    // while the other stays at 2.
    const auto next = [&]() -> std::optional<std::string> { return "veq://pair?n=" + std::to_string(++issued); };
    controller.onPairRequest = next;
    MainWindowController mainWindow;
    mainWindow.onPairRequest = next;
    controller.setup();

    controller.onPair();
    mainWindow.pairButton().click();
    auto* fromMenu = controller.existingPairingWindow();
    auto* fromWindow = mainWindow.existingPairingWindow();
    ASSERT_TRUE(fromMenu && fromWindow);
    EXPECT_NE(fromMenu, fromWindow);
    EXPECT_EQ(fromMenu->pairString(), "veq://pair?n=1");
    EXPECT_EQ(fromWindow->pairString(), "veq://pair?n=2");
    fromMenu->onRefresh();
    EXPECT_EQ(fromMenu->pairString(), "veq://pair?n=3");
    EXPECT_EQ(fromWindow->pairString(), "veq://pair?n=2");
}

TEST_F(MenuBarControllerTest, QuitStopsTheServiceOnceAndEndsTheEventLoop) {
    controller.setup();
    for (const bool withOnQuit : {true, false}) {
        SCOPED_TRACE(withOnQuit);
        int stops = 0;
        if (withOnQuit)
            controller.onQuit = [&] { ++stops; };
        else
            controller.onQuit = nullptr;
        // exec() blocks, so the choice is queued beforehand and runs on the loop's first pass.
        // Quitting before exec() would have no effect, as there would be no loop to end.
        QTimer::singleShot(0, [&] { item("退出Morvane")->trigger(); });
        EXPECT_EQ(QApplication::exec(), 0);
        EXPECT_EQ(stops, withOnQuit ? 1 : 0);
    }
}

} // namespace

} // namespace veq
