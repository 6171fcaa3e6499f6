/*
 * Runs one capture's start and stop through two shared outcomes, m_starting and m_stopping: the
 * first caller of each creates the outcome and launches the coroutine that settles it, and later
 * callers only wait. A stop waits for a start in flight before it decides whether the native
 * capture needs stopping. No lock guards this state, so it has to stay on the event loop's thread;
 * a cancellation from another thread is queued back to it.
 */
#include "Corvane/mirroring/MirrorCaptureLifecycle.h"

#include "Corvane/common/Cancellation.h"
#include "Corvane/common/TaskCancellation.h"

#include <QPointer>

#include <chrono>
#include <optional>

namespace corvane {

namespace {

// co_await of an outcome: resumes (on the finishing coroutine's turn) once it is settled and
// rethrows its error. Always awaited as a named value: g++ 12 destroys a temporary of an awaited
// expression twice.
struct OutcomeAwaiter {
    std::shared_ptr<MirrorCaptureLifecycle::Outcome> outcome;
    bool await_ready() const noexcept { return outcome->done; }
    void await_suspend(std::coroutine_handle<> waiter) { outcome->waiters.push_back(waiter); }
    void await_resume() const
    {
        if (outcome->error)
            std::rethrow_exception(outcome->error);
    }
};

} // namespace

// A resumed waiter runs inside this loop and may come back to this outcome, so done is set first
// and the list is moved out before anything resumes.
void MirrorCaptureLifecycle::Outcome::finish(std::exception_ptr failure)
{
    done = true;
    error = std::move(failure);
    const auto resumed = std::move(waiters);
    waiters.clear();
    for (const std::coroutine_handle<> waiter : resumed)
        waiter.resume();
}

std::shared_ptr<MirrorCaptureLifecycle> MirrorCaptureLifecycle::create(Operations operations)
{
    return std::make_shared<MirrorCaptureLifecycle>(Token {}, std::move(operations));
}

MirrorCaptureLifecycle::MirrorCaptureLifecycle(Token, Operations operations) : m_operations(std::move(operations)) {}

MirrorCaptureLifecycle::~MirrorCaptureLifecycle() = default;

QCoro::Task<void> MirrorCaptureLifecycle::start(std::stop_token cancel)
{
    const auto self = shared_from_this();
    if (m_stopping || cancel.stop_requested()) {
        co_await stop();
        throw OperationCancelled();
    }
    // Stored before runStart is called, so an overlapping start() joins this attempt. Nobody
    // awaits the returned task; the coroutine's own copy of self keeps the object alive.
    if (!m_starting) {
        m_starting = std::make_shared<Outcome>();
        runStart(self, m_starting);
    }
    const auto starting = m_starting;
    std::exception_ptr failure;
    {
        // A caller that gives up while the start is pending begins the teardown at once.
        const std::weak_ptr<MirrorCaptureLifecycle> weak = self;
        QPointer<QObject> context(&m_context);
        auto onCancel = [weak, context] {
            QMetaObject::invokeMethod(
                context, [weak] {
                    if (const auto strong = weak.lock())
                        detachedStop(strong);
                },
                Qt::QueuedConnection);
        };
        // Leaving this block unregisters the callback, so a cancellation from then on is seen only
        // by the checks below.
        std::stop_callback<decltype(onCancel)> cancelling(cancel, onCancel);
        try {
            OutcomeAwaiter settled {starting};
            co_await settled;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // A catch block cannot co_await, so the error is kept and rethrown once the teardown is done.
    if (failure) {
        co_await stop();
        std::rethrow_exception(failure);
    }
    if (m_stopping || cancel.stop_requested()) {
        co_await stop();
        throw OperationCancelled();
    }
}

QCoro::Task<void> MirrorCaptureLifecycle::stop()
{
    const auto self = shared_from_this();
    // If no start was made, m_starting is null here and none can follow, because start() checks
    // m_stopping first.
    if (!m_stopping) {
        m_operations.revoke();
        m_stopping = std::make_shared<Outcome>();
        runStop(self, m_stopping, m_starting);
    }
    OutcomeAwaiter stopped {m_stopping};
    co_await stopped;
}

QCoro::Task<void> MirrorCaptureLifecycle::runStart(std::shared_ptr<MirrorCaptureLifecycle> self,
                                                   std::shared_ptr<Outcome> outcome)
{
    // The start runs on a later turn of the event loop, so a stop made in the same turn as
    // start() keeps the system capture from ever starting.
    const std::stop_token never;
    co_await sleepFor(std::chrono::milliseconds(0), never);
    std::exception_ptr failure;
    try {
        if (self->m_stopping)
            throw OperationCancelled();
        co_await self->m_operations.startNative();
    } catch (...) {
        failure = std::current_exception();
    }
    outcome->finish(failure);
}

QCoro::Task<void> MirrorCaptureLifecycle::runStop(std::shared_ptr<MirrorCaptureLifecycle> self,
                                                  std::shared_ptr<Outcome> outcome, std::shared_ptr<Outcome> starting)
{
    // Errors are swallowed at each step so that the later ones still run and finish() is reached;
    // otherwise the waiters would hang.
    try {
        co_await self->m_operations.stopWriter();
    } catch (...) {
    }
    bool started = false;
    if (starting) {
        try {
            OutcomeAwaiter settled {starting};
            co_await settled;
            started = true;
        } catch (...) {
        }
    }
    if (started) {
        try {
            co_await self->m_operations.stopNative();
        } catch (...) {
        }
    }
    outcome->finish(nullptr);
}

QCoro::Task<void> MirrorCaptureLifecycle::detachedStop(std::shared_ptr<MirrorCaptureLifecycle> self)
{
    co_await self->stop();
}

} // namespace corvane
