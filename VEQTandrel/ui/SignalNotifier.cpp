#include "VEQTandrel/ui/SignalNotifier.h"

#include "VEQTandrel/platform/SignalPipe.h"

#include <QSocketNotifier>

namespace veq {

std::unique_ptr<SignalNotifier> SignalNotifier::create(std::initializer_list<int> numbers,
                                                       std::function<void(int signal)> action) {
    auto pipe = platform::SignalPipe::open(numbers);
    if (!pipe) return nullptr;
    return std::unique_ptr<SignalNotifier>(new SignalNotifier(std::move(pipe), std::move(action)));
}

SignalNotifier::SignalNotifier(std::unique_ptr<platform::SignalPipe> pipe, std::function<void(int)> action)
    : pipe_(std::move(pipe)), action_(std::move(action)),
      notifier_(std::make_unique<QSocketNotifier>(pipe_->readFd(), QSocketNotifier::Read)) {
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { deliver(); });
}

SignalNotifier::~SignalNotifier() = default;

void SignalNotifier::deliver() {
    // One signal per turn of the event loop: an action may run a modal dialog, and the rest wait
    // their turn in the pipe, which keeps the notifier readable.
    if (const auto signal = pipe_->take()) action_(*signal);
}

} // namespace veq
