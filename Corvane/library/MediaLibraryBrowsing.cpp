// Opening records by descriptor, listing folders, browsing with sorting and paging, and
// resolving item ids to open files.
#include "Corvane/library/MediaLibrary.h"

#include "Corvane/platform/TextServices.h"

#include <QFile>

#include <algorithm>
#include <map>
#include <cerrno>
#include <ctime>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace corvane {
namespace {

using Kind = LibraryNode::Kind;

// Every open: read-only, never blocking on a special file, never following a link, never
// inherited by a child process.
constexpr int openFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

bool usableComponent(const QString& component)
{
    return !component.isEmpty() && component != u"." && component != u".." && !component.contains(u'/')
           && !component.contains(QChar(u'\0'));
}

struct DirectoryCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

int compareBytes(const QString& a, const QString& b)
{
    const QByteArray x = a.toUtf8(), y = b.toUtf8();
    return x < y ? -1 : (y < x ? 1 : 0);
}

void sortNodes(QList<LibraryNode>& nodes, const QString& sort)
{
    const bool descending = sort == u"-dc:title";
    std::sort(nodes.begin(), nodes.end(), [descending](const LibraryNode& a, const LibraryNode& b) {
        // Folders come first in both directions.
        if (a.kind != b.kind)
            return a.kind == Kind::folder;
        int order = platform::compareNumericCaseInsensitive(a.name, b.name);
        if (order == 0)
            order = a.name == b.name ? QString::compare(a.id, b.id) : compareBytes(a.name, b.name);
        return descending ? order > 0 : order < 0;
    });
}

// Local file systems whose permission check is the kernel's own reading of the mode bits
// and access control lists; network and FUSE file systems (whose servers decide) and
// overlays (which check two layers) are left out.
bool decidesReadingByMode(__fsword_t type)
{
    switch (type) {
    case 0xEF53:     // ext2, ext3, ext4
    case 0x58465342: // xfs
    case 0x9123683E: // btrfs
    case 0x01021994: // tmpfs
    case 0xF2F52010: // f2fs
    case 0x4d44:     // vfat
    case 0x2011BAB0: // exfat
    case 0x7366746e: // ntfs3
        return true;
    default:
        return false;
    }
}

} // namespace

MediaLibrary::Record MediaLibrary::recordForID(const QString& id) const
{
    Guard guard(m_lock);
    const auto it = m_records.constFind(id);
    if (it == m_records.constEnd() || !hasSource(it->sourceID))
        fail(MediaLibraryError::notFound);
    return *it;
}

SharedSource MediaLibrary::sourceForID(const QString& sourceID) const
{
    Guard guard(m_lock);
    for (const SharedSource& root : m_roots) {
        if (root.id == sourceID)
            return root;
    }
    fail(MediaLibraryError::notFound);
}

UniqueFd MediaLibrary::openRecord(const Record& record) const
{
    Guard guard(m_lock);
    const SharedSource root = sourceForID(record.sourceID);
    if (!std::all_of(record.components.begin(), record.components.end(), usableComponent))
        fail(MediaLibraryError::notFound);

    const QByteArray rootPath = QFile::encodeName(root.url.toLocalFile());
    if (rootPath.isEmpty() || rootPath.contains('\0'))
        fail(MediaLibraryError::unavailable);
    UniqueFd fd(::open(rootPath.constData(), openFlags | (root.kind == Kind::folder ? O_DIRECTORY : 0)));
    if (!fd)
        fail(MediaLibraryError::unavailable);

    // The path may now name another file (a folder deleted and made again, another volume
    // mounted there): only the file that was shared is accepted.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        fail(MediaLibraryError::unavailable);
    const auto identity = m_sourceIdentities.constFind(root.id);
    if (identity == m_sourceIdentities.constEnd() || !identity->matches(info))
        fail(MediaLibraryError::unavailable);

    for (qsizetype i = 0; i < record.components.size(); ++i) {
        const bool last = i == record.components.size() - 1;
        const bool directory = !last || record.kind == Kind::folder;
        UniqueFd next(::openat(fd.get(), QFile::encodeName(record.components[i]).constData(),
                               openFlags | (directory ? O_DIRECTORY : 0)));
        if (!next)
            fail(MediaLibraryError::unavailable);
        fd = std::move(next);
    }
    return fd;
}

void MediaLibrary::checkCollision(const Record& record) const
{
    const auto existing = m_records.constFind(record.id);
    if (existing != m_records.constEnd()
        && (existing->sourceID != record.sourceID || existing->components != record.components))
        fail(MediaLibraryError::unavailable);
}

void MediaLibrary::registerRecord(const Record& record)
{
    Guard guard(m_lock);
    checkCollision(record);
    m_records.insert(record.id, record);
}

QList<LibraryNode> MediaLibrary::children(const Record& folder)
{
    Guard guard(m_lock);
    UniqueFd fd = openRecord(folder);
    std::unique_ptr<DIR, DirectoryCloser> dir(::fdopendir(fd.get()));
    if (!dir)
        fail(MediaLibraryError::unavailable);
    fd.release(); // the directory stream owns it now
    const int folderFd = ::dirfd(dir.get());

    QList<LibraryNode> nodes;
    int visible = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            // A read error would otherwise pass for the end of a shorter folder.
            if (errno != 0)
                fail(MediaLibraryError::unavailable);
            break;
        }
        if (entry->d_name[0] == '.')
            continue;
        // Every visible name counts, whatever the steps below make of it.
        if (++visible > maximumEntries)
            fail(MediaLibraryError::tooManyItems);

        const QByteArray bytes(entry->d_name);
        const QString name = QString::fromUtf8(bytes);
        // A name that is not valid UTF-8 cannot be named again later: skip it.
        if (name.toUtf8() != bytes)
            continue;
        struct stat info {};
        if (::fstatat(folderFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const auto kind = listableKind(info);
        if (!kind || (*kind == Kind::file && !supportsMediaFile(name)))
            continue;

        Record child;
        child.components = folder.components;
        child.components.append(name);
        child.id = itemID(folder.sourceID, child.components);
        child.parentID = folder.id;
        child.sourceID = folder.sourceID;
        child.name = name;
        child.kind = *kind;
        registerRecord(child);
        nodes.append(makeNode(child, info));
    }
    return nodes;
}

LibraryNode MediaLibrary::makeNode(const Record& record, const struct stat& info) const
{
    LibraryNode node;
    node.id = record.id;
    node.parentID = record.parentID;
    node.sourceID = record.sourceID;
    node.name = record.name;
    node.kind = record.kind;
    if (record.kind == Kind::folder) {
        node.upnpClass = QStringLiteral("object.container.storageFolder");
        return node;
    }
    const QString mime = mimeTypes().value(platform::pathExtension(record.name).toLower(),
                                           QStringLiteral("application/octet-stream"));
    if (mime.startsWith(u"audio/"))
        node.upnpClass = QStringLiteral("object.item.audioItem.musicTrack");
    else if (mime.startsWith(u"image/"))
        node.upnpClass = QStringLiteral("object.item.imageItem.photo");
    else
        node.upnpClass = QStringLiteral("object.item.videoItem");
    node.mime = mime;
    node.size = static_cast<qint64>(info.st_size);
    node.route = route(record.id, record.name);
    return node;
}

LibraryNode MediaLibrary::node(const Record& record) const
{
    Guard guard(m_lock);
    const UniqueFd fd = openRecord(record);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        fail(MediaLibraryError::unavailable);
    if (kind(info) != record.kind)
        fail(MediaLibraryError::unavailable);
    return makeNode(record, info);
}

QList<LibraryNode> MediaLibrary::availableRootNodes() const
{
    Guard guard(m_lock);
    QList<LibraryNode> nodes;
    for (const SharedSource& root : m_roots) {
        const auto record = m_records.constFind(root.id);
        if (record == m_records.constEnd())
            continue;
        try {
            nodes.append(node(*record));
        } catch (const Failure<MediaLibraryError>&) {
            // Unmounted, deleted or replaced roots are simply not listed.
        }
    }
    return nodes;
}

LibraryPage MediaLibrary::browse(const QString& objectID, qint64 start, qint64 count, bool metadata,
                                 const QString& sort)
{
    return browse(objectID, start, count, metadata, sort, nullptr);
}

LibraryPage MediaLibrary::browse(const QString& objectID, qint64 start, qint64 count, bool metadata,
                                 const QString& sort, ListedFiles* files)
{
    constexpr qint64 maximum = 4294967295LL;
    if (start < 0 || start > maximum || count < 0 || count > maximum)
        fail(MediaLibraryError::invalidArguments);
    if (!sort.isEmpty() && sort != u"+dc:title" && sort != u"-dc:title")
        fail(MediaLibraryError::unsupportedSort);

    Guard guard(m_lock);
    const bool top = objectID == u"0";
    // A page of roots or a single item: its files are resolved on their own.
    const auto withFiles = [&](LibraryPage page) {
        if (files)
            files->byID = resolveListed(page.nodes, files->artwork);
        return page;
    };
    if (metadata) {
        if (!top)
            return withFiles(LibraryPage{{node(recordForID(objectID))}, 1});
        LibraryNode container;
        container.id = QStringLiteral("0");
        container.parentID = QStringLiteral("-1");
        container.name = QStringLiteral("Corvane");
        container.kind = Kind::folder;
        container.upnpClass = QStringLiteral("object.container.storageFolder");
        container.childCount = static_cast<int>(availableRootNodes().size());
        return withFiles(LibraryPage{{container}, 1});
    }

    const auto cut = [&](const QList<LibraryNode>& nodes) {
        const qint64 total = nodes.size();
        const qint64 first = std::min(start, total);
        const qint64 end = count == 0 ? total : std::min(first + count, total);
        return LibraryPage{nodes.mid(first, end - first), static_cast<int>(total)};
    };
    if (top) {
        // Without a sort the roots keep the order in which they were added.
        QList<LibraryNode> nodes = availableRootNodes();
        if (!sort.isEmpty())
            sortNodes(nodes, sort);
        return withFiles(cut(nodes));
    }

    const Record folder = recordForID(objectID);
    if (folder.kind != Kind::folder)
        fail(MediaLibraryError::notContainer);
    const QString order = sort.isEmpty() ? QStringLiteral("+dc:title") : sort;
    bool cached = false;
    UniqueFd opened;
    QList<LibraryNode> nodes = sortedChildren(folder, order, cached, false, &opened);
    if (cached) {
        // The files are read through the folder whose status was just found unchanged.
        LibraryPage page = cut(nodes);
        if (refreshSizes(folder, page.nodes, files, false, std::move(opened)))
            return page;
        nodes = sortedChildren(folder, order, cached, true);
    }
    LibraryPage page = cut(nodes);
    if (files) {
        // Just listed: the files are read once more, for what only their own status gives (the
        // times of a resolved file); a file that fails now is only left out of `files`.
        try {
            QList<LibraryNode> listed = page.nodes;
            refreshSizes(folder, listed, files, true);
        } catch (const Failure<MediaLibraryError>&) {
            files->byID.clear();
        }
    }
    return page;
}

QList<LibraryNode> MediaLibrary::sortedChildren(const Record& folder, const QString& sort, bool& cached, bool relist,
                                                UniqueFd* opened)
{
    Guard guard(m_lock);
    struct stat status {};
    {
        UniqueFd fd = openRecord(folder);
        if (::fstat(fd.get(), &status) != 0)
            fail(MediaLibraryError::unavailable);
        if (opened)
            *opened = std::move(fd);
    }
    const auto sameTime = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    const auto listing = m_folderListings.find(folder.id);
    if (!relist && listing != m_folderListings.end() && listing->version == m_currentVersion
        && listing->status.st_dev == status.st_dev && listing->status.st_ino == status.st_ino
        && sameTime(listing->status.st_mtim, status.st_mtim) && sameTime(listing->status.st_ctim, status.st_ctim)) {
        cached = true;
        const auto sorted = listing->sorted.constFind(sort);
        if (sorted != listing->sorted.constEnd())
            return *sorted;
        QList<LibraryNode> nodes = listing->sorted.constBegin().value();
        sortNodes(nodes, sort);
        listing->sorted.insert(sort, nodes);
        m_listedNodes += nodes.size();
        return nodes;
    }

    cached = false;
    QList<LibraryNode> nodes = children(folder);
    sortNodes(nodes, sort);
    // A folder changed within the last two seconds may change again within the granularity
    // of its time stamps (two seconds on FAT) without its status showing it: not kept.
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const auto settled = [&](const timespec& t) { return now.tv_sec - t.tv_sec > 2; };
    if (settled(status.st_mtim) && settled(status.st_ctim)) {
        if (listing != m_folderListings.end())
            m_listedNodes -= listing->sorted.constBegin()->size() * listing->sorted.size();
        // Emptied rather than trimmed, as the sidecar index cache is.
        if (m_listedNodes + nodes.size() > maximumListedNodes) {
            m_folderListings.clear();
            m_listedNodes = 0;
        }
        m_folderListings.insert(folder.id, FolderListing{status, m_currentVersion, {{sort, nodes}}});
        m_listedNodes += nodes.size();
    }
    return nodes;
}

bool MediaLibrary::refreshSizes(const Record& folder, QList<LibraryNode>& page, ListedFiles* files, bool passChanged,
                                UniqueFd folderFd)
{
    Guard guard(m_lock);
    if (files) {
        files->byID.clear();
        files->byID.reserve(page.size());
    }
    PageFolder opened = pageFolder(folder, std::move(folderFd));
    for (LibraryNode& node : page) {
        if (node.kind != Kind::file)
            continue;
        struct stat info {};
        if (::fstatat(opened.directory.descriptor.get(), QFile::encodeName(node.name).constData(), &info,
                      AT_SYMLINK_NOFOLLOW) != 0
            || listableKind(info) != Kind::file) {
            if (passChanged)
                continue;
            return false;
        }
        node.size = static_cast<qint64>(info.st_size);
        if (files) {
            if (std::optional<ListedFile> file = listedFile(opened, node, info, files->artwork))
                files->byID.emplace(node.id, std::move(*file));
        }
    }
    return true;
}

std::optional<ListedFile> MediaLibrary::listedFile(PageFolder& folder, LibraryNode node, const struct stat& info,
                                                   bool artwork)
{
    const int descriptor = folder.directory.descriptor.get();
    if (!folder.path) {
        QString path = folder.directory.url.toLocalFile();
        if (!path.endsWith(u'/'))
            path.append(u'/');
        folder.path = path;
        struct statfs volume {};
        folder.modeDecidesReading = ::fstatfs(descriptor, &volume) == 0 && decidesReadingByMode(volume.f_type);
    }
    // What opening the file by name would accept: no link, a regular file this process may
    // read (an open for reading would be refused otherwise). On a local file system the
    // owner's read bit answers for the owner (an access control list never narrows the
    // owner's entry); everyone else, and every other file system, asks the kernel.
    static const uid_t effectiveUser = ::geteuid();
    const bool ownerMayRead = folder.modeDecidesReading && info.st_uid == effectiveUser && (info.st_mode & S_IRUSR);
    if (!S_ISREG(info.st_mode)
        || (!ownerMayRead
            && ::faccessat(descriptor, QFile::encodeName(node.name).constData(), R_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW)
                   != 0))
        return std::nullopt;
    node.size = static_cast<qint64>(info.st_size);
    ListedFile file{resolvedMedia(node, QUrl::fromLocalFile(*folder.path + node.name), info), {}};
    if (artwork && node.upnpClass == u"object.item.videoItem") {
        if (!folder.indexRead) {
            folder.indexRead = true;
            try {
                folder.index = sidecarIndex(folder.directory);
            } catch (const Failure<MediaLibraryError>&) {
                // A folder whose index cannot be read gives its videos no artwork.
            }
        }
        if (folder.index)
            file.artwork = artworkIn(descriptor, *folder.index, node.id, node.name, node.sourceID);
    }
    return file;
}

QString MediaLibrary::knownFileRoute(const QString& id) const
{
    Guard guard(m_lock);
    const Record record = recordForID(id);
    if (record.kind == Kind::folder)
        fail(MediaLibraryError::notContainer);
    return route(record.id, record.name);
}

QUrl MediaLibrary::fileURL(const SharedSource& root, const QStringList& components) const
{
    return appendedURL(root.url, components);
}

QUrl MediaLibrary::appendedURL(const QUrl& folder, const QStringList& components)
{
    QString path = folder.toLocalFile();
    for (const QString& component : components) {
        if (!path.endsWith(u'/'))
            path.append(u'/');
        path.append(component);
    }
    return QUrl::fromLocalFile(path);
}

ResolvedMedia MediaLibrary::resolvedMedia(const LibraryNode& node, const QUrl& url, const struct stat& info)
{
    ResolvedMedia media;
    media.node = node;
    media.url = url;
    media.size = static_cast<qint64>(info.st_size);
    media.modified = QDateTime::fromMSecsSinceEpoch(
        static_cast<qint64>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000, Qt::UTC);
    media.etag = etag(info);
    media.device = static_cast<quint64>(info.st_dev);
    media.inode = static_cast<quint64>(info.st_ino);
    return media;
}

OpenMediaFile MediaLibrary::openFileLocked(const QString& id) const
{
    Guard guard(m_lock);
    const Record record = recordForID(id);
    if (record.kind == Kind::folder)
        fail(MediaLibraryError::notContainer);
    UniqueFd fd = openRecord(record);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        fail(MediaLibraryError::unavailable);
    const SharedSource root = sourceForID(record.sourceID);

    return OpenMediaFile(std::move(fd), resolvedMedia(makeNode(record, info), fileURL(root, record.components), info));
}

OpenMediaFile MediaLibrary::openFile(const QString& id) const
{
    return openFileLocked(id);
}

ResolvedMedia MediaLibrary::resolveFile(const QString& id) const
{
    return openFileLocked(id).media();
}

QHash<QString, ListedFile> MediaLibrary::resolveListed(const QList<LibraryNode>& nodes, bool artwork)
{
    Guard guard(m_lock);
    QHash<QString, ListedFile> out;
    // Each folder of the nodes, opened once: nothing when its walk from the root failed, so
    // that none of its files resolves, as each file's own walk would have failed there too.
    std::map<QString, std::optional<PageFolder>> folders;

    for (const LibraryNode& node : nodes) {
        if (node.kind != Kind::file || out.contains(node.id))
            continue;
        Record record;
        SharedSource root;
        try {
            record = recordForID(node.id);
            root = sourceForID(record.sourceID);
        } catch (const Failure<MediaLibraryError>&) {
            continue;
        }
        if (record.kind != Kind::file)
            continue;
        if (root.kind != Kind::folder || record.components.isEmpty()) {
            // A shared single file: its own look-ups (its companion folder is checked there).
            try {
                ListedFile file{resolveFile(node.id), {}};
                if (artwork) {
                    try {
                        file.artwork = artworkCandidates(node.id);
                    } catch (const Failure<MediaLibraryError>&) {
                    }
                }
                out.emplace(node.id, std::move(file));
            } catch (const Failure<MediaLibraryError>&) {
            }
            continue;
        }

        Record parent;
        parent.id = record.parentID;
        parent.sourceID = record.sourceID;
        parent.components = record.components.first(record.components.size() - 1);
        parent.kind = Kind::folder;
        auto [found, added] = folders.try_emplace(parent.sourceID + u'|' + parent.components.join(u'/'));
        std::optional<PageFolder>& folder = found->second;
        if (added) {
            try {
                folder = pageFolder(parent);
            } catch (const Failure<MediaLibraryError>&) {
            }
        }
        if (!folder || !usableComponent(record.name) || record.components.last() != record.name)
            continue;
        struct stat info {};
        if (::fstatat(folder->directory.descriptor.get(), QFile::encodeName(record.name).constData(), &info,
                      AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (std::optional<ListedFile> file = listedFile(*folder, makeNode(record, info), info, artwork))
            out.emplace(node.id, std::move(*file));
    }
    return out;
}

std::optional<ResolvedMedia> MediaLibrary::firstFile() const
{
    Guard guard(m_lock);
    const QList<SharedSource> roots = m_roots;
    for (const SharedSource& root : roots) {
        if (root.kind != Kind::file)
            continue;
        try {
            return openFileLocked(root.id).media();
        } catch (const Failure<MediaLibraryError>&) {
            // A broken root does not hide the next one.
        }
    }
    return std::nullopt;
}

} // namespace corvane
