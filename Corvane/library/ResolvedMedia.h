#pragma once

#include "Corvane/library/LibraryNode.h"

#include <QDateTime>
#include <QString>
#include <QUrl>

namespace corvane {

// A file resolved from an item id, described as it was at the moment of the call.
struct ResolvedMedia {
    LibraryNode node;
    QUrl url;             // the root's URL with each component appended
    qint64 size = 0;      // bytes
    QDateTime modified;   // modification time (UTC, millisecond precision)
    QString etag;         // MediaLibrary::etag of the status
    quint64 device = 0;
    quint64 inode = 0;

    const QString& id() const { return node.id; }
    const QString& name() const { return node.name; }
    const QString& sourceID() const { return node.sourceID; }
    QString mime() const { return node.mime.value_or(QStringLiteral("application/octet-stream")); }

    bool operator==(const ResolvedMedia&) const = default;
};

} // namespace corvane
