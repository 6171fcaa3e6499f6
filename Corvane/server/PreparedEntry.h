#pragma once

#include "Corvane/library/ResolvedMedia.h"
#include "Corvane/media-tools/PreparedCopyProtection.h"

#include <QString>

#include <memory>
#include <optional>

namespace corvane {

// One registered prepared copy of a library item: the copy as a resolved file of its own and
// the facts that tie it to the library file it was made from. Valid only while the library
// file still has `originalETag`, the copy still has `media.etag`, the item's chosen subtitle
// still gives `subtitleSignature` (when one was given) and the protection is not retired.
struct PreparedEntry {
    static constexpr const char* mimeTypes[] = {"video/mp4", "audio/mp4", "video/x-matroska", "audio/x-matroska"};

    QString originalETag;
    // The copy: its node stands where the library file stands (same id, parent, source and
    // class) with the copy's name, size, MIME type and "/prepared/" route; the URL is the
    // copy's cleaned, link-resolved file URL.
    ResolvedMedia media;
    QString revision; // MediaRoutes::preparedRevision(originalETag, media.etag)
    std::optional<double> durationSeconds;
    std::shared_ptr<PreparedCopyProtection> protection;
    std::optional<QString> subtitleSignature;
};

} // namespace corvane
