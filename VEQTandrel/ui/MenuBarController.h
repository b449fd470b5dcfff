#pragma once

#include "VEQTandrel/platform/ThreadAffinity.h"
#include "VEQTandrel/ui/AutostartEntry.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QMenu;
class QString;
class QSystemTrayIcon;

namespace veq {

class PairingWindowController;

// The program's icon in the system tray and its menu: open the main window, pair (through a pairing
// window of its own), the service's status lines, launch at login, copy the command line that prints
// a pairing string, quit. It keeps no service state: it asks through the callbacks others install.
// The menu is built anew every time it opens. Main thread only.
class MenuBarController final {
public:
    static constexpr const char* kPairCommand = "veq-tandrel --print-pair";

    // Titles of the menu's fixed items, in menu order.
    static constexpr const char* kOpenMainWindowTitle = "打开主窗口";
    static constexpr const char* kPairTitle = "配对这台电脑…";
    static constexpr const char* kLaunchAtLoginTitle = "开机自动启动";
    static constexpr const char* kCopyPairCommandTitle = "复制配对命令行";
    static constexpr const char* kQuitTitle = "退出Morvane";

    // A fresh one-time pairing string, or absent when none can be made.
    std::function<std::optional<std::string>()> onPairRequest;
    // The service's status lines.
    std::function<std::vector<std::string>()> statusProvider;
    // Stops the service before the application quits.
    std::function<void()> onQuit;
    std::function<void()> onShowMainWindow;

    explicit MenuBarController(AutostartEntry autostart = AutostartEntry::forCurrentUser());
    ~MenuBarController();
    MenuBarController(const MenuBarController&) = delete;
    MenuBarController& operator=(const MenuBarController&) = delete;

    // Puts the icon into the tray with its menu, built once now.
    void setup();

    // The menu actions.
    void onOpenMainWindow();
    void onPair();
    void onToggleLaunchAtLogin();
    void onCopyPairCommand();
    // onQuit, then the application leaves its event loop with status 0.
    void onQuitItem();

    // Absent before setup().
    QSystemTrayIcon* statusItem() const { return statusItem_.get(); }
    QMenu* menu() const { return menu_.get(); }
    // Absent until the first pairing from this menu.
    PairingWindowController* existingPairingWindow() const { return pairingWindow_.get(); }

private:
    void rebuildMenu();
    bool isLaunchAtLoginEnabled() const;
    QAction* addItem(const QString& title, void (MenuBarController::*action)());

    const platform::ThreadAffinity mainThread_;
    AutostartEntry autostart_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> statusItem_;
    std::unique_ptr<PairingWindowController> pairingWindow_;
};

} // namespace veq
