#pragma once

#include "Corvane/model/ConnectionCheckReport.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <stop_token>

namespace corvane {

// Whether this computer can open a TCP connection to the VLC address the user typed or
// picked: it tells a TV that refuses the port (VLC's sharing service off) from one that
// cannot be reached at all. It only connects; nothing is written.
namespace VLCAddressCheck {

// How long a connection may take before the TV counts as unreachable (monotonic clock).
inline constexpr std::chrono::milliseconds timeout{3000};

// One run on the GUI thread: the row "tv-reachability" / "Direct connection to TV". An address
// that is empty, unreadable or not on the local network is skipped without a connection; a
// bare address uses VLC's default ports (8080, or 8443 for https) and a zoned IPv6 literal
// connects through its interface. The first of connected, refused, failed, the time-out or a
// stop request decides; the socket is closed before this returns. Never fails.
QCoro::Task<ConnectionCheck> run(QString address, std::stop_token stop = {});

} // namespace VLCAddressCheck

} // namespace corvane
