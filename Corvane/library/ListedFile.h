#pragma once

#include "Corvane/library/MediaArtwork.h"
#include "Corvane/library/ResolvedMedia.h"

#include <QList>

namespace corvane {

// A file of a browse page as it is now: what MediaLibrary::resolveFile gives for it and, when
// asked for, what MediaLibrary::artworkCandidates gives (empty where that fails).
struct ListedFile {
    ResolvedMedia media;
    QList<MediaArtwork> artwork;

    bool operator==(const ListedFile&) const = default;
};

} // namespace corvane
