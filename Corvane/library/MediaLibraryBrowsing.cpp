// Opening records by descriptor, listing folders, browsing with sorting and paging, and
// resolving item ids to open files.
#include "Corvane/library/MediaLibrary.h"

#include "Corvane/common/ParallelRanges.h"
#include "Corvane/platform/TextServices.h"

#include <QFile>

#include <algorithm>
#include <map>
#include <cerrno>
#include <ctime>
#include <future>
#include <memory>
#include <numeric>
#include <vector>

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
    // Each name is folded once, not at each of its comparisons; what the order needs of each
    // node is sorted together, and the nodes are moved into that order after.
    struct Entry {
        platform::NumericSortKey key{QString()};
        Kind kind = Kind::file;
        qsizetype index = 0;
    };
    const auto before = [&](const Entry& x, const Entry& y) {
        // Folders come first in both directions.
        if (x.kind != y.kind)
            return x.kind == Kind::folder;
        int compared = platform::NumericSortKey::compare(x.key, y.key);
        if (compared == 0) {
            const LibraryNode& a = nodes.at(x.index);
            const LibraryNode& b = nodes.at(y.index);
            compared = a.name == b.name ? QString::compare(a.id, b.id) : compareBytes(a.name, b.name);
        }
        return descending ? compared > 0 : compared < 0;
    };
    // The order is total (names, then bytes, then ids decide), so a long folder's keys are made
    // and its runs sorted on a few threads, and the sorted runs merged here, in the same order
    // one sort would give.
    const long long count = nodes.size();
    const long long runSize = std::max(1024LL, (count + 7) / 8);
    std::vector<Entry> entries(static_cast<size_t>(count));
    forEachRange(count, runSize, 4, [&](long long begin, long long end) {
        for (long long i = begin; i < end; ++i)
            entries[static_cast<size_t>(i)] = Entry{platform::NumericSortKey(nodes.at(i).name), nodes.at(i).kind, i};
        std::sort(entries.begin() + begin, entries.begin() + end, before);
    });
    // Neighbouring runs merged pair by pair, then the pairs, and so on.
    const auto at = [&](long long item) { return entries.begin() + std::min(count, item); };
    for (long long width = runSize; width < count; width *= 2) {
        for (long long begin = 0; begin + width < count; begin += 2 * width)
            std::inplace_merge(at(begin), at(begin + width), at(begin + 2 * width), before);
    }
    QList<LibraryNode> sorted;
    sorted.reserve(nodes.size());
    for (const Entry& entry : entries)
        sorted.append(std::move(nodes[entry.index]));
    nodes = std::move(sorted);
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

// The same folder, its entries unchanged as far as its status shows.
bool sameFolderStatus(const struct stat& a, const struct stat& b)
{
    const auto sameTime = [](const timespec& x, const timespec& y) { return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec; };
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && sameTime(a.st_mtim, b.st_mtim) && sameTime(a.st_ctim, b.st_ctim);
}

// A file to share among pages, or nothing.
SharedListedFile shared(std::optional<ListedFile> file)
{
    return file ? std::make_shared<const ListedFile>(std::move(*file)) : nullptr;
}

QHash<QString, SharedListedFile> sharedListed(QHash<QString, ListedFile> files)
{
    QHash<QString, SharedListedFile> out;
    out.reserve(files.size());
    for (auto it = files.begin(); it != files.end(); ++it)
        out.emplace(it.key(), std::make_shared<const ListedFile>(std::move(it.value())));
    return out;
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

QList<LibraryNode> MediaLibrary::children(const Record& folder, bool readStatuses, SidecarNames* sidecars,
                                          const std::function<void()>& read)
{
    Guard guard(m_lock);
    UniqueFd fd = openRecord(folder);
    std::unique_ptr<DIR, DirectoryCloser> dir(::fdopendir(fd.get()));
    if (!dir)
        fail(MediaLibraryError::unavailable);
    fd.release(); // the directory stream owns it now
    const int folderFd = ::dirfd(dir.get());

    // The entries kept, as read; then their records and nodes, with room made for all of them.
    struct Kept {
        QString name;
        Kind kind;
        struct stat info;
        QString mime; // a file's
    };
    std::vector<Kept> kept;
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
        QString name = QString::fromUtf8(bytes);
        // A name that is not valid UTF-8 cannot be named again later: skip it.
        if (name.toUtf8() != bytes)
            continue;
        // The kind the folder gives for the entry is the kind its status would give (a link,
        // a device, a socket or a pipe is none of the two); the folder may not know it.
        struct stat info {};
        std::optional<Kind> kind;
        bool regular = false;
        if (!readStatuses && (entry->d_type == DT_DIR || entry->d_type == DT_REG)) {
            kind = entry->d_type == DT_DIR ? Kind::folder : Kind::file;
            regular = entry->d_type == DT_REG;
        } else if (!readStatuses && entry->d_type != DT_UNKNOWN) {
            continue;
        } else {
            if (::fstatat(folderFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            kind = listableKind(info);
            regular = S_ISREG(info.st_mode);
        }
        if (!kind && !(sidecars && regular))
            continue;
        // The extension, lower-cased once for both of its uses.
        const QString extension = platform::pathExtension(name).toLower();
        if (sidecars && regular)
            sidecars->add(name, extension);
        if (!kind)
            continue;
        if (*kind == Kind::folder) {
            kept.push_back(Kept{std::move(name), *kind, info, {}});
            continue;
        }
        if (const QString* mime = mimeTypeOf(extension))
            kept.push_back(Kept{std::move(name), *kind, info, *mime});
    }

    if (read)
        read();

    // The keys of the children's ids (as itemID makes them) differ only after this.
    QString keyPrefix = folder.sourceID + QChar(u'\0');
    if (!folder.components.isEmpty())
        keyPrefix += folder.components.join(u'/') + u'/';
    // Each child's record and node depend on its entry alone: a long folder's are made on a
    // few threads, each into its own place, and registered here in the order read.
    std::vector<Record> records(kept.size());
    QList<LibraryNode> nodes(static_cast<qsizetype>(kept.size()));
    LibraryNode* const places = nodes.data();
    forEachRange(static_cast<long long>(kept.size()), 256, 4, [&](long long begin, long long end) {
        for (long long i = begin; i < end; ++i) {
            Kept& entry = kept[static_cast<size_t>(i)];
            Record& child = records[static_cast<size_t>(i)];
            child.components = folder.components;
            child.components.append(entry.name);
            child.id = stableID({QStringView(keyPrefix), QStringView(entry.name)});
            child.parentID = folder.id;
            child.sourceID = folder.sourceID;
            child.name = std::move(entry.name);
            child.kind = entry.kind;
            places[i] = makeNode(child, entry.info, entry.mime);
            if (!readStatuses)
                places[i].size.reset();
        }
    });
    m_records.reserve(m_records.size() + static_cast<qsizetype>(records.size()));
    for (Record& child : records) {
        checkCollision(child);
        QString id = child.id;
        m_records.emplace(std::move(id), std::move(child));
    }
    return nodes;
}

LibraryNode MediaLibrary::makeNode(const Record& record, const struct stat& info) const
{
    if (record.kind == Kind::folder)
        return makeNode(record, info, QString());
    return makeNode(record, info,
                    mimeTypes().value(platform::pathExtension(record.name).toLower(),
                                      QStringLiteral("application/octet-stream")));
}

LibraryNode MediaLibrary::makeNode(const Record& record, const struct stat& info, const QString& mime) const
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
            files->byID = sharedListed(resolveListed(page.nodes, files->artwork));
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
    // The files of a page are read through the folder whose status was just read: a kept
    // listing's for their sizes of now, a new listing's for the sizes it did not read.
    LibraryPage page = cut(nodes);
    if (refreshSizes(folder, page.nodes, files, false, std::move(opened)))
        return page;
    // A file of the page changed since the folder was listed: listed again, with every
    // status read in the listing itself.
    page = cut(sortedChildren(folder, order, cached, true, nullptr, true));
    if (files) {
        // The files are read once more, for what only their own status gives (the times of a
        // resolved file); a file that fails now is only left out of `files`.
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
                                                UniqueFd* opened, bool readStatuses)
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
    const auto listing = m_folderListings.find(folder.id);
    if (!relist && listing != m_folderListings.end() && listing->version == m_currentVersion
        && sameFolderStatus(listing->status, status)) {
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
    // A folder changed within the last two seconds may change again within the granularity
    // of its time stamps (two seconds on FAT) without its status showing it: not kept.
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const auto settled = [&](const timespec& t) { return now.tv_sec - t.tv_sec > m_unsettledSeconds; };
    // The watch under which the statuses of a listing that will be kept are kept (see
    // keptStatuses) is started on another thread while the folder's entries are read: starting
    // one costs the kernel a step for every entry of the folder it knows. It is joined once
    // they are read, so that the records and the sort that follow have every processor there
    // is (the future's end joins it on every other way out too); nothing else touches the
    // watch until then. Taken before any status of the listing's files is read, it covers
    // every one.
    std::optional<bool> reportsEveryChange;
    std::future<FolderChangeWatch::Watch> watched;
    if (opened && *opened && settled(status.st_mtim) && settled(status.st_ctim)) {
        struct statfs volume {};
        reportsEveryChange = ::fstatfs(opened->get(), &volume) == 0 && decidesReadingByMode(volume.f_type);
        if (*reportsEveryChange) {
            watched = std::async(std::launch::async, [this, &folder, &status, descriptor = opened->get()] {
                return m_folderWatch.watch(folder.id, descriptor, status.st_dev, status.st_ino);
            });
        }
    }
    SidecarNames sidecars;
    QList<LibraryNode> nodes = children(folder, readStatuses, &sidecars, [&] {
        if (watched.valid())
            watched.get();
    });
    // The index its videos' pages look up, from the same read, under the ETag the folder had
    // before it (so a change made during the read is seen as one by the next look-up).
    if (!sidecars.movies.isEmpty())
        keepSidecarIndex(sidecarIndexID(folder), subtitleDirectoryIndex(sidecars, etag(status)));
    sortNodes(nodes, sort);
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (settled(status.st_mtim) && settled(status.st_ctim)) {
        if (listing != m_folderListings.end())
            m_listedNodes -= listing->sorted.constBegin()->size() * listing->sorted.size();
        // Emptied rather than trimmed, as the sidecar index cache is.
        if (m_listedNodes + nodes.size() > maximumListedNodes) {
            m_folderListings.clear();
            m_folderWatch.forgetAll();
            m_listedNodes = 0;
        }
        // A new listing keeps no file status: they are read again, under the folder's watch.
        m_folderListings.insert(folder.id, FolderListing{status, m_currentVersion, {{sort, nodes}}, {}, 0, reportsEveryChange});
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
    const int descriptor = opened.directory.descriptor.get();
    QHash<QString, KeptFile>* kept = keptStatuses(folder, descriptor);
    if (kept)
        kept->reserve(kept->size() + page.size());
    // The statuses the page needs read (its files without a kept one), on a few threads for a
    // long page: each read is a look-up of one name in the folder, independent of the others.
    struct Read {
        qsizetype index;
        struct stat info;
        bool ok;
        std::optional<SharedListedFile> listed; // with `files`: what listedFile gives for it
    };
    std::vector<Read> reads;
    reads.reserve(static_cast<size_t>(page.size()));
    // Which files have a kept status (found again below: the table's entries move as it grows).
    std::vector<bool> keptOnes(static_cast<size_t>(page.size()), false);
    for (qsizetype i = 0; i < page.size(); ++i) {
        if (page.at(i).kind != Kind::file)
            continue;
        if (kept && kept->contains(page.at(i).id))
            keptOnes[static_cast<size_t>(i)] = true;
        else
            reads.push_back(Read{i, {}, false, {}});
    }
    // What the files' ListedFiles share of the folder is read before, so that each thread only
    // reads it (the sidecar index when a video of the page may need it).
    if (files && !reads.empty()) {
        readPageFolder(opened, files->artwork && std::any_of(reads.cbegin(), reads.cend(), [&](const Read& read) {
                                   return page.at(read.index).upnpClass == u"object.item.videoItem";
                               }));
    }
    forEachRange(static_cast<long long>(reads.size()), 128, 4, [&](long long begin, long long end) {
        for (long long r = begin; r < end; ++r) {
            Read& read = reads[static_cast<size_t>(r)];
            const LibraryNode& node = page.at(read.index);
            read.ok = ::fstatat(descriptor, QFile::encodeName(node.name).constData(), &read.info, AT_SYMLINK_NOFOLLOW) == 0;
            if (read.ok && files && listableKind(read.info) == Kind::file)
                read.listed = shared(listedFile(opened, node, read.info, files->artwork));
        }
    });
    auto nextRead = reads.begin();
    for (qsizetype i = 0; i < page.size(); ++i) {
        LibraryNode& node = page[i];
        if (node.kind != Kind::file)
            continue;
        KeptFile* known = keptOnes[static_cast<size_t>(i)] ? &*kept->find(node.id) : nullptr;
        Read* read = known ? nullptr : &*nextRead++;
        struct stat info {};
        if (known) {
            info = known->info;
            ++m_keptReads;
        } else if (!read->ok || (info = read->info, listableKind(info) != Kind::file)) {
            if (passChanged)
                continue;
            return false;
        } else if (kept && info.st_nlink == 1) {
            // A file with one name: every change to it is a change in this folder. One with
            // more may change under another name, which this folder's watch never hears of.
            known = &*kept->insert(node.id, KeptFile{info, {}, false});
        }
        node.size = static_cast<qint64>(info.st_size);
        if (!files)
            continue;
        if (known && known->listed && known->artwork == files->artwork) {
            if (const SharedListedFile& file = *known->listed)
                files->byID.emplace(node.id, file);
            continue;
        }
        SharedListedFile file =
            read && read->listed ? std::move(*read->listed) : shared(listedFile(opened, node, info, files->artwork));
        // Artwork images are read afresh each time: one may be a link of another name.
        if (known && (!file || file->artwork.isEmpty())) {
            known->listed = file;
            known->artwork = files->artwork;
        }
        if (file)
            files->byID.emplace(node.id, std::move(file));
    }
    return true;
}

void MediaLibrary::keepAnew(FolderListing& listing, qint64 since)
{
    listing.files.clear();
    listing.keptSince = since;
    // Room for every file of the listing, made at once rather than page by page (each growth
    // moves every status kept).
    listing.files.reserve(listing.sorted.isEmpty() ? 0 : listing.sorted.constBegin()->size());
}

// Whether the statuses of a folder's files read on an earlier page may stand for this one.
//
// They may while the folder is watched for change notices since before they were read and no
// notice has named it since. The kernel queues a notice for the folder within the very system
// call that creates, removes, renames, writes, truncates or changes the times, owner or mode
// of a file in it, before that call returns; the queue is drained here, at the start of the
// page, so every change that finished before this page began is seen and its folder's
// statuses are read afresh. A change that lands after the drain, while the page is being
// answered, is the same race as a status read a moment before the change, as every page had
// before: the answer describes the file as it was when the page began, the next page sees the
// change, and a file that has become something else is refused when it is fetched, as ever.
// What notices cannot vouch for is read every time: files with more than one name (changed
// under a name in another folder), folders on file systems whose changes may come from
// elsewhere (network, FUSE, overlays: not ones whose reading the kernel decides by the mode
// bits), any folder that cannot be watched, and every folder once notices were lost (a queue
// overflow). The folder's own status and its root's identity are still read on every page.
// Two changes reach no watch of the folder: a write through a shared memory mapping, and a
// second name made for a file after its status was kept (link() notifies the file alone),
// so that a change under that name goes unheard too. For them kept statuses stand for at
// most maximumKeptSeconds; in the meantime a page may give such a file's former size and
// times, never another file: the file sent when it is fetched is opened and read then.
QHash<QString, MediaLibrary::KeptFile>* MediaLibrary::keptStatuses(const Record& folder, int descriptor)
{
    m_folderWatch.drain([this](const QString& key) {
        const auto changed = m_folderListings.find(key);
        if (changed != m_folderListings.end())
            changed->files.clear();
    });
    const auto listing = m_folderListings.find(folder.id);
    if (listing == m_folderListings.end() || listing->version != m_currentVersion)
        return nullptr;
    // Only the folder that was listed: its status as it was when its listing was made.
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !sameFolderStatus(listing->status, status))
        return nullptr;
    if (!listing->reportsEveryChange) {
        struct statfs volume {};
        listing->reportsEveryChange = ::fstatfs(descriptor, &volume) == 0 && decidesReadingByMode(volume.f_type);
    }
    if (!*listing->reportsEveryChange)
        return nullptr;
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    switch (m_folderWatch.watch(folder.id, descriptor, status.st_dev, status.st_ino)) {
    case FolderChangeWatch::Watch::already:
        if (listing->files.isEmpty() || now.tv_sec - listing->keptSince > maximumKeptSeconds)
            keepAnew(*listing, now.tv_sec);
        return &listing->files;
    case FolderChangeWatch::Watch::started:
        // Statuses read before the watch began are covered by no notice.
        keepAnew(*listing, now.tv_sec);
        return &listing->files;
    case FolderChangeWatch::Watch::unavailable:
        listing->files.clear();
        return nullptr;
    }
    return nullptr;
}

void MediaLibrary::readPageFolder(PageFolder& folder, bool index)
{
    if (!folder.path) {
        QString path = folder.directory.url.toLocalFile();
        if (!path.endsWith(u'/'))
            path.append(u'/');
        folder.path = path;
        struct statfs volume {};
        folder.modeDecidesReading =
            ::fstatfs(folder.directory.descriptor.get(), &volume) == 0 && decidesReadingByMode(volume.f_type);
    }
    if (index && !folder.indexRead) {
        folder.indexRead = true;
        try {
            folder.index = sidecarIndex(folder.directory);
        } catch (const Failure<MediaLibraryError>&) {
            // A folder whose index cannot be read gives its videos no artwork.
        }
    }
}

std::optional<ListedFile> MediaLibrary::listedFile(PageFolder& folder, LibraryNode node, const struct stat& info,
                                                   bool artwork)
{
    const int descriptor = folder.directory.descriptor.get();
    readPageFolder(folder, false);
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
        readPageFolder(folder, true);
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
