#include "VEQTandrel/ui/WindowMode.h"

#include "VEQTandrel/app/LaunchPorts.h"
#include "VEQTandrel/app/TandrelApp.h"
#include "VEQTandrel/core/VEQDebug.h"
#include "VEQTandrel/core/VEQError.h"
#include "VEQTandrel/ui/Alert.h"
#include "VEQTandrel/ui/AppDelegate.h"
#include "VEQTandrel/ui/QtMainLoop.h"
#include "VEQTandrel/ui/WindowPairPresenter.h"

#include <QApplication>
#include <QTimer>

#include <cstdlib>
#include <string_view>

namespace veq {

namespace WindowMode {

namespace {

bool isSet(const Environment& environment, const char* name) {
    const char* value = environment(name);
    return value && value[0] != '\0';
}

} // namespace

bool hasDisplay(const Environment& environment) {
    if (isSet(environment, "DISPLAY") || isSet(environment, "WAYLAND_DISPLAY")) return true;
    // Qt platforms that draw without a display server; "xcb" or "wayland" named here still need one.
    const char* platform = environment("QT_QPA_PLATFORM");
    if (!platform) return false;
    const std::string_view named(platform);
    const auto first = named.substr(0, named.find_first_of(":;"));
    return first == "offscreen" || first == "minimal" || first == "vnc" || first == "linuxfb" || first == "eglfs";
}

int run(int argc, char** argv) {
    const Environment environment = [](const char* name) { return std::getenv(name); };
    // Qt would abort without a display; say what to do instead.
    if (!hasDisplay(environment)) {
        VEQDebug::log("没有图形显示（DISPLAY 与 WAYLAND_DISPLAY 均未设置），无法打开窗口；没有桌面时请用 --headless");
        return 1;
    }
    auto ports = LaunchPorts::fromEnvironment(environment);
    if (!ports) {
        VEQDebug::log("启动失败: " + ports.error().description());
        return 1;
    }

    // QApplication keeps a reference to the argument count for its whole life.
    static int qtArgc = argc;
    auto* application = new QApplication(qtArgc, argv);
    QApplication::setApplicationName(QStringLiteral("veq-tandrel"));
    QApplication::setQuitOnLastWindowClosed(false);

    TandrelAppOptions options;
    options.port = ports->port;
    options.wsPort = ports->wsPort;
    options.presenter = std::make_shared<WindowPairPresenter>();
    TandrelApp::configureShared(std::make_shared<QtMainLoop>(), std::move(options));
    // The service lives as long as the process; this handle owns nothing and is never released, so
    // the controllers' weak callbacks always reach it.
    TandrelApp* created = nullptr;
    try {
        created = &TandrelApp::shared();
    } catch (const VEQError& error) { // no data directory: nothing to serve from
        Alert::startFailed(error.description());
        delete application;
        return 1;
    }
    static const std::shared_ptr<TandrelApp> app(created, [](TandrelApp*) {});

    auto* delegate = new AppDelegate(app, ports->port);
    QTimer::singleShot(0, application, [delegate] { delegate->applicationDidFinishLaunching(); });
    return QApplication::exec();
}

} // namespace WindowMode

} // namespace veq
