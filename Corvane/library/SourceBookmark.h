#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHashFunctions>
#include <QMetaType>
#include <QString>
#include <QUrl>

namespace corvane {

// One item the user granted: a file or folder kept as bookmark data. `id` is a canonical
// upper-case UUID text, made when the item is first added; it is also the library's source
// id of a shared root. `addedAt` is kept when the item is chosen again.
struct SourceBookmark {
    QString id;
    QString displayName;
    bool isFolder = false;
    QByteArray bookmarkData;
    QDateTime addedAt;

    bool operator==(const SourceBookmark&) const = default;
};

inline size_t qHash(const SourceBookmark& bookmark, size_t seed = 0)
{
    return qHashMulti(seed, bookmark.id, bookmark.displayName, bookmark.isFolder, bookmark.bookmarkData,
                      bookmark.addedAt);
}

// An activated item: its record id and the file URL whose access the store now holds.
struct AuthorizedSource {
    QString id;
    QUrl url;

    bool operator==(const AuthorizedSource&) const = default;
};

} // namespace corvane

Q_DECLARE_METATYPE(corvane::SourceBookmark)
