#pragma once

#include "VEQTandrel/pairing/PairedDevice.h"
#include "VEQTandrel/platform/ThreadAffinity.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QMainWindow;
class QPushButton;
class QScrollArea;
class QTimer;
class QWidget;

namespace veq {

class PairingWindowController;

// The main window: the product's name, one sentence on what it does, a large pair button (with a
// pairing window of its own), the paired phones, the service's status lines and a note that closing
// the window does not quit. Its data comes through three callbacks. The status lines are read again
// every two seconds while the window is open. Main thread only.
class MainWindowController final : public QObject {
public:
    static constexpr std::chrono::milliseconds kStatusRefreshInterval{2000};
    static constexpr const char* kRefreshTimerName = "statusRefreshTimer";
    static constexpr const char* kPairButtonTitle = "配对这台电脑";
    static constexpr const char* kNoDevicesText = "还没有配对设备。点上面「配对这台电脑」，用 iPhone 扫码即可。";
    static constexpr const char* kStatusUnavailable = "（状态不可用）";

    // A fresh one-time pairing string, or absent when none can be made.
    std::function<std::optional<std::string>()> onPairRequest;
    // The service's status lines.
    std::function<std::vector<std::string>()> statusProvider;
    // The paired phones in the order to show them.
    std::function<std::vector<PairedDevice>()> devicesProvider;
    // Whether a tray is there to bring a hidden window back, asked at every close (a tray host can
    // go away while the program runs); without one closing minimises. Absent counts as a tray.
    std::function<bool()> trayAvailable;

    // Builds the window and its views, hidden.
    MainWindowController();
    ~MainWindowController() override;
    MainWindowController(const MainWindowController&) = delete;
    MainWindowController& operator=(const MainWindowController&) = delete;

    // Refreshes everything, brings the window forward and starts the status refresh.
    void show();
    // The moment as "yyyy-MM-dd HH:mm" in the local time zone; seconds are dropped.
    static QString formatTime(std::int64_t unixSeconds);

    QMainWindow& window() const { return *window_; }
    QPushButton& pairButton() const { return *pairButton_; }
    const QLabel& statusLabel() const { return *statusLabel_; }
    // The widget that holds the device rows.
    QWidget& devicesList() const { return *devicesList_; }
    // Absent until the first pairing from this window.
    PairingWindowController* existingPairingWindow() const { return pairingWindow_.get(); }

    // The window's own events: it closes, or it becomes the active window.
    void windowWillClose();
    void windowDidBecomeKey();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildUI();
    void refreshAll();
    void refreshStatus();
    void refreshDevices();
    void startRefreshTimer();
    void stopRefreshTimer();
    void onPair();
    void fitToContent();

    const platform::ThreadAffinity mainThread_;
    std::unique_ptr<QMainWindow> window_;
    QPushButton* pairButton_ = nullptr;
    QScrollArea* devicesScroll_ = nullptr;
    QWidget* devicesList_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    QLabel* footerLabel_ = nullptr;
    QTimer* refreshTimer_ = nullptr;
    std::unique_ptr<PairingWindowController> pairingWindow_;
    bool fitted_ = false;
};

} // namespace veq
