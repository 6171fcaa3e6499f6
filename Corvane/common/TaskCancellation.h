#pragma once

// Cancellation for coroutines on a thread's event loop. QCoro tasks cannot be cancelled from
// outside, so every cancellable step takes a std::stop_token: a stop request ends the step
// that is waiting (a timer here, an HTTP request in the HTTPS clients) with OperationCancelled,
// and a task started through TaskHandle gets the token of its handle.

#include "Corvane/common/Cancellation.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace corvane {

// Runs `call` later on the calling thread's event loop, after the events already posted there
// (calls posted one after another run in that order). Dropped when the thread's loop ends first.
void postToCurrentThread(std::function<void()> call);

// Throws OperationCancelled when a stop was requested.
inline void throwIfCancelled(const std::stop_token& stop)
{
    if (stop.stop_requested())
        throw OperationCancelled();
}

// Waits `duration` on the calling thread's event loop; a stop request (from any thread) ends
// the wait at once with OperationCancelled.
QCoro::Task<void> sleepFor(std::chrono::milliseconds duration, std::stop_token stop);

// A stop source that also stops when a parent token does: one request of many can be
// dropped alone, and dropping the caller drops all of them.
class LinkedStopSource {
public:
    explicit LinkedStopSource(const std::stop_token& parent);
    LinkedStopSource(const LinkedStopSource&) = delete;
    LinkedStopSource& operator=(const LinkedStopSource&) = delete;

    std::stop_token token() const { return m_source.get_token(); }
    void requestStop() { m_source.request_stop(); }

private:
    struct Forward {
        std::stop_source source;
        void operator()() { source.request_stop(); }
    };
    std::stop_source m_source;
    std::optional<std::stop_callback<Forward>> m_link;
};

// A task on the calling thread's event loop that its owner can cancel and that any number
// of coroutines can await. Cancelling requests a stop on the token the body received; the
// body ends at its next cancellable step. An OperationCancelled that ends the body is its
// normal, silent end (so is any other error the body leaves unhandled: nobody receives it).
// Dropping the handle does not cancel the task.
class TaskHandle {
    struct State {
        std::stop_source stop;
        bool finished = false;
        std::vector<std::coroutine_handle<>> waiters;
    };

public:
    TaskHandle() = default;

    // Starts the body at once, inside this call.
    template <typename Body>
    static TaskHandle start(Body body)
    {
        TaskHandle handle;
        handle.m_state = std::make_shared<State>();
        run(std::move(body), handle.m_state);
        return handle;
    }

    // Starts the body from the event loop, after what is already posted there: the caller
    // goes on first. A task cancelled before it started never runs its body.
    template <typename Body>
    static TaskHandle post(Body body)
    {
        TaskHandle handle;
        handle.m_state = std::make_shared<State>();
        postToCurrentThread([body = std::move(body), state = handle.m_state]() mutable {
            run(std::move(body), state);
        });
        return handle;
    }

    void cancel() const
    {
        if (m_state)
            m_state->stop.request_stop();
    }
    bool isCancelled() const { return m_state && m_state->stop.stop_requested(); }
    bool isFinished() const { return m_state && m_state->finished; }
    bool isValid() const { return m_state != nullptr; }

    // Awaits the end of the task (at once when it has ended or there is none). Waiters
    // resume from the event loop, in the order they began to wait, never inside the task.
    struct Completion {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return !state || state->finished; }
        void await_suspend(std::coroutine_handle<> waiter) { state->waiters.push_back(waiter); }
        void await_resume() const noexcept {}
    };
    Completion completion() const { return Completion{m_state}; }

private:
    template <typename Body>
    static QCoro::Task<void> run(Body body, std::shared_ptr<State> state)
    {
        try {
            if (!state->stop.stop_requested())
                co_await body(state->stop.get_token());
        } catch (const OperationCancelled&) {
        } catch (...) {
            // Nobody awaits the body's own result: an error it did not handle ends it like a
            // cancel, and its waiters still resume.
        }
        finish(*state);
    }
    static void finish(State& state);

    std::shared_ptr<State> m_state;
};

} // namespace corvane
