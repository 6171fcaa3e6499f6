#include "Corvane/server/PollQueue.h"

#include "Corvane/common/SerialQueue.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>

namespace corvane {

PollQueue::PollQueue(std::string label)
    : m_label(std::move(label)), m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (!m_wake) {
        // Without its wake-up descriptor the queue could never run queued work.
        std::perror("eventfd");
        std::abort();
    }
    m_thread = std::thread([this] { run(); });
}

PollQueue::~PollQueue()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(m_wake.get(), &one, sizeof one);
    if (m_thread.joinable())
        m_thread.join();
}

bool PollQueue::isCurrent() const noexcept
{
    return std::this_thread::get_id() == m_thread.get_id();
}

void PollQueue::async(std::function<void()> work)
{
    bool wasEmpty;
    {
        std::lock_guard lock(m_mutex);
        wasEmpty = m_work.empty();
        m_work.push_back(std::move(work));
    }
    if (wasEmpty) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(m_wake.get(), &one, sizeof one);
    }
}

PollQueue::Handle PollQueue::after(Clock::duration delay, std::function<void()> handler)
{
    const Handle handle = m_nextHandle++;
    m_timers.emplace(handle, Timer{Clock::now() + delay, Clock::duration::zero(), std::move(handler)});
    return handle;
}

PollQueue::Handle PollQueue::every(Clock::duration first, Clock::duration interval, std::function<void()> handler)
{
    const Handle handle = m_nextHandle++;
    m_timers.emplace(handle, Timer{Clock::now() + first, std::max(interval, Clock::duration(1)), std::move(handler)});
    return handle;
}

PollQueue::Handle PollQueue::watchReadable(int fd, std::function<void()> handler)
{
    const Handle handle = m_nextHandle++;
    m_readers.emplace(handle, Reader{fd, std::move(handler)});
    return handle;
}

void PollQueue::cancel(Handle handle)
{
    m_timers.erase(handle);
    m_readers.erase(handle);
}

void PollQueue::run()
{
    pthread_setname_np(pthread_self(), SerialQueue::shortThreadName(m_label).c_str());
    std::vector<pollfd> fds;
    std::vector<Handle> handles;
    for (;;) {
        runDueTimers();
        if (!drainWork())
            return;

        fds.assign(1, pollfd{m_wake.get(), POLLIN, 0});
        handles.assign(1, 0);
        for (const auto& [handle, reader] : m_readers) {
            fds.push_back(pollfd{reader.fd, POLLIN, 0});
            handles.push_back(handle);
        }
        const int ready = ::poll(fds.data(), nfds_t(fds.size()), pollTimeoutMs());
        if (ready <= 0)
            continue; // time-out (timers run above) or EINTR

        if (fds[0].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] const auto got = ::read(m_wake.get(), &count, sizeof count);
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)))
                continue;
            // A handler may cancel other readers (or itself): look each one up again.
            const auto found = m_readers.find(handles[i]);
            if (found == m_readers.end())
                continue;
            const auto handler = found->second.handler;
            handler();
        }
    }
}

void PollQueue::runDueTimers()
{
    const auto now = Clock::now();
    std::vector<std::pair<Clock::time_point, Handle>> due;
    for (const auto& [handle, timer] : m_timers) {
        if (timer.due <= now)
            due.emplace_back(timer.due, handle);
    }
    std::sort(due.begin(), due.end());
    for (const auto& [when, handle] : due) {
        const auto found = m_timers.find(handle);
        if (found == m_timers.end())
            continue; // cancelled by an earlier handler
        const auto handler = found->second.handler;
        if (found->second.interval == Clock::duration::zero()) {
            m_timers.erase(found);
        } else {
            // Keep the cadence, but never fire a backlog of missed ticks.
            auto next = found->second.due + found->second.interval;
            if (next <= now)
                next = now + found->second.interval;
            found->second.due = next;
        }
        handler();
    }
}

bool PollQueue::drainWork()
{
    std::vector<std::function<void()>> batch;
    {
        std::lock_guard lock(m_mutex);
        if (m_work.empty())
            return !m_stopping;
        batch.swap(m_work);
    }
    for (auto& work : batch)
        work();
    // Work queued meanwhile runs on the next turn, after timers and readers had theirs.
    std::lock_guard lock(m_mutex);
    if (m_work.empty())
        return !m_stopping;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(m_wake.get(), &one, sizeof one);
    return true;
}

int PollQueue::pollTimeoutMs() const
{
    if (m_timers.empty())
        return -1;
    auto nearest = Clock::time_point::max();
    for (const auto& [handle, timer] : m_timers)
        nearest = std::min(nearest, timer.due);
    const auto wait = nearest - Clock::now();
    if (wait <= Clock::duration::zero())
        return 0;
    // Round up so a timer is never polled for just before it is due.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    return int(std::min<long long>(ms, INT_MAX));
}

} // namespace corvane
