#pragma once

// Work over a long run of independent items shared among a few threads: the items 0..count-1
// are cut into consecutive ranges of `rangeSize` items (the last one shorter), and
// `work(begin, end)` is called once for each range. The calling thread takes ranges from the
// start, and up to `maximumThreads - 1` more threads, no more than there are idle processors
// this thread may run on (a busy machine, or a thread bound to one processor, gets none), take
// them as soon as they run, each the next range not yet taken; so a thread that the machine
// does not run soon takes none. Returns when every range is done; an exception thrown by a
// range is thrown again here (one of them, after every thread ended), and the ranges not yet
// taken are then left. With one range, or one thread allowed, `work(0, count)` is called once
// on the calling thread. `work` must not touch anything another range touches without a lock.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <sched.h>

namespace corvane {

// How many more threads may run at once beside the calling one: no more than the processors
// the calling thread may run on, less one for itself, nor than the machine's processors that
// the kernel's count of runnable threads (`runnable`, the caller among them) leaves idle.
inline long long helperRoom(long long allowedProcessors, long long onlineProcessors, long long runnable)
{
    const long long idle = std::max(1LL, onlineProcessors) - std::max(1LL, runnable);
    return std::max(0LL, std::min(std::max(1LL, allowedProcessors) - 1, idle));
}

// helperRoom for this thread now: the processors it may run on (its affinity, which a
// container's or a user's pinning narrows), the machine's, and the runnable threads from
// /proc/loadavg (one when it cannot be read).
inline long long idleProcessors()
{
    const long long online = std::max(1u, std::thread::hardware_concurrency());
    long long allowed = online;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        allowed = CPU_COUNT(&set);
    long long running = 1;
    if (std::FILE* file = std::fopen("/proc/loadavg", "re")) {
        double averages[3];
        long long runnable = 0, threads = 0;
        if (std::fscanf(file, "%lf %lf %lf %lld/%lld", &averages[0], &averages[1], &averages[2], &runnable, &threads) == 5)
            running = std::max(1LL, runnable);
        std::fclose(file);
    }
    return helperRoom(allowed, online, running);
}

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
    if (ranges <= 1 || maximumThreads <= 1) {
        if (count > 0)
            work(0LL, count);
        return;
    }
    // With no helper the calling thread takes every range itself, one by one, as it would with
    // helpers that never ran.
    const long long helpers =
        std::max(0LL, std::min({static_cast<long long>(maximumThreads) - 1, idleProcessors(), ranges - 1}));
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
