#include "VEQTandrel/ui/WindowPairPresenter.h"

#include "VEQTandrel/core/VEQDebug.h"
#include "VEQTandrel/pairing/PairConfirmationText.h"
#include "VEQTandrel/ui/Alert.h"
#include "VEQTandrel/ui/UiText.h"

#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QThread>

#include <atomic>

namespace veq {

// One question, shared by the asking thread and the main thread.
struct WindowPairPresenter::Question {
    explicit Question(PairConfirmationRequest asked) : request(std::move(asked)) {}

    const PairConfirmationRequest request;
    platform::CancelSignal answered;
    std::atomic<bool> approved{false};
    // Main thread only: the dialog while it is open, and whether the asker has stopped waiting.
    QPointer<QMessageBox> box;
    bool withdrawn = false;
};

namespace {

void deleteOnItsThread(QObject* object) {
    if (object) object->deleteLater();
}

// What the phone sent, as it is drawn: a long name or id wraps within the dialog instead of running
// past its edge, where two ids that differ only at their ends would look the same.
PairConfirmationRequest wrappable(PairConfirmationRequest request) {
    for (auto* text : {&request.name, &request.model, &request.deviceId})
        *text = UiText::breakableAnywhere(*text);
    return request;
}

void openDialog(const std::shared_ptr<WindowPairPresenter::Question>& question) {
    if (question->withdrawn) return;
    const auto shown = wrappable(question->request);
    auto* box = new QMessageBox(QMessageBox::Warning, QString::fromUtf8(Alert::kWindowTitle),
                                UiText::fromUtf8(PairConfirmationText::title(shown)));
    box->setInformativeText(UiText::fromUtf8(PairConfirmationText::body(shown)));
    auto* allow = box->addButton(QString::fromUtf8(PairConfirmationText::kAllow), QMessageBox::AcceptRole);
    auto* deny = box->addButton(QString::fromUtf8(PairConfirmationText::kDeny), QMessageBox::RejectRole);
    box->setDefaultButton(allow);
    // Esc and the window's close button both answer with this one.
    box->setEscapeButton(deny);
    Alert::makePlain(*box);
    // Not modal: the question may wait for minutes, and meanwhile the tray menu and the main
    // window's quit must still work (quitting stops the service, which refuses the request).
    box->setWindowModality(Qt::NonModal);
    QObject::connect(box, &QMessageBox::finished, box, [question, box, allow] {
        question->approved = !question->withdrawn && box->clickedButton() == allow;
        question->answered.fire();
        box->deleteLater();
    });
    question->box = box;
    box->show();
    box->raise();
    box->activateWindow();
}

void withdraw(const std::shared_ptr<WindowPairPresenter::Question>& question) {
    question->withdrawn = true;
    if (question->box) question->box->reject();
}

} // namespace

WindowPairPresenter::WindowPairPresenter() : mainThread_(new QObject, &deleteOnItsThread) {}

WindowPairPresenter::~WindowPairPresenter() = default;

bool WindowPairPresenter::confirm(const PairConfirmationRequest& request, const platform::Deadline& deadline,
                                  const platform::CancelSignal& cancel) {
    if (QThread::currentThread() == mainThread_->thread()) {
        VEQDebug::log("无法确认 " + request.name + " 的配对请求：确认对话框不能在主线程上等待，已拒绝");
        return false;
    }
    auto question = std::make_shared<Question>(request);
    QMetaObject::invokeMethod(
        mainThread_.get(), [question] { openDialog(question); }, Qt::QueuedConnection);
    platform::waitForEither(question->answered, cancel, deadline.onSystemClock());
    if (question->answered.fired()) return question->approved;
    // Timed out or cancelled: the dialog closes as refused.
    QMetaObject::invokeMethod(
        mainThread_.get(), [question] { withdraw(question); }, Qt::QueuedConnection);
    return false;
}

} // namespace veq
