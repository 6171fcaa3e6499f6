#pragma once

#include "Corvane/common/Cancellation.h"
#include "Corvane/common/SerialQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace corvane {

namespace detail {

template <typename T>
struct FileWorkResult {
    std::optional<T> value;
    std::exception_ptr error;

    template <typename Work>
    void run(Work& work) { value.emplace(work()); }
    T take()
    {
        if (error)
            std::rethrow_exception(error);
        return std::move(*value);
    }
};

template <>
struct FileWorkResult<void> {
    std::exception_ptr error;

    template <typename Work>
    void run(Work& work) { work(); }
    void take()
    {
        if (error)
            std::rethrow_exception(error);
    }
};

} // namespace detail

// The awaitable of AppModel::fileWork: submits the work to the model's serial queue when
// awaited and resumes the awaiting coroutine from the GUI thread's event loop with the work's
// value or error. Results come back in submission order, since the queue runs items in that
// order and each posts its resumption when it ends.
template <typename Work>
class FileWork {
public:
    using Result = std::invoke_result_t<Work&>;

    template <typename W>
    FileWork(SerialQueue& queue, QObject* owner, W&& work)
        : m_queue(&queue), m_owner(owner), m_shared(std::make_shared<Shared>(std::forward<W>(work)))
    {
    }

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> caller)
    {
        m_queue->async([shared = m_shared, caller] {
            try {
                shared->result.run(shared->work);
            } catch (...) {
                shared->result.error = std::current_exception();
            }
            // The GUI thread's loop resumes the caller; never this queue's thread.
            QMetaObject::invokeMethod(QCoreApplication::instance(), [caller] { caller.resume(); },
                                      Qt::QueuedConnection);
        });
    }

    Result await_resume()
    {
        // The caller belongs to the model: with the model gone it must not go on.
        if (!m_owner)
            throw OperationCancelled();
        return m_shared->result.take();
    }

private:
    struct Shared {
        template <typename W>
        explicit Shared(W&& w) : work(std::forward<W>(w)) {}
        Work work;
        detail::FileWorkResult<Result> result;
    };

    SerialQueue* m_queue;
    QPointer<QObject> m_owner;
    std::shared_ptr<Shared> m_shared;
};

} // namespace corvane
