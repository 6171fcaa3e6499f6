#pragma once

#include "Corvane/platform/TextServices.h"

#include <QString>

#include <optional>

namespace corvane {

// A subtitle file that belongs to a video: found beside it (automatic) or attached by hand.
struct MediaSubtitle {
    QString id;
    QString mediaID;   // item id of the video
    QString sourceID;  // source id of the video's root
    QString name;      // the file's name
    std::optional<QString> language; // tag read from the name against the video's name
    QString mime;      // "application/x-subrip" or "text/vtt"
    bool isAutomatic = false;
    QString revision;  // stable id of the file's ETag: changes whenever the file changes

    // The server path of the bytes; it changes with the revision.
    QString route() const
    {
        QString escaped = platform::percentEncodedPathComponent(name);
        if (escaped.isEmpty())
            escaped = QStringLiteral("subtitle");
        return QStringLiteral("/subtitle/") + mediaID + u'/' + id + u'/' + revision + u'/' + escaped;
    }

    bool operator==(const MediaSubtitle&) const = default;
};

} // namespace corvane
