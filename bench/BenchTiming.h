#pragma once

// Timing helpers the benchmark programs share: a steady clock, elapsed milliseconds, the
// median, 95th percentile and mean of a set of timings, and the system's monotonic clock in
// seconds (the clock other processes of the machine, a rig's included, stamp with too).

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

namespace corvane::bench {

using Clock = std::chrono::steady_clock;

struct Summary {
    double median, p95, mean;
};

// Needs at least one value.
inline Summary summarize(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    double total = 0;
    for (double v : values)
        total += v;
    return {values[values.size() / 2], values[std::min(values.size() - 1, values.size() * 95 / 100)],
            total / double(values.size())};
}

inline double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline double monotonicSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

} // namespace corvane::bench
