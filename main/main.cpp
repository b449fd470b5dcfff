#include "VEQTandrel/app/LaunchPlan.h"
#include "VEQTandrel/app/LaunchPorts.h"
#include "VEQTandrel/app/LauncherText.h"
#include "VEQTandrel/app/MainLoop.h"
#include "VEQTandrel/app/TandrelApp.h"
#include "VEQTandrel/core/VEQDebug.h"
#include "VEQTandrel/core/VEQError.h"
#include "VEQTandrel/pairing/TerminalPairPresenter.h"
#include "VEQTandrel/selftest/BuiltInTests.h"
#include "VEQTandrel/ui/WindowMode.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

using namespace veq;

// The serving modes handle no signal: Ctrl+C ends the process with the default action and the system
// closes the sockets. A test flag's run (BuiltInTests) and the window mode (AppDelegate) catch it to
// end in order.

namespace {

// Ends the process without running destructors: the service's threads may still be at work, and
// the objects they use are never torn down under them.
[[noreturn]] void endProcess(int status) {
    std::cout.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

// Starts the service on the main loop's thread; on failure logs why and ends the process.
TandrelApp& startService() {
    auto ports = LaunchPorts::fromEnvironment([](const char* name) { return std::getenv(name); });
    if (!ports) {
        VEQDebug::log("启动失败: " + ports.error().description());
        endProcess(1);
    }
    TandrelAppOptions options;
    options.port = ports->port;
    options.wsPort = ports->wsPort;
    options.presenter = std::make_shared<TerminalPairPresenter>();
    TandrelApp::configureShared(makeAsioMainLoop(), std::move(options));
    TandrelApp* created = nullptr;
    try {
        created = &TandrelApp::shared();
    } catch (const VEQError& error) { // no data directory
        VEQDebug::log("启动失败: " + error.description());
        endProcess(1);
    }
    auto& app = *created;
    if (auto started = app.start(); !started) {
        VEQDebug::log("启动失败: " + started.error().description());
        endProcess(1);
    }
    return app;
}

void printPairBanner(const std::string& pairString) {
    std::cout << '\n'
              << "=== 配对串（5 分钟有效，一次性）===\n"
              << pairString << '\n'
              << "===================================\n"
              << '\n'
              << "手机端扫描上面这串生成的二维码，或在配对页粘贴该串。\n"
              << "按 Ctrl+C 退出。\n";
    std::cout.flush();
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    const auto plan = planLaunch(args);
    if (plan.mode == LaunchMode::help) {
        std::cout << LauncherText::helpText() << '\n' << std::flush;
        return 0;
    }
    if (plan.verbose) VEQDebug::verbose = true;
    // A test flag runs its test before anything of the application exists, and its verdict ends the
    // process.
    if (const auto verdict = BuiltInTests::run(plan.mode)) endProcess(*verdict ? 0 : 1);

    switch (plan.mode) {
    case LaunchMode::printPair: {
        auto& app = startService();
        const auto pairString = app.makePairString();
        if (!pairString) {
            VEQDebug::log("生成配对串失败");
            endProcess(1);
        }
        printPairBanner(*pairString);
        app.loop().run();
        endProcess(0);
    }
    case LaunchMode::headless: {
        auto& app = startService();
        VEQDebug::log("headless 模式运行中，按 Ctrl+C 退出");
        app.loop().run();
        endProcess(0);
    }
    case LaunchMode::window: endProcess(WindowMode::run(argc, argv));
    default: endProcess(2); // help and the test flags are handled above
    }
}
