#include "Corvane/media-tools/SeekReadiness.h"

namespace corvane {

QString rawValue(SeekReadiness::Status status)
{
    switch (status) {
    case SeekReadiness::Status::ready:
        return QStringLiteral("ready");
    case SeekReadiness::Status::recommended:
        return QStringLiteral("recommended");
    case SeekReadiness::Status::unknown:
        return QStringLiteral("unknown");
    case SeekReadiness::Status::unsupported:
        return QStringLiteral("unsupported");
    }
    return {};
}

} // namespace corvane
