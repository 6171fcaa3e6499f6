#pragma once

// Helpers shared by the bookmark store and source access tests.

#include "Corvane/common/Error.h"
#include "Corvane/library/BookmarkStore.h"

#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"

#include <QEventLoop>
#include <QFile>
#include <QFuture>
#include <QFutureWatcher>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <optional>
#include <sys/stat.h>

namespace corvane::test {

// The code of the Failure<Code> an operation throws; none when it throws nothing or
// something else.
template <typename Code, typename F>
std::optional<Code> failureOf(F&& operation)
{
    try {
        operation();
    } catch (const Failure<Code>& failure) {
        return failure.code();
    } catch (const std::exception& other) {
        ADD_FAILURE() << "unexpected exception: " << other.what();
    }
    return std::nullopt;
}

// Runs the event loop until the future has finished (its main-thread continuation included).
template <typename T>
QFuture<T> settle(QFuture<T> future)
{
    if (!future.isFinished()) {
        QFutureWatcher<T> watcher;
        QEventLoop loop;
        QObject::connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        watcher.setFuture(future);
        if (!future.isFinished())
            loop.exec();
    }
    EXPECT_TRUE(future.isFinished());
    return future;
}

template <typename T>
T await(QFuture<T> future)
{
    settle(future);
    if constexpr (std::is_void_v<T>)
        future.waitForFinished(); // rethrows a stored failure
    else
        return future.result();
}

inline QUrl fileURL(const QString& path)
{
    return QUrl::fromLocalFile(path);
}

inline mode_t permissions(const QString& path)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

inline QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace corvane::test
