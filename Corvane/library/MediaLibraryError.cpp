#include "Corvane/library/MediaLibraryError.h"

namespace corvane {

QString sentence(MediaLibraryError error)
{
    switch (error) {
    case MediaLibraryError::invalidArguments:
        return QStringLiteral("Choose a valid media file or folder.");
    case MediaLibraryError::notFound:
        return QStringLiteral("This item is no longer shared.");
    case MediaLibraryError::notContainer:
        return QStringLiteral("This item is a file, not a folder.");
    case MediaLibraryError::unsupportedSort:
        return QStringLiteral("The requested sort order is not supported.");
    case MediaLibraryError::tooManyItems:
        return QStringLiteral("This folder contains too many items to browse. Share a smaller folder.");
    case MediaLibraryError::unavailable:
        return QStringLiteral("This file or folder is unavailable or cannot be read.");
    case MediaLibraryError::symbolicLink:
        return QStringLiteral("Choose the original file or folder instead of a symbolic link.");
    case MediaLibraryError::unsupportedMedia:
        return QStringLiteral("Choose a supported video, audio, or image file, or share its folder. "
                              "Attach SRT or VTT subtitles to a video using Subtitles.");
    case MediaLibraryError::unsupportedSubtitle:
        return QStringLiteral("Choose a readable SRT or VTT subtitle file smaller than 16 MB.");
    }
    return {};
}

} // namespace corvane
