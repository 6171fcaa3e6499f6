#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace corvane {

// Counts outstanding work: enter() before starting, leave() when done; wait() blocks until
// every entered piece has left, or until the time-out passes.
class Group {
public:
    void enter();
    void leave();
    // True when the group became empty within the time-out.
    bool wait(std::chrono::milliseconds timeout);
    void wait();
    int outstanding() const;

private:
    mutable std::mutex m_mutex; // guards m_count
    std::condition_variable m_empty;
    int m_count = 0;
};

} // namespace corvane
