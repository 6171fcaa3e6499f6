#pragma once

#include <functional>

namespace corvane {

// The time base of a broadcast's age and window rules: seconds of system uptime from the
// monotonic clock (which, like the uptime it stands for, does not count suspend). A broadcast
// takes its source at creation so that tests can move time on without sleeping.
using UptimeSource = std::function<double()>;

double systemUptime();

// The given source, or the system's when none is given.
inline UptimeSource uptimeOrSystem(UptimeSource source)
{
    return source ? std::move(source) : UptimeSource(systemUptime);
}

} // namespace corvane
