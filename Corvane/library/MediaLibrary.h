#pragma once

#include "Corvane/common/UniqueFd.h"
#include "Corvane/library/AttachedSubtitle.h"
#include "Corvane/library/CompanionDirectory.h"
#include "Corvane/library/FolderChangeWatch.h"
#include "Corvane/library/LibraryNode.h"
#include "Corvane/library/ListedFile.h"
#include "Corvane/library/MediaArtwork.h"
#include "Corvane/library/MediaLibraryError.h"
#include "Corvane/library/MediaLocator.h"
#include "Corvane/library/OpenMediaFile.h"
#include "Corvane/library/ResolvedMedia.h"
#include "Corvane/library/RestoredLocation.h"
#include "Corvane/library/MediaSubtitle.h"
#include "Corvane/library/SharedSource.h"
#include "Corvane/library/SourceIdentity.h"
#include "Corvane/library/SubtitleDirectoryIndex.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include <sys/stat.h>

namespace corvane {

// The in-memory library shared by the media server, the model, preparation and thumbnails:
// the shared roots, a record of every item met since launch (listed or restored), stable item
// ids, the nodes clients browse, and files resolved by id and opened by descriptor.
//
// One recursive lock guards every field and is held for the whole of every instance
// operation, file-system calls included. Change observers are called after the lock is
// released, on the thread that made the change, so they may call back into the library.
// Errors are thrown as Failure<MediaLibraryError>. Touches no QObject: it is used from
// plain server threads.
class MediaLibrary {
public:
    using Observer = std::function<void()>;

    static constexpr int maximumSources = 1000;   // most roots the library holds
    static constexpr int maximumEntries = 10000;  // most visible names one folder listing may hold

    MediaLibrary();
    ~MediaLibrary();
    MediaLibrary(const MediaLibrary&) = delete;
    MediaLibrary& operator=(const MediaLibrary&) = delete;

    // ---- Identity and file functions: no instance, no lock -------------------------------

    // "item-" and two 64-bit FNV-style hashes of the key's UTF-8, 16 lower-case hex digits each.
    static QString stableID(const QString& key);
    // stableID of the pieces joined, without the joined text. No two pieces may meet within a
    // character (one ending in the first half of a pair whose second half begins the next).
    static QString stableID(std::initializer_list<QStringView> pieces);
    // The stable id of a library item below a root: key = source id, NUL, components joined by "/".
    static QString itemID(const QString& sourceID, const QStringList& components);
    // "\"device-inode-size-seconds-nanoseconds\"", the device as its full unsigned 64-bit value.
    static QString etag(const struct stat& info);
    // folder for a directory, file for a regular file; symbolicLink for a link, unavailable otherwise.
    static LibraryNode::Kind kind(const struct stat& info);
    // As kind(), without throwing: nothing for links and special files.
    static std::optional<LibraryNode::Kind> listableKind(const struct stat& info);
    // lstat of a path (a final link is not followed); unavailable on failure or a NUL byte.
    static struct stat fileInfo(const QString& path);
    // 1 to 96 bytes of ASCII letters, digits, "_" and "-".
    static bool safeID(const QString& text);
    // Lower-case extension -> MIME type: the 44 media types the library shows.
    static const QMap<QString, QString>& mimeTypes();
    // Whether the name's lower-cased path extension is a key of mimeTypes().
    static bool supportsMediaFile(const QString& name);
    // The type mimeTypes() gives a lower-cased extension, or null (an empty one has none).
    static const QString* mimeTypeOf(const QString& extension);
    // "/library/" + id + "/" + the name percent-encoded as one URL path component.
    static QString route(const QString& id, const QString& name);
    // A file as it is now: the node, its URL and the size, time, ETag and identity of its
    // status (the media server describes its prepared copies the same way).
    static ResolvedMedia resolvedMedia(const LibraryNode& node, const QUrl& url, const struct stat& info);

    // ---- State and observers -------------------------------------------------------------

    QList<SharedSource> sources() const;
    quint32 version() const;
    bool hasSource(const QString& sourceID) const;
    QUuid observeChanges(Observer observer);
    void removeObserver(const QUuid& id);

    // ---- Listing, browsing and opening (never change the version) --------------------------

    // ContentDirectory-style browse. start and count must lie in 0..4294967295 (count 0 means
    // to the end); sort is "", "+dc:title" or "-dc:title".
    LibraryPage browse(const QString& objectID, qint64 start, qint64 count, bool metadata, const QString& sort);
    // The same, also resolving the page's files into `files` as resolveListed does, with the
    // status of each file of a folder's page read once for both.
    LibraryPage browse(const QString& objectID, qint64 start, qint64 count, bool metadata, const QString& sort,
                       ListedFiles* files);
    // The route of a known file item, from its record alone.
    QString knownFileRoute(const QString& id) const;
    // The first shared single file that opens, in root order; never fails.
    std::optional<ResolvedMedia> firstFile() const;
    // Opens a file item by id, walking from its root without following links.
    OpenMediaFile openFile(const QString& id) const;
    // As openFile, closing the descriptor at once.
    ResolvedMedia resolveFile(const QString& id) const;
    // The file nodes of a page as they are now, keyed by id: for each, resolveFile(id) (absent
    // where it fails) and, with `artwork`, artworkCandidates(id) (empty where it fails). Each
    // folder of the page is opened once, walking from its root, and its files and images are
    // read by name relative to it, instead of one walk from the root per file.
    QHash<QString, ListedFile> resolveListed(const QList<LibraryNode>& nodes, bool artwork);

    // ---- Roots and saved locations --------------------------------------------------------

    // Adds a root (or returns the existing root of the same file, with its own id).
    SharedSource add(const QUrl& url, const QString& id);
    // Removes a root and everything tied to it; false when there was no such root.
    bool remove(const QString& sourceID);
    // Raises the version and notifies, so browsing clients see a new update id.
    void refreshMetadata();
    MediaLocator locator(const QString& id) const;
    // Walks a saved location down from its root, registering every level, and returns its node.
    LibraryNode restore(const MediaLocator& locator);
    // restore() of each location, in order, taking the lock once: the locations are grouped
    // by folder, each folder is opened once (its root's identity checked once), and its
    // files are opened by name relative to it, instead of one walk from the root per file.
    QList<RestoredLocation> restoreAll(const QList<MediaLocator>& locators);

    // ---- Subtitles of a video -------------------------------------------------------------

    static constexpr qint64 maximumSubtitleBytes = 16 * 1024 * 1024; // automatic or attached
    static constexpr int maximumAttachments = 32;                    // per video
    static constexpr int maximumLooseSubtitles = 64;                 // from a lone movie's unmatched files
    static constexpr int maximumSidecarIndexes = 64;                 // folders in the index cache

    // The video's subtitles, the remembered choice first, then attachments, then the files
    // beside it; empty for an item that is not a video.
    QList<MediaSubtitle> subtitles(const QString& mediaID);
    // The first subtitle of each video among the nodes of a browse page, keyed by item id;
    // videos without one are absent. Equal to subtitles(id).first() for each, but a folder's
    // sidecar index is read once for all its videos and a video that nothing names is passed
    // over without opening it.
    QHash<QString, MediaSubtitle> firstSubtitles(const QList<LibraryNode>& nodes);
    // Attaches a SRT or VTT file to a video and makes it the choice; a file attached already
    // under another id is chosen under that id instead.
    MediaSubtitle attachSubtitle(const QUrl& url, const QString& mediaID, const QString& id);
    // Detaches every attachment with the id; false when there was none.
    bool removeSubtitle(const QString& id, const QString& mediaID);
    // Forgets every attachment and every choice.
    void clearAttachedSubtitles();
    // Remembers one of the video's listed subtitles as its choice, or forgets the choice.
    void setPreferredSubtitle(const std::optional<QString>& id, const QString& mediaID);
    // "none", or the stable id of the chosen subtitle's id and revision.
    QString subtitleSignature(const QString& mediaID);
    // Opens one of the video's listed subtitles, checking it is still the listed file.
    OpenMediaFile openSubtitle(const QString& id, const QString& mediaID);

    // ---- Artwork beside a video -----------------------------------------------------------

    static constexpr qint64 maximumArtworkBytes = 32 * 1024 * 1024;

    // The images beside a video that are its artwork, best first; empty for other items.
    QList<MediaArtwork> artworkCandidates(const QString& mediaID);
    // Opens one of the video's artwork candidates, checking it is still the listed file.
    OpenMediaFile openArtwork(const QString& id, const QString& mediaID);

    // ---- Companion folders of shared single files -----------------------------------------

    // Checks that the folder is the one holding the shared video file; keeps nothing.
    void validateCompanionDirectory(const QUrl& url, const QString& sourceID) const;
    // Checks and registers the folder, so the file's sidecars are searched there.
    void authorizeCompanionDirectory(const QUrl& url, const QString& sourceID);
    void removeCompanionDirectory(const QString& sourceID);
    void clearCompanionDirectories();

private:
    // An item met so far: a root (id = source id, parent "0", no components), a listed child
    // or a restored level.
    struct Record {
        QString id;
        QString parentID;
        QString sourceID;
        QStringList components;
        QString name;
        LibraryNode::Kind kind = LibraryNode::Kind::file;

        bool operator==(const Record&) const = default;
    };
    using Guard = std::lock_guard<std::recursive_mutex>;

    // The folder searched beside one video, opened; the asking operation closes it.
    struct AdjacentDirectory {
        UniqueFd descriptor;
        QUrl url;
        std::optional<Record> parent; // set for a folder inside a shared folder
        QString indexID;              // key of the folder's sidecar index in the cache
    };
    // One usable subtitle and what it takes to open it again: exactly one of record (beside
    // the video inside a shared folder), url (attached) and companionName is set.
    struct SubtitleFile {
        MediaSubtitle subtitle;
        std::optional<Record> record;
        std::optional<QUrl> url;
        struct stat info {};
        std::optional<QString> companionName;
    };

    CompanionDirectory checkedCompanionDirectory(const QUrl& url, const QString& sourceID) const;
    std::optional<AdjacentDirectory> adjacentDirectory(const Record& video) const;
    // The folder's sidecar index from the cache while the folder's ETag is unchanged.
    SubtitleDirectoryIndex sidecarIndex(const AdjacentDirectory& directory);
    static SubtitleDirectoryIndex subtitleDirectoryIndex(int descriptor, const QString& etag);
    // What a sidecar index is built from: a folder's regular files that are subtitles, images
    // or movies, each list in the order the folder was read.
    struct SidecarNames {
        QStringList subtitles, images, movies;
        // Files a folder read gave: each one named as one of the three is added to its list.
        void add(const QString& fileName);
        // The same, with the file name's extension already lower-cased.
        void add(const QString& fileName, const QString& extension);
    };
    static SubtitleDirectoryIndex subtitleDirectoryIndex(const SidecarNames& names, const QString& etag);
    // Keeps an index in the cache under its key, emptying the cache first when it is full.
    void keepSidecarIndex(const QString& indexID, const SubtitleDirectoryIndex& index);
    // The cache key of the sidecar index of a folder of a shared folder.
    static QString sidecarIndexID(const Record& folder);
    // The artwork of a video among the images its folder's index names for it, each checked
    // by its status read through the folder's descriptor.
    static QList<MediaArtwork> artworkIn(int descriptor, const SubtitleDirectoryIndex& index, const QString& mediaID,
                                         const QString& name, const QString& sourceID);
    QList<SubtitleFile> subtitleFiles(const QString& mediaID);
    QList<SubtitleFile> automaticSubtitles(const Record& video, const ResolvedMedia& movie);
    SubtitleFile manualSubtitle(const AttachedSubtitle& attachment, const ResolvedMedia& movie) const;

    // Lookups (lock held). recordForID refuses records whose root is gone.
    Record recordForID(const QString& id) const;
    SharedSource sourceForID(const QString& sourceID) const;
    // Opens a record's file or folder from its root, one component at a time, never
    // following a link; the root's identity is checked. The caller owns the descriptor.
    UniqueFd openRecord(const Record& record) const;
    // Lists a folder record, registering a record for every child returned. Without
    // `readStatuses`, an entry whose kind the folder itself gives is not asked for its status,
    // and its node has no size (refreshSizes reads those of a page). `sidecars`, when given,
    // receives the names a sidecar index of the folder is built from. `read`, when given, is
    // called once the folder's entries are read, before their records are made.
    QList<LibraryNode> children(const Record& folder, bool readStatuses = true, SidecarNames* sidecars = nullptr,
                                const std::function<void()>& read = {});
    // A folder's children in a sort order ("+dc:title" or "-dc:title"), from the listing cache
    // while the folder, and the library's version, are unchanged (unless `relist`); `cached`
    // says which, and `opened` (when given) receives the folder as it was opened to check it.
    // Files of a cached listing carry the sizes of when it was made: refreshSizes brings a
    // page of them up to date, reading each file's status once through `folderFd` (or the
    // folder opened anew), resolves them into `files` when given, and fails when the folder
    // changed meanwhile (unless `passChanged`: then a file that is no longer one is only left out).
    // A new listing, unless `readStatuses`, reads no status of its files (they have no size
    // until refreshSizes reads a page of them) and keeps the folder's sidecar index, built from
    // the same read, under the folder's ETag of before that read.
    QList<LibraryNode> sortedChildren(const Record& folder, const QString& sort, bool& cached, bool relist = false,
                                      UniqueFd* opened = nullptr, bool readStatuses = false);
    bool refreshSizes(const Record& folder, QList<LibraryNode>& page, ListedFiles* files, bool passChanged = false,
                      UniqueFd folderFd = {});

    // A folder of a shared folder opened to read a page of its files by name, and its sidecar
    // index once one of them needs it.
    struct PageFolder {
        AdjacentDirectory directory;
        std::optional<SubtitleDirectoryIndex> index;
        bool indexRead = false;
        // Read with the folder's first file: its local path (ending in "/"), and whether its
        // file system decides reading by the mode bits alone.
        std::optional<QString> path;
        bool modeDecidesReading = false;
    };
    // `opened` is the folder when the caller has just opened it from its root.
    PageFolder pageFolder(const Record& folder, UniqueFd opened = {}) const;
    // Reads what a page folder's files share, unless read already: its path and file system,
    // and with `index` its sidecar index. listedFile reads them when it needs them; after this,
    // listedFile of files of the folder changes nothing of it and may run on several threads.
    void readPageFolder(PageFolder& folder, bool index);
    // A file of the folder whose status was just read through it, as resolveFile would give it
    // (`node` is its node with any size): nothing unless it is a regular file this process may
    // open for reading.
    std::optional<ListedFile> listedFile(PageFolder& folder, LibraryNode node, const struct stat& info, bool artwork);
    // The node of a record built from the item's current status.
    LibraryNode node(const Record& record) const;
    QList<LibraryNode> availableRootNodes() const;
    // Builds a node from a record and a status; touches no file and no field.
    LibraryNode makeNode(const Record& record, const struct stat& info) const;
    // The same, with a file's MIME type already looked up (unused for a folder).
    LibraryNode makeNode(const Record& record, const struct stat& info, const QString& mime) const;
    // One level of a saved location's walk below `parent` (opened as `parentFd`): the record
    // of the first `count` components, registered, with the level opened (`fd`) and its
    // status (`info`). Fails as restore() does; a folder is opened as one.
    Record restoredLevel(const Record& parent, const QStringList& components, qsizetype count, int parentFd,
                         UniqueFd& fd, struct stat& info);
    // Fails with unavailable when the record's id already names another item.
    void checkCollision(const Record& record) const;
    // Stores a record unless its id already names another item (unavailable).
    void registerRecord(const Record& record);
    // The shared steps of openFile, resolveFile and firstFile.
    OpenMediaFile openFileLocked(const QString& id) const;
    QUrl fileURL(const SharedSource& root, const QStringList& components) const;
    // A folder's file URL with path components appended.
    static QUrl appendedURL(const QUrl& folder, const QStringList& components);
    // The path standardized ("." and ".." removed) with every symbolic link in it resolved;
    // nothing when a part is missing or unreadable, or the result is not valid UTF-8.
    static std::optional<QString> resolvedPath(const QString& path);

    std::pair<SharedSource, SourceIdentity> checkedSource(const QUrl& url, const QString& id) const;
    std::pair<QList<SharedSource>, bool> addSelections(const QList<std::pair<QUrl, QString>>& candidates);
    void notifyObservers();

    mutable std::recursive_mutex m_lock;
    QList<SharedSource> m_roots;
    QHash<QString, SourceIdentity> m_sourceIdentities;
    QHash<QString, Record> m_records;
    quint32 m_currentVersion = 0;
    QHash<QUuid, Observer> m_observers;
    QHash<QString, QList<AttachedSubtitle>> m_attachedSubtitles;   // media id -> manual attachments
    QHash<QString, QString> m_preferredSubtitles;                   // media id -> subtitle id
    QHash<QString, SubtitleDirectoryIndex> m_subtitleDirectories;   // sidecar index cache per folder
    QHash<QString, CompanionDirectory> m_companionDirectories;      // source id -> companion folder

    // A file of a kept listing as its status was read while its folder was watched.
    struct KeptFile {
        struct stat info {};
        // What listedFile gave for it (nothing: not a file this process may read), when that
        // took no artwork image; `artwork` says whether artwork was asked for.
        // A null pointer: not a file this process may read.
        std::optional<SharedListedFile> listed;
        bool artwork = false;
    };
    // A folder's listing, kept while the folder's status and the library's version stay the same.
    struct FolderListing {
        struct stat status {};
        quint32 version = 0;
        QHash<QString, QList<LibraryNode>> sorted; // by sort criteria
        // Statuses of its files kept while its folder is watched and nothing was reported,
        // by item id, and since when (CLOCK_MONOTONIC seconds); whether its file system
        // reports every change (read once).
        QHash<QString, KeptFile> files;
        qint64 keptSince = 0;
        std::optional<bool> reportsEveryChange;
    };
    // Kept statuses stand for at most this long: two changes come with no notice to the
    // folder, a file written through a shared memory mapping, and a second name made for a
    // file in another folder (only the file itself hears of it), after which a change under
    // that name goes unheard here too.
    static constexpr qint64 maximumKeptSeconds = 10;
    FolderChangeWatch m_folderWatch;
    qint64 m_keptReads = 0;      // statuses taken from the kept ones (for tests)
    int m_unsettledSeconds = 2;  // a folder changed this recently is not kept (tests lower it)
    // The kept statuses of the folder's files that may stand for this page, or nothing when
    // each must be read (see the comment at its definition).
    QHash<QString, KeptFile>* keptStatuses(const Record& folder, int descriptor);
    // Forgets a listing's kept statuses and keeps new ones from `since` on.
    static void keepAnew(FolderListing& listing, qint64 since);
    static constexpr qsizetype maximumListedNodes = 100000;         // nodes in the listing cache
    QHash<QString, FolderListing> m_folderListings;                 // folder id -> its listing
    qsizetype m_listedNodes = 0;

    friend struct MediaLibraryTestAccess;
};

} // namespace corvane
