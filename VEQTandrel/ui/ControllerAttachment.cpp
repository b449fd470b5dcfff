/*
 * Builds the callbacks through which the tray menu and the main window reach the service. The two
 * controllers share the same makers for pairing and status, so both give the same answers. Each
 * callback locks the service for the length of one call, which keeps it alive while it works
 * without prolonging its life between calls.
 */
#include "VEQTandrel/ui/ControllerAttachment.h"

#include "VEQTandrel/app/TandrelApp.h"
#include "VEQTandrel/ui/MainWindowController.h"
#include "VEQTandrel/ui/MenuBarController.h"

namespace veq {

namespace ControllerAttachment {

namespace {

auto pairRequest(const std::weak_ptr<TandrelApp>& app) {
    // The pointer is captured by copy because `app` is only a reference, which may be gone by the
    // time the callback runs.
    return [app]() -> std::optional<std::string> {
        if (auto core = app.lock()) return core->makePairString();
        return std::nullopt;
    };
}

auto statusLines(const std::weak_ptr<TandrelApp>& app) {
    return [app]() -> std::vector<std::string> {
        if (auto core = app.lock()) return core->statusLines();
        return {};
    };
}

} // namespace

void attachMenuBar(const std::weak_ptr<TandrelApp>& app, MenuBarController& menuBar) {
    menuBar.onPairRequest = pairRequest(app);
    menuBar.statusProvider = statusLines(app);
    menuBar.onQuit = [app] {
        if (auto core = app.lock()) core->stop();
    };
}

void attachMainWindow(const std::weak_ptr<TandrelApp>& app, MainWindowController& mainWindow) {
    mainWindow.onPairRequest = pairRequest(app);
    mainWindow.statusProvider = statusLines(app);
    mainWindow.devicesProvider = [app]() -> std::vector<PairedDevice> {
        if (auto core = app.lock()) return core->pairedDevices();
        return {};
    };
}

} // namespace ControllerAttachment

} // namespace veq
