#include "Corvane/server/net/StreamingError.h"

namespace corvane {

QString sentence(const StreamingError& error)
{
    switch (error.kind) {
    case StreamingError::cannotListen:
        return QStringLiteral("Could not start sharing: ") + error.reason;
    case StreamingError::invalidAddress:
        return QStringLiteral("Select an active private Wi-Fi or Ethernet address.");
    case StreamingError::notRunning:
        return QStringLiteral("Wait for the local media server before opening a media URL.");
    case StreamingError::invalidRequest:
        return QStringLiteral("The network request is invalid.");
    case StreamingError::rangeNotSatisfiable:
        return QStringLiteral("The requested part of the file is unavailable.");
    case StreamingError::cancelled:
        return QStringLiteral("Sharing was stopped.");
    }
    return {};
}

} // namespace corvane
