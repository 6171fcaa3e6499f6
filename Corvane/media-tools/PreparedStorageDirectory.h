#pragma once

#include "Corvane/common/UniqueFd.h"

#include <QString>
#include <QUrl>

#include <QtGlobal>

namespace corvane {

// How the preparation service reports its storage.
struct PreparedStorageState {
    qint64 byteCount = 0;          // finished copies plus the bytes being written
    int fileCount = 0;             // finished copies
    qint64 limitBytes = 0;         // the storage limit
    qint64 protectedByteCount = 0; // bytes of copies protected now
    qint64 workingByteCount = 0;   // bytes of copies being written

    bool exceedsLimit() const { return byteCount > limitBytes; }
    bool operator==(const PreparedStorageState&) const = default;
};

struct PreparedStorageClearResult {
    qint64 removedBytes = 0;
    int removedCount = 0;
    int keptProtectedCount = 0; // kept because they were protected
    int failedCount = 0;        // could not be removed

    bool operator==(const PreparedStorageClearResult&) const = default;
};

// The folder prepared copies are written into. Each launch works in a run folder of its own,
// base/<run UUID>/, holding a marker (this application, this computer, this user) and a lock
// file whose advisory lock (flock) is the lease of the live process. Run folders of earlier
// launches whose lock is free are deleted by cleanAbandonedRuns(), but only when they hold
// nothing but files this application writes.
//
// The base must be a private folder of ours (0700, owned by us, not a symbolic link): a base
// that is not is refused. All work below the base goes through opened folder descriptors
// (openat, unlinkat, O_NOFOLLOW), so a link put into the base is never followed.
//
// Not thread-safe: the preparation service calls it from its serial queue.
class PreparedStorageDirectory {
public:
    static constexpr const char* markerName = ".corvane-prepared.json";
    static constexpr const char* lockName = ".corvane-prepared.lock";
    static constexpr const char* markerOwner = "com.vossikhq.Corvane.prepared-cache";
    static constexpr int maximumBaseEntries = 2048; // base entries looked at per cleaning
    static constexpr int maximumRunEntries = 4096;  // a run with more is never deleted
    static constexpr int maximumMarkerSize = 2048;

    // The marker file's content.
    struct Marker {
        QString owner;
        int version = 0;
        QString host;
    };

    // Chooses the run folder base/<fresh UUID>/; nothing is created on disk. Links in the
    // folders above the base are resolved; the base itself is not followed.
    explicit PreparedStorageDirectory(const QString& base, const QString& host = currentHost());
    ~PreparedStorageDirectory(); // gives up the lease; the run folder stays on disk
    PreparedStorageDirectory(const PreparedStorageDirectory&) = delete;
    PreparedStorageDirectory& operator=(const PreparedStorageDirectory&) = delete;

    // The folder given, else "Corvane/Prepared" in the XDG cache folder, else (when that
    // cannot be made private) the same below the private XDG runtime folder. Never a shared
    // temporary folder.
    static QString chooseBase(const QString& given = {});

    // "item-..." of the host name, "|" and the real user id: two users of one computer, or two
    // computers sharing one base, never take each other's runs.
    static QString currentHost();

    const QString& base() const { return m_base; }
    const QString& path() const { return m_path; } // the run folder
    QUrl url() const { return QUrl::fromLocalFile(m_path + u'/'); }
    const QString& host() const { return m_host; }
    int lease() const { return m_lease.get(); } // the locked lock file's descriptor, or -1

    // Makes sure the run folder exists, is marked and is leased. Throws std::system_error for
    // a base that cannot be made private, folder creation and marker writing, and
    // Failure<MediaPreparationError>(noSpace) when the run folder is not a real folder or its
    // lock cannot be created or taken.
    void ensureOpen();

    // Deletes run folders of earlier launches of this host whose lock is free and which hold
    // only managed files; returns how many. Never fails.
    int cleanAbandonedRuns();

    // Deletes the run folder when it holds only its marker and lock file, and gives up the
    // lease. Never fails.
    void removeIfEmpty();

    static QByteArray encodeMarker(const Marker& marker);

private:
    static bool hasOwnMarker(int runFolder, const QString& host);
    static bool hasOnlyManagedFiles(int runFolder);
    static int acquireLease(int runFolder, bool create);

    QString m_base;
    QString m_runName;
    QString m_path;
    QString m_host;
    UniqueFd m_lease;
};

} // namespace corvane
