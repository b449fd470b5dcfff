/*
 * Tests WindowPairPresenter::confirm, which blocks its caller until the user answers a dialog, the
 * deadline passes or a cancel fires. In most tests, ask starts confirm on a second thread while
 * the test thread runs the event loop, finds the box with waitForDialog, acts on it and collects
 * the verdict with answerOf. The test thread must not simply block on the future once a dialog is
 * needed, because the dialog lives on its event loop. Two tests leave this path on purpose: one
 * cancels before asking, the other calls confirm on the test thread itself.
 */
#include "VEQTandrel/ui/WindowPairPresenter.h"

#include "VEQTandrel/pairing/PeerText.h"

#include "UiTestSupport.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <future>

namespace veq {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

PairConfirmationRequest request(std::string name = "iPhone 15", std::string model = "iPhone16,1") {
    return {std::move(name), std::move(model), "PHONE-ID-1", false};
}

// Compares the whole label, so a button with different wording gives null, as does a box without
// it.
QAbstractButton* button(QMessageBox& box, const char* text) {
    for (auto* candidate : box.buttons())
        if (candidate->text() == QString::fromUtf8(text)) return candidate;
    return nullptr;
}

// A future from std::async waits in its destructor for its task. Futures local to a test body thus
// end before the presenter and the cancel signal, which the task reaches through this, are
// destroyed.
class WindowPairPresenterTest : public veqtest::WidgetTest {
protected:
    // Asks from another thread, as the pairing service does, while this thread runs the event loop.
    std::future<bool> ask(PairConfirmationRequest asked, SteadyClock::duration allowed = 60s) {
        // The async policy forces a real thread; a deferred task would never report ready to
        // answerOf. The deadline is computed here in the capture, on the calling thread, so the
        // allowed time counts from the call to ask and includes starting the thread and opening
        // the dialog.
        return std::async(std::launch::async,
                          [this, asked = std::move(asked), deadline = platform::Clock().after(allowed)] {
                              return presenter->confirm(asked, deadline, cancel);
                          });
    }

    // Runs the event loop until the answer is in; absent when it never comes.
    std::optional<bool> answerOf(std::future<bool>& answer, std::chrono::milliseconds timeout = 10s) {
        // Waiting for zero seconds only polls, so the event loop keeps turning between looks. A
        // timeout gives an absent value, which equals neither true nor false, so a missing answer
        // cannot pass for a refusal.
        if (!veqtest::processEventsUntil([&] { return answer.wait_for(0s) == std::future_status::ready; }, timeout))
            return std::nullopt;
        // get() empties the future, so each ask can be answered only once.
        return answer.get();
    }

    // Null when no box shows within the default ten seconds, so callers assert the result before
    // using it.
    QMessageBox* waitForDialog() {
        veqtest::processEventsUntil([] { return veqtest::visibleMessageBox() != nullptr; });
        return veqtest::visibleMessageBox();
    }

    std::shared_ptr<WindowPairPresenter> presenter = std::make_shared<WindowPairPresenter>();
    platform::CancelSignal cancel;
};

TEST_F(WindowPairPresenterTest, TheDialogAsksWithTheNameTheExplanationTheModelAndTheId) {
    auto answer = ask(request());
    auto* box = waitForDialog();
    ASSERT_TRUE(box);
    // It may wait for minutes: meanwhile the tray menu and the main window must still work.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "no window is blocked";
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    const auto shown = veqtest::shownMessage(*box);
    EXPECT_EQ(shown.text, "iPhone 15 请求配对");
    EXPECT_EQ(shown.informativeText, "如果此刻你正在用这台手机配对，点「允许」。\n\n"
                                     "如果不是你本人操作，点「拒绝」——可能是有人偷拍了配对二维码。\n\n"
                                     "设备型号：iPhone16,1\n设备 ID：PHONE-ID-1");
    EXPECT_TRUE(shown.plain);
    ASSERT_EQ(box->buttons().size(), 2);
    EXPECT_TRUE(button(*box, "允许"));
    EXPECT_TRUE(button(*box, "拒绝"));
    EXPECT_EQ(box->defaultButton(), button(*box, "允许"));
    // The looks are checked first because the click ends the question; it also lets confirm return
    // on the other thread.
    button(*box, "拒绝")->click();
    EXPECT_EQ(answerOf(answer), false);
}

TEST_F(WindowPairPresenterTest, OnlyAllowApproves) {
    const struct {
        const char* how;
        std::function<void(QMessageBox&)> act;
        bool approved;
    } cases[] = {
        {"allow", [](QMessageBox& box) { button(box, "允许")->click(); }, true},
        {"Return on the default button", [](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Return); }, true},
        {"refuse", [](QMessageBox& box) { button(box, "拒绝")->click(); }, false},
        {"Esc", [](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Escape); }, false},
        {"closing the dialog", [](QMessageBox& box) { box.close(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        auto answer = ask(request());
        auto* box = waitForDialog();
        ASSERT_TRUE(box);
        c.act(*box);
        EXPECT_EQ(answerOf(answer), c.approved);
        // The old box must be gone before the next round, or waitForDialog could hand back this
        // one instead of the new one.
        EXPECT_TRUE(veqtest::processEventsUntil([] { return veqtest::visibleMessageBox() == nullptr; }));
    }
}

TEST_F(WindowPairPresenterTest, TheDeadlineAndACancelCloseTheDialogAsRefused) {
    auto timedOut = ask(request(), 300ms);
    ASSERT_TRUE(waitForDialog());
    EXPECT_EQ(answerOf(timedOut), false);
    EXPECT_TRUE(veqtest::processEventsUntil([] { return veqtest::visibleMessageBox() == nullptr; }));

    // The cancel comes second because both asks share one signal, and a signal that has already
    // fired refuses later asks too.
    auto cancelled = ask(request());
    ASSERT_TRUE(waitForDialog());
    cancel.fire();
    // Five seconds is far below the 60 s deadline of this ask, so a refusal in that time comes
    // from the cancel and not from the deadline.
    EXPECT_EQ(answerOf(cancelled, 5s), false);
    EXPECT_TRUE(veqtest::processEventsUntil([] { return veqtest::visibleMessageBox() == nullptr; }));
}

TEST_F(WindowPairPresenterTest, AnAskerThatStopsWaitingBeforeTheDialogOpensLeavesNoneBehind) {
    // Cancelled before the event loop ever gets to open the dialog.
    cancel.fire();
    auto answer = ask(request());
    // Blocking here is deliberate: no event loop runs meanwhile, so confirm has to return on the
    // strength of the cancel alone.
    EXPECT_EQ(answer.get(), false);
    // The condition never holds, so the loop runs for the full 100 ms and gives an opening still
    // queued its chance to show a box.
    veqtest::processEventsUntil([] { return false; }, 100ms);
    EXPECT_EQ(veqtest::visibleMessageBox(), nullptr);
}

TEST_F(WindowPairPresenterTest, APhonesTextIsShownLiterallyAndTheReplacedKeyIsMentioned) {
    auto asked = request("<h1>Bob</h1> <a href=\"x\">&amp;</a>", "");
    asked.replacesKey = true;
    auto answer = ask(asked);
    auto* box = waitForDialog();
    ASSERT_TRUE(box);
    const auto shown = veqtest::shownMessage(*box);
    EXPECT_EQ(shown.text, "<h1>Bob</h1> <a href=\"x\">&amp;</a> 请求配对");
    EXPECT_TRUE(shown.plain) << "markup is shown as written, never rendered";
    EXPECT_EQ(shown.informativeText.indexOf("设备型号"), -1) << "no model, no model line";
    EXPECT_NE(shown.informativeText.indexOf("设备 ID：PHONE-ID-1"), -1);
    EXPECT_NE(shown.informativeText.indexOf("另一把公钥"), -1);
    box->reject();
    EXPECT_EQ(answerOf(answer), false);
}

// Two ids that differ only at their ends must look different, so the whole id shows, wrapped within
// the dialog; so does a long name without spaces.
TEST_F(WindowPairPresenterTest, ALongIdAndALongNameShowWholeWithinTheDialog) {
    // Both strings are exactly at their limits and have no space to wrap at. The name's last
    // character takes three bytes in UTF-8, so the name has kMaxNameChars characters but two more
    // bytes than that.
    const std::string id = std::string(PeerText::kMaxDeviceIdChars - 1, 'A') + "Z";
    const std::string name = std::string(PeerText::kMaxNameChars - 1, 'W') + "…";
    auto answer = ask({name, "Pixel 8", id, false});
    auto* box = waitForDialog();
    ASSERT_TRUE(box);
    const auto shown = veqtest::shownMessage(*box);
    EXPECT_EQ(shown.text, QString::fromStdString(name + " 请求配对"));
    EXPECT_NE(shown.informativeText.indexOf(QString::fromStdString("设备 ID：" + id)), -1);
    // Label sizes are compared only once the window is exposed, when the layout has given them
    // their final geometry.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
    for (auto* label : box->findChildren<QLabel*>()) {
        if (label->text().isEmpty() || !label->isVisible()) continue;
        SCOPED_TRACE(label->text().toStdString());
        EXPECT_LE(label->minimumSizeHint().width(), label->width()) << "no word runs past the edge";
        EXPECT_LE(label->heightForWidth(label->width()), label->height()) << "no line is cut off below";
        EXPECT_LE(label->geometry().right(), box->contentsRect().right());
    }
    box->reject();
    EXPECT_EQ(answerOf(answer), false);
}

// The test thread owns the event loop, so a confirm that waited here would block the very loop
// that has to show its dialog. It must return false at once, leaving one log line and no box.
TEST_F(WindowPairPresenterTest, AskingOnTheMainThreadRefusesInsteadOfWaitingForItself) {
    veqtest::LogCapture log;
    EXPECT_FALSE(presenter->confirm(request(), platform::Clock().after(60s), cancel));
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(veqtest::visibleMessageBox(), nullptr);
}

} // namespace

} // namespace veq
