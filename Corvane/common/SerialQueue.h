#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

namespace corvane {

// A labelled serial executor: one worker thread runs the submitted work items one at a
// time, in submission order. The full label (for example "com.vossikhq.Corvane.Library")
// is kept for logs; the operating system's thread name is capped at 15 characters, so the
// thread gets the label's last dotted part, cut to fit.
class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue(); // runs the work already queued, then joins the worker
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const noexcept { return m_label; }

    // Queues work; returns at once.
    void async(std::function<void()> work);

    // Queues work and waits for its result (exceptions travel through the future).
    // Must not be called from the queue's own thread.
    template <typename F>
    auto sync(F&& work) -> std::invoke_result_t<F>
    {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
        auto result = task->get_future();
        async([task] { (*task)(); });
        return result.get();
    }

    // Queues work and hands back its future.
    template <typename F>
    auto submit(F&& work) -> std::future<std::invoke_result_t<F>>
    {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
        auto result = task->get_future();
        async([task] { (*task)(); });
        return result;
    }

    // True when called from this queue's worker thread.
    bool isCurrent() const noexcept;

    // The name the operating system shows for a thread with this label (at most 15 bytes).
    static std::string shortThreadName(const std::string& label);

private:
    void run();

    std::string m_label;
    std::mutex m_mutex;                        // guards m_work and m_stopping
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_work;
    bool m_stopping = false;
    std::thread m_thread;                      // started last, joined in the destructor
};

} // namespace corvane
