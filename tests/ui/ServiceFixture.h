#pragma once

// A real service for the window application's tests: scratch data, an in-memory keyring, loopback
// ports, no advertisement, two scripted adapters, Qt's event loop as its main loop and the window's
// pair confirmation dialog.

#include "VEQTandrel/app/TandrelApp.h"
#include "VEQTandrel/core/VEQKeyStore.h"
#include "VEQTandrel/platform/InMemoryCredentialStore.h"
#include "VEQTandrel/ui/QtMainLoop.h"
#include "VEQTandrel/ui/WindowPairPresenter.h"

#include "UiTestSupport.h"
#include "app/AppTestSupport.h"
#include "support/LauncherProcess.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace veq {

namespace veqtest {

class ServiceFixture : public WidgetTest {
protected:
    std::shared_ptr<TandrelApp> makeApp() {
        TandrelAppOptions options;
        options.dataDirectory = dir / "data";
        options.port = tcpPort;
        options.wsPort = wsPort;
        options.adapters = std::vector<std::shared_ptr<AgentAdapter>>{
            std::make_shared<ScriptedAdapter>("krh", ProbeResult{AdapterHealth::offline, {}, "未找到"}),
            std::make_shared<ScriptedAdapter>("claude-code", ProbeResult{AdapterHealth::online, {"read"}, "1 个会话"})};
        options.makePublisher = SilentPublisher::factory();
        options.presenter = presenter;
        return std::make_shared<TandrelApp>(loop, keyStore, std::move(options));
    }

    ScratchDir dir;
    std::shared_ptr<platform::InMemoryCredentialStore> credentials =
        std::make_shared<platform::InMemoryCredentialStore>();
    VEQKeyStore keyStore{dir / "keys", credentials};
    QtMainLoop loop;
    std::shared_ptr<WindowPairPresenter> presenter = std::make_shared<WindowPairPresenter>();
    std::uint16_t tcpPort = freeLoopbackPort();
    std::uint16_t wsPort = freeLoopbackPort();
};

} // namespace veqtest

} // namespace veq
