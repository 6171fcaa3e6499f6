#pragma once

// The library browser's vocabulary: the media-type filter, the sort order's comparators and
// one level of the folder path.

#include "Corvane/library/LibraryNode.h"
#include "Corvane/model/LibraryRow.h"

#include <QList>
#include <QString>

#include <optional>

namespace corvane {

// The library's media-type filter; folders pass every filter.
enum class MediaFilter { all, video, music, photos };

inline const QList<MediaFilter>& allMediaFilters()
{
    static const QList<MediaFilter> filters = {MediaFilter::all, MediaFilter::video, MediaFilter::music,
                                               MediaFilter::photos};
    return filters;
}
// "All", "Video", "Music", "Photos".
QString rawValue(MediaFilter filter);
// Exactly one of the four raw values (case-sensitive), else nothing.
std::optional<MediaFilter> mediaFilter(const QString& rawValue);
// Whether a file row of this MIME type passes (folders pass whatever the filter).
bool passes(MediaFilter filter, const QString& mime);
// "video/…" or exactly "application/mxf".
bool isVideoType(const QString& mime);

// A file the TV can play: a file node whose MIME type begins with "video/" or "audio/" or is
// exactly "application/mxf" (case-sensitive). Folders queued or played contribute only these.
bool isPlayableFile(const LibraryNode& node);
// The row of a library node, without an issue.
LibraryRow libraryRow(const LibraryNode& node);

// One comparator of the table's sort order: a column and a direction. Plain values, so an
// equal order assigned again is recognised and keeps the visible rows.
struct RowComparator {
    enum class Key { name, kind, size };
    Key key = Key::name;
    bool ascending = true;

    bool operator==(const RowComparator&) const = default;
    // <0, 0 or >0: names and kinds in code point order (no locale rules, capitals before
    // small letters); sizes by value, an unknown size before every known one.
    int compare(const LibraryRow& a, const LibraryRow& b) const;
};

// The order of two texts by their code points (QString::compare orders UTF-16 units, which
// puts U+1F600 before U+FF01).
int compareCodePoints(const QString& a, const QString& b);

// One level of the browser's folder path.
struct FolderLocation {
    QString id;       // the folder's item id
    QString sourceID; // its shared source
    QString name;

    bool operator==(const FolderLocation&) const = default;
};

} // namespace corvane
