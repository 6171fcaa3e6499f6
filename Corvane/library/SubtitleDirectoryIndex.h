#pragma once

#include <QString>

namespace corvane {

// The cached sidecar index of one folder.
struct SubtitleDirectoryIndex {
    QString etag;
};

} // namespace corvane
