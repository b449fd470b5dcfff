#pragma once

#include "VEQTandrel/platform/ThreadAffinity.h"

#include <cstdint>
#include <memory>

class QMenuBar;

namespace veq {

class MainWindowController;
class MenuBarController;
class TandrelApp;

// The window application around the service: it creates the tray menu and the main window, and once
// the event loop runs it builds the main window's menu bar, connects both controllers to the service,
// starts it and shows the main window; a failed start is logged, shown in an alert and ends the event
// loop with status 1. Closing the last window does not quit; quitting stops the service. Main thread
// only, after the QApplication exists.
class AppDelegate final {
public:
    // `port` is the TCP port the service listens on, named by the start-up failure alert.
    AppDelegate(std::shared_ptr<TandrelApp> app, std::uint16_t port);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // The launch sequence; run it from the event loop.
    void applicationDidFinishLaunching();
    // Stops the service; runs when the event loop is about to end.
    void applicationWillTerminate();

    MenuBarController& menuBar() const { return *menuBar_; }
    MainWindowController& mainWindow() const { return *mainWindow_; }

private:
    void buildMainMenu();
    void hideApplication();

    const platform::ThreadAffinity mainThread_;
    std::shared_ptr<TandrelApp> app_;
    std::uint16_t port_;
    bool hasTray_ = false;
    std::unique_ptr<MenuBarController> menuBar_;
    std::unique_ptr<MainWindowController> mainWindow_;
};

} // namespace veq
