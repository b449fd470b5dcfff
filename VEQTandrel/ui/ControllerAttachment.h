#pragma once

#include <memory>

namespace veq {

class MainWindowController;
class MenuBarController;
class TandrelApp;

// Connects the window application's controllers to the service. Every callback installed here holds
// the service weakly: once it is gone a pairing request gives no string, the providers give empty
// lists and quitting stops nothing. Each call replaces the callbacks it installs.
namespace ControllerAttachment {

// onPairRequest, statusProvider and onQuit of the tray menu.
void attachMenuBar(const std::weak_ptr<TandrelApp>& app, MenuBarController& menuBar);
// onPairRequest, statusProvider and devicesProvider of the main window.
void attachMainWindow(const std::weak_ptr<TandrelApp>& app, MainWindowController& mainWindow);

} // namespace ControllerAttachment

} // namespace veq
