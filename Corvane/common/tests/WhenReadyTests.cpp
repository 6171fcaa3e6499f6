#include "Corvane/common/WhenReady.h"
#include "tests/support/EventLoopWaiting.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace corvane;
using corvane::test::waitUntil;

namespace {

QFuture<int> finishedWith(int value)
{
    QPromise<int> promise;
    promise.start();
    promise.addResult(value);
    promise.finish();
    return promise.future();
}

} // namespace

TEST(WhenReady, RunsTheWorkOnTheContextThreadAndPassesFailuresAndCancellation)
{
    QObject context;
    const auto twice = [&context](int value) {
        EXPECT_EQ(QThread::currentThread(), context.thread());
        return value * 2;
    };

    // Ready before the work is attached.
    QFuture<int> answer = whenReady(&context, finishedWith(21), twice);
    ASSERT_TRUE(waitUntil([&] { return answer.isFinished(); }));
    EXPECT_EQ(answer.result(), 42);

    // Finished on another thread, with a value or a failure.
    QPromise<int> valued;
    valued.start();
    answer = whenReady(&context, valued.future(), twice);
    std::thread([&] { valued.addResult(4); valued.finish(); }).join();
    ASSERT_TRUE(waitUntil([&] { return answer.isFinished(); }));
    EXPECT_EQ(answer.result(), 8);

    QPromise<int> failing;
    failing.start();
    bool ran = false;
    answer = whenReady(&context, failing.future(), [&](int) { ran = true; return 0; });
    std::thread([&] { failing.setException(std::make_exception_ptr(std::runtime_error("broken"))); failing.finish(); }).join();
    ASSERT_TRUE(waitUntil([&] { return answer.isFinished(); }));
    EXPECT_THROW(answer.waitForFinished(), std::runtime_error);
    EXPECT_FALSE(ran);

    // Work that throws fails the answer.
    answer = whenReady(&context, finishedWith(1), [](int) -> int { throw std::runtime_error("work"); });
    ASSERT_TRUE(waitUntil([&] { return answer.isFinished(); }));
    EXPECT_THROW(answer.waitForFinished(), std::runtime_error);

    // A cancelled future, or the context gone first, fails the answer as cancelled.
    QFuture<int> cancelled;
    {
        QPromise<int> dropped;
        dropped.start();
        cancelled = dropped.future();
    }
    answer = whenReady(&context, cancelled, [&](int) { ran = true; return 0; });
    ASSERT_TRUE(waitUntil([&] { return answer.isFinished(); }));
    EXPECT_THROW(answer.waitForFinished(), OperationCancelled);
    auto gone = std::make_unique<QObject>();
    QPromise<int> late;
    late.start();
    answer = whenReady(gone.get(), late.future(), [&](int) { ran = true; return 0; });
    gone.reset();
    late.addResult(1);
    late.finish();
    ASSERT_TRUE(waitUntil([&] { return answer.isFinished(); }));
    EXPECT_THROW(answer.waitForFinished(), OperationCancelled);
    EXPECT_FALSE(ran);
}

// The future finishes on another thread while the work is being attached: the work runs once
// for every future, and no finish is missed. One finisher thread finishes each future as the
// test's thread attaches the work to it (it waits, yielding, until that attach has begun), so
// the two meet 20,000 times without a thread made or woken for each (on a busy machine every
// such hand-over costs a time slice); a missed finish fails the wait at the end instead of
// hanging.
TEST(WhenReady, AFutureFinishedWhileTheWorkIsAttachedRunsItOnce)
{
    QObject context;
    int runs = 0;
    int sum = 0;
    constexpr int futures = 20000;
    std::vector<QPromise<int>> promises(futures);
    for (QPromise<int>& promise : promises)
        promise.start();
    std::atomic<int> attaching = -1;
    std::thread finisher([&] {
        for (int i = 0; i < futures; ++i) {
            while (attaching.load() < i)
                std::this_thread::yield();
            promises[i].addResult(i);
            promises[i].finish();
        }
    });
    QList<QFuture<int>> answers;
    answers.reserve(futures);
    for (int i = 0; i < futures; ++i) {
        QFuture<int> future = promises[i].future();
        attaching.store(i);
        answers.append(whenReady(&context, future, [&](int value) {
            ++runs;
            return value;
        }));
    }
    finisher.join();
    // Every finish is posted to this thread by now.
    EXPECT_TRUE(waitUntil([&] { return std::all_of(answers.cbegin(), answers.cend(), [](const QFuture<int>& answer) { return answer.isFinished(); }); }));
    for (int i = 0; i < futures; ++i) {
        ASSERT_TRUE(answers[i].isFinished()) << "the finish of future " << i << " was not heard";
        sum += answers[i].result() == i;
    }
    EXPECT_EQ(runs, futures);
    EXPECT_EQ(sum, futures);
}
