#pragma once

#include "Corvane/common/Error.h"

#include <QString>

namespace corvane {

// The library's failures. The media server maps them to HTTP and UPnP errors; the model
// shows the sentence.
enum class MediaLibraryError {
    invalidArguments,
    notFound,
    notContainer,
    unsupportedSort,
    tooManyItems,
    unavailable,
    symbolicLink,
    unsupportedMedia,
    unsupportedSubtitle,
};

QString sentence(MediaLibraryError error);

} // namespace corvane
