#pragma once

#include "Corvane/server/net/NetworkInterface.h"

#include <QList>

namespace corvane {

// The interfaces that may carry the media server, as LocalNetwork::interfaces() lists them in
// the calling thread's network namespace; none when they cannot be read (the reason is logged).
QList<NetworkInterface> readLocalInterfaces();

} // namespace corvane
