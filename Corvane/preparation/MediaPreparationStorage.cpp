// The copies of this run: the storage summary, pins, eviction in least-recently-used order
// within the limit, reuse of a verified copy, and removal of copies whose source is gone.

#include "Corvane/preparation/MediaPreparation.h"

#include "Corvane/library/MediaLibrary.h"
#include "Corvane/preparation/PreparationSupport.h"
#include "Corvane/server/MediaServer.h"

#include <QFile>
#include <QPromise>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace corvane {
namespace {

// A file that is already gone is told apart from a failed delete: callers drop the entry for the
// first and keep it for the second.
enum class Deletion { deleted, absent, failed };

Deletion deleteCopyFile(const QUrl& url)
{
    const QByteArray path = QFile::encodeName(url.toLocalFile());
    if (::unlink(path.constData()) == 0)
        return Deletion::deleted;
    return errno == ENOENT ? Deletion::absent : Deletion::failed;
}

} // namespace

// Copies the entries out under the lock and sums them afterwards. The byte count includes the
// bytes of work in progress, while the file count covers finished copies only.
PreparedStorageState MediaPreparation::storage() const
{
    std::vector<Copy> copies;
    PreparedStorageState state;
    {
        Guard guard(m_lock);
        copies.reserve(m_completed.size());
        for (const auto& [name, copy] : m_completed)
            copies.push_back(copy);
        state.workingByteCount = m_workingBytes;
        state.limitBytes = m_storageLimit;
    }
    qint64 total = 0;
    for (const Copy& copy : copies) {
        total = saturatingAdd(total, copy.media.byteCount);
        if (copy.protection->isProtected())
            state.protectedByteCount = saturatingAdd(state.protectedByteCount, copy.media.byteCount);
    }
    state.byteCount = saturatingAdd(total, state.workingByteCount);
    state.fileCount = int(copies.size());
    return state;
}

// The callback is copied under the lock and called without it, so it runs with m_lock free and may
// itself ask for the storage state.
void MediaPreparation::publishStorage()
{
    const PreparedStorageState summary = storage();
    StorageCallback callback;
    {
        Guard guard(m_lock);
        callback = m_storageCallback;
    }
    if (callback)
        callback(summary);
}

void MediaPreparation::pinPreparedItems(const QSet<QString>& ids)
{
    {
        Guard guard(m_lock);
        m_pinnedIDs = ids;
        // The new set replaces the old one: a copy whose item is not in it loses its pin. A copy
        // that does not match the selection is unpinned even when its item is listed.
        for (auto& [name, copy] : m_completed)
            copy.protection->setPinned(copy.matchesSelection && ids.contains(copy.media.itemID));
    }
    publishStorage();
}

// A negative limit counts as 0. The new limit is announced at once, and the trimming follows on
// the worker, so the future carries the state after eviction.
QFuture<PreparedStorageState> MediaPreparation::setStorageLimit(qint64 bytes)
{
    {
        Guard guard(m_lock);
        m_storageLimit = std::max<qint64>(bytes, 0);
    }
    publishStorage();
    return runOn<PreparedStorageState>(m_worker, [this] {
        trimStorage(0, false, false);
        return storage();
    });
}

QFuture<PreparedStorageClearResult> MediaPreparation::clearPreparedCopies()
{
    return runOn<PreparedStorageClearResult>(m_worker, [this] { return trimStorage(0, true, false); });
}

PreparedStorageClearResult MediaPreparation::trimStorage(qint64 needed, bool clearAll, bool shutdown)
{
    struct Entry {
        QString name;
        Copy copy;
        double lastUse = 0;
    };
    std::vector<Entry> entries;
    {
        Guard guard(m_lock);
        for (const auto& [name, copy] : m_completed)
            entries.push_back({name, copy, 0});
    }
    // The last use is read once per entry before sorting, so the comparison sees fixed values even
    // if a stream updates them meanwhile. Entries with equal times keep the order of m_completed.
    for (Entry& entry : entries)
        entry.lastUse = entry.copy.protection->lastUse();
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.lastUse < b.lastUse; });

    PreparedStorageClearResult result;
    for (const Entry& entry : entries) {
        if (!clearAll) {
            // Measured again before each eviction, because the previous round changed the total.
            // With a limit of 100, 90 in use and 30 needed, 120 is too much; removing a copy of 25
            // leaves 65 + 30 = 95, and the loop stops.
            const PreparedStorageState now = storage();
            if (now.limitBytes >= saturatingAdd(now.byteCount, needed))
                break;
        }
        // Streams always keep their copy; at shutdown nothing else does. Otherwise retired and
        // unprotected copies go, pinned and recently used ones stay.
        if (!entry.copy.protection->retireIfUnused(shutdown)) {
            ++result.keptProtectedCount;
            continue;
        }
        // Unregistered before the unlink, so the server is told to drop the URL while the file
        // still exists.
        m_server.unregisterPrepared(entry.copy.media.itemID, entry.copy.media.url);
        // On failure the entry stays in m_completed, so its bytes still count in the totals. A
        // file that was already absent counts as removed.
        if (deleteCopyFile(entry.copy.media.url) == Deletion::failed) {
            ++result.failedCount;
            continue;
        }
        {
            Guard guard(m_lock);
            m_completed.erase(entry.name);
        }
        result.removedBytes = saturatingAdd(result.removedBytes, entry.copy.media.byteCount);
        ++result.removedCount;
    }
    publishStorage();
    return result;
}

std::optional<MediaPreparation::Copy> MediaPreparation::cachedCopy(const QString& identity)
{
    std::optional<Copy> found;
    {
        Guard guard(m_lock);
        for (const auto& [name, copy] : m_completed) {
            if (copy.identity == identity && !copy.protection->isRetired()) {
                found = copy;
                break;
            }
        }
    }
    if (!found)
        return std::nullopt;
    struct stat info {};
    // lstat does not follow a symbolic link, so a link put in place of the copy fails the
    // regular-file test. The ETag must also equal the one recorded when the output was verified.
    if (::lstat(QFile::encodeName(found->media.url.toLocalFile()).constData(), &info) == 0 && S_ISREG(info.st_mode) &&
        MediaLibrary::etag(info) == found->verifiedOutputETag)
        return found;
    // Changed or gone behind our back: never handed out again, swept now.
    found->protection->retire();
    removeUnavailableCopies();
    return std::nullopt;
}

void MediaPreparation::removeUnavailableCopies()
{
    // Works on a snapshot, so m_lock is not held during the source lookup, the server call or the
    // unlink. It is taken again only to erase one name.
    std::vector<std::pair<QString, Copy>> entries;
    {
        Guard guard(m_lock);
        for (const auto& [name, copy] : m_completed)
            entries.emplace_back(name, copy);
    }
    for (const auto& [name, copy] : entries) {
        if (!copy.protection->isRetired() && m_library.hasSource(copy.media.sourceID))
            continue;
        // Retired and unregistered before the readers are counted. An entry that still has
        // readers, or whose delete fails, stays in the map as retired, and the next call tries it
        // again.
        copy.protection->retire();
        m_server.unregisterPrepared(copy.media.itemID, copy.media.url);
        if (copy.protection->readers() > 0)
            continue; // deleted once its last stream ends
        if (deleteCopyFile(copy.media.url) == Deletion::failed)
            continue;
        Guard guard(m_lock);
        m_completed.erase(name);
    }
    bool closing = false;
    {
        Guard guard(m_lock);
        closing = m_closing;
    }
    if (closing)
        m_cacheDirectory->removeIfEmpty();
    publishStorage();
}

} // namespace corvane
