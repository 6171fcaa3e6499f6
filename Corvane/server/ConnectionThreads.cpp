#include "Corvane/server/ConnectionThreads.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>

namespace corvane {

// A thread waiting for work: the work is handed to it alone.
struct IdleThread {
    std::condition_variable wake;
    std::function<void()> work;
};

// Shared with the threads, which may outlive the object that made them.
struct ConnectionThreads::State {
    State(std::string name, int keep, std::chrono::milliseconds wait)
        : threadName(std::move(name)), keepIdle(keep), linger(wait)
    {
    }

    const std::string threadName;
    const int keepIdle;
    const std::chrono::milliseconds linger;

    std::mutex mutex; // guards the fields below and every IdleThread's work
    // The waiting threads, the latest to wait last. Work goes to the latest: its stack, its
    // memory arena and the caches are still warm from its last connection, and the ones that
    // waited longest are left to end after their linger when connections come one at a time.
    std::vector<IdleThread*> idle;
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
        for (IdleThread* waiting : m_state->idle)
            waiting->wake.notify_one();
    }
    for (std::thread& thread : remaining)
        thread.join();
}

void ConnectionThreads::run(std::function<void()> work)
{
    std::lock_guard guard(m_state->mutex);
    if (!m_state->idle.empty()) {
        IdleThread* latest = m_state->idle.back();
        m_state->idle.pop_back();
        latest->work = std::move(work);
        latest->wake.notify_one();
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
    return static_cast<int>(m_state->idle.size());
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
        if (state->closing || std::ssize(state->idle) >= state->keepIdle)
            return end();
        IdleThread self;
        state->idle.push_back(&self);
        self.wake.wait_for(lock, state->linger, [&] { return self.work || state->closing; });
        if (!self.work) {
            // Ended or waited long enough; nothing was handed to this thread, so it is still
            // listed (handing work takes a thread off the list).
            state->idle.erase(std::find(state->idle.begin(), state->idle.end(), &self));
            return end();
        }
        work = std::move(self.work);
    }
}

} // namespace corvane
