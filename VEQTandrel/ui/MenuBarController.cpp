#include "VEQTandrel/ui/MenuBarController.h"

#include "VEQTandrel/core/VEQDebug.h"
#include "VEQTandrel/ui/Alert.h"
#include "VEQTandrel/ui/PairingWindowController.h"
#include "VEQTandrel/ui/TrayIcon.h"
#include "VEQTandrel/ui/UiText.h"

#include <QAction>
#include <QClipboard>
#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QSystemTrayIcon>

namespace veq {

MenuBarController::MenuBarController(AutostartEntry autostart) : autostart_(std::move(autostart)) {}

MenuBarController::~MenuBarController() = default;

void MenuBarController::setup() {
    VEQ_ASSERT_THREAD(mainThread_.onOwnerThread(), "MenuBarController: main thread only");
    menu_ = std::make_unique<QMenu>();
    QObject::connect(menu_.get(), &QMenu::aboutToShow, menu_.get(), [this] { rebuildMenu(); });

    statusItem_ = std::make_unique<QSystemTrayIcon>(TrayIcon::make());
    statusItem_->setToolTip(QStringLiteral("Morvane"));
    statusItem_->setContextMenu(menu_.get());
    // A left click opens the same menu as a right click.
    QObject::connect(statusItem_.get(), &QSystemTrayIcon::activated, menu_.get(),
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         if (reason == QSystemTrayIcon::Trigger) menu_->popup(QCursor::pos());
                     });
    rebuildMenu();
    statusItem_->show();
}

// No item carries a shortcut: a tray menu never has the keyboard while it is closed, so a key shown
// beside an item would promise what it cannot do. The main window's menus have the keys.
QAction* MenuBarController::addItem(const QString& title, void (MenuBarController::*action)()) {
    auto* item = menu_->addAction(title);
    QObject::connect(item, &QAction::triggered, menu_.get(), [this, action] { (this->*action)(); });
    return item;
}

void MenuBarController::rebuildMenu() {
    if (!menu_) return;
    // An item may be the one whose action rebuilds the menu, so the old items go once it has returned.
    for (auto* old : menu_->actions()) {
        menu_->removeAction(old);
        old->deleteLater();
    }
    addItem(QString::fromUtf8(kOpenMainWindowTitle), &MenuBarController::onOpenMainWindow);
    addItem(QString::fromUtf8(kPairTitle), &MenuBarController::onPair);
    menu_->addSeparator();
    for (const auto& line : statusProvider ? statusProvider() : std::vector<std::string>{})
        menu_->addAction(UiText::menuTitle(line))->setEnabled(false);
    menu_->addSeparator();
    auto* launchAtLogin = addItem(QString::fromUtf8(kLaunchAtLoginTitle), &MenuBarController::onToggleLaunchAtLogin);
    launchAtLogin->setCheckable(true);
    launchAtLogin->setChecked(isLaunchAtLoginEnabled());
    addItem(QString::fromUtf8(kCopyPairCommandTitle), &MenuBarController::onCopyPairCommand);
    menu_->addSeparator();
    addItem(QString::fromUtf8(kQuitTitle), &MenuBarController::onQuitItem);
}

bool MenuBarController::isLaunchAtLoginEnabled() const { return autostart_.isEnabled(); }

void MenuBarController::onToggleLaunchAtLogin() {
    VEQ_ASSERT_THREAD(mainThread_.onOwnerThread(), "MenuBarController: main thread only");
    const auto failure = isLaunchAtLoginEnabled() ? autostart_.disable() : autostart_.enable();
    if (failure) VEQDebug::log("开机启动设置失败: " + *failure);
    // The check mark shows the state read after the attempt.
    rebuildMenu();
}

void MenuBarController::onOpenMainWindow() {
    VEQ_ASSERT_THREAD(mainThread_.onOwnerThread(), "MenuBarController: main thread only");
    if (onShowMainWindow) onShowMainWindow();
}

void MenuBarController::onPair() {
    VEQ_ASSERT_THREAD(mainThread_.onOwnerThread(), "MenuBarController: main thread only");
    if (!PairingWindowController::showFreshString(pairingWindow_, onPairRequest))
        Alert::run(nullptr, QString::fromUtf8("无法生成配对码"),
                   QString::fromUtf8("请查看终端日志。常见原因：密钥环访问被拒绝。"));
}

void MenuBarController::onCopyPairCommand() {
    VEQ_ASSERT_THREAD(mainThread_.onOwnerThread(), "MenuBarController: main thread only");
    QGuiApplication::clipboard()->setText(QString::fromUtf8(kPairCommand));
}

void MenuBarController::onQuitItem() {
    VEQ_ASSERT_THREAD(mainThread_.onOwnerThread(), "MenuBarController: main thread only");
    if (onQuit) onQuit();
    QCoreApplication::exit(0);
}

} // namespace veq
