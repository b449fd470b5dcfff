#pragma once

#include "VEQTandrel/platform/ThreadAffinity.h"

#include <cstdint>
#include <functional>
#include <memory>

class QMenuBar;

namespace veq {

class MainWindowController;
class MenuBarController;
class SignalNotifier;
class TandrelApp;

// The window application around the service: it creates the tray menu and the main window, and once
// the event loop runs it builds the main window's menu bar, connects both controllers to the service,
// starts it and shows the main window; a failed start is logged, shown in an alert and ends the event
// loop with status 1. Closing the last window does not quit; quitting stops the service. From the
// launch on, SIGTERM and SIGINT quit as the tray menu's quit item does, and SIGUSR1 pairs as its pair
// item does, so a session manager, a terminal or a script can reach the program without a tray. Main
// thread only, after the QApplication exists.
class AppDelegate final {
public:
    // Whether there is a system tray right now.
    using TrayCheck = std::function<bool()>;

    // `port` is the TCP port the service listens on, named by the start-up failure alert. Without
    // `trayAvailable`, Qt's own answer.
    AppDelegate(std::shared_ptr<TandrelApp> app, std::uint16_t port, TrayCheck trayAvailable = {});
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // The launch sequence; run it from the event loop.
    void applicationDidFinishLaunching();
    // Stops the service; runs when the event loop is about to end.
    void applicationWillTerminate();

    MenuBarController& menuBar() const { return *menuBar_; }
    MainWindowController& mainWindow() const { return *mainWindow_; }

    // Hides the application's own windows (the tray icon stays); without a tray they are minimised.
    void hideApplication();

private:
    void buildMainMenu();
    void actOnSignals();

    const platform::ThreadAffinity mainThread_;
    std::shared_ptr<TandrelApp> app_;
    std::uint16_t port_;
    TrayCheck trayAvailable_;
    std::unique_ptr<MenuBarController> menuBar_;
    std::unique_ptr<MainWindowController> mainWindow_;
    std::unique_ptr<SignalNotifier> signals_;
};

} // namespace veq
