#pragma once

#include <QString>

namespace corvane {

// The paths of the URLs the media server hands out, besides a library file's route
// (MediaLibrary::route) and a subtitle's (MediaSubtitle::route). Every file name is
// percent-encoded as one path component.
namespace MediaRoutes {

// The id of one prepared copy: it changes when the original or the copy changes.
QString preparedRevision(const QString& originalETag, const QString& copyETag);
// The copy's file name: the original's name without its extension, then ".mp4" for a MIME
// type ending in "mp4", else ".mkv".
QString preparedName(const QString& originalName, const QString& mime);
// "/prepared/" + id + "/" + revision + "/" + the encoded name ("media" when that is empty).
QString preparedRoute(const QString& id, const QString& revision, const QString& name);
// "/queue/" + id + ".m3u".
QString queuePath(const QString& queueID);
// "/thumb/" + id + "/" + the stable id of (ETag + "|" + artwork revision) + ".jpg": a changed
// file or a new revision gives a new path.
QString artworkPath(const QString& id, const QString& etag, const QString& artworkRevision);

} // namespace MediaRoutes
} // namespace corvane
