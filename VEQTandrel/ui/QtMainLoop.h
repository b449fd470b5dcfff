#pragma once

#include "VEQTandrel/app/MainLoop.h"

#include <memory>

class QObject;

namespace veq {

// The main loop of the window mode: Qt's event loop on the thread that made the QApplication.
// Create it on that thread, after the QApplication.
class QtMainLoop final : public MainLoop {
public:
    QtMainLoop();
    ~QtMainLoop() override;
    QtMainLoop(const QtMainLoop&) = delete;
    QtMainLoop& operator=(const QtMainLoop&) = delete;

    void post(std::function<void()> task) override;
    std::unique_ptr<Timer> scheduleRepeating(std::chrono::milliseconds interval, std::function<void()> tick) override;
    // QCoreApplication::exec().
    void run() override;
    // Leaves the event loop with status 0.
    void stop() override;

private:
    // Lives on the loop's thread; tasks posted from other threads are delivered through it.
    std::unique_ptr<QObject> context_;
};

} // namespace veq
