#include "Corvane/media-tools/MediaHelperError.h"

namespace corvane {

QString sentence(MediaHelperError error)
{
    switch (error) {
    case MediaHelperError::missingTools:
        return QStringLiteral("The bundled media tools are missing. Rebuild Corvane with its FFmpeg resources.");
    case MediaHelperError::timedOut:
        return QStringLiteral("This media file took too long to preview.");
    case MediaHelperError::cancelled:
        return QStringLiteral("The media task was cancelled.");
    case MediaHelperError::failed:
        return QStringLiteral("This file could not be processed by the media tools.");
    case MediaHelperError::tooLarge:
        return QStringLiteral("The media tool returned more data than expected.");
    }
    return {};
}

} // namespace corvane
