#pragma once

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
// `work`; a cancelled `future`, or `context` destroyed first, cancels the answer.
//
// For a future finished on another thread, use this rather than QFuture::then: in Qt 6.4 a
// continuation attached while that thread finishes the future can run twice, and the second
// run crashes on the moved-from promise. A watcher hears of the finish exactly once.
template <typename T, typename Work>
QFuture<std::invoke_result_t<Work, T>> whenReady(QObject* context, QFuture<T> future, Work work)
{
    using R = std::invoke_result_t<Work, T>;
    auto promise = std::make_shared<QPromise<R>>();
    promise->start();
    QFuture<R> answer = promise->future();
    auto* watcher = new QFutureWatcher<T>(context);
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher,
                     [watcher, promise, work = std::move(work)]() mutable {
                         watcher->deleteLater();
                         QFuture<T> done = watcher->future();
                         try {
                             if (done.isCanceled() && done.resultCount() == 0) {
                                 done.waitForFinished(); // throws a failure the future holds
                                 promise->future().cancel();
                             } else if constexpr (std::is_void_v<R>) {
                                 work(done.result());
                             } else {
                                 promise->addResult(work(done.result()));
                             }
                         } catch (...) {
                             promise->setException(std::current_exception());
                         }
                         promise->finish();
                     });
    watcher->setFuture(std::move(future));
    return answer;
}

} // namespace corvane
