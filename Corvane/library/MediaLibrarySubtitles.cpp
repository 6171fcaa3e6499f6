// Subtitles of a video: the SRT and VTT files found beside it and those attached by hand, the
// remembered choice (always listed first), the choice's signature, and opening one for reading.

#include "Corvane/library/MediaLibrary.h"

#include "Corvane/common/Error.h"
#include "Corvane/common/LocalFileURL.h"
#include "Corvane/library/MediaSidecarNames.h"
#include "Corvane/library/SubtitleNames.h"
#include "Corvane/platform/TextServices.h"

#include <QFile>

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>

namespace corvane {
namespace {

constexpr int fileOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
const QString videoClass = QStringLiteral("object.item.videoItem");

// The subtitle MIME type of a name, or nothing when its extension is not "srt" or "vtt".
std::optional<QString> subtitleMime(const QString& name)
{
    const auto found = SubtitleNames::mimeTypes().constFind(platform::pathExtension(name).toLower());
    if (found == SubtitleNames::mimeTypes().constEnd())
        return std::nullopt;
    return *found;
}

bool usableSubtitleFile(const struct stat& info)
{
    return S_ISREG(info.st_mode) && info.st_size <= MediaLibrary::maximumSubtitleBytes;
}

} // namespace

MediaLibrary::SubtitleFile MediaLibrary::manualSubtitle(const AttachedSubtitle& attachment, const ResolvedMedia& movie) const
{
    const UniqueFd file(::open(QFile::encodeName(attachment.url.toLocalFile()).constData(), fileOpenFlags));
    if (!file)
        fail(MediaLibraryError::unavailable);
    struct stat info {};
    const QString name = attachment.url.fileName();
    const std::optional<QString> mime = subtitleMime(name);
    // The same file it was when attached: a file put in its place is not what the user chose.
    if (::fstat(file.get(), &info) != 0 || !usableSubtitleFile(info) || static_cast<quint64>(info.st_dev) != attachment.device
        || static_cast<quint64>(info.st_ino) != attachment.inode || !mime)
        fail(MediaLibraryError::unsupportedSubtitle);

    SubtitleFile entry;
    entry.subtitle = {attachment.id, movie.id(), movie.sourceID(), name, SubtitleNames::match(name, movie.name()).language,
                      *mime, false, stableID(etag(info))};
    entry.url = attachment.url;
    entry.info = info;
    return entry;
}

QList<MediaLibrary::SubtitleFile> MediaLibrary::automaticSubtitles(const Record& video, const ResolvedMedia& movie)
{
    Guard guard(m_lock);
    const std::optional<AdjacentDirectory> directory = adjacentDirectory(video);
    if (!directory)
        return {};
    const SubtitleDirectoryIndex index = sidecarIndex(*directory);

    // A name becomes a subtitle only while it is a regular file within the size limit.
    const auto subtitleFile = [&](const QString& name) -> std::optional<SubtitleFile> {
        struct stat info {};
        const std::optional<QString> mime = subtitleMime(name);
        if (!mime || ::fstatat(directory->descriptor.get(), QFile::encodeName(name).constData(), &info, AT_SYMLINK_NOFOLLOW) != 0
            || !usableSubtitleFile(info))
            return std::nullopt;
        QStringList components = directory->parent ? directory->parent->components : QStringList();
        components.append(name);
        const QString path = directory->parent ? components.join(u'/') : name;
        SubtitleFile entry;
        entry.subtitle = {stableID(QStringLiteral("subtitle|") + movie.id() + u'|' + path), movie.id(), movie.sourceID(), name,
                          SubtitleNames::match(name, movie.name()).language, *mime, true, stableID(etag(info))};
        entry.info = info;
        if (directory->parent)
            entry.record = Record{entry.subtitle.id, directory->parent->id, movie.sourceID(), components, name, LibraryNode::Kind::file};
        else
            entry.companionName = name;
        return entry;
    };
    const auto namedSubtitles = [&](const QStringList& names) {
        QList<SubtitleFile> out;
        for (const QString& name : names) {
            if (auto entry = subtitleFile(name))
                out.append(std::move(*entry));
        }
        return out;
    };

    for (const auto* grade : {&index.exactCaptions, &index.releaseCaptions}) {
        const auto names = grade->constFind(movie.name());
        if (names == grade->constEnd())
            continue;
        QList<SubtitleFile> found = namedSubtitles(*names);
        if (!found.isEmpty())
            return found;
    }
    if (!index.looseCaptions || index.looseCaptions->movie != movie.name())
        return {};
    // A lone movie among many unrelated subtitles (a folder of subtitle downloads, say) is
    // offered none of them rather than a list nobody can choose from.
    QList<SubtitleFile> loose;
    for (const QString& name : index.looseCaptions->names) {
        if (auto entry = subtitleFile(name)) {
            if (loose.size() == maximumLooseSubtitles)
                return {};
            loose.append(std::move(*entry));
        }
    }
    return loose;
}

QList<MediaLibrary::SubtitleFile> MediaLibrary::subtitleFiles(const QString& mediaID)
{
    Guard guard(m_lock);
    const ResolvedMedia movie = openFile(mediaID).media();
    if (movie.node.upnpClass != videoClass)
        return {};
    const Record video = recordForID(mediaID);

    QList<SubtitleFile> files;
    for (const AttachedSubtitle& attachment : m_attachedSubtitles.value(mediaID)) {
        // A missing or replaced attached file stays attached and is listed again once it is back.
        try {
            files.append(manualSubtitle(attachment, movie));
        } catch (const Failure<MediaLibraryError>&) {
        }
    }
    try {
        files.append(automaticSubtitles(video, movie));
    } catch (const Failure<MediaLibraryError>&) {
        if (files.isEmpty())
            throw;
    }

    const QString preferred = m_preferredSubtitles.value(mediaID);
    const QString movieStem = MediaSidecarNames::stem(movie.name()).toLower();
    std::stable_sort(files.begin(), files.end(), [&](const SubtitleFile& a, const SubtitleFile& b) {
        const MediaSubtitle& x = a.subtitle;
        const MediaSubtitle& y = b.subtitle;
        const bool xPreferred = !preferred.isEmpty() && x.id == preferred;
        const bool yPreferred = !preferred.isEmpty() && y.id == preferred;
        if (xPreferred != yPreferred)
            return xPreferred;
        if (x.isAutomatic != y.isAutomatic)
            return !x.isAutomatic;
        const bool xExact = MediaSidecarNames::stem(x.name).toLower() == movieStem;
        const bool yExact = MediaSidecarNames::stem(y.name).toLower() == movieStem;
        if (xExact != yExact)
            return xExact;
        return platform::compareNumericCaseInsensitive(x.name, y.name) < 0;
    });
    return files;
}

QList<MediaSubtitle> MediaLibrary::subtitles(const QString& mediaID)
{
    Guard guard(m_lock);
    QList<MediaSubtitle> out;
    for (const SubtitleFile& file : subtitleFiles(mediaID))
        out.append(file.subtitle);
    return out;
}

QHash<QString, MediaSubtitle> MediaLibrary::firstSubtitles(const QList<LibraryNode>& nodes)
{
    Guard guard(m_lock);
    QHash<QString, MediaSubtitle> first;
    // The sidecar index of each folder the videos lie in (none: it could not be read, so each
    // video takes the full look-up). Root files each have a companion folder of their own.
    QHash<QString, std::optional<SubtitleDirectoryIndex>> indexes;
    for (const LibraryNode& node : nodes) {
        if (node.kind != LibraryNode::Kind::file || node.upnpClass != videoClass)
            continue;
        bool named = !m_attachedSubtitles.value(node.id).isEmpty();
        if (!named) {
            const QString folder = node.parentID + u'|' + node.sourceID;
            auto index = indexes.find(folder);
            if (index == indexes.end()) {
                std::optional<SubtitleDirectoryIndex> read;
                try {
                    const std::optional<AdjacentDirectory> directory = adjacentDirectory(recordForID(node.id));
                    read = directory ? sidecarIndex(*directory) : SubtitleDirectoryIndex{};
                } catch (const Failure<MediaLibraryError>&) {
                }
                index = indexes.insert(folder, read);
            }
            // automaticSubtitles finds nothing for a movie that no grade of the index names.
            named = !*index || (*index)->exactCaptions.contains(node.name) || (*index)->releaseCaptions.contains(node.name)
                    || ((*index)->looseCaptions && (*index)->looseCaptions->movie == node.name);
        }
        if (!named)
            continue;
        try {
            const QList<MediaSubtitle> list = subtitles(node.id);
            if (!list.isEmpty())
                first.insert(node.id, list.first());
        } catch (const Failure<MediaLibraryError>&) {
            // A video that cannot be looked up offers no subtitle.
        }
    }
    return first;
}

MediaSubtitle MediaLibrary::attachSubtitle(const QUrl& url, const QString& mediaID, const QString& id)
{
    MediaSubtitle attached;
    {
        Guard guard(m_lock);
        const std::optional<QString> path = localFilePath(url);
        if (!safeID(id) || !path || !SubtitleNames::isSubtitle(url.fileName()))
            fail(MediaLibraryError::unsupportedSubtitle);
        const ResolvedMedia movie = resolveFile(mediaID);
        if (movie.node.upnpClass != videoClass)
            fail(MediaLibraryError::invalidArguments);

        const struct stat info = fileInfo(*path);
        if (kind(info) != LibraryNode::Kind::file || info.st_size > maximumSubtitleBytes)
            fail(MediaLibraryError::unsupportedSubtitle);
        const std::optional<QString> resolved = resolvedPath(*path);
        if (!resolved)
            fail(MediaLibraryError::unavailable);
        const AttachedSubtitle attachment{id, mediaID, QUrl::fromLocalFile(*resolved), static_cast<quint64>(info.st_dev),
                                          static_cast<quint64>(info.st_ino)};
        attached = manualSubtitle(attachment, movie).subtitle;

        QList<AttachedSubtitle>& list = m_attachedSubtitles[mediaID];
        const auto sameURL = std::find_if(list.begin(), list.end(), [&](const AttachedSubtitle& a) { return a.url == attachment.url; });
        const bool known = sameURL != list.end()
            || std::any_of(list.begin(), list.end(), [&](const AttachedSubtitle& a) { return a.id == id; });
        if (list.size() >= maximumAttachments && !known)
            fail(MediaLibraryError::tooManyItems);

        if (sameURL != list.end() && sameURL->id != id) {
            // The file is attached already: its first attachment is chosen, the new id is not
            // stored. Choosing the file again also accepts it as it is now, so a file that was
            // replaced on disk since (an editor saving by rename) is offered again.
            AttachedSubtitle updated = *sameURL;
            updated.device = attachment.device;
            updated.inode = attachment.inode;
            attached = manualSubtitle(updated, movie).subtitle;
            *sameURL = updated;
            m_preferredSubtitles.insert(mediaID, updated.id);
        } else {
            list.removeIf([&](const AttachedSubtitle& a) { return a.id == id; });
            list.append(attachment);
            m_preferredSubtitles.insert(mediaID, id);
        }
        ++m_currentVersion;
    }
    notifyObservers();
    return attached;
}

bool MediaLibrary::removeSubtitle(const QString& id, const QString& mediaID)
{
    {
        Guard guard(m_lock);
        const auto list = m_attachedSubtitles.find(mediaID);
        if (list == m_attachedSubtitles.end() || list->removeIf([&](const AttachedSubtitle& a) { return a.id == id; }) == 0)
            return false;
        if (m_preferredSubtitles.value(mediaID) == id)
            m_preferredSubtitles.remove(mediaID);
        ++m_currentVersion;
    }
    notifyObservers();
    return true;
}

void MediaLibrary::clearAttachedSubtitles()
{
    {
        Guard guard(m_lock);
        m_attachedSubtitles.clear();
        m_preferredSubtitles.clear();
        ++m_currentVersion;
    }
    notifyObservers();
}

void MediaLibrary::setPreferredSubtitle(const std::optional<QString>& id, const QString& mediaID)
{
    {
        Guard guard(m_lock);
        resolveFile(mediaID);
        const auto remembered = m_preferredSubtitles.constFind(mediaID);
        if (id) {
            const QList<SubtitleFile> files = subtitleFiles(mediaID);
            if (std::none_of(files.begin(), files.end(), [&](const SubtitleFile& f) { return f.subtitle.id == *id; }))
                fail(MediaLibraryError::notFound);
            if (remembered != m_preferredSubtitles.constEnd() && *remembered == *id)
                return;
            m_preferredSubtitles.insert(mediaID, *id);
        } else {
            if (remembered == m_preferredSubtitles.constEnd())
                return;
            m_preferredSubtitles.remove(mediaID);
        }
        ++m_currentVersion;
    }
    notifyObservers();
}

QString MediaLibrary::subtitleSignature(const QString& mediaID)
{
    Guard guard(m_lock);
    const QList<MediaSubtitle> list = subtitles(mediaID);
    if (list.isEmpty())
        return QStringLiteral("none");
    return stableID(list.first().id + u'|' + list.first().revision);
}

OpenMediaFile MediaLibrary::openSubtitle(const QString& id, const QString& mediaID)
{
    Guard guard(m_lock);
    const QList<SubtitleFile> files = subtitleFiles(mediaID);
    const auto entry = std::find_if(files.begin(), files.end(), [&](const SubtitleFile& f) { return f.subtitle.id == id; });
    if (entry == files.end())
        fail(MediaLibraryError::notFound);

    UniqueFd file;
    QUrl url;
    if (entry->record) {
        file = openRecord(*entry->record);
        url = fileURL(sourceForID(entry->record->sourceID), entry->record->components);
    } else if (entry->companionName) {
        const std::optional<AdjacentDirectory> directory = adjacentDirectory(recordForID(mediaID));
        if (!directory)
            fail(MediaLibraryError::notFound);
        file.reset(::openat(directory->descriptor.get(), QFile::encodeName(*entry->companionName).constData(), fileOpenFlags));
        url = appendedURL(directory->url, {*entry->companionName});
    } else {
        file.reset(::open(QFile::encodeName(entry->url->toLocalFile()).constData(), fileOpenFlags));
        url = *entry->url;
    }
    if (!file)
        fail(MediaLibraryError::unavailable);

    // Still the file that was listed: the same ETag as when the list was made just now.
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || etag(info) != etag(entry->info))
        fail(MediaLibraryError::unavailable);

    const MediaSubtitle& subtitle = entry->subtitle;
    LibraryNode node;
    node.id = subtitle.id;
    node.parentID = mediaID;
    node.sourceID = subtitle.sourceID;
    node.name = subtitle.name;
    node.kind = LibraryNode::Kind::file;
    node.size = info.st_size;
    node.mime = subtitle.mime;
    node.upnpClass = QStringLiteral("object.item.textItem");
    node.route = subtitle.route();
    return OpenMediaFile(std::move(file), resolvedMedia(node, url, info));
}

} // namespace corvane
