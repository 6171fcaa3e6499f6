// Artwork beside a video: the images its folder's name rules give it, best first, each
// checked as a file at every call, and opening one for the preview maker.

#include "Corvane/library/MediaLibrary.h"

#include "Corvane/common/Error.h"
#include "Corvane/platform/TextServices.h"

#include <QFile>

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>

namespace corvane {
namespace {

bool usableImageFile(const struct stat& info)
{
    return S_ISREG(info.st_mode) && info.st_size >= 1 && info.st_size <= MediaLibrary::maximumArtworkBytes;
}

// The image MIME type of a name, or nothing when the library's table gives it none.
std::optional<QString> imageMime(const QString& name)
{
    const QString mime = MediaLibrary::mimeTypes().value(platform::pathExtension(name).toLower());
    if (!mime.startsWith(u"image/"))
        return std::nullopt;
    return mime;
}

} // namespace

QList<MediaArtwork> MediaLibrary::artworkCandidates(const QString& mediaID)
{
    Guard guard(m_lock);
    const ResolvedMedia movie = resolveFile(mediaID);
    if (movie.node.upnpClass != u"object.item.videoItem")
        return {};
    const Record video = recordForID(mediaID);
    const std::optional<AdjacentDirectory> directory = adjacentDirectory(video);
    if (!directory)
        return {};
    return artworkIn(directory->descriptor.get(), sidecarIndex(*directory), mediaID, video.name, video.sourceID);
}

QList<MediaArtwork> MediaLibrary::artworkIn(int descriptor, const SubtitleDirectoryIndex& index, const QString& mediaID,
                                            const QString& movieName, const QString& sourceID)
{
    QList<MediaArtwork> out;
    const auto names = index.artworkByMovie.constFind(movieName);
    if (names == index.artworkByMovie.constEnd())
        return out;
    for (const QString& name : *names) {
        struct stat info {};
        const std::optional<QString> mime = imageMime(name);
        if (!mime || ::fstatat(descriptor, QFile::encodeName(name).constData(), &info, AT_SYMLINK_NOFOLLOW) != 0
            || !usableImageFile(info))
            continue;
        // The id holds the name only: the image always lies in the video's searched folder.
        out.append({stableID(QStringLiteral("artwork|") + mediaID + u'|' + name), mediaID, sourceID, name, *mime,
                    stableID(etag(info))});
    }
    return out;
}

OpenMediaFile MediaLibrary::openArtwork(const QString& id, const QString& mediaID)
{
    Guard guard(m_lock);
    const QList<MediaArtwork> candidates = artworkCandidates(mediaID);
    const auto candidate = std::find_if(candidates.begin(), candidates.end(), [&](const MediaArtwork& a) { return a.id == id; });
    if (candidate == candidates.end())
        fail(MediaLibraryError::notFound);
    const std::optional<AdjacentDirectory> directory = adjacentDirectory(recordForID(mediaID));
    if (!directory)
        fail(MediaLibraryError::notFound);

    UniqueFd file(::openat(directory->descriptor.get(), QFile::encodeName(candidate->name).constData(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file)
        fail(MediaLibraryError::unavailable);
    // Still the image that was listed: a replaced or edited file has another revision.
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !usableImageFile(info) || stableID(etag(info)) != candidate->revision)
        fail(MediaLibraryError::unavailable);

    LibraryNode node;
    node.id = candidate->id;
    node.parentID = mediaID;
    node.sourceID = candidate->sourceID;
    node.name = candidate->name;
    node.kind = LibraryNode::Kind::file;
    node.size = info.st_size;
    node.mime = candidate->mime;
    node.upnpClass = QStringLiteral("object.item.imageItem.photo");
    return OpenMediaFile(std::move(file), resolvedMedia(node, appendedURL(directory->url, {candidate->name}), info));
}

} // namespace corvane
