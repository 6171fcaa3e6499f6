#pragma once

#include <QString>

namespace corvane {

// An image beside a video that its name rules make the video's artwork.
struct MediaArtwork {
    QString id;        // stable id of "artwork|", the video's id, "|" and the image's name
    QString mediaID;   // item id of the video
    QString sourceID;  // source id of the video's root
    QString name;      // the image file's name
    QString mime;      // "image/..." from the library's MIME table
    QString revision;  // stable id of the image's ETag

    bool operator==(const MediaArtwork&) const = default;
};

} // namespace corvane
