#pragma once

#include "Corvane/library/SourceIdentity.h"

#include <QUrl>

namespace corvane {

// The folder granted beside a shared single file, where its subtitles and artwork are looked for.
struct CompanionDirectory {
    QUrl url;
    SourceIdentity identity;

    bool operator==(const CompanionDirectory&) const = default;
};

} // namespace corvane
