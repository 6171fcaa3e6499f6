#pragma once

// Work over a long run of independent items shared among a few threads: the items 0..count-1
// are cut into consecutive ranges of `rangeSize` items (the last one shorter), and
// `work(begin, end)` is called once for each range. The calling thread takes ranges from the
// start, and up to `maximumThreads - 1` more threads take them as soon as they run, each the
// next range not yet taken; so a thread that a busy machine does not run soon takes none, and
// the calling thread alone is never slower than without them. Returns when every range is
// done; an exception thrown by a range is thrown again here (one of them, after every thread
// ended), and the ranges not yet taken are then left. A run of one range stays on the calling
// thread alone. `work` must not touch anything another range touches without a lock.

#include <algorithm>
#include <atomic>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane {

// How many ranges of `rangeSize` items `count` items make.
inline long long rangeCount(long long count, long long rangeSize)
{
    rangeSize = std::max(1LL, rangeSize);
    return count <= 0 ? 0 : (count + rangeSize - 1) / rangeSize;
}

template <typename Work>
void forEachRange(long long count, long long rangeSize, int maximumThreads, Work&& work)
{
    rangeSize = std::max(1LL, rangeSize);
    const long long ranges = rangeCount(count, rangeSize);
    const long long cores = std::max(1u, std::thread::hardware_concurrency());
    const long long helpers = std::max(0LL, std::min({static_cast<long long>(maximumThreads), cores, ranges}) - 1);
    if (helpers == 0) {
        if (count > 0)
            work(0LL, count);
        return;
    }
    std::atomic<long long> next = 0;
    std::atomic<bool> failed = false;
    std::mutex failureLock;
    std::exception_ptr failure;
    const auto takeRanges = [&] {
        try {
            for (long long range = next++; range < ranges && !failed; range = next++)
                work(range * rangeSize, std::min(count, (range + 1) * rangeSize));
        } catch (...) {
            std::lock_guard guard(failureLock);
            if (!failure)
                failure = std::current_exception();
            failed = true;
        }
    };
    std::vector<std::future<void>> others;
    others.reserve(static_cast<size_t>(helpers));
    try {
        for (long long i = 0; i < helpers; ++i)
            others.push_back(std::async(std::launch::async, takeRanges));
    } catch (...) {
        // No more threads to be had: the ones there are, and this one, take every range.
    }
    takeRanges();
    for (std::future<void>& other : others)
        other.wait();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace corvane
