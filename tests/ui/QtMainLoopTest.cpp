/*
 * Checks that the Qt-backed main loop runs posted tasks on its own thread and in order, that
 * repeating timers stop when cancelled or dropped, and that stop() ends run(). The first two tests
 * never call run(): they pump Qt's events themselves, which is enough for tasks and timers to
 * fire.
 */
#include "VEQTandrel/ui/QtMainLoop.h"

#include "UiTestSupport.h"

#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace veq {

namespace {

using namespace std::chrono_literals;

class QtMainLoopTest : public veqtest::WidgetTest {
protected:
    QtMainLoop loop;
};

TEST_F(QtMainLoopTest, TasksPostedFromAnyThreadRunOnTheLoopsThreadInOrder) {
    std::vector<int> ran;
    // Atomic because a task that ran on the wrong thread would write it from there.
    std::atomic<bool> allOnMainThread{true};
    const auto* mainThread = QThread::currentThread();
    std::thread other([&] {
        for (int i = 0; i < 100; ++i)
            loop.post([&, i] {
                if (QThread::currentThread() != mainThread) allOnMainThread = false;
                ran.push_back(i);
            });
    });
    // Joining before any events are pumped means all 100 tasks were posted while this thread was
    // still waiting.
    other.join();
    ASSERT_TRUE(veqtest::processEventsUntil([&] { return ran.size() == 100; }));
    EXPECT_TRUE(allOnMainThread);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
}

TEST_F(QtMainLoopTest, ATimerRepeatsUntilCancelledOrDropped) {
    int ticks = 0;
    std::unique_ptr<MainLoop::Timer> timer;
    // The callback cancels its own timer through this variable, which is already assigned because
    // ticks come only while events are processed.
    timer = loop.scheduleRepeating(1ms, [&] {
        if (++ticks == 3) timer->cancel();
    });
    ASSERT_TRUE(veqtest::processEventsUntil([&] { return ticks == 3; }));
    QCoreApplication::processEvents();
    veqtest::processEventsUntil([] { return false; }, 50ms);
    EXPECT_EQ(ticks, 3) << "no tick after the cancel";

    int dropped = 0;
    auto handle = loop.scheduleRepeating(1ms, [&] { ++dropped; });
    // No events have run since the timer was made, so even one tick would mean that dropping the
    // handle did not stop it.
    handle.reset();
    veqtest::processEventsUntil([] { return false; }, 50ms);
    EXPECT_EQ(dropped, 0);
}

TEST_F(QtMainLoopTest, RunReturnsOnceStopped) {
    bool ran = false;
    // Posted before run(), which blocks until a task on the loop calls stop().
    loop.post([&] {
        ran = true;
        loop.stop();
    });
    loop.run();
    EXPECT_TRUE(ran);
}

} // namespace

} // namespace veq
