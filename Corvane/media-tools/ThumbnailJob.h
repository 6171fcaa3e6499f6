#pragma once

#include "Corvane/media-tools/ThumbnailResult.h"

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace corvane {

// What one preview job ended with: a preview, no preview, or a failure.
struct ThumbnailOutcome {
    std::optional<ThumbnailResult> value;
    std::exception_ptr failure;
};

// One preview being made, awaited by any number of requests. Settles exactly once; every
// waiter is called exactly once, on the settling thread or, when added after the job
// settled, at once on the adding thread. Waiters must not throw.
class ThumbnailJob {
public:
    using Waiter = std::function<void(const ThumbnailOutcome&)>;

    static std::shared_ptr<ThumbnailJob> settled(ThumbnailOutcome outcome)
    {
        auto job = std::make_shared<ThumbnailJob>();
        job->settle(std::move(outcome));
        return job;
    }

    void settle(ThumbnailOutcome outcome)
    {
        std::vector<Waiter> waiters;
        {
            std::lock_guard lock(m_mutex);
            if (m_outcome)
                return;
            m_outcome = std::move(outcome);
            waiters.swap(m_waiters);
        }
        for (const Waiter& waiter : waiters)
            waiter(*m_outcome); // settled: nothing writes m_outcome any more
    }

    void whenDone(Waiter waiter)
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_outcome) {
                m_waiters.push_back(std::move(waiter));
                return;
            }
        }
        waiter(*m_outcome);
    }

private:
    std::mutex m_mutex;                      // guards the two fields below
    std::optional<ThumbnailOutcome> m_outcome;
    std::vector<Waiter> m_waiters;
};

} // namespace corvane
