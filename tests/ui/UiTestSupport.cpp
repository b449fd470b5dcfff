#include "UiTestSupport.h"

#include <QLabel>
#include <QTimer>

#include <cstdlib>

namespace veq {

namespace veqtest {

QApplication& testApplication() {
    static QApplication* application = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static char name[] = "veq_ui_tests";
        static char* argv[] = {name, nullptr};
        auto* made = new QApplication(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        return made;
    }();
    return *application;
}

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
        timer->stop();
        ++*answered;
        answer(*box);
    });
    timer->start(10);
}

ModalAnswerer::~ModalAnswerer() = default;

ShownMessage shownMessage(QMessageBox& box) {
    ShownMessage shown{box.text(), box.informativeText(), true};
    for (auto* label : box.findChildren<QLabel*>())
        if (!label->text().isEmpty() && label->textFormat() != Qt::PlainText) shown.plain = false;
    return shown;
}

} // namespace veqtest

} // namespace veq
