#include "VEQTandrel/ui/WindowMode.h"

#include "VEQTandrel/app/LaunchPorts.h"
#include "VEQTandrel/app/TandrelApp.h"
#include "VEQTandrel/core/VEQDebug.h"
#include "VEQTandrel/core/VEQError.h"
#include "VEQTandrel/platform/DisplayProbe.h"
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

std::string valueOf(const Environment& environment, const char* name) {
    const char* value = environment(name);
    return value ? value : "";
}

bool x11Reachable(const Environment& environment, const DisplayServers& servers) {
    return isSet(environment, "DISPLAY") && servers.x11Opens(valueOf(environment, "DISPLAY"));
}

bool waylandReachable(const Environment& environment, const DisplayServers& servers) {
    const auto socket = waylandSocket(environment);
    return !socket.empty() && servers.waylandAccepts(socket);
}

// One entry of QT_QPA_PLATFORM ("name:arguments"): Qt can draw through it.
bool platformDraws(std::string_view entry, const Environment& environment, const DisplayServers& servers) {
    const auto name = entry.substr(0, entry.find(':'));
    if (name.empty()) return false;
    if (name == "xcb") return x11Reachable(environment, servers);
    if (name.starts_with("wayland")) return waylandReachable(environment, servers);
    // offscreen, minimal, vnc, linuxfb, eglfs, …: no display server to ask; Qt judges the rest.
    return true;
}

} // namespace

DisplayServers connectingDisplayServers() {
    return {&platform::DisplayProbe::x11Opens, &platform::DisplayProbe::waylandAccepts};
}

std::filesystem::path waylandSocket(const Environment& environment) {
    const std::filesystem::path name =
        isSet(environment, "WAYLAND_DISPLAY") ? valueOf(environment, "WAYLAND_DISPLAY") : std::string("wayland-0");
    if (name.is_absolute()) return name;
    const std::filesystem::path runtime = valueOf(environment, "XDG_RUNTIME_DIR");
    if (!runtime.is_absolute()) return {};
    return runtime / name;
}

bool canOpenDisplay(const Environment& environment, const DisplayServers& servers) {
    if (isSet(environment, "QT_QPA_PLATFORM")) {
        // A list tried in order ("wayland;xcb"); the first that works is taken.
        const std::string platforms = valueOf(environment, "QT_QPA_PLATFORM");
        std::string_view rest(platforms);
        while (!rest.empty()) {
            const auto end = rest.find(';');
            if (platformDraws(rest.substr(0, end), environment, servers)) return true;
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
        return false;
    }
    const bool waylandSession =
        isSet(environment, "WAYLAND_DISPLAY") || valueOf(environment, "XDG_SESSION_TYPE") == "wayland";
    if (waylandSession && waylandReachable(environment, servers)) return true;
    return x11Reachable(environment, servers);
}

int run(int argc, char** argv) {
    const Environment environment = [](const char* name) { return std::getenv(name); };
    // Qt would abort without a display it can open; say what to do instead.
    if (!canOpenDisplay(environment, connectingDisplayServers())) {
        VEQDebug::log("没有可用的图形显示（DISPLAY 与 WAYLAND_DISPLAY 均未设置或连不上），无法打开窗口；"
                      "没有桌面时请用 --headless");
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
