/*
 * Drives one main window controller through replaceable callbacks and reads the outcome from its
 * widgets: texts, positions, timers and visibility. The callbacks supply status lines, devices,
 * pair strings and whether there is a tray. A replaced provider shows its effect only after a
 * refresh, which comes from showing or activating the window, from the refresh button or, for the
 * status alone, from a timer. The fixture holds the controller, so each test starts with a new
 * window and no callbacks set.
 */
#include "VEQTandrel/ui/MainWindowController.h"

#include "VEQTandrel/ui/ElidedLabel.h"
#include "VEQTandrel/ui/PairingWindowController.h"

#include "UiTestSupport.h"
#include "support/TestSupport.h"

#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <ctime>

namespace veq {

namespace {

using namespace std::chrono_literals;

// pairedAt counts seconds since 1970. The key text is the same for all devices, as no check here
// depends on it.
PairedDevice device(std::string id, std::string name, std::int64_t pairedAt) {
    return {std::move(id), "BASE64KEY", std::move(name), pairedAt};
}

class MainWindowControllerTest : public veqtest::WidgetTest {
protected:
    // The rows of the device list, top to bottom, as drawn.
    std::vector<QString> rows() const {
        // findChildren follows the object tree, not the screen, so each text is stored with its y
        // position and sorted by it. Both kinds of label are collected, which lets the empty-list
        // text and the device rows be read in the same way.
        std::vector<std::pair<int, QString>> found;
        for (auto* child : controller.devicesList().findChildren<QWidget*>()) {
            if (auto* elided = dynamic_cast<ElidedLabel*>(child)) found.emplace_back(child->y(), elided->text());
            if (auto* label = qobject_cast<QLabel*>(child)) found.emplace_back(child->y(), label->text());
        }
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<QString> texts;
        for (auto& [y, text] : found)
            texts.push_back(text);
        return texts;
    }

    // Counts the timer objects of that name, running or not, so a timer that was merely stopped on
    // closing would still be counted.
    int refreshTimers() const {
        return static_cast<int>(controller.findChildren<QTimer*>(MainWindowController::kRefreshTimerName).size());
    }

    QPushButton& refreshButton() const { return *controller.window().findChild<QPushButton*>("refreshButton"); }

    MainWindowController controller;
};

TEST_F(MainWindowControllerTest, WithoutCallbacksTheWindowSaysSoAndPairingAlerts) {
    controller.show();
    EXPECT_TRUE(controller.window().isVisible());
    EXPECT_EQ(controller.window().windowTitle(), "Morvane");
    // This text stands for a provider that was never set. One that is set but gives no lines
    // leaves the label empty, as the next test shows.
    EXPECT_EQ(controller.statusLabel().text(), "· （状态不可用）");
    EXPECT_EQ(rows(), std::vector<QString>{"还没有配对设备。点上面「配对这台电脑」，用 iPhone 扫码即可。"});

    veqtest::ShownMessage shown;
    // Has to be in place before the click, because the alert opens during it.
    veqtest::ModalAnswerer answerer([&](QMessageBox& box) {
        shown = veqtest::shownMessage(box);
        box.accept();
    });
    controller.pairButton().click();
    EXPECT_EQ(answerer.answered(), 1);
    EXPECT_EQ(shown.text, "无法生成配对码");
    EXPECT_EQ(shown.informativeText, "请查看日志。常见原因：密钥环访问被拒绝。");
    // Without a pair string no window is made, so the user sees the alert and no empty QR code.
    EXPECT_EQ(controller.existingPairingWindow(), nullptr);
}

TEST_F(MainWindowControllerTest, StatusLinesAreShownOnePerLineWithTheirDotAsPlainText) {
    const struct {
        std::vector<std::string> lines;
        QString shown;
    } cases[] = {
        {{"A", "B"}, "· A\n· B"},
        {{}, ""},
        {{"<b>bold</b> & <a href=x>link</a>"}, "· <b>bold</b> & <a href=x>link</a>"},
    };
    for (const auto& c : cases) {
        controller.statusProvider = [&] { return c.lines; };
        // Setting the provider alone redraws nothing; the click makes the controller read it.
        refreshButton().click();
        EXPECT_EQ(controller.statusLabel().text(), c.shown);
        EXPECT_EQ(controller.statusLabel().textFormat(), Qt::PlainText);
    }
}

TEST_F(MainWindowControllerTest, DevicesAreShownInTheGivenOrderNameRowThenDetailRow) {
    // The expected times are in UTC whatever the machine's zone is. The C library takes up the
    // changed variable through tzset, so that call has to follow.
    veqtest::ScopedEnv utc("TZ", "UTC");
    ::tzset();
    controller.devicesProvider = [] {
        return std::vector<PairedDevice>{
            device("ID-3", "Newest (iPhone16,1)", 59),
            device("ID-2", "", 0),
            // A phone's text never formats the window: markup stays text, direction overrides go.
            // NOLINTNEXTLINE(misc-misleading-bidirectional): a hostile, unclosed override
            device("ID-\u202e1", "<b>Eve</b>\u202egnp.exe", 1700000000),
        };
    };
    controller.show();
    // The second device has no name, so its id takes the name row and appears again in the detail
    // row. Seconds are cut off, not rounded: 59 gives 00:00, and 1700000000, which is 22:13:20,
    // gives 22:13. The override character is gone from the name and from the id.
    EXPECT_EQ(rows(), (std::vector<QString>{
                          "Newest (iPhone16,1)",
                          "配对于 1970-01-01 00:00 · ID-3",
                          "ID-2",
                          "配对于 1970-01-01 00:00 · ID-2",
                          "<b>Eve</b>gnp.exe",
                          "配对于 2023-11-14 22:13 · ID-1",
                      }));
    // Rows are six pixels apart, top to bottom.
    auto labels = controller.devicesList().findChildren<ElidedLabel*>();
    std::sort(labels.begin(), labels.end(), [](auto* a, auto* b) { return a->y() < b->y(); });
    ASSERT_EQ(labels.size(), 6);
    // Measures from the bottom of one row to the top of the next, so the gap is the same inside a
    // device and between two devices.
    for (qsizetype i = 1; i < labels.size(); ++i)
        EXPECT_EQ(labels[i]->y() - (labels[i - 1]->y() + labels[i - 1]->height()), 6);

    // Going from three devices to none checks that the six old rows are removed before the
    // empty-list text is put in.
    controller.devicesProvider = [] { return std::vector<PairedDevice>{}; };
    refreshButton().click();
    EXPECT_EQ(rows().size(), 1u) << "only the empty-list text";
}

TEST_F(MainWindowControllerTest, TimesAreMinutesInTheLocalTimeZone) {
    const struct {
        const char* zone;
        // 59 and 60 lie on either side of a minute's end. 4102444799 is the last second of 2099,
        // beyond what a signed 32-bit time can hold.
        std::int64_t seconds;
        const char* shown;
    } cases[] = {
        {"UTC", 0, "1970-01-01 00:00"},          {"UTC", 59, "1970-01-01 00:00"},
        {"UTC", 60, "1970-01-01 00:01"},         {"Asia/Shanghai", 0, "1970-01-01 08:00"},
        {"UTC", 4102444799, "2099-12-31 23:59"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        // Lives for one round, so the old zone is restored before the next case sets its own.
        veqtest::ScopedEnv zone("TZ", c.zone);
        ::tzset();
        EXPECT_EQ(MainWindowController::formatTime(c.seconds), c.shown);
    }
}

TEST_F(MainWindowControllerTest, ALongListScrollsWithTheFirstRowAtTheTop) {
    controller.devicesProvider = [] {
        std::vector<PairedDevice> many;
        for (int i = 0; i < 40; ++i)
            many.push_back(device("ID-" + std::to_string(i), "Phone " + std::to_string(i), 0));
        return many;
    };
    controller.show();
    auto* scroll = controller.window().findChild<QScrollArea*>();
    ASSERT_TRUE(scroll);
    // Forty devices with a name row and a detail row each.
    EXPECT_EQ(rows().size(), 80u);
    // The list has to be taller than its viewport, or a scroll value of 0 below would prove
    // nothing.
    EXPECT_GT(controller.devicesList().height(), scroll->viewport()->height());
    EXPECT_EQ(rows().front(), "Phone 0");
    EXPECT_EQ(scroll->verticalScrollBar()->value(), 0);
}

TEST_F(MainWindowControllerTest, OneRefreshTimerRunsFromShowingUntilClosing) {
    EXPECT_EQ(refreshTimers(), 0);
    controller.show();
    controller.show();
    // Showing twice and becoming active each ask for the timer, and the later requests must find
    // the one already there.
    controller.windowDidBecomeKey();
    EXPECT_EQ(refreshTimers(), 1);
    controller.window().close();
    EXPECT_EQ(refreshTimers(), 0);
    controller.windowDidBecomeKey();
    EXPECT_EQ(refreshTimers(), 1) << "becoming active again starts it";
    controller.window().close();
    controller.show();
    EXPECT_EQ(refreshTimers(), 1);
    // hide sends no close event, which is how hiding the application differs from closing the
    // window.
    controller.window().hide();
    EXPECT_EQ(refreshTimers(), 1) << "hidden with the application is not closed";
}

TEST_F(MainWindowControllerTest, TheTimerRereadsOnlyTheStatusAndTheRefreshButtonBoth) {
    int statusReads = 0;
    int deviceReads = 0;
    controller.statusProvider = [&] {
        ++statusReads;
        // The count is part of the text, so the label tells which read it came from.
        return std::vector<std::string>{"连接 " + std::to_string(statusReads)};
    };
    controller.devicesProvider = [&] {
        ++deviceReads;
        return std::vector<PairedDevice>{};
    };
    controller.show();
    // Becoming the active window refreshes both once more.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&controller.window()));
    // Refreshes still pending from the activation are run before the counts are taken, so they
    // cannot be mistaken for the timer's.
    QCoreApplication::processEvents();
    const int statusAfterShow = statusReads;
    const int devicesAfterShow = deviceReads;
    // Waits one refresh interval and three seconds more, to allow for a slow machine.
    ASSERT_TRUE(veqtest::processEventsUntil([&] { return statusReads > statusAfterShow; },
                                            MainWindowController::kStatusRefreshInterval + 3s));
    EXPECT_EQ(deviceReads, devicesAfterShow);
    EXPECT_EQ(controller.statusLabel().text(), QString::fromStdString("· 连接 " + std::to_string(statusReads)));

    refreshButton().click();
    // The device count can be exact because nothing but the button reads devices here; the timer
    // may read the status at any moment.
    EXPECT_EQ(deviceReads, devicesAfterShow + 1);
}

TEST_F(MainWindowControllerTest, ReturnPairsAndEveryPairingReusesTheWindowWithANewString) {
    int issued = 0;
    bool failing = false;
    controller.onPairRequest = [&]() -> std::optional<std::string> {
        if (failing) return std::nullopt;
        // The number rises with each string issued, so the text shows how many requests have been
        // made. A failing request leaves the count alone.
        return "veq://pair?n=" + std::to_string(++issued);
    };
    controller.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&controller.window()));
    QTest::keyClick(&controller.window(), Qt::Key_Return);
    ASSERT_TRUE(veqtest::processEventsUntil([&] { return controller.existingPairingWindow() != nullptr; }));
    auto* pairing = controller.existingPairingWindow();
    EXPECT_EQ(pairing->pairString(), "veq://pair?n=1");

    controller.pairButton().click();
    // The same pointer means that the window was reused, not replaced by a second one.
    EXPECT_EQ(controller.existingPairingWindow(), pairing);
    EXPECT_EQ(pairing->pairString(), "veq://pair?n=2");
    pairing->onRefresh();
    EXPECT_EQ(pairing->pairString(), "veq://pair?n=3");

    failing = true;
    pairing->onRefresh();
    // A failed refresh keeps the last string on show.
    EXPECT_EQ(pairing->pairString(), "veq://pair?n=3");
    EXPECT_EQ(veqtest::visibleMessageBox(), nullptr) << "a failed refresh shows no alert";
}

TEST_F(MainWindowControllerTest, ResizingMovesNoView) {
    controller.show();
    const auto frames = [&] {
        std::vector<QRect> all;
        // Takes direct children only, so it is the frames laid out in the window that are compared
        // and not what lies inside them. Their order is the same on each call, so the lists can be
        // compared as they are.
        for (auto* child : controller.window().centralWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            all.push_back(child->geometry());
        return all;
    };
    const auto before = frames();
    EXPECT_EQ(controller.window().centralWidget()->size(), QSize(620, 600));
    controller.window().resize(controller.window().minimumSize());
    EXPECT_EQ(frames(), before);
    controller.window().resize(1200, 1000);
    EXPECT_EQ(frames(), before);
    // The width follows from the window's: 620 less a margin of 24 on both sides is 572.
    EXPECT_EQ(controller.pairButton().geometry(), QRect(24, 94, 572, 46));
    EXPECT_EQ(controller.statusLabel().geometry(), QRect(24, 400, 572, 110));
}

// A tray host can go away while the program runs: each close asks whether one is there to bring
// the window back, and without one minimises instead of hiding.
TEST_F(MainWindowControllerTest, EachCloseHidesWhileThereIsATrayAndMinimisesOnceItIsGone) {
    bool tray = true;
    // Reads the variable at each call, so the change below reaches the next close without setting
    // the callback again.
    controller.trayAvailable = [&] { return tray; };
    controller.show();
    controller.window().close();
    EXPECT_FALSE(controller.window().isVisible());
    EXPECT_EQ(refreshTimers(), 0);

    tray = false;
    controller.show();
    controller.window().close();
    EXPECT_TRUE(controller.window().isVisible());
    EXPECT_TRUE(controller.window().isMinimized());
    EXPECT_EQ(refreshTimers(), 1) << "a minimised window is still open";
    // Showing has to undo the minimising as well, since the window already counts as visible.
    controller.show();
    EXPECT_FALSE(controller.window().isMinimized());
}

TEST_F(MainWindowControllerTest, EverySingleLineLabelFitsItsFrame) {
    controller.show();
    for (auto* label : controller.window().centralWidget()->findChildren<QLabel*>()) {
        SCOPED_TRACE(label->text().toStdString());
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        // A wrapping label may take several lines, so the height it needs at its width is
        // compared. Any other label has to fit on one line in its own font, in width and in
        // height.
        if (label->wordWrap()) {
            EXPECT_LE(label->heightForWidth(label->width()), label->height());
        } else {
            EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width());
            EXPECT_LE(label->fontMetrics().height(), label->height());
        }
    }
}

} // namespace

} // namespace veq
