/*
 * Maps the main loop interface onto Qt. One QObject, context_, receives the posted tasks and is
 * the parent of the repeating timers, so both run on the thread it lives on.
 */
#include "VEQTandrel/ui/QtMainLoop.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include <utility>

namespace veq {

namespace {

// Cancelling from another thread hands the stop to the loop's thread, which owns the QTimer.
class QtTimer final : public MainLoop::Timer {
public:
    QtTimer(QObject* context, std::chrono::milliseconds interval, std::function<void()> tick)
        : context_(context), timer_(new QTimer(context)) {
        timer_->setTimerType(Qt::PreciseTimer);
        timer_->setInterval(interval);
        QObject::connect(timer_, &QTimer::timeout, timer_, std::move(tick));
        timer_->start();
    }
    ~QtTimer() override { cancel(); }

    void cancel() override {
        // Makes a repeated cancel harmless, such as the destructor's after an explicit one.
        if (!timer_) return;
        QPointer<QTimer> timer = timer_;
        timer_ = nullptr;
        // On the loop's thread the timer is deleted before cancel returns; from another thread the
        // deletion is queued, so a tick may still run after it.
        QMetaObject::invokeMethod(
            context_,
            [timer] {
                if (timer) delete timer.data();
            },
            Qt::AutoConnection);
    }

private:
    QObject* context_;
    // A child of context_; null once cancelled.
    QTimer* timer_;
};

} // namespace

QtMainLoop::QtMainLoop() : context_(std::make_unique<QObject>()) {}

QtMainLoop::~QtMainLoop() = default;

void QtMainLoop::post(std::function<void()> task) {
    // Queued even when called on the loop's own thread, so the task never runs inside post.
    QMetaObject::invokeMethod(context_.get(), std::move(task), Qt::QueuedConnection);
}

std::unique_ptr<MainLoop::Timer> QtMainLoop::scheduleRepeating(std::chrono::milliseconds interval,
                                                               std::function<void()> tick) {
    return std::make_unique<QtTimer>(context_.get(), interval, std::move(tick));
}

void QtMainLoop::run() { QCoreApplication::exec(); }

void QtMainLoop::stop() { QCoreApplication::exit(0); }

} // namespace veq
