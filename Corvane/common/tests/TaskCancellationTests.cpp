#include "Corvane/common/TaskCancellation.h"

#include <QElapsedTimer>
#include <QStringList>
#include <QTimer>

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

namespace corvane {
namespace {

QCoro::Task<bool> cancelledAfter(std::chrono::milliseconds wait, std::stop_token stop)
{
    try {
        co_await sleepFor(wait, stop);
    } catch (const OperationCancelled&) {
        co_return true;
    }
    co_return false;
}

TEST(TaskCancellationTest, ASleepEndsAtItsTimeOrAtOnceWhenStopped)
{
    QElapsedTimer clock;
    clock.start();
    std::stop_source never;
    EXPECT_FALSE(QCoro::waitFor(cancelledAfter(50ms, never.get_token())));
    EXPECT_GE(clock.elapsed(), 45);
    // Never early: a coarse timer may fire 5% before its time (100 ms of these 2 s).
    clock.restart();
    EXPECT_FALSE(QCoro::waitFor(cancelledAfter(2s, never.get_token())));
    EXPECT_GE(clock.elapsed(), 2000);

    // Stopped from another thread while it waits: ends long before its time.
    std::stop_source stop;
    clock.restart();
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    EXPECT_TRUE(QCoro::waitFor(cancelledAfter(30s, stop.get_token())));
    stopper.join();
    EXPECT_LT(clock.elapsed(), 10000);

    // Already stopped: never waits.
    EXPECT_TRUE(QCoro::waitFor(cancelledAfter(30s, stop.get_token())));
}

TEST(TaskCancellationTest, LinkedSourcesAndTaskHandles)
{
    std::stop_source parent;
    LinkedStopSource first(parent.get_token());
    LinkedStopSource second(parent.get_token());
    first.requestStop();
    EXPECT_TRUE(first.token().stop_requested());
    EXPECT_FALSE(second.token().stop_requested());
    EXPECT_FALSE(parent.stop_requested());
    parent.request_stop();
    EXPECT_TRUE(second.token().stop_requested());

    int steps = 0;
    const TaskHandle handle = TaskHandle::start([&steps](std::stop_token stop) -> QCoro::Task<void> {
        for (;;) {
            co_await sleepFor(10ms, stop);
            ++steps;
        }
    });
    EXPECT_FALSE(handle.isFinished());
    QCoro::waitFor(sleepFor(100ms, {}));
    EXPECT_GT(steps, 0);
    handle.cancel();
    QElapsedTimer clock;
    clock.start();
    while (!handle.isFinished() && clock.elapsed() < 10000)
        QCoro::waitFor(sleepFor(5ms, {}));
    EXPECT_TRUE(handle.isFinished());
    EXPECT_TRUE(handle.isCancelled());
    const int finalSteps = steps;
    QCoro::waitFor(sleepFor(50ms, {}));
    EXPECT_EQ(steps, finalSteps);
}

QCoro::Task<void> awaitAndRecord(TaskHandle handle, QStringList* log, QString name)
{
    co_await handle.completion();
    log->append(name);
}

TEST(TaskCancellationTest, APostedTaskStartsAfterItsCallerAndManyAwaitItsEnd)
{
    QStringList log;
    const TaskHandle handle = TaskHandle::post([&log](std::stop_token stop) -> QCoro::Task<void> {
        log.append(u"body"_qs);
        co_await sleepFor(20ms, stop);
        log.append(u"body end"_qs);
    });
    log.append(u"caller"_qs);
    awaitAndRecord(handle, &log, u"first"_qs);
    awaitAndRecord(handle, &log, u"second"_qs);
    QCoro::waitFor(sleepFor(200ms, {}));
    EXPECT_EQ(log, (QStringList{u"caller"_qs, u"body"_qs, u"body end"_qs, u"first"_qs, u"second"_qs}));

    // An ended task is awaited without suspending; a task cancelled before it started never
    // runs its body and still releases its waiters.
    log.clear();
    awaitAndRecord(handle, &log, u"late"_qs);
    EXPECT_EQ(log, QStringList{u"late"_qs});
    log.clear();
    const TaskHandle never = TaskHandle::post([&log](std::stop_token) -> QCoro::Task<void> {
        log.append(u"never"_qs);
        co_return;
    });
    never.cancel();
    awaitAndRecord(never, &log, u"released"_qs);
    QCoro::waitFor(sleepFor(100ms, {}));
    EXPECT_EQ(log, QStringList{u"released"_qs});
    EXPECT_TRUE(never.isFinished());
    // No task at all counts as ended.
    awaitAndRecord(TaskHandle(), &log, u"none"_qs);
    EXPECT_EQ(log.last(), u"none"_qs);
}

} // namespace
} // namespace corvane
