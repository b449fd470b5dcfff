#include "VEQTandrel/ui/AppDelegate.h"

#include "VEQTandrel/app/TandrelApp.h"
#include "VEQTandrel/core/VEQDebug.h"
#include "VEQTandrel/ui/Alert.h"
#include "VEQTandrel/ui/ControllerAttachment.h"
#include "VEQTandrel/ui/MainWindowController.h"
#include "VEQTandrel/ui/MenuBarController.h"

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QSystemTrayIcon>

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

AppDelegate::AppDelegate(std::shared_ptr<TandrelApp> app, std::uint16_t port)
    : app_(std::move(app)), port_(port), menuBar_(std::make_unique<MenuBarController>()),
      mainWindow_(std::make_unique<MainWindowController>()) {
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
    hasTray_ = QSystemTrayIcon::isSystemTrayAvailable();
    if (!hasTray_) {
        VEQDebug::log("没有可用的系统托盘：关闭主窗口时改为最小化，可用主窗口菜单里的「退出Morvane」退出");
        mainWindow_->setMinimiseOnClose(true);
    }
    ControllerAttachment::attachMainWindow(app_, *mainWindow_);

    if (auto started = app_->start(); !started) {
        Alert::startFailed(started.error().description(), QString::fromUtf8("常见原因：端口 ") +
                                                              QString::number(port_) +
                                                              QString::fromUtf8(" 已被占用。"));
        QCoreApplication::exit(1);
        return;
    }
    mainWindow_->show();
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
// they stay reachable.
void AppDelegate::hideApplication() {
    for (auto* window : QApplication::topLevelWidgets()) {
        if (!window->isVisible() || window->isMinimized()) continue;
        if (hasTray_)
            window->hide();
        else
            window->showMinimized();
    }
}

} // namespace veq
