#include "Corvane/server/ConnectionThreads.h"

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace corvane {

// Shared with the threads, which may outlive the object that made them.
struct ConnectionThreads::State {
    State(std::string name, int keep, std::chrono::milliseconds wait)
        : threadName(std::move(name)), keepIdle(keep), linger(wait)
    {
    }

    const std::string threadName;
    const int keepIdle;
    const std::chrono::milliseconds linger;

    std::mutex mutex; // guards the fields below
    std::condition_variable wake;
    // Handed to waiting threads. Work is queued only for a thread counted in `idle` (and the
    // count is lowered as it is queued), so work never waits for a thread to finish other work.
    std::deque<std::function<void()>> handed;
    int idle = 0;
    bool closing = false;
    // The threads that run. One that ends while the object lives detaches itself and leaves
    // the list; once the object closes, the list is its to join.
    std::list<std::thread> threads;
};

ConnectionThreads::ConnectionThreads(std::string threadName, int keepIdle, std::chrono::milliseconds linger)
    : m_state(std::make_shared<State>(std::move(threadName), keepIdle, linger))
{
}

ConnectionThreads::~ConnectionThreads()
{
    std::list<std::thread> remaining;
    {
        std::lock_guard guard(m_state->mutex);
        m_state->closing = true;
        remaining = std::move(m_state->threads);
    }
    m_state->wake.notify_all();
    for (std::thread& thread : remaining)
        thread.join();
}

void ConnectionThreads::run(std::function<void()> work)
{
    std::lock_guard guard(m_state->mutex);
    if (m_state->idle > 0) {
        --m_state->idle;
        m_state->handed.push_back(std::move(work));
        m_state->wake.notify_one();
        return;
    }
    // The thread starts under the lock, so it finds its entry filled in before it can look.
    const auto entry = m_state->threads.emplace(m_state->threads.end());
    try {
        *entry = std::thread(
            [state = m_state, entry, work = std::move(work)]() mutable { serve(state, entry, std::move(work)); });
    } catch (...) {
        m_state->threads.erase(entry);
        throw;
    }
}

int ConnectionThreads::waiting() const
{
    std::lock_guard guard(m_state->mutex);
    return m_state->idle;
}

void ConnectionThreads::serve(const std::shared_ptr<State>& state, std::list<std::thread>::iterator entry,
                              std::function<void()> work)
{
    pthread_setname_np(pthread_self(), state->threadName.c_str());
    for (;;) {
        work();
        work = nullptr; // what the work holds goes now, not when the next arrives
        std::unique_lock lock(state->mutex);
        const auto end = [&] {
            if (state->closing)
                return; // the object joins this thread
            entry->detach();
            state->threads.erase(entry);
        };
        if (state->closing || state->idle >= state->keepIdle)
            return end();
        ++state->idle;
        state->wake.wait_for(lock, state->linger, [&] { return !state->handed.empty() || state->closing; });
        if (state->handed.empty()) {
            // Ended or waited long enough; nothing was handed to this thread.
            --state->idle;
            return end();
        }
        work = std::move(state->handed.front());
        state->handed.pop_front();
    }
}

} // namespace corvane
