#include "VEQTandrel/ui/AppDelegate.h"

#include "VEQTandrel/app/TandrelApp.h"
#include "VEQTandrel/core/VEQDebug.h"
#include "VEQTandrel/ui/Alert.h"
#include "VEQTandrel/ui/ControllerAttachment.h"
#include "VEQTandrel/ui/MainWindowController.h"
#include "VEQTandrel/ui/MenuBarController.h"
#include "VEQTandrel/ui/PairingWindowController.h"
#include "VEQTandrel/ui/SignalNotifier.h"

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QSystemTrayIcon>

#include <csignal>
#include <vector>

namespace veq {

namespace {

QAction* addMenuItem(QMenu& menu, const char* title, const char* key) {
    auto* item = menu.addAction(QString::fromUtf8(title));
    if (key) {
        item->setShortcut(QKeySequence(QString::fromUtf8(key)));
        // The keys work in every window of the application, the pairing windows included.
        item->setShortcutContext(Qt::ApplicationShortcut);
    }
    return item;
}

void showAbout(QWidget* parent) {
    QMessageBox box(parent);
    box.setWindowTitle(QString::fromUtf8("关于Morvane"));
    box.setIcon(QMessageBox::Information);
    box.setText(QStringLiteral("Morvane"));
    box.setInformativeText(QString::fromUtf8("veq-tandrel ") + QString::fromUtf8(TandrelApp::kVersion));
    Alert::makePlain(box);
    box.exec();
}

} // namespace

AppDelegate::AppDelegate(std::shared_ptr<TandrelApp> app, std::uint16_t port, TrayCheck trayAvailable)
    : app_(std::move(app)), port_(port),
      trayAvailable_(trayAvailable ? std::move(trayAvailable) : TrayCheck(&QSystemTrayIcon::isSystemTrayAvailable)),
      menuBar_(std::make_unique<MenuBarController>()), mainWindow_(std::make_unique<MainWindowController>()) {
    // However the event loop ends, the service stops first. The connection goes with the window.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &mainWindow_->window(),
                     [this] { applicationWillTerminate(); });
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching() {
    VEQ_ASSERT_THREAD(mainThread_.onOwnerThread(), "AppDelegate: main thread only");
    buildMainMenu();
    ControllerAttachment::attachMenuBar(app_, *menuBar_);
    menuBar_->setup();
    // The controller is this object's, so the callback cannot outlive it.
    menuBar_->onShowMainWindow = [this] { mainWindow_->show(); };
    if (!trayAvailable_())
        VEQDebug::log("没有可用的系统托盘：关闭主窗口时改为最小化，可用主窗口菜单里的「退出Morvane」退出");
    // A tray host may come or go while the program runs, so each close asks again.
    mainWindow_->trayAvailable = trayAvailable_;
    ControllerAttachment::attachMainWindow(app_, *mainWindow_);
    // Before the service says it is ready, so that whoever waits for that can signal at once.
    actOnSignals();

    if (auto started = app_->start(); !started) {
        Alert::startFailed(started.error().description(), QString::fromUtf8("常见原因：端口 ") +
                                                              QString::number(port_) +
                                                              QString::fromUtf8(" 已被占用。"));
        QCoreApplication::exit(1);
        return;
    }
    mainWindow_->show();
}

void AppDelegate::actOnSignals() {
    // The controller is this object's, as is the notifier, so the action cannot outlive it.
    signals_ = SignalNotifier::create({SIGTERM, SIGINT, SIGUSR1}, [this](int signal) {
        if (signal == SIGUSR1)
            menuBar_->onPair();
        else
            menuBar_->onQuitItem();
    });
    if (!signals_) VEQDebug::log("无法接收信号：SIGTERM 与 SIGINT 将直接结束程序，SIGUSR1 不能打开配对窗口");
}

void AppDelegate::applicationWillTerminate() {
    VEQ_ASSERT_THREAD(mainThread_.onOwnerThread(), "AppDelegate: main thread only");
    app_->stop();
}

void AppDelegate::buildMainMenu() {
    auto* bar = mainWindow_->window().menuBar();
    auto* appMenu = bar->addMenu(QStringLiteral("Morvane"));
    QObject::connect(addMenuItem(*appMenu, "关于Morvane", nullptr), &QAction::triggered, appMenu,
                     [this] { showAbout(&mainWindow_->window()); });
    appMenu->addSeparator();
    QObject::connect(addMenuItem(*appMenu, "隐藏Morvane", "Ctrl+H"), &QAction::triggered, appMenu,
                     [this] { hideApplication(); });
    appMenu->addSeparator();
    QObject::connect(addMenuItem(*appMenu, "退出Morvane", "Ctrl+Q"), &QAction::triggered, appMenu,
                     [] { QCoreApplication::exit(0); });

    auto* windowMenu = bar->addMenu(QString::fromUtf8("窗口"));
    QObject::connect(addMenuItem(*windowMenu, "最小化", "Ctrl+M"), &QAction::triggered, windowMenu, [] {
        if (auto* window = QApplication::activeWindow()) window->showMinimized();
    });
    QObject::connect(addMenuItem(*windowMenu, "关闭", "Ctrl+W"), &QAction::triggered, windowMenu, [] {
        if (auto* window = QApplication::activeWindow()) window->close();
    });
}

// Hidden windows come back through the tray menu; without a tray they are minimised instead, so
// they stay reachable. Only the application's own windows go: on an XEmbed tray the icon is a
// top-level window too, and hiding it would leave no way back and no way to quit.
void AppDelegate::hideApplication() {
    VEQ_ASSERT_THREAD(mainThread_.onOwnerThread(), "AppDelegate: main thread only");
    std::vector<QWidget*> windows{&mainWindow_->window()};
    for (auto* pairing : {menuBar_->existingPairingWindow(), mainWindow_->existingPairingWindow()})
        if (pairing) windows.push_back(&pairing->window());
    const bool tray = trayAvailable_();
    for (auto* window : windows) {
        if (!window->isVisible() || window->isMinimized()) continue;
        if (tray)
            window->hide();
        else
            window->showMinimized();
    }
}

} // namespace veq
