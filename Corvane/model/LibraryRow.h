#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace corvane {

// One row of the library browser, the playback queue or the Continue Watching list.
struct LibraryRow {
    QString id;       // the item id (a shared root's row carries its bookmark id)
    QString sourceID; // the shared root the item belongs to
    QString name;
    bool isFolder = false;
    QString mime;                // empty for folders and unknown types
    std::optional<qint64> size;  // bytes, for files whose size is known
    std::optional<QString> issue; // why the item cannot be used now (a missing file, a lost grant)

    // The Kind column: "Folder", "Photo", "Audio", "Video" or "File".
    QString kindLabel() const;

    bool operator==(const LibraryRow&) const = default;
};

} // namespace corvane
