/*
 * Attaches both controllers to one service and calls their callbacks twice over: while the service
 * runs and after it has been destroyed. The callbacks must not keep the service alive, so the same
 * calls that reach it at first have to give empty results later.
 */
#include "VEQTandrel/ui/ControllerAttachment.h"

#include "VEQTandrel/pairing/PairingCode.h"
#include "VEQTandrel/ui/MainWindowController.h"
#include "VEQTandrel/ui/MenuBarController.h"

#include "ServiceFixture.h"

#include <QLabel>

namespace veq {

namespace {

// A service with both controllers attached to it.
class ControllerAttachmentTest : public veqtest::ServiceFixture {
protected:
    // All members are built before this body runs, so the service and both controllers exist when
    // they are joined. The controllers are declared last and therefore destroyed first.
    ControllerAttachmentTest() {
        ControllerAttachment::attachMenuBar(app, menuBar);
        ControllerAttachment::attachMainWindow(app, mainWindow);
    }

    std::shared_ptr<TandrelApp> app = makeApp();
    MenuBarController menuBar;
    MainWindowController mainWindow;
};

TEST_F(ControllerAttachmentTest, TheCallbacksReachTheServiceWhileItExists) {
    ASSERT_TRUE(app->start().ok());

    // Every request issues a new one-time string.
    const auto first = menuBar.onPairRequest();
    const auto second = mainWindow.onPairRequest();
    ASSERT_TRUE(first && second);
    const auto firstCode = PairingCode::parse(*first);
    const auto secondCode = PairingCode::parse(*second);
    ASSERT_TRUE(firstCode && secondCode);
    EXPECT_NE(firstCode->nonce, secondCode->nonce);

    EXPECT_EQ(menuBar.statusProvider(), app->statusLines());
    EXPECT_EQ(mainWindow.statusProvider(), app->statusLines());
    EXPECT_EQ(mainWindow.statusProvider().back(), "Agent claude-code：online");
    EXPECT_TRUE(mainWindow.devicesProvider().empty());

    EXPECT_TRUE(veqtest::acceptsConnections(tcpPort));
    menuBar.onQuit();
    EXPECT_FALSE(veqtest::acceptsConnections(tcpPort)) << "quitting stops the service";
    EXPECT_FALSE(app->isRunning());
}

TEST_F(ControllerAttachmentTest, OnceTheServiceIsGoneTheCallbacksGiveNothingAndDoNothing) {
    // Destroys the service, provided that no callback shares ownership of it; otherwise the calls
    // below would still reach it.
    app.reset();

    EXPECT_EQ(menuBar.onPairRequest(), std::nullopt);
    EXPECT_EQ(mainWindow.onPairRequest(), std::nullopt);
    EXPECT_TRUE(menuBar.statusProvider().empty());
    EXPECT_TRUE(mainWindow.statusProvider().empty());
    EXPECT_TRUE(mainWindow.devicesProvider().empty());
    menuBar.onQuit();

    // What the user sees then: no status lines, the empty device list, and an alert when pairing.
    mainWindow.show();
    EXPECT_EQ(mainWindow.statusLabel().text(), "");
    veqtest::ModalAnswerer answerer([](QMessageBox& box) { box.accept(); });
    // Asks onPairRequest for a string, gets none and so shows the alert, which the answerer
    // closes.
    menuBar.onPair();
    EXPECT_EQ(answerer.answered(), 1);
}

} // namespace

} // namespace veq
