/*
 * Builds a fixed window from hand-placed widgets and fills it with one pairing string at a time.
 * showFreshString gets a string from the owner's callback, makes the window if there is none yet,
 * installs the refresh action and calls show. show puts that one string into the text field, the
 * QR image and pairString_, so the three agree. The copy button reads pairString_; the refresh
 * button runs the installed action, which leads back to show.
 */
#include "VEQTandrel/ui/PairingWindowController.h"

#include "VEQTandrel/platform/QrEncoder.h"
#include "VEQTandrel/ui/Appearance.h"
#include "VEQTandrel/ui/QrCodeView.h"
#include "VEQTandrel/ui/UiText.h"
#include "VEQTandrel/ui/WindowPlacement.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

namespace veq {

namespace {

constexpr int kWidth = 420;
constexpr int kHeight = 560;

// The parent owns the label and deletes it. Plain text format keeps Qt from reading the text as
// markup.
QLabel* addCentredLabel(QWidget& parent, const char* text, const QRect& frame, const QFont& font) {
    auto* label = new QLabel(QString::fromUtf8(text), &parent);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    label->setFont(font);
    label->setGeometry(frame);
    return label;
}

} // namespace

// With CustomizeWindowHint the window gets only the decorations listed here, a title and a close
// button. It has no parent, so window_ is its sole owner; the views made in buildUI are its
// children and go with it.
PairingWindowController::PairingWindowController()
    : window_(std::make_unique<QWidget>(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                                     Qt::WindowCloseButtonHint)) {
    window_->setWindowTitle(QString::fromUtf8(kWindowTitle));
    window_->setFixedSize(kWidth, kHeight);
    buildUI();
    WindowPlacement::centreOnScreen(*window_);
}

// Defined here, where the types that the header only declares are complete, as unique_ptr needs to
// delete them.
PairingWindowController::~PairingWindowController() = default;

// The frames are those of a 420 x 560 window measured from its top-left corner.
void PairingWindowController::buildUI() {
    auto& content = *window_;
    addCentredLabel(content, "用 iPhone 上的「Morvane」扫这个码", {20, 14, 380, 22},
                    Appearance::font(15, QFont::DemiBold));

    qrImageView_ = new QrCodeView(&content);
    qrImageView_->setObjectName("qrCode");
    // A square frame, centred across the window: (420 - 260) / 2 = 80.
    qrImageView_->setGeometry(80, 50, 260, 260);

    hintLabel_ = addCentredLabel(content, "5 分钟内有效 · 一次性使用", {20, 322, 380, 18}, Appearance::font(12));
    Appearance::setTextColor(*hintLabel_, Appearance::secondaryTextColor(content));

    // A pairing string has no spaces, so it wraps at any character; it can be selected in full.
    urlTextField_ = new QPlainTextEdit(&content);
    urlTextField_->setObjectName("pairString");
    urlTextField_->setReadOnly(true);
    // Selected with the mouse and copied as usual; no blinking caret in a field nobody types into.
    urlTextField_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A click gives the field the focus, which the copy shortcut needs, while Tab passes it by.
    urlTextField_->setFocusPolicy(Qt::ClickFocus);
    urlTextField_->setFont(Appearance::monospaceFont(9));
    urlTextField_->setWordWrapMode(QTextOption::WrapAnywhere);
    urlTextField_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    urlTextField_->setFrameShape(QFrame::NoFrame);
    urlTextField_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    urlTextField_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The viewport and the style sheet both leave the background unpainted, so the window's own
    // colour shows behind the text.
    urlTextField_->viewport()->setAutoFillBackground(false);
    urlTextField_->setStyleSheet("QPlainTextEdit { background: transparent; }");
    urlTextField_->document()->setDocumentMargin(0);
    urlTextField_->setGeometry(20, 346, 380, 46);

    copyButton_ = new QPushButton(QString::fromUtf8(kCopyTitle), &content);
    copyButton_->setObjectName("copyButton");
    copyButton_->setAutoDefault(false);
    // Two buttons of 180 with a gap of 20 fill the same 20 to 400 span as the text above.
    copyButton_->setGeometry(20, 404, 180, 32);
    QObject::connect(copyButton_, &QPushButton::clicked, copyButton_, [this] { onCopy(); });

    auto* refreshButton = new QPushButton(QString::fromUtf8("刷新二维码"), &content);
    refreshButton->setObjectName("refreshButton");
    refreshButton->setAutoDefault(false);
    refreshButton->setGeometry(220, 404, 180, 32);
    QObject::connect(refreshButton, &QPushButton::clicked, refreshButton, [this] { onRefresh(); });

    auto* footnote = addCentredLabel(content, "命令行调试：运行 veq-tandrel --print-pair 可在终端打印同一配对串",
                                     {20, 448, 380, 16}, Appearance::font(10));
    Appearance::setTextColor(*footnote, Appearance::tertiaryTextColor(content));
}

bool PairingWindowController::showFreshString(std::unique_ptr<PairingWindowController>& window,
                                              const PairRequest& request) {
    // Asked for before the window is touched: a failure builds no window and leaves an open one
    // showing its earlier string.
    const auto pairString = request ? request() : std::nullopt;
    if (!pairString) return false;
    if (!window) window = std::make_unique<PairingWindowController>();
    // Installed anew on every pairing. The window belongs to the owner of both references, so the
    // action cannot outlive them.
    window->setRefreshAction([&window, &request] {
        // The callback is reached by reference, so the owner may have emptied it since the window
        // was opened.
        if (!request) return;
        if (const auto fresh = request()) window->show(*fresh);
    });
    // Comes after the window exists and has its action, so the refresh button works from the
    // moment it is visible.
    window->show(*pairString);
    return true;
}

void PairingWindowController::setRefreshAction(std::function<void()> action) {
    VEQ_ASSERT_THREAD(mainThread_.onOwnerThread(), "PairingWindowController: main thread only");
    refreshAction_ = std::move(action);
}

void PairingWindowController::show(const std::string& pairString) {
    VEQ_ASSERT_THREAD(mainThread_.onOwnerThread(), "PairingWindowController: main thread only");
    pairString_ = pairString;
    urlTextField_->setPlainText(UiText::fromUtf8(pairString));
    // Encodes the original bytes, not the text field's contents. A string that cannot be encoded
    // gives a null image, which clears the previous code rather than leaving it beside the new
    // text.
    qrImageView_->setImage(makeQRImage(pairString));
    WindowPlacement::bringForward(*window_);
}

QImage PairingWindowController::makeQRImage(const std::string& text) {
    const auto matrix = platform::QrEncoder::encode(text);
    if (!matrix) return {};
    // The quiet zone counts on both sides: a matrix of 21 modules gives 21 + 2 * 4 = 29, and the
    // final image is 290 pixels wide.
    const int modules = matrix->size + 2 * kQuietZoneModules;
    QImage small(modules, modules, QImage::Format_Grayscale8);
    // White covers the quiet zone and the light modules, so the loop writes only the dark ones.
    small.fill(Qt::white);
    for (int y = 0; y < matrix->size; ++y) {
        // Rows are found through scanLine because QImage pads each to a multiple of four bytes: 29
        // pixels take 32.
        auto* row = small.scanLine(y + kQuietZoneModules);
        for (int x = 0; x < matrix->size; ++x)
            if (matrix->isDark(x, y)) row[x + kQuietZoneModules] = 0;
    }
    // Fast transformation repeats pixels without blending, so each module becomes a solid block of
    // 10 x 10.
    return small.scaled(modules * kModulePixels, modules * kModulePixels, Qt::IgnoreAspectRatio,
                        Qt::FastTransformation);
}

void PairingWindowController::onCopy() {
    VEQ_ASSERT_THREAD(mainThread_.onOwnerThread(), "PairingWindowController: main thread only");
    QGuiApplication::clipboard()->setText(UiText::fromUtf8(pairString_));
    // A second click does not extend the first reset: with clicks at 0 and 1000 ms the title
    // returns at 1500 ms, 500 ms after the second.
    copyButton_->setText(QString::fromUtf8(kCopiedTitle));
    // Each copy schedules its own reset; none is cancelled. The timer belongs to the window, so it
    // dies with this controller and never touches it afterwards.
    QTimer::singleShot(kCopyResetDelay, Qt::PreciseTimer, copyButton_,
                       [button = copyButton_] { button->setText(QString::fromUtf8(kCopyTitle)); });
}

void PairingWindowController::onRefresh() {
    VEQ_ASSERT_THREAD(mainThread_.onOwnerThread(), "PairingWindowController: main thread only");
    // The action from showFreshString calls show, which leaves refreshAction_ alone, so the
    // function is not replaced while it runs.
    if (refreshAction_) refreshAction_();
}

} // namespace veq
