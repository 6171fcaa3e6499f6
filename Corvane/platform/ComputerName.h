#pragma once

// Stands in for the Mac's localized computer name: the pretty host name that
// systemd-hostnamed publishes on the system bus ("Anna's Laptop"), else the kernel's host name.

#include <QString>

namespace corvane::platform {

// The computer's name as the user set it; empty when the system reports none. Asks hostnamed
// with a short time-out, so a missing or stuck service costs at most about a second.
QString computerName();

} // namespace corvane::platform
