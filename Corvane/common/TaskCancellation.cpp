#include "Corvane/common/TaskCancellation.h"

#include <QCoro/QCoroSignal>
#include <QTimer>

namespace corvane {

QCoro::Task<void> sleepFor(std::chrono::milliseconds duration, std::stop_token stop)
{
    throwIfCancelled(stop);
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(std::max(duration, std::chrono::milliseconds::zero()));
    // A stop from any thread restarts the timer at 0 on its own thread; if the timer is gone
    // by the time the call is delivered, the call is dropped with it.
    const std::stop_callback onStop(stop, [&timer] {
        QMetaObject::invokeMethod(&timer, [&timer] { timer.start(0); }, Qt::QueuedConnection);
    });
    co_await qCoro(&timer, &QTimer::timeout);
    throwIfCancelled(stop);
}

LinkedStopSource::LinkedStopSource(const std::stop_token& parent)
{
    m_link.emplace(parent, Forward{m_source});
}

} // namespace corvane
