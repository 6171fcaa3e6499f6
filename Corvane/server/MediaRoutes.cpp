#include "Corvane/server/MediaRoutes.h"

#include "Corvane/library/MediaLibrary.h"
#include "Corvane/platform/TextServices.h"

#include <QStringBuilder>

namespace corvane::MediaRoutes {

QString preparedRevision(const QString& originalETag, const QString& copyETag)
{
    return MediaLibrary::stableID(originalETag + u'|' + copyETag);
}

QString preparedName(const QString& originalName, const QString& mime)
{
    const QString extension = platform::pathExtension(originalName);
    const QString stem = extension.isEmpty() ? originalName : originalName.chopped(extension.size() + 1);
    return stem + (mime.endsWith(u"mp4") ? QStringLiteral(".mp4") : QStringLiteral(".mkv"));
}

QString preparedRoute(const QString& id, const QString& revision, const QString& name)
{
    QString encoded = platform::percentEncodedPathComponent(name);
    if (encoded.isEmpty())
        encoded = QStringLiteral("media");
    return QStringLiteral("/prepared/") + id + u'/' + revision + u'/' + encoded;
}

QString queuePath(const QString& queueID)
{
    return QStringLiteral("/queue/") + queueID + QStringLiteral(".m3u");
}

QString artworkPath(const QString& id, const QString& etag, const QString& artworkRevision)
{
    // Named from the pieces as they are, with no joined copy of them (an ETag never ends within
    // a character).
    return QStringLiteral("/thumb/") % id % u'/' % MediaLibrary::stableID({etag, u"|", artworkRevision})
           % QStringLiteral(".jpg");
}

} // namespace corvane::MediaRoutes
