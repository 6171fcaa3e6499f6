#pragma once

// Timing helpers the benchmark programs share: a steady clock, elapsed milliseconds, the
// median, 95th percentile and mean of a set of timings, and the system's monotonic clock in
// seconds (the clock other processes of the machine, a rig's included, stamp with too).

#include <algorithm>
#include <chrono>
#include <cstdio>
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

// One line of timings in milliseconds: `what` in a column `width` wide, then the median, 95th
// percentile and mean, or `none` when nothing was measured.
inline void printTimings(const char* what, const std::vector<double>& values, int width,
                         const char* none = "no runs")
{
    if (values.empty()) {
        std::printf("%-*s %s\n", width, what, none);
        return;
    }
    const Summary summary = summarize(values);
    std::printf("%-*s median %8.1f ms  p95 %8.1f ms  mean %8.1f ms  (%zu runs)\n", width, what, summary.median,
                summary.p95, summary.mean, values.size());
}

inline double monotonicSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

} // namespace corvane::bench
