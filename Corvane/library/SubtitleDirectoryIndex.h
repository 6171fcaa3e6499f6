#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

namespace corvane {

// One folder's sidecar index: for every movie of the folder, the subtitle names that belong
// to it (in three grades of certainty) and its artwork, best first. Built from the names
// alone; every named file is checked again when it is used. Lists of subtitle names keep the
// order of the folder listing.
struct SubtitleDirectoryIndex {
    struct LooseCaptions {
        QString movie;
        QStringList names;

        bool operator==(const LooseCaptions&) const = default;
    };

    QString etag;                                // the folder's own ETag when the index was built
    QHash<QString, QStringList> exactCaptions;   // named after the movie: its stem, flags, one language
    QHash<QString, QStringList> releaseCaptions; // tied to the movie by title keys
    std::optional<LooseCaptions> looseCaptions;  // a folder's only movie and every subtitle not named after it
    QHash<QString, QStringList> artworkByMovie;  // movie name -> image names, best first

    bool operator==(const SubtitleDirectoryIndex&) const = default;
};

} // namespace corvane
