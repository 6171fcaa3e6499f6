#pragma once

#include "Corvane/library/MediaArtwork.h"
#include "Corvane/library/ResolvedMedia.h"

#include <QHash>
#include <QList>
#include <QString>

namespace corvane {

// A file of a browse page as it is now: what MediaLibrary::resolveFile gives for it and, when
// asked for, what MediaLibrary::artworkCandidates gives (empty where that fails).
struct ListedFile {
    ResolvedMedia media;
    QList<MediaArtwork> artwork;

    bool operator==(const ListedFile&) const = default;
};

// The files of a browse page, resolved together with it (MediaLibrary::browse).
struct ListedFiles {
    bool artwork = false;            // also each file's artwork candidates
    QHash<QString, ListedFile> byID; // the page's files that resolve now
};

} // namespace corvane
