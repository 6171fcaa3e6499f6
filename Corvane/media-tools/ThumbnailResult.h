#pragma once

#include "Corvane/common/Error.h"

#include <QByteArray>
#include <QString>

namespace corvane {

// A preview image as it leaves the preview maker.
struct ThumbnailResult {
    QByteArray data;
    QString contentType; // "image/jpeg" for every preview the service makes
    QString etag;        // the preview's cache key between double quotes

    bool operator==(const ThumbnailResult&) const = default;
};

// Why no preview could be asked for. Thrown as Failure<ThumbnailServiceError>.
enum class ThumbnailServiceError {
    busy, // a cache clear runs, or the most jobs are running; try again shortly
};

QString sentence(ThumbnailServiceError error);

} // namespace corvane
