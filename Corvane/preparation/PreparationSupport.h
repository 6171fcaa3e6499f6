#pragma once

// Pieces shared by the parts of the preparation service.

#include "Corvane/preparation/MediaPreparation.h"

#include <QFuture>
#include <QLoggingCategory>
#include <QPromise>
#include <QString>

#include <limits>
#include <exception>
#include <memory>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace corvane {

Q_DECLARE_LOGGING_CATEGORY(lcPreparation)

// The way callbacks that may outlive the service reach it: while the service lives, with()
// runs the function with the service; once end() has returned, never again. end() waits for
// calls in progress. A call made from inside another on the same thread does not lock again.
struct MediaPreparation::Liveness {
    explicit Liveness(MediaPreparation* service) : self(service) {}

    template <typename Function>
    static void with(const std::weak_ptr<Liveness>& weak, Function&& function)
    {
        const std::shared_ptr<Liveness> alive = weak.lock();
        if (!alive)
            return;
        if (depth() > 0) {
            if (alive->self)
                function(*alive->self);
            return;
        }
        std::shared_lock guard(alive->lock);
        if (!alive->self)
            return;
        ++depth();
        struct Leave {
            ~Leave() { --depth(); }
        } leave;
        function(*alive->self);
    }

    void end()
    {
        std::unique_lock guard(lock);
        self = nullptr;
    }

    static int& depth()
    {
        thread_local int value = 0;
        return value;
    }

    std::shared_mutex lock; // shared by calls in progress, taken alone by end()
    MediaPreparation* self; // guarded by lock
};

// a + b for byte counts that are never negative, stopping at the largest value.
inline qint64 saturatingAdd(qint64 a, qint64 b)
{
    constexpr qint64 most = std::numeric_limits<qint64>::max();
    return a > most - b ? most : a + b;
}

// Runs `work` on the queue; the future carries its result or its exception.
template <typename T, typename Function>
QFuture<T> runOn(SerialQueue& queue, Function work)
{
    auto promise = std::make_shared<QPromise<T>>();
    promise->start();
    QFuture<T> future = promise->future();
    queue.async([promise, work = std::move(work)]() mutable {
        try {
            if constexpr (std::is_void_v<T>)
                work();
            else
                promise->addResult(work());
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    return future;
}

inline QString checkingMessage()
{
    return QStringLiteral("Checking media tracks…");
}

} // namespace corvane
