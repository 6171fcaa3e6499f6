#pragma once

#include "Corvane/common/UniqueFd.h"
#include "Corvane/library/AttachedSubtitle.h"
#include "Corvane/library/CompanionDirectory.h"
#include "Corvane/library/LibraryNode.h"
#include "Corvane/library/MediaLibraryError.h"
#include "Corvane/library/MediaLocator.h"
#include "Corvane/library/OpenMediaFile.h"
#include "Corvane/library/ResolvedMedia.h"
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
    // "/library/" + id + "/" + the name percent-encoded as one URL path component.
    static QString route(const QString& id, const QString& name);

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
    // The route of a known file item, from its record alone.
    QString knownFileRoute(const QString& id) const;
    // The first shared single file that opens, in root order; never fails.
    std::optional<ResolvedMedia> firstFile() const;
    // Opens a file item by id, walking from its root without following links.
    OpenMediaFile openFile(const QString& id) const;
    // As openFile, closing the descriptor at once.
    ResolvedMedia resolveFile(const QString& id) const;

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

    // Lookups (lock held). recordForID refuses records whose root is gone.
    Record recordForID(const QString& id) const;
    SharedSource sourceForID(const QString& sourceID) const;
    // Opens a record's file or folder from its root, one component at a time, never
    // following a link; the root's identity is checked. The caller owns the descriptor.
    UniqueFd openRecord(const Record& record) const;
    // Lists a folder record, registering a record for every child returned.
    QList<LibraryNode> children(const Record& folder);
    // The node of a record built from the item's current status.
    LibraryNode node(const Record& record) const;
    QList<LibraryNode> availableRootNodes() const;
    // Builds a node from a record and a status; touches no file and no field.
    LibraryNode makeNode(const Record& record, const struct stat& info) const;
    // Fails with unavailable when the record's id already names another item.
    void checkCollision(const Record& record) const;
    // Stores a record unless its id already names another item (unavailable).
    void registerRecord(const Record& record);
    // The shared steps of openFile, resolveFile and firstFile.
    OpenMediaFile openFileLocked(const QString& id) const;
    QUrl fileURL(const SharedSource& root, const QStringList& components) const;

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

    friend struct MediaLibraryTestAccess;
};

} // namespace corvane
