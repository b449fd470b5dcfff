#pragma once

#include "VEQTandrel/pairing/PairConfirmationPresenter.h"

#include <memory>

class QObject;

namespace veq {

// Asks the user in a dialog on the main thread: "<name> 请求配对", the explanation with the phone's
// model and its whole id, and the buttons "允许" and "拒绝". Esc and closing the dialog refuse; when the
// deadline passes or the request is cancelled the dialog closes as refused. The dialog blocks no other
// window, so the program can be quit while it is open. The asking thread waits; the main thread never
// does, so the window stays live and other phones keep being served.
class WindowPairPresenter final : public PairConfirmationPresenter {
public:
    // Create on the main thread, after the QApplication.
    WindowPairPresenter();
    ~WindowPairPresenter() override;
    WindowPairPresenter(const WindowPairPresenter&) = delete;
    WindowPairPresenter& operator=(const WindowPairPresenter&) = delete;

    // From any thread but the main thread (which would wait for itself: refused with a log line).
    bool confirm(const PairConfirmationRequest& request, const platform::Deadline& deadline,
                 const platform::CancelSignal& cancel) override;

    struct Question;

private:
    // Lives on the main thread; the questions are handed to it.
    std::unique_ptr<QObject, void (*)(QObject*)> mainThread_;
};

} // namespace veq
