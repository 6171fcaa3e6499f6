#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "Corvane/common/UniqueFd.h"

namespace corvane {

// A labelled serial queue whose one worker thread also waits for sockets and timers: queued
// work, read handlers and timer handlers all run on that thread, one at a time, so state
// touched only from them needs no lock. The worker sleeps in poll() on an eventfd (woken by
// new work) and the watched descriptors, with the nearest timer as its time-out.
//
// Work may be queued from any thread. Timers and read handlers are set up and cancelled only
// from the queue's own thread (from inside queued work or another handler).
class PollQueue {
public:
    using Clock = std::chrono::steady_clock;
    using Handle = std::uint64_t; // 0 is never a valid handle

    explicit PollQueue(std::string label);
    ~PollQueue(); // runs the work already queued, drops timers and readers, joins the worker
    PollQueue(const PollQueue&) = delete;
    PollQueue& operator=(const PollQueue&) = delete;

    const std::string& label() const noexcept { return m_label; }
    bool isCurrent() const noexcept;

    // Queues work; returns at once.
    void async(std::function<void()> work);

    // Runs work on the queue and waits for its result; exceptions travel to the caller.
    // Called from the queue's own thread, the work runs directly (no deadlock).
    template <typename F>
    auto sync(F&& work) -> std::invoke_result_t<F>
    {
        if (isCurrent())
            return std::forward<F>(work)();
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
        auto result = task->get_future();
        async([task] { (*task)(); });
        return result.get();
    }

    // Queue thread only. Runs the handler once after the delay.
    Handle after(Clock::duration delay, std::function<void()> handler);
    // Queue thread only. Runs the handler first after `first`, then every `interval`.
    Handle every(Clock::duration first, Clock::duration interval, std::function<void()> handler);
    // Queue thread only. Runs the handler whenever the descriptor is readable (or has an
    // error or hang-up pending), as long as it stays watched. The queue never closes it.
    Handle watchReadable(int fd, std::function<void()> handler);
    // Queue thread only. Stops a timer or a reader; a handle already gone is ignored.
    void cancel(Handle handle);

private:
    struct Timer {
        Clock::time_point due;
        Clock::duration interval; // zero for one-shot timers
        std::function<void()> handler;
    };
    struct Reader {
        int fd;
        std::function<void()> handler;
    };

    void run();
    void runDueTimers();
    bool drainWork(); // false once stopping and empty
    int pollTimeoutMs() const;

    std::string m_label;
    UniqueFd m_wake; // eventfd

    std::mutex m_mutex;                       // guards m_work and m_stopping
    std::vector<std::function<void()>> m_work;
    bool m_stopping = false;

    // Touched only on the worker thread.
    Handle m_nextHandle = 1;
    std::map<Handle, Timer> m_timers;
    std::map<Handle, Reader> m_readers;

    std::thread m_thread; // started last, joined in the destructor
};

} // namespace corvane
