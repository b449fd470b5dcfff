/*
 * Exercises the pairing window on its own: its fixed layout, what show() puts on screen, and its
 * copy and refresh buttons. Widgets are found by object name, so those names are part of what the
 * tests depend on. A code is checked by decoding the image the view holds and comparing the text,
 * not by comparing pixels. The tests of the copy button's title wait in real time, because a
 * delayed reset sets the title back.
 */
#include "VEQTandrel/ui/PairingWindowController.h"

#include "VEQTandrel/platform/QrEncoder.h"
#include "VEQTandrel/ui/QrCodeView.h"

#include "QrDecoder.h"
#include "UiTestSupport.h"

#include <QClipboard>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <gtest/gtest.h>

namespace veq {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class PairingWindowControllerTest : public veqtest::WidgetTest {
protected:
    // The search covers children at any depth and matches both name and type, so nesting a widget
    // differently does not break it but renaming it does.
    template <class T> T& child(PairingWindowController& window, const char* name) {
        auto* found = window.window().findChild<T*>(name);
        EXPECT_TRUE(found) << name;
        return *found;
    }
    QPushButton& copyButton() { return child<QPushButton>(controller, "copyButton"); }
    QString shownString() { return child<QPlainTextEdit>(controller, "pairString").toPlainText(); }
    QImage shownCode() { return child<QrCodeView>(controller, "qrCode").image(); }

    PairingWindowController controller;
};

TEST_F(PairingWindowControllerTest, TheWindowIsBuiltHiddenWithItsFixedFrames) {
    auto& window = controller.window();
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(window.windowTitle(), "配对这台电脑");
    EXPECT_EQ(window.size(), QSize(420, 560));
    // Equal minimum and maximum sizes are what keep the user from resizing the window.
    EXPECT_EQ(window.minimumSize(), window.maximumSize()) << "not resizable";
    EXPECT_FALSE(window.windowFlags() & Qt::WindowMinimizeButtonHint);
    // The frames are symmetric in the 420 wide window: the code leaves 80 on both sides (80 + 260
    // + 80), and the two buttons leave 20 outside and 20 between them (20 + 180 + 20 + 180 + 20).
    EXPECT_EQ(child<QrCodeView>(controller, "qrCode").geometry(), QRect(80, 50, 260, 260));
    EXPECT_EQ(child<QPlainTextEdit>(controller, "pairString").geometry(), QRect(20, 346, 380, 46));
    EXPECT_EQ(copyButton().geometry(), QRect(20, 404, 180, 32));
    EXPECT_EQ(child<QPushButton>(controller, "refreshButton").geometry(), QRect(220, 404, 180, 32));
    EXPECT_EQ(copyButton().text(), "复制配对串");
    EXPECT_EQ(child<QPushButton>(controller, "refreshButton").text(), "刷新二维码");
    // Every label stays inside the window and says exactly its text.
    QStringList texts;
    for (auto* label : window.findChildren<QLabel*>()) {
        texts << label->text();
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_TRUE(window.rect().contains(label->geometry())) << label->text().toStdString();
        // Measures the text in the label's own font, since a wider text would be cut off on screen
        // although text() still returns it whole.
        EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width()) << label->text().toStdString();
    }
    // Sorting makes the comparison independent of the order in which the labels were created. The
    // list must match exactly, so an added label fails here too.
    texts.sort();
    EXPECT_EQ(texts, QStringList({"5 分钟内有效 · 一次性使用",
                                  "命令行调试：运行 veq-tandrel --print-pair 可在终端打印同一配对串",
                                  "用 iPhone 上的「Morvane」扫这个码"}));
}

TEST_F(PairingWindowControllerTest, ShowingAStringShowsItWholeWithItsCodeAndCopiesTheLatest) {
    const std::string first = "veq://pair?d=A&n=first";
    // At 317 characters this is far longer than the first string, so any shortening in the text
    // field would show.
    const std::string second = "veq://pair?d=A&n=" + std::string(300, 'b');
    controller.show(first);
    EXPECT_TRUE(controller.window().isVisible());
    EXPECT_EQ(shownString(), QString::fromStdString(first));
    EXPECT_EQ(veqtest::decodeQrCodes(shownCode()), std::vector<std::string>{first});

    controller.window().close();
    controller.show(second);
    EXPECT_TRUE(controller.window().isVisible()) << "the same window comes back";
    EXPECT_EQ(shownString(), QString::fromStdString(second)) << "not shortened";
    EXPECT_EQ(veqtest::decodeQrCodes(shownCode()), std::vector<std::string>{second});

    // A new string for a minimised window is of no use until the window shows it.
    controller.window().showMinimized();
    controller.show(second);
    EXPECT_TRUE(controller.window().isVisible());
    EXPECT_FALSE(controller.window().isMinimized()) << "brought back from the task bar";

    QGuiApplication::clipboard()->setText(QStringLiteral("old"));
    copyButton().click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromStdString(second));
}

TEST_F(PairingWindowControllerTest, TextTooLongForACodeIsStillShownAndCopiedWithoutAnImage) {
    controller.show("veq://pair?n=short");
    // Without a code on show first, the null check below would pass even if show() never cleared
    // the image.
    ASSERT_FALSE(shownCode().isNull());
    const std::string huge(platform::QrEncoder::kMaxBytes + 1, 'x');
    controller.show(huge);
    EXPECT_TRUE(shownCode().isNull()) << "the earlier code is removed";
    EXPECT_EQ(shownString(), QString::fromStdString(huge));
    controller.onCopy();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromStdString(huge));
}

TEST_F(PairingWindowControllerTest, RefreshRunsTheLatestActionAndNothingWithoutOne) {
    controller.show("veq://pair?n=1");
    // No action has been set yet, so this must leave the string alone.
    controller.onRefresh();
    EXPECT_EQ(shownString(), "veq://pair?n=1");
    int firstRuns = 0;
    int secondRuns = 0;
    controller.setRefreshAction([&] { ++firstRuns; });
    // Setting an action replaces the earlier one instead of adding to it. The action calls show()
    // itself; refreshing only runs the action and does not supply a string.
    controller.setRefreshAction([&] {
        ++secondRuns;
        controller.show("veq://pair?n=2");
    });
    child<QPushButton>(controller, "refreshButton").click();
    EXPECT_EQ(firstRuns, 0);
    EXPECT_EQ(secondRuns, 1);
    EXPECT_EQ(shownString(), "veq://pair?n=2");
}

TEST_F(PairingWindowControllerTest, EachCopyResetsTheTitleOnItsOwnTimeAndNoResetIsCancelled) {
    controller.show("veq://pair?n=1");
    // Taken before the click, so the time measured up to the reset includes the whole delay.
    const auto start = Clock::now();
    copyButton().click();
    EXPECT_EQ(copyButton().text(), "已复制");
    // A condition that is never true turns this into a plain wait of one second with events still
    // running.
    veqtest::processEventsUntil([] { return false; }, 1000ms);
    const auto secondClick = Clock::now();
    ASSERT_EQ(copyButton().text(), "已复制") << "a reset came early";
    copyButton().click();
    ASSERT_TRUE(veqtest::processEventsUntil([&] { return copyButton().text() == "复制配对串"; }, 5s));
    const auto reset = Clock::now();
    // With a delay of D, the first click's reset comes about D after start, which is only about D
    // minus 1000 ms after the second click. Both bounds together pin the reset to the first click.
    EXPECT_GE(reset - start, PairingWindowController::kCopyResetDelay);
    // Had the second click restarted the wait, the title would still read "已复制" here.
    EXPECT_LT(reset - secondClick, PairingWindowController::kCopyResetDelay);
}

TEST_F(PairingWindowControllerTest, APendingResetDoesNothingOnceTheControllerIsGone) {
    auto owned = std::make_unique<PairingWindowController>();
    owned->show("veq://pair?n=1");
    // Starts the delayed reset, which is still pending when the controller is destroyed on the
    // next line. The wait then runs past the delay, so the reset's time comes with no controller
    // left.
    owned->onCopy();
    owned.reset();
    // Under the sanitizers a reset that reached the freed controller would fail here.
    veqtest::processEventsUntil([] { return false; }, PairingWindowController::kCopyResetDelay + 300ms);
}

} // namespace

} // namespace veq
