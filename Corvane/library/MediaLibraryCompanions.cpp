// The companion-folder registry of MediaLibrary and the choice of the folder searched beside a
// video: its own folder inside a shared folder, or the granted folder around a shared file.

#include "Corvane/library/MediaLibrary.h"

#include "Corvane/common/Error.h"
#include "Corvane/common/LocalFileURL.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>

namespace corvane {
namespace {

constexpr int directoryOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Whether the folder still holds the shared file under its name: the entry, read without
// following a link, is the file the root was when it was shared.
bool holdsSharedFile(int folder, const QString& name, const SourceIdentity& identity)
{
    struct stat info {};
    return ::fstatat(folder, QFile::encodeName(name).constData(), &info, AT_SYMLINK_NOFOLLOW) == 0
        && identity.matches(info);
}

} // namespace

CompanionDirectory MediaLibrary::checkedCompanionDirectory(const QUrl& url, const QString& sourceID) const
{
    Guard guard(m_lock);
    const SharedSource root = sourceForID(sourceID);
    const LibraryNode node = openFile(sourceID).media().node;
    const std::optional<QString> path = localFilePath(url);
    if (root.kind != LibraryNode::Kind::file || node.upnpClass != u"object.item.videoItem" || !path)
        fail(MediaLibraryError::invalidArguments);

    const struct stat chosen = fileInfo(*path);
    if (kind(chosen) != LibraryNode::Kind::folder)
        fail(MediaLibraryError::notContainer);

    // Only the folder the shared file lies in may be granted: its grandparent or a sibling
    // would let the library read beyond what the user meant to share.
    const std::optional<QString> resolved = resolvedPath(*path);
    if (!resolved || *resolved != QFileInfo(root.url.toLocalFile()).path())
        fail(MediaLibraryError::invalidArguments);

    const UniqueFd folder(::open(QFile::encodeName(*resolved).constData(), directoryOpenFlags));
    if (!folder)
        fail(MediaLibraryError::unavailable);
    struct stat opened {};
    if (::fstat(folder.get(), &opened) != 0 || !S_ISDIR(opened.st_mode) || opened.st_dev != chosen.st_dev
        || opened.st_ino != chosen.st_ino)
        fail(MediaLibraryError::unavailable);
    if (!holdsSharedFile(folder.get(), root.name, m_sourceIdentities.value(sourceID)))
        fail(MediaLibraryError::unavailable);
    return {QUrl::fromLocalFile(*resolved), SourceIdentity::of(chosen, LibraryNode::Kind::folder)};
}

void MediaLibrary::validateCompanionDirectory(const QUrl& url, const QString& sourceID) const
{
    checkedCompanionDirectory(url, sourceID);
}

void MediaLibrary::authorizeCompanionDirectory(const QUrl& url, const QString& sourceID)
{
    {
        Guard guard(m_lock);
        const CompanionDirectory directory = checkedCompanionDirectory(url, sourceID);
        const auto existing = m_companionDirectories.constFind(sourceID);
        if (existing != m_companionDirectories.constEnd() && *existing == directory)
            return;
        m_companionDirectories.insert(sourceID, directory);
        m_subtitleDirectories.clear();
        ++m_currentVersion;
    }
    notifyObservers();
}

void MediaLibrary::removeCompanionDirectory(const QString& sourceID)
{
    {
        Guard guard(m_lock);
        if (!m_companionDirectories.remove(sourceID))
            return;
        m_subtitleDirectories.clear();
        ++m_currentVersion;
    }
    notifyObservers();
}

void MediaLibrary::clearCompanionDirectories()
{
    {
        Guard guard(m_lock);
        if (m_companionDirectories.isEmpty())
            return;
        m_companionDirectories.clear();
        m_subtitleDirectories.clear();
        ++m_currentVersion;
    }
    notifyObservers();
}

MediaLibrary::PageFolder MediaLibrary::pageFolder(const Record& folder, UniqueFd opened) const
{
    Guard guard(m_lock);
    const SharedSource root = sourceForID(folder.sourceID);
    UniqueFd descriptor = opened ? std::move(opened) : openRecord(folder);
    return PageFolder{AdjacentDirectory{std::move(descriptor), fileURL(root, folder.components), folder, sidecarIndexID(folder)},
                      {},
                      false};
}

QString MediaLibrary::sidecarIndexID(const Record& folder)
{
    return folder.sourceID + u'|' + folder.components.join(u'/');
}

std::optional<MediaLibrary::AdjacentDirectory> MediaLibrary::adjacentDirectory(const Record& video) const
{
    Guard guard(m_lock);
    const SharedSource root = sourceForID(video.sourceID);

    if (root.kind == LibraryNode::Kind::folder && !video.components.isEmpty()) {
        Record parent;
        parent.id = video.parentID;
        parent.sourceID = root.id;
        parent.components = video.components.first(video.components.size() - 1);
        parent.kind = LibraryNode::Kind::folder;
        return std::move(pageFolder(parent).directory);
    }
    if (!video.components.isEmpty())
        return std::nullopt;

    const auto companion = m_companionDirectories.constFind(root.id);
    if (companion == m_companionDirectories.constEnd())
        return std::nullopt;
    // The grant is checked again at every use: the folder may have been moved or replaced,
    // or the shared file in it swapped for another one.
    UniqueFd descriptor(::open(QFile::encodeName(companion->url.toLocalFile()).constData(), directoryOpenFlags));
    if (!descriptor)
        fail(MediaLibraryError::unavailable);
    struct stat info {};
    if (::fstat(descriptor.get(), &info) != 0 || !companion->identity.matches(info)
        || !holdsSharedFile(descriptor.get(), root.name, m_sourceIdentities.value(root.id)))
        fail(MediaLibraryError::unavailable);
    return AdjacentDirectory{std::move(descriptor), companion->url, std::nullopt, root.id + QStringLiteral("|companion")};
}

} // namespace corvane
