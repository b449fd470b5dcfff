/*
 * Runs the application through launch, menus, signals and shutdown in a real event loop, and
 * judges each run by its exit status, its log and whether the TCP port still accepts connections.
 * Most tests hand a callback to runApplication, which queues the launch sequence first and the
 * callback behind it, so that the callback finds the service started. Two tests queue the launch
 * themselves and pump events by hand, because they have to wait for a phone between steps. The
 * service and the delegate are built anew for each run, while the port comes from the fixture.
 */
#include "VEQTandrel/ui/AppDelegate.h"

#include "VEQTandrel/pairing/PairingCode.h"
#include "VEQTandrel/ui/ElidedLabel.h"
#include "VEQTandrel/ui/MainWindowController.h"
#include "VEQTandrel/ui/MenuBarController.h"
#include "VEQTandrel/ui/PairingWindowController.h"
#include "VEQTandrel/ui/QrCodeView.h"

#include "QrDecoder.h"
#include "ServiceFixture.h"

#include <QAbstractButton>
#include <QAction>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <boost/json/serialize.hpp>

#include <csignal>
#include <future>

namespace veq {

namespace {

using namespace std::chrono_literals;

// The titles of a menu's items; separators are "-".
QStringList titlesOf(const QMenu& menu) {
    QStringList titles;
    // actions() gives the items in menu order, so the list can be compared as a whole and a moved
    // separator shows up too.
    for (auto* action : menu.actions())
        titles << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return titles;
}

// Looks through the menus of the bar in turn and gives the first action whose text equals the
// UTF-8 title in full, or null. Callers use the result unchecked, so a title passed here has to
// match the menu's text exactly.
QAction* menuItem(QMainWindow& window, const char* title) {
    for (auto* menu : window.menuBar()->findChildren<QMenu*>())
        for (auto* action : menu->actions())
            if (action->text() == QString::fromUtf8(title)) return action;
    return nullptr;
}

class AppDelegateTest : public veqtest::ServiceFixture {
protected:
    // Runs the event loop from the launch sequence on until it ends; gives its exit status.
    int runApplication(AppDelegate& delegate, std::function<void()> whileRunning = {}) {
        // Both calls are queued before exec, because Qt ignores a request to exit while no loop is
        // running. Zero timers fire in the order they were queued, so the launch comes before the
        // callback.
        QTimer::singleShot(0, [&] { delegate.applicationDidFinishLaunching(); });
        if (whileRunning) QTimer::singleShot(0, whileRunning);
        // Returns once something ends the loop: a failed launch, a quit item, a signal or the
        // callback itself. A callback that ends nothing leaves the test waiting here.
        return QApplication::exec();
    }
};

// Two different start failures must end alike: one alert, one log entry with the error, status 1
// and no main window.
TEST_F(AppDelegateTest, AFailedStartIsLoggedAlertedAndEndsTheApplicationWithStatusOne) {
    // The first case overwrites tcpPort with the occupied port, so the free one is kept here and
    // corruptKey puts it back. Otherwise the second case would meet the occupied port again
    // instead of the bad key.
    const auto freePort = tcpPort;
    const auto corruptKey = [&] {
        tcpPort = freePort;
        // The file is there and readable, but its 31 bytes are refused as a key, which differs
        // from having no key yet.
        veqtest::writeFile(dir / "keys/signing.key", std::string(31, '\x5a'));
    };
    // Holds its port until the test ends, and is declared before the cases because their lambdas
    // refer to it.
    veqtest::PortOccupier busy;
    const struct {
        const char* name;
        std::function<void()> prepare;
        std::function<std::string()> error;
        // False for the taken port: that port belongs to the occupier, so probing it would say
        // nothing about this service.
        bool listensUntilTerminated;
    } cases[] = {
        {"the port is taken", [&] { tcpPort = busy.port(); },
         [&] { return "IO_FAILED: LISTEN_FAILED port=" + std::to_string(busy.port()); }, false},
        // The port sentence is shown whatever the error was.
        {"the signing key is corrupt", corruptKey,
         [] { return std::string("CRYPTO_FAILED: SIGNING_KEY_CORRUPT(file)"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Changes tcpPort or the key file, so it has to run before makeApp and before the delegate
        // is given the port.
        c.prepare();
        auto app = makeApp();
        AppDelegate delegate(app, tcpPort);
        veqtest::LogCapture log;
        veqtest::ShownMessage shown;
        bool listeningDuringAlert = false;
        // The alert appears inside the running loop, so it is read and dismissed from this
        // callback. The port is probed before accept, while the alert is still open, since the
        // service is stopped by the time the run returns.
        veqtest::ModalAnswerer answerer([&](QMessageBox& box) {
            shown = veqtest::shownMessage(box);
            listeningDuringAlert = veqtest::acceptsConnections(tcpPort);
            box.accept();
        });
        EXPECT_EQ(runApplication(delegate), 1);
        EXPECT_EQ(answerer.answered(), 1);
        EXPECT_EQ(shown.text, "Morvane启动失败");
        // For the corrupt key this reads "CRYPTO_FAILED: SIGNING_KEY_CORRUPT(file)", an empty
        // line, then the port sentence with the number of the free port.
        EXPECT_EQ(shown.informativeText.toStdString(),
                  c.error() + "\n\n常见原因：端口 " + std::to_string(tcpPort) + " 已被占用。");
        EXPECT_TRUE(shown.plain);
        EXPECT_TRUE(log.contains("启动失败: " + c.error()));
        if (c.listensUntilTerminated) {
            EXPECT_TRUE(listeningDuringAlert) << "the server listens until the end";
        }
        if (c.listensUntilTerminated) {
            EXPECT_FALSE(veqtest::acceptsConnections(tcpPort)) << "ending the application stopped the service";
        }
        EXPECT_FALSE(delegate.mainWindow().window().isVisible());
    }
}

TEST_F(AppDelegateTest, LaunchingShowsTheMainWindowWithItsMenusAndQuittingStopsTheService) {
    auto app = makeApp();
    AppDelegate delegate(app, tcpPort);
    veqtest::LogCapture log;
    QStringList appMenu;
    QStringList windowMenu;
    bool shownRunning = false;
    // What the window shows is recorded inside the loop and compared after it, because quitting
    // takes the service down and a later look would find it stopped.
    const int status = runApplication(delegate, [&] {
        auto& window = delegate.mainWindow().window();
        shownRunning = window.isVisible() && veqtest::acceptsConnections(tcpPort) &&
                       delegate.mainWindow().statusLabel().text().startsWith(QString::fromUtf8("· 监听 TCP ") +
                                                                             QString::number(tcpPort));
        const auto menus = window.menuBar()->actions();
        // Guards the two index accesses. With another number of menus both lists stay empty and
        // the comparisons below fail, instead of the test reading out of range.
        if (menus.size() == 2) {
            appMenu = titlesOf(*menus[0]->menu());
            windowMenu = titlesOf(*menus[1]->menu());
        }
        // Has to come last in the callback, as it ends the loop and with it the state recorded
        // above.
        menuItem(window, "退出Morvane")->trigger();
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(shownRunning);
    EXPECT_EQ(appMenu, QStringList({"关于Morvane", "-", "隐藏Morvane", "-", "退出Morvane"}));
    EXPECT_EQ(windowMenu, QStringList({"最小化", "关闭"}));
    EXPECT_FALSE(veqtest::acceptsConnections(tcpPort)) << "quitting stopped the service";
    EXPECT_FALSE(app->isRunning());
    // The tray menu is ready too; the offscreen platform has no tray, so closing minimises.
    ASSERT_TRUE(delegate.menuBar().statusItem());
    EXPECT_TRUE(log.contains("没有可用的系统托盘"));
}

TEST_F(AppDelegateTest, TheMainMenuActsOnTheActiveWindow) {
    auto app = makeApp();
    AppDelegate delegate(app, tcpPort);
    auto& window = delegate.mainWindow().window();
    veqtest::ShownMessage about;
    std::vector<bool> minimised;
    const int status = runApplication(delegate, [&] {
        veqtest::ModalAnswerer answerer([&](QMessageBox& box) {
            about = veqtest::shownMessage(box);
            box.accept();
        });
        menuItem(window, "关于Morvane")->trigger();
        // Without a tray (the offscreen platform has none) hiding and closing minimise, so the window
        // stays reachable.
        for (const char* title : {"最小化", "关闭", "隐藏Morvane"}) {
            delegate.mainWindow().show();
            // Each round minimises the window, so the next one shows it again and waits until it
            // is active, because the menu items act on the active window. A timeout is recorded as
            // false and fails the comparison at the end.
            const bool active = QTest::qWaitForWindowActive(&window);
            menuItem(window, title)->trigger();
            // Qt counts a minimised window as visible. A window that was really hidden would fail
            // on isVisible, one left as it was on isMinimized.
            minimised.push_back(active && window.isVisible() && window.isMinimized());
        }
        // None of the three items ends the program, so the callback has to.
        QCoreApplication::exit(0);
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(about.text, "Morvane");
    EXPECT_EQ(about.informativeText, "veq-tandrel 0.1.0");
    EXPECT_EQ(minimised, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(menuItem(window, "最小化")->shortcut(), QKeySequence(QStringLiteral("Ctrl+M")));
    EXPECT_EQ(menuItem(window, "关闭")->shortcut(), QKeySequence(QStringLiteral("Ctrl+W")));
    EXPECT_EQ(menuItem(window, "隐藏Morvane")->shortcut(), QKeySequence(QStringLiteral("Ctrl+H")));
    EXPECT_EQ(menuItem(window, "退出Morvane")->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));
}

// On an XEmbed tray the icon is a top-level window of the program too; hiding everything would leave
// no icon, no window and no way to quit.
TEST_F(AppDelegateTest, HidingHidesTheProgramsOwnWindowsAndLeavesTheTrayIcon) {
    auto app = makeApp();
    bool tray = true;
    // The delegate asks this function whether there is a tray, so changing the variable takes the
    // tray away in the middle of the run.
    AppDelegate delegate(app, tcpPort, [&] { return tray; });
    QWidget trayIconWindow; // stands in for the icon's window, which Qt makes on such trays
    auto& mainWindow = delegate.mainWindow().window();
    std::vector<bool> shown;
    const int status = runApplication(delegate, [&] {
        trayIconWindow.show();
        // Opens the pairing window, so that hiding has two windows of the program to deal with.
        delegate.mainWindow().pairButton().click();
        auto& pairingWindow = delegate.mainWindow().existingPairingWindow()->window();
        menuItem(mainWindow, "隐藏Morvane")->trigger();
        // Expected here are false, false, true, true: both own windows are gone, while the icon's
        // window and the status item stay. Two more values follow, for the reopened and for the
        // minimised main window.
        shown = {mainWindow.isVisible(), pairingWindow.isVisible(), trayIconWindow.isVisible(),
                 delegate.menuBar().statusItem()->isVisible()};
        // The tray brings the main window back.
        delegate.menuBar().onOpenMainWindow();
        shown.push_back(mainWindow.isVisible());
        // Without a tray any more, hiding minimises: the window stays reachable.
        tray = false;
        delegate.hideApplication();
        shown.push_back(mainWindow.isVisible() && mainWindow.isMinimized());
        QCoreApplication::exit(0);
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(shown, (std::vector<bool>{false, false, true, true, true, true}));
}

// The question may wait for minutes; the program can still be quit from the tray meanwhile, and
// quitting refuses the request.
TEST_F(AppDelegateTest, QuittingFromTheTrayWhileThePairDialogIsOpenRefusesTheRequest) {
    auto app = makeApp();
    AppDelegate delegate(app, tcpPort);
    veqtest::LogCapture log;
    // The launch is queued without exec, since the test needs control back between steps. The
    // processEventsUntil call below is what runs it.
    QTimer::singleShot(0, [&] { delegate.applicationDidFinishLaunching(); });
    ASSERT_TRUE(veqtest::processEventsUntil([&] { return app->isRunning(); }));
    const auto pairString = app->makePairString();
    ASSERT_TRUE(pairString);
    const auto code = PairingCode::parse(*pairString);
    ASSERT_TRUE(code);

    veqtest::TestPhone phone("PHONE-QUIT");
    // The answer waits for the user's decision, so the phone has to be more patient than the
    // dialog is slow.
    phone.timeout = 30s;
    ASSERT_TRUE(phone.connectTcp(tcpPort));
    // Gives a future, so the phone waits for its answer while this thread goes on pumping the
    // events that open the dialog.
    auto result = veqtest::askToPair(phone, *code, "退出测试机");
    ASSERT_TRUE(veqtest::processEventsUntil([] { return veqtest::visibleMessageBox() != nullptr; }, 30s));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "the dialog blocks no other window";

    // Queued because quitting takes effect only once the exec below is running. If no item had
    // this text, nothing would end that loop.
    QTimer::singleShot(0, [&] {
        for (auto* action : delegate.menuBar().menu()->actions())
            if (action->text() == "退出Morvane") action->trigger();
    });
    EXPECT_EQ(QApplication::exec(), 0);
    // Waiting on the future pumps no events, so the request has to be settled by what quitting
    // already did, not by later event handling.
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    const auto answer = result.get();
    // No answer at all and an answer with ok false both count as refusal; only ok true fails. The
    // message is built on failure alone, where an answer is sure to exist, so the dereference
    // there is valid.
    EXPECT_TRUE(!answer || !answer->at("ok").as_bool()) << boost::json::serialize(*answer);
    EXPECT_TRUE(log.contains("用户拒绝了 退出测试机 的配对请求"));
    EXPECT_FALSE(veqtest::acceptsConnections(tcpPort));
    EXPECT_TRUE(app->pairedDevices().empty());
}

// A session manager ends programs with SIGTERM, a terminal with SIGINT; without a tray, SIGUSR1 is
// a way to the pairing window.
TEST_F(AppDelegateTest, SignalsPairAndQuitAsTheTrayMenuDoes) {
    for (const int quitSignal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(quitSignal);
        // The service and the delegate are made anew for each signal, as the round before ended
        // with them stopped.
        auto app = makeApp();
        AppDelegate delegate(app, tcpPort);
        bool paired = false;
        const int status = runApplication(delegate, [&] {
            // raise returns after the signal handler has run, but the window opens later from the
            // event loop, so events are pumped until it is visible.
            std::raise(SIGUSR1);
            paired = veqtest::processEventsUntil([&] {
                const auto* window = delegate.menuBar().existingPairingWindow();
                // The window may not exist yet during the first polls, hence the null check before
                // visibility is asked.
                return window && window->window().isVisible();
            });
            std::raise(quitSignal);
        });
        // Status 0 shows that the signal was turned into an ordinary quit; its default action
        // would have killed the test program.
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(paired);
        EXPECT_FALSE(app->isRunning());
        EXPECT_FALSE(veqtest::acceptsConnections(tcpPort));
    }
}

// Stopping has to be repeatable: whichever stop comes second must find nothing left to do, and the
// run still ends with status 0, a closed port and a service that is not running.
TEST_F(AppDelegateTest, TheTrayMenusQuitStopsTheServiceTwiceWithoutHarm) {
    auto app = makeApp();
    AppDelegate delegate(app, tcpPort);
    const int status = runApplication(delegate, [&] {
        for (auto* action : delegate.menuBar().menu()->actions())
            if (action->text() == "退出Morvane") action->trigger();
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(veqtest::acceptsConnections(tcpPort));
    EXPECT_FALSE(app->isRunning());
}

// The whole road through the window: the pair button, the QR code read off the screen, the phone's
// request, the user's "允许" in the dialog, and the new phone in the device list.
TEST_F(AppDelegateTest, APhonePairsThroughTheQrCodeAndTheDialog) {
    auto app = makeApp();
    AppDelegate delegate(app, tcpPort);
    QTimer::singleShot(0, [&] { delegate.applicationDidFinishLaunching(); });
    ASSERT_TRUE(veqtest::processEventsUntil([&] { return app->isRunning(); }));

    auto& mainWindow = delegate.mainWindow();
    mainWindow.pairButton().click();
    auto* pairing = mainWindow.existingPairingWindow();
    ASSERT_TRUE(pairing);
    // The view is found by name: it declares no meta-object of its own for findChild to tell it apart.
    const auto scanned = veqtest::decodeQrCodes(pairing->window().findChild<QWidget*>("qrCode")->grab().toImage());
    // The image is grabbed from the drawn widget, so this covers the drawing as well as the
    // string. Exactly one code must be found before the first is parsed.
    ASSERT_EQ(scanned.size(), 1u);
    const auto code = PairingCode::parse(scanned[0]);
    ASSERT_TRUE(code) << scanned[0];

    veqtest::TestPhone phone("PHONE-WINDOW");
    phone.timeout = 30s;
    ASSERT_TRUE(phone.connectTcp(tcpPort));
    auto result = veqtest::askToPair(phone, *code, "窗口测试机");
    ASSERT_TRUE(veqtest::processEventsUntil([] { return veqtest::visibleMessageBox() != nullptr; }, 30s));
    // While the user decides, other phones are served.
    veqtest::TestPhone other("PHONE-OTHER");
    ASSERT_TRUE(other.connectTcp(tcpPort));
    // Reading the reply blocks, so this phone gets a thread of its own while the main thread keeps
    // the event loop going. It stops after the first reply, which is enough to show that it is
    // served.
    auto greeted = std::async(std::launch::async, [&] {
        other.channel().send(other.handshakeState().helloLine());
        return other.readHandshake();
    });
    // A wait of zero seconds only polls, so the future never holds up the loop that the dialog
    // needs.
    ASSERT_TRUE(veqtest::processEventsUntil([&] { return greeted.wait_for(0s) == std::future_status::ready; }, 30s));
    const auto helloAck = greeted.get();
    ASSERT_TRUE(helloAck);
    EXPECT_EQ(helloAck->at("step").as_string(), "hello_ack");
    // Looked up again instead of kept from before, since the events pumped meanwhile could have
    // closed the box.
    auto* box = veqtest::visibleMessageBox();
    ASSERT_TRUE(box) << "the question is still open";
    const auto question = veqtest::shownMessage(*box);
    EXPECT_EQ(question.text, "窗口测试机 请求配对");
    EXPECT_NE(question.informativeText.indexOf("设备型号：Pixel 8"), -1);
    // The dialog is not modal, so the button is clicked directly, found by its label.
    for (auto* button : box->buttons())
        if (button->text() == "允许") button->click();
    ASSERT_TRUE(veqtest::processEventsUntil([&] { return result.wait_for(0s) == std::future_status::ready; }, 30s));
    const auto answer = result.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->at("step").as_string(), "pair_result");
    EXPECT_TRUE(answer->at("ok").as_bool()) << boost::json::serialize(*answer);

    // Showing the window reads the devices and the status again, so the phone paired a moment ago
    // appears in both.
    mainWindow.show();
    QStringList names;
    for (auto* child : mainWindow.devicesList().findChildren<QWidget*>())
        if (auto* label = dynamic_cast<ElidedLabel*>(child)) names << label->text();
    EXPECT_TRUE(names.contains("窗口测试机 (Pixel 8)")) << names.join(" | ").toStdString();
    EXPECT_TRUE(mainWindow.statusLabel().text().contains(QString::fromUtf8("已配对设备 1 台")));

    // From now on the phone's handshake is accepted.
    veqtest::TestPhone again("PHONE-WINDOW", phone.handshakeState().signingKey());
    // The new connection carries the id and signing key of the paired one, so it is the same phone
    // coming back, and it needs no pair string this time.
    ASSERT_TRUE(again.connectTcp(tcpPort));
    auto handshake = std::async(std::launch::async, [&] { return again.handshake(); });
    ASSERT_TRUE(veqtest::processEventsUntil([&] { return handshake.wait_for(0s) == std::future_status::ready; }, 30s));
    EXPECT_TRUE(handshake.get());
    // No exec is run in this test, so no quit ends the service and it is stopped by hand.
    app->stop();
}

} // namespace

} // namespace veq
