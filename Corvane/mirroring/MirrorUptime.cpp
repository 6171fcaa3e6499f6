/*
 * Reads the monotonic clock as fractional seconds: 5 s and 250000000 ns give 5.25.
 */
#include "Corvane/mirroring/MirrorUptime.h"

#include <time.h>

namespace corvane {

double systemUptime()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

} // namespace corvane
