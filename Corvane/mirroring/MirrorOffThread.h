#pragma once

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <utility>

namespace corvane {

// Runs blocking work on Qt's thread pool and resumes the awaiting coroutine on its own thread
// when it is done; the work's exception is rethrown there.
template <typename Work>
QCoro::Task<void> runOffThread(Work work)
{
    // A named future: g++ 12 can destroy a temporary of an awaited expression twice.
    const QFuture<std::exception_ptr> done = QtConcurrent::run([work = std::move(work)]() mutable -> std::exception_ptr {
        try {
            work();
            return nullptr;
        } catch (...) {
            return std::current_exception();
        }
    });
    const std::exception_ptr failure = co_await done;
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace corvane
