#pragma once

#include "VEQTandrel/platform/ThreadAffinity.h"

#include <QImage>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace veq {

class QrCodeView;

// A fixed-size window that shows one pairing string for the phone to scan: a heading, the string as
// a QR code, a validity hint, the string as selectable text, a copy button, a refresh button and a
// footnote about the command line. Whoever opens it passes the string in and installs what refresh
// does. Closing the window only hides it. Main thread only.
class PairingWindowController final {
public:
    // How long the copy button says it has copied.
    static constexpr std::chrono::milliseconds kCopyResetDelay{1500};
    // Light modules around the code, as the QR standard asks, so a camera finds its edges.
    static constexpr int kQuietZoneModules = 4;
    // Pixels per module in the image before it is fitted into its frame.
    static constexpr int kModulePixels = 10;

    static constexpr const char* kWindowTitle = "配对这台电脑";
    static constexpr const char* kCopyTitle = "复制配对串";
    static constexpr const char* kCopiedTitle = "已复制";

    // Gives a fresh one-time pairing string, or absent when none can be made.
    using PairRequest = std::function<std::optional<std::string>()>;

    // How both owners pair: shows a string from `request` in `window` (made on first use) and has
    // its refresh button ask `request` again (a refresh that gets nothing leaves the window as it
    // is). False, with nothing shown, when `request` is empty or gives no string. `window` and
    // `request` are the owner's members: the window keeps referring to both.
    static bool showFreshString(std::unique_ptr<PairingWindowController>& window, const PairRequest& request);

    // Builds the window, centred on the screen and hidden.
    PairingWindowController();
    ~PairingWindowController();
    PairingWindowController(const PairingWindowController&) = delete;
    PairingWindowController& operator=(const PairingWindowController&) = delete;

    // What the refresh button runs from now on, replacing any earlier action.
    void setRefreshAction(std::function<void()> action);
    // Shows the string and its QR code (none when it cannot be encoded) and brings the window forward.
    void show(const std::string& pairString);

    // The text's QR code (byte mode, level M) with its quiet zone, black on white; a null image when
    // the text does not fit into a QR code.
    static QImage makeQRImage(const std::string& text);

    // The copy button: the full string to the clipboard, the title "已复制" for a while.
    void onCopy();
    // The refresh button: runs the installed action, if any.
    void onRefresh();

    QWidget& window() const { return *window_; }
    // The string last shown.
    const std::string& pairString() const { return pairString_; }

private:
    void buildUI();

    const platform::ThreadAffinity mainThread_;
    std::unique_ptr<QWidget> window_;
    QrCodeView* qrImageView_ = nullptr;
    QPlainTextEdit* urlTextField_ = nullptr;
    QLabel* hintLabel_ = nullptr;
    QPushButton* copyButton_ = nullptr;
    std::function<void()> refreshAction_;
    std::string pairString_;
};

} // namespace veq
