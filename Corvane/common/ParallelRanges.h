#pragma once

// Work over a long run of independent items shared among a few threads: the items 0..count-1
// are cut into consecutive ranges of at least `minimumPerThread` items, one per thread (at most
// `maximumThreads`, the calling thread included), and `work(begin, end)` is called once for
// each range. Returns when every range is done; an exception thrown by any range is thrown
// again here (one of them), after all of them ended. A short run stays on the
// calling thread alone. `work` must not touch anything another range touches without a lock.

#include <algorithm>
#include <exception>
#include <future>
#include <thread>
#include <vector>

namespace corvane {

template <typename Work>
void forEachRange(long long count, long long minimumPerThread, int maximumThreads, Work&& work)
{
    const long long cores = std::max(1u, std::thread::hardware_concurrency());
    const long long threads =
        std::max(1LL, std::min({static_cast<long long>(maximumThreads), cores, count / std::max(1LL, minimumPerThread)}));
    if (threads <= 1) {
        if (count > 0)
            work(0LL, count);
        return;
    }
    const auto bound = [&](long long range) { return count * range / threads; };
    std::vector<std::future<void>> others;
    others.reserve(static_cast<size_t>(threads - 1));
    std::exception_ptr failure;
    try {
        for (long long range = 1; range < threads; ++range)
            others.push_back(std::async(std::launch::async, [&work, begin = bound(range), end = bound(range + 1)] {
                work(begin, end);
            }));
    } catch (...) {
        // No thread to be had: the ranges that have none run here.
        failure = std::current_exception();
    }
    try {
        work(0LL, bound(1));
        if (failure) {
            failure = nullptr;
            for (long long range = static_cast<long long>(others.size()) + 1; range < threads; ++range)
                work(bound(range), bound(range + 1));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    for (std::future<void>& other : others) {
        try {
            other.get();
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace corvane
