#pragma once

#include "Corvane/common/Error.h"
#include "Corvane/library/SourceBookmark.h"
#include "Corvane/platform/FileBookmark.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QUrl>

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <utility>

namespace corvane {

// One persisted list of files and folders the user granted, kept as bookmarks in one JSON
// file of its own (at most 256). It activates bookmarks back into file URLs, holds the access
// of every activated item until it is released, renews stale bookmark data, refuses
// duplicates (and, for a media-only store, files that are not media), and keeps a problem
// text per item for the interface.
//
// The store itself takes no lock: its owner runs every call on the store's one serial
// executor (SourceAccess does), so no two operations interleave. Errors are thrown as
// Failure<BookmarkStore::AccessError>, Failure<BookmarkStore::FileError>,
// Failure<platform::FileBookmarkError> or Failure<MediaLibraryError> (a media-only store
// refusing a file); a failed operation leaves the records and the file as they were.
class BookmarkStore {
public:
    enum class AccessError {
        unavailable,
        permission,
        unsupported,
        tooMany,
        unknownSource,
        invalidStorage,
        alreadyShared,
        changedKind,
    };

    // Failures of the file itself (the details go to the diagnostic log).
    enum class FileError {
        unreadable, // the file exists but could not be read
        damaged,    // not JSON, or a key missing or of the wrong type
        notSaved,   // the folder or the file could not be written
    };

    // The top level of the file.
    struct SavedLibrary {
        int version = 1;
        QList<SourceBookmark> sources;

        // Compact JSON: {"version":1,"sources":[{"id",...,"addedAt"}]}.
        static QByteArray encode(const QList<SourceBookmark>& sources);
        // Throws FileError::damaged for bad JSON or a missing or mistyped key, and
        // AccessError::invalidStorage for another version, more than 256 sources or a repeated id.
        static SavedLibrary decode(const QByteArray& json);
    };

    // What SourceAccess publishes, taken in one step.
    struct Snapshot {
        QList<SourceBookmark> records;
        QMap<QString, QString> issues;
        int renewalFailureCount = 0;
    };

    using Validation = std::function<void(const SourceBookmark&)>;

    static constexpr int maximumSources = 256;

    // The file `storageFileName` in `storageDirectory` (by default the application's XDG data
    // folder). The name must be a plain file name: anything else stops the program.
    BookmarkStore(const QString& storageFileName, bool mediaFilesOnly,
                  const QString& storageDirectory = defaultStorageDirectory());
    ~BookmarkStore();
    BookmarkStore(const BookmarkStore&) = delete;
    BookmarkStore& operator=(const BookmarkStore&) = delete;

    // $XDG_DATA_HOME/com.vossikhq.Corvane: the Application Support folder's stand-in.
    static QString defaultStorageDirectory();

    QString storagePath() const;
    bool mediaFilesOnly() const { return m_mediaFilesOnly; }

    void load();
    QList<SourceBookmark> add(const QList<QUrl>& urls, bool includingExisting);
    SourceBookmark addOrReuse(const QUrl& url, const Validation& validating);
    QList<AuthorizedSource> activateAll();
    QUrl activate(const QString& id);
    bool isActive(const QString& id) const;
    void deactivate(const QString& id);
    void deactivateAll();
    void remove(const QSet<QString>& ids);
    void reauthorize(const QString& id, const QUrl& url);

    const QList<SourceBookmark>& records() const { return m_records; }
    const QMap<QString, QString>& issues() const { return m_issues; }
    int renewalFailureCount() const { return static_cast<int>(m_renewalFailures.size()); }
    Snapshot snapshot() const;

private:
    struct ActiveAccess {
        QUrl url;
        platform::FileAccess access;
    };

    void renewBookmark(qsizetype index, const QUrl& url);
    SourceBookmark makeBookmark(const QUrl& url, const QString& id, const QDateTime& addedAt) const;
    platform::FileItemValues validate(const QString& path, std::optional<bool> expectedFolder) const;
    void persist(const QList<SourceBookmark>& records);
    // The identity path of each record whose bookmark data resolves, in record order.
    QList<std::pair<QString, qsizetype>> recordIdentities() const;
    qsizetype indexOf(const QString& id) const;
    void stopAccess(const QString& id);

    QList<SourceBookmark> m_records;
    QMap<QString, QString> m_issues;
    std::map<QString, ActiveAccess> m_activeURLs; // move-only values: a held access is one descriptor
    QSet<QString> m_renewalFailures;
    bool m_loaded = false;
    const QString m_storageFileName;
    const bool m_mediaFilesOnly;
    const QString m_storageDirectory;
};

QString sentence(BookmarkStore::AccessError error);
QString sentence(BookmarkStore::FileError error);

// The user-facing text of a failure a bookmark store raised (the sentence of its error).
QString userDescription(const std::exception_ptr& error);

} // namespace corvane
