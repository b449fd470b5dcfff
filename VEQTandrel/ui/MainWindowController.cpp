/*
 * Builds the main window, keeps its status lines and device list current and opens the pairing
 * window. The data comes through callbacks that others install; a provider that is not set yields
 * a placeholder or an empty list. show() fits the window once, refreshes it and starts a timer
 * that renews the status lines. The event filter turns window activation into a full refresh and a
 * close into stopping the timer, or into minimising when there is no tray. Methods that others or
 * window events call check that they run on the main thread.
 */
#include "VEQTandrel/ui/MainWindowController.h"

#include "VEQTandrel/pairing/PeerText.h"
#include "VEQTandrel/ui/Alert.h"
#include "VEQTandrel/ui/Appearance.h"
#include "VEQTandrel/ui/ElidedLabel.h"
#include "VEQTandrel/ui/PairingWindowController.h"
#include "VEQTandrel/ui/UiText.h"
#include "VEQTandrel/ui/WindowPlacement.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

namespace veq {

namespace {

// The frames in buildUI() are worked out for this width: 24 pixels of margin, 572 of content and
// 24 of margin again make 620. Changing it means changing those frames too.
constexpr int kContentWidth = 620;
constexpr int kContentHeight = 600;
constexpr int kMinimumContentWidth = 560;
constexpr int kMinimumContentHeight = 520;
// A stored display name is the phone's name and, in parentheses, its model.
constexpr std::size_t kMaxShownNameChars = PeerText::kMaxNameChars + PeerText::kMaxModelChars + 3;

// The label belongs to `parent`, which deletes it. Wrapping labels hold running text and can be
// selected with the mouse; a caller that does not want this has to switch it off afterwards.
QLabel* addLabel(QWidget& parent, const QString& text, const QRect& frame, const QFont& font, bool wraps) {
    auto* label = new QLabel(text, &parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    label->setWordWrap(wraps);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    if (wraps) label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setGeometry(frame);
    return label;
}

} // namespace

MainWindowController::MainWindowController() : window_(std::make_unique<QMainWindow>()) {
    window_->setWindowTitle(QStringLiteral("Morvane"));
    auto* content = new QWidget;
    content->resize(kContentWidth, kContentHeight);
    window_->setCentralWidget(content);
    // Close and activation events reach this object through the filter, so the window can stay a
    // plain QMainWindow without a subclass.
    window_->installEventFilter(this);
    buildUI();
}

MainWindowController::~MainWindowController() {
    // The window goes before this object's QObject part; it must not report its last events here.
    window_->removeEventFilter(this);
}

// Frames are measured from the top-left corner of the content area. Nothing follows the window's
// size: a larger window shows empty space right and below, a smaller one cuts the views off.
void MainWindowController::buildUI() {
    auto& content = *window_->centralWidget();
    const auto secondary = Appearance::secondaryTextColor(content);

    addLabel(content, QStringLiteral("Morvane"), {24, 18, 572, 32}, Appearance::font(24, QFont::Bold), false);
    auto* subtitle = addLabel(content,
                              QString::fromUtf8("在 iPhone 上用「Morvane」发现并连接这台电脑。关闭本窗口不会退出，"
                                                "App 会继续在后台运行。"),
                              {24, 52, 572, 32}, Appearance::font(12), true);
    subtitle->setTextInteractionFlags(Qt::NoTextInteraction);
    Appearance::setTextColor(*subtitle, secondary);

    pairButton_ = new QPushButton(QString::fromUtf8(kPairButtonTitle), &content);
    pairButton_->setObjectName("pairButton");
    pairButton_->setGeometry(24, 94, 572, 46);
    pairButton_->setFont(Appearance::font(15, QFont::DemiBold));
    pairButton_->setStyleSheet("QPushButton { background-color: palette(highlight); color: white; border: none;"
                               " border-radius: 8px; }"
                               "QPushButton:hover { background-color: palette(highlight); }"
                               "QPushButton:pressed { background-color: palette(dark); }");
    QObject::connect(pairButton_, &QPushButton::clicked, this, [this] { onPair(); });
    // Return pairs while the window is active, whatever has the focus.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), window_.get());
        // animateClick() ends in the button's clicked signal, so the keys take the same path to
        // onPair() as the mouse does.
        QObject::connect(shortcut, &QShortcut::activated, pairButton_, &QPushButton::animateClick);
    }

    addLabel(content, QString::fromUtf8("已配对设备"), {24, 158, 572, 20}, Appearance::font(13, QFont::DemiBold),
             false);
    auto* refreshButton = new QPushButton(QString::fromUtf8("刷新"), &content);
    refreshButton->setObjectName("refreshButton");
    refreshButton->setFont(Appearance::font(11));
    // This overlaps the right end of the heading's frame, as both end at 596 (536 + 60 and 24 +
    // 572). The button is created after the heading and so lies above it and receives the clicks.
    refreshButton->setGeometry(536, 156, 60, 22);
    QObject::connect(refreshButton, &QPushButton::clicked, this, [this] { refreshAll(); });

    devicesScroll_ = new QScrollArea(&content);
    devicesScroll_->setGeometry(24, 184, 572, 180);
    devicesScroll_->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    devicesScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    devicesScroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The list takes the width of the viewport, so long rows are shortened by their labels instead
    // of running out of sight; there is no horizontal scroll bar to reach them.
    devicesScroll_->setWidgetResizable(true);
    devicesScroll_->viewport()->setAutoFillBackground(false);
    devicesList_ = new QWidget;
    devicesList_->setObjectName("devicesList");
    devicesList_->setAutoFillBackground(false);
    auto* rows = new QVBoxLayout(devicesList_);
    rows->setContentsMargins(8, 8, 8, 8);
    rows->setSpacing(6);
    rows->setAlignment(Qt::AlignTop);
    devicesScroll_->setWidget(devicesList_);

    addLabel(content, QString::fromUtf8("当前状态"), {24, 376, 572, 20}, Appearance::font(13, QFont::DemiBold), false);
    statusLabel_ = addLabel(content, {}, {24, 400, 572, 110}, Appearance::monospaceFont(12), true);
    statusLabel_->setObjectName("statusLabel");

    footerLabel_ = addLabel(content,
                            QString::fromUtf8("关掉这个窗口不会退出 App：它仍在后台监听，iPhone 随时能连。"
                                              "需要重新打开时，点任务栏或托盘图标。"),
                            {24, 520, 572, 48}, Appearance::font(11), true);
    Appearance::setTextColor(*footerLabel_, Appearance::tertiaryTextColor(content));
}

// The window's size includes its menu bar, so the bar's height is added to both sizes: a bar of 25
// pixels gives a height of 625 and a minimum of 545.
void MainWindowController::fitToContent() {
    // The content area is 620 x 600 whatever the menu bar above it takes.
    const int menuHeight = window_->menuWidget() ? window_->menuWidget()->sizeHint().height() : 0;
    window_->setMinimumSize(kMinimumContentWidth, kMinimumContentHeight + menuHeight);
    window_->resize(kContentWidth, kContentHeight + menuHeight);
    WindowPlacement::centreOnScreen(*window_);
}

void MainWindowController::show() {
    VEQ_ASSERT_THREAD(mainThread_.onOwnerThread(), "MainWindowController: main thread only");
    // Fitting waits for the first show because the menu bar is added after construction and its
    // height counts. Doing it only once keeps the size and place the user has given the window
    // since.
    if (!fitted_) {
        fitToContent();
        fitted_ = true;
    }
    // Refreshed before the window comes forward, so it does not appear with old content.
    // Activation may then refresh again and ask for the timer a second time, which does no harm.
    refreshAll();
    WindowPlacement::bringForward(*window_);
    startRefreshTimer();
}

void MainWindowController::windowWillClose() {
    VEQ_ASSERT_THREAD(mainThread_.onOwnerThread(), "MainWindowController: main thread only");
    stopRefreshTimer();
}

void MainWindowController::windowDidBecomeKey() {
    VEQ_ASSERT_THREAD(mainThread_.onOwnerThread(), "MainWindowController: main thread only");
    refreshAll();
    startRefreshTimer();
}

bool MainWindowController::eventFilter(QObject* watched, QEvent* event) {
    // Returning false lets the event go on to the window as usual.
    if (watched != window_.get()) return false;
    if (event->type() == QEvent::WindowActivate) {
        windowDidBecomeKey();
    } else if (event->type() == QEvent::Close) {
        // When `trayAvailable` is not set, the window closes normally. Without a tray a closed
        // window could not be brought back from there, so the close is refused: ignore() makes
        // close() report failure, and returning true keeps the window from handling the event
        // itself. The timer goes on running in that case, as the window is still open.
        if (trayAvailable && !trayAvailable()) {
            event->ignore();
            window_->showMinimized();
            return true;
        }
        windowWillClose();
    }
    return false;
}

void MainWindowController::refreshAll() {
    refreshStatus();
    refreshDevices();
}

void MainWindowController::refreshStatus() {
    // An unset provider gives the one placeholder line, while a provider that returns an empty
    // list leaves the label blank.
    const auto lines = statusProvider ? statusProvider() : std::vector<std::string>{std::string(kStatusUnavailable)};
    QStringList shown;
    for (const auto& line : lines)
        shown << QString::fromUtf8("· ") + UiText::fromUtf8(line);
    statusLabel_->setText(shown.join('\n'));
}

void MainWindowController::refreshDevices() {
    auto* rows = devicesList_->layout();
    // takeAt() hands the item over without deleting it or its widget, so both are deleted here;
    // otherwise old rows would stay visible as children of the list. It returns null once the
    // layout is empty, which ends the loop.
    while (auto* item = rows->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const auto devices = devicesProvider ? devicesProvider() : std::vector<PairedDevice>{};
    const auto secondary = Appearance::secondaryTextColor(*devicesList_);
    if (devices.empty()) {
        auto* empty = new QLabel(QString::fromUtf8(kNoDevicesText), devicesList_);
        empty->setTextFormat(Qt::PlainText);
        empty->setFont(Appearance::font(12));
        Appearance::setTextColor(*empty, secondary);
        rows->addWidget(empty);
        return;
    }
    // Names and ids come from phones: shown through the same filter as the pairing question.
    for (const auto& device : devices) {
        const auto id = UiText::fromUtf8(PeerText::plain(device.deviceId, PeerText::kMaxDeviceIdChars));
        auto name = UiText::fromUtf8(PeerText::plain(device.displayName, kMaxShownNameChars));
        // Tested after filtering, so a name with nothing left to show falls back to the id and the
        // row is not blank.
        if (name.isEmpty()) name = id;
        auto* nameRow = new ElidedLabel(name, Qt::ElideRight, devicesList_);
        nameRow->setFont(Appearance::font(12, QFont::Medium));
        rows->addWidget(nameRow);
        // Shortened in the middle, so the pairing time at the start and the last characters of the
        // id both stay readable.
        auto* detailRow =
            new ElidedLabel(QString::fromUtf8("配对于 ") + formatTime(device.pairedAt) + QString::fromUtf8(" · ") + id,
                            Qt::ElideMiddle, devicesList_);
        detailRow->setFont(Appearance::font(11));
        Appearance::setTextColor(*detailRow, secondary);
        rows->addWidget(detailRow);
    }
}

void MainWindowController::startRefreshTimer() {
    // The pointer also tells whether the timer runs. show() and activation both come here, and
    // without this check each call would leave one more timer ticking.
    if (refreshTimer_) return;
    refreshTimer_ = new QTimer(this);
    refreshTimer_->setObjectName(kRefreshTimerName);
    refreshTimer_->setInterval(kStatusRefreshInterval);
    // Only the status lines: the device list changes only by pairing, and a refresh shows it.
    QObject::connect(refreshTimer_, &QTimer::timeout, this, [this] { refreshStatus(); });
    refreshTimer_->start();
}

void MainWindowController::stopRefreshTimer() {
    delete refreshTimer_;
    // Must be cleared, or the next startRefreshTimer() would take the deleted timer for a running
    // one. Stopping twice is harmless, since deleting null does nothing.
    refreshTimer_ = nullptr;
}

// Shown in the computer's local time zone: 0 reads "1970-01-01 00:00" under UTC and "1970-01-01
// 08:00" eight hours east of it.
QString MainWindowController::formatTime(std::int64_t unixSeconds) {
    return QDateTime::fromSecsSinceEpoch(unixSeconds).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

void MainWindowController::onPair() {
    VEQ_ASSERT_THREAD(mainThread_.onOwnerThread(), "MainWindowController: main thread only");
    // The alert runs an event loop of its own until it is dismissed, so status refreshes go on
    // behind it and this method returns only afterwards.
    if (!PairingWindowController::showFreshString(pairingWindow_, onPairRequest))
        Alert::run(window_.get(), QString::fromUtf8("无法生成配对码"),
                   QString::fromUtf8("请查看日志。常见原因：密钥环访问被拒绝。"));
}

} // namespace veq
