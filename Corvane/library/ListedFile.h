#pragma once

#include "Corvane/library/MediaArtwork.h"
#include "Corvane/library/ResolvedMedia.h"

#include <QHash>
#include <QList>
#include <QString>

#include <memory>

namespace corvane {

// A file of a browse page as it is now: what MediaLibrary::resolveFile gives for it and, when
// asked for, what MediaLibrary::artworkCandidates gives (empty where that fails).
struct ListedFile {
    ResolvedMedia media;
    QList<MediaArtwork> artwork;

    bool operator==(const ListedFile&) const = default;
};

// A ListedFile shared between the pages that list it unchanged: a kept file's details are
// handed to each page by reference, not copied.
using SharedListedFile = std::shared_ptr<const ListedFile>;

// The files of a browse page, resolved together with it (MediaLibrary::browse).
struct ListedFiles {
    bool artwork = false;                  // also each file's artwork candidates
    QHash<QString, SharedListedFile> byID; // the page's files that resolve now (never null)
};

} // namespace corvane
