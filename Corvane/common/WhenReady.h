#pragma once

#include "Corvane/common/Cancellation.h"

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>
#include <QPromise>

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace corvane {

// Runs `work` on `context`'s thread with the value of `future` once it is ready, and gives a
// future of what `work` returns. A failure of `future` passes to the answer without running
// `work`. A cancelled `future`, or `context` destroyed first, fails the answer with
// OperationCancelled: a coroutine awaiting it then ends as a cancelled one, where a plainly
// cancelled future would hand it a result that does not exist.
//
// For a future finished on another thread, use this rather than QFuture::then: in Qt 6.4 a
// continuation attached while that thread finishes the future can run twice, and the second
// run crashes on the moved-from promise. A watcher hears of the finish exactly once.
template <typename T, typename Work>
QFuture<std::invoke_result_t<Work, T>> whenReady(QObject* context, QFuture<T> future, Work work)
{
    using R = std::invoke_result_t<Work, T>;
    struct Answer {
        QPromise<R> promise;
        bool given = false;
        ~Answer()
        {
            if (!given) {
                promise.setException(std::make_exception_ptr(OperationCancelled()));
                promise.finish();
            }
        }
    };
    auto answer = std::make_shared<Answer>();
    answer->promise.start();
    QFuture<R> result = answer->promise.future();
    auto* watcher = new QFutureWatcher<T>(context);
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher,
                     [watcher, answer, work = std::move(work)]() mutable {
                         watcher->deleteLater();
                         QFuture<T> done = watcher->future();
                         answer->given = true;
                         try {
                             if (done.isCanceled() && done.resultCount() == 0) {
                                 done.waitForFinished(); // throws a failure the future holds
                                 throw OperationCancelled();
                             }
                             if constexpr (std::is_void_v<R>) {
                                 work(done.result());
                             } else {
                                 answer->promise.addResult(work(done.result()));
                             }
                         } catch (...) {
                             answer->promise.setException(std::current_exception());
                         }
                         answer->promise.finish();
                     });
    watcher->setFuture(std::move(future));
    return result;
}

} // namespace corvane
