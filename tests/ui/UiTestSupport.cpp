/*
 * Gives the widget tests one shared QApplication, a way to wait for a condition while events run,
 * and two timers that deal with message boxes. A modal box holds up the test that opened it, but
 * its own event loop still fires timers: ModalAnswerer uses that to answer an expected box, and
 * the fixture's watchdog to fail on and close a forgotten one.
 */
#include "UiTestSupport.h"

#include <QLabel>
#include <QTimer>

#include <cstdlib>

namespace veq {

namespace veqtest {

QApplication& testApplication() {
    static QApplication* application = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        // QApplication keeps references to argc and argv, so they must live as long as it does.
        static int argc = 1;
        static char name[] = "veq_ui_tests";
        static char* argv[] = {name, nullptr};
        auto* made = new QApplication(argc, argv);
        // Otherwise closing the last visible window would make Qt quit, which could end an event
        // loop a test is still running.
        QApplication::setQuitOnLastWindowClosed(false);
        return made;
    }();
    return *application;
}

WidgetTest::WidgetTest() : watchdog_(std::make_unique<QObject>()) {
    // The application must exist before the timer below is started, since timers need its event
    // dispatcher.
    testApplication();
    struct Seen {
        QMessageBox* box = nullptr;
        std::chrono::steady_clock::time_point since;
    };
    auto* timer = new QTimer(watchdog_.get());
    QObject::connect(timer, &QTimer::timeout, watchdog_.get(), [seen = std::make_shared<Seen>()] {
        auto* box = visibleMessageBox();
        // A different box, or none, restarts the clock, so the limit applies to each box
        // separately and not to the whole test.
        if (box != seen->box) *seen = {box, std::chrono::steady_clock::now()};
        if (!box || std::chrono::steady_clock::now() - seen->since < kUnansweredBoxLimit) return;
        ADD_FAILURE() << "a message box nobody answered: " << box->text().toStdString() << " / "
                      << box->informativeText().toStdString();
        // Closing the box lets the blocked test go on and finish, already marked as failed.
        box->reject();
    });
    timer->start(100);
}

WidgetTest::~WidgetTest() = default;

// The condition is checked before the deadline on each round, so one that already holds succeeds
// even with a zero timeout, and one met during the last round still counts.
bool processEventsUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

QMessageBox* visibleMessageBox() {
    for (auto* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) return box;
    return nullptr;
}

ModalAnswerer::ModalAnswerer(std::function<void(QMessageBox&)> answer)
    : watcher_(std::make_unique<QObject>()), answered_(std::make_shared<int>(0)) {
    auto* timer = new QTimer(watcher_.get());
    QObject::connect(timer, &QTimer::timeout, watcher_.get(), [timer, answer, answered = answered_] {
        auto* box = visibleMessageBox();
        if (!box) return;
        // Stopped before answering, because the answer may run events itself; one answerer
        // therefore handles one box at most.
        timer->stop();
        ++*answered;
        answer(*box);
    });
    timer->start(10);
}

ModalAnswerer::~ModalAnswerer() = default;

ShownMessage shownMessage(QMessageBox& box) {
    // Zero-width spaces (U+200B) are invisible to a reader, so they are removed before tests
    // compare the wording.
    const auto read = [](QString text) { return text.remove(QChar(0x200B)); };
    ShownMessage shown{read(box.text()), read(box.informativeText()), true};
    // One non-empty label in any other format, including Qt's automatic detection, is enough to
    // make the whole message count as not plain.
    for (auto* label : box.findChildren<QLabel*>())
        if (!label->text().isEmpty() && label->textFormat() != Qt::PlainText) shown.plain = false;
    return shown;
}

} // namespace veqtest

} // namespace veq
