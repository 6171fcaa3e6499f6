#include "Corvane/media-tools/ThumbnailResult.h"

namespace corvane {

QString sentence(ThumbnailServiceError error)
{
    switch (error) {
    case ThumbnailServiceError::busy:
        return QStringLiteral("Preview unavailable.");
    }
    return {};
}

} // namespace corvane
