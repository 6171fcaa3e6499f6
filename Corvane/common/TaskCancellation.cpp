#include "Corvane/common/TaskCancellation.h"

#include <QAbstractEventDispatcher>
#include <QCoro/QCoroFuture>
#include <QMetaObject>
#include <QPromise>
#include <QThread>
#include <QTimer>

#include <memory>

namespace corvane {

QCoro::Task<void> sleepFor(std::chrono::milliseconds duration, std::stop_token stop)
{
    throwIfCancelled(stop);
    // Awaited as a future: the timer's own signal is private, which signal awaiters mishandle.
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    const QFuture<void> done = promise->future();
    QTimer timer;
    timer.setSingleShot(true);
    // A coarse timer may fire 5% early: a 10 s wait must not end after 9.5 s.
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [promise] {
        if (!promise->future().isFinished())
            promise->finish();
    });
    timer.start(std::max(duration, std::chrono::milliseconds::zero()));
    // A stop from any thread restarts the timer at 0 on its own thread; if the timer is gone
    // by the time the call is delivered, the call is dropped with it.
    const std::stop_callback onStop(stop, [&timer] {
        QMetaObject::invokeMethod(&timer, [&timer] { timer.start(0); }, Qt::QueuedConnection);
    });
    co_await done;
    throwIfCancelled(stop);
}

void postToCurrentThread(std::function<void()> call)
{
    // The dispatcher lives in, and is driven by, the calling thread: calls posted to it run on
    // that thread's loop in the order they were posted.
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(QThread::currentThread());
    Q_ASSERT(dispatcher);
    QMetaObject::invokeMethod(dispatcher, std::move(call), Qt::QueuedConnection);
}

void TaskHandle::finish(State& state)
{
    state.finished = true;
    std::vector<std::coroutine_handle<>> waiters;
    waiters.swap(state.waiters);
    for (const std::coroutine_handle<> waiter : waiters)
        postToCurrentThread([waiter] { waiter.resume(); });
}

LinkedStopSource::LinkedStopSource(const std::stop_token& parent)
{
    m_link.emplace(parent, Forward{m_source});
}

} // namespace corvane
