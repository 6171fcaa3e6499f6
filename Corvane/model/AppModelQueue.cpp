// The playback queue: adding the selection or dropped files and folders, moving and removing
// rows, the saved queue in "PlaybackQueue" (written after every change, read at start-up and
// matched against the library whenever the library is rebuilt), and the start-up load of the
// saved playback preferences.

#include "Corvane/model/AppModel.h"
#include "Corvane/model/HeldGate.h"

#include "Corvane/common/Counted.h"
#include "Corvane/common/Error.h"
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/library/MediaLibraryError.h"
#include "Corvane/library/SourceAccess.h"
#include "Corvane/model/ModelError.h"
#include "Corvane/model/ModelPresence.h"

#include <QCoro/QCoroFuture>
#include <QPointer>

#include <algorithm>

namespace corvane {
namespace {

using namespace Qt::Literals::StringLiterals;

const QString uncheckedQueueItem = u"Source access will be checked when the library opens."_s;
const QString queueNotSaved = u"The queue could not be saved. Restore access to its items or use a smaller queue."_s;
const QString queueUnreadable = u"Your saved queue could not be read. Add its items again to save a new queue."_s;
const QString choicesUnreadable =
    u"Some saved subtitle choices could not be read. Their saved data has been kept unchanged."_s;
const QString attachmentsUnreadable =
    u"Your saved subtitle attachments could not be read. Their saved data has been kept unchanged."_s;
const QString nothingNewQueued = u"No new playable items were added to the queue."_s;

LibraryRow savedRow(const SavedQueueItem& item, const std::optional<QString>& issue)
{
    return LibraryRow{item.mediaID, item.locator.sourceID, item.name, false, item.mime, item.size, issue};
}

QStringList idsOf(const QList<LibraryRow>& rows)
{
    QStringList ids;
    ids.reserve(rows.size());
    for (const LibraryRow& row : rows)
        ids.append(row.id);
    return ids;
}

} // namespace

QCoro::Task<void> AppModel::closeOperation()
{
    const QPointer<AppModel> self(this);
    // The access an operation started ends with it unless a TV may read the library.
    if (!libraryShared())
        co_await releaseSourceAccess();
    requirePresent(self);
    endOperation(true);
}

// ---- Adding ------------------------------------------------------------------------------------

QCoro::Task<int> AppModel::appendToQueue(QList<LibraryRow> rows, MediaLibrary& library)
{
    const QPointer<AppModel> self(this);
    // Nothing of the queue changes until every row is read and the result can be stored.
    QList<LibraryRow> candidates;
    for (const LibraryRow& row : std::as_const(rows)) {
        // The store publishes its records and issues before answering, also after a failure.
        const QFuture<QUrl> activation = m_sourceAccess->activate(row.sourceID);
        const QUrl root = co_await activation;
        requirePresent(self);
        auto list = [target = &library, root, row] {
            target->add(root, row.sourceID);
            const LibraryPage page = target->browse(row.id, 0, 0, !row.isFolder, QString());
            QList<LibraryRow> found;
            for (const LibraryNode& node : page.nodes) {
                // A file is taken as it is; a folder gives its playable files only.
                if (!row.isFolder || isPlayableFile(node))
                    found.append(libraryRow(node));
            }
            return found;
        };
        candidates += co_await fileWork(std::move(list));
    }

    // The first occurrence of an item wins; items already queued are left out.
    QSet<QString> ids;
    for (const LibraryRow& row : std::as_const(m_queueRows))
        ids.insert(row.id);
    QList<LibraryRow> kept;
    for (const LibraryRow& candidate : std::as_const(candidates)) {
        if (ids.contains(candidate.id))
            continue;
        ids.insert(candidate.id);
        kept.append(candidate);
    }
    if (m_queueRows.size() + kept.size() > PlaybackQueuePersistence::maximumItems)
        fail(MediaLibraryError::tooManyItems);
    if (kept.isEmpty()) {
        setShowQueue(true);
        setStatusMessage(nothingNewQueued);
        co_return 0;
    }

    auto locate = [target = &library, keptIDs = idsOf(kept)] {
        QList<MediaLocator> locators;
        locators.reserve(keptIDs.size());
        for (const QString& id : keptIDs)
            locators.append(target->locator(id));
        return locators;
    };
    const QList<MediaLocator> locators = co_await fileWork(std::move(locate));
    requirePresent(self);

    QMap<QString, MediaLocator> newLocators = m_queueLocators;
    for (qsizetype i = 0; i < kept.size(); ++i)
        newLocators.insert(kept.at(i).id, locators.at(i));
    QList<LibraryRow> newRows = m_queueRows + kept;
    // Throws Failure<QueueStorageError>(cannotSave): the queue stays as it was.
    QueueStorage::storableData(newRows, newLocators);

    m_queueLocators = std::move(newLocators);
    setQueueRows(std::move(newRows));
    saveQueue();
    updatePreparedPins();
    setShowQueue(true);
    const qsizetype count = kept.size();
    setStatusMessage(u"Added %1 to the queue."_s.arg(counted(count, u"item"_s, u"items"_s)));
    co_return int(count);
}

QCoro::Task<void> AppModel::addSelectionToQueue()
{
    if (m_selectedIDs.isEmpty() || m_isBusy || m_shuttingDown)
        co_return;
    const HeldGate heldGate(*this);
    const QPointer<AppModel> self(this);
    QList<LibraryRow> rows;
    for (const LibraryRow& row : visibleRows()) {
        if (m_selectedIDs.contains(row.id) && !row.issue)
            rows.append(row);
    }
    std::exception_ptr failure;
    try {
        co_await appendToQueue(rows, *m_library);
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    requirePresent(self);
    if (failure)
        setNotice(userSentence(failure));
    co_await closeOperation();
}

QCoro::Task<void> AppModel::addDroppedSourcesToQueue(QList<QUrl> urls)
{
    const QPointer<AppModel> self(this);
    QSet<QString> earlier;
    for (const SourceBookmark& record : m_sourceAccess->records())
        earlier.insert(record.id);
    // An item already shared gives its own bookmark; the store's failure ends the drop.
    const QFuture<QList<SourceBookmark>> adding = m_sourceAccess->add(urls, true);
    const QList<SourceBookmark> bookmarks = co_await adding;
    requirePresent(self);

    QSet<QString> created;
    QList<LibraryRow> rows;
    for (const SourceBookmark& bookmark : bookmarks) {
        if (!earlier.contains(bookmark.id))
            created.insert(bookmark.id);
        // A shared root's item id is its bookmark id.
        rows.append(LibraryRow{bookmark.id, bookmark.id, bookmark.displayName, bookmark.isFolder, QString(),
                               std::nullopt, std::nullopt});
    }

    // The drop is read through a library of its own: item ids depend on the source and the
    // path only, so they are the ids the application's library gives the same files.
    MediaLibrary dropLibrary;
    int added = 0;
    std::exception_ptr failure;
    try {
        added = co_await appendToQueue(rows, dropLibrary);
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    requirePresent(self);
    if (!failure && added > 0) {
        co_await restoreLibrary();
        requirePresent(self);
        co_await loadRows();
        co_return;
    }
    // Nothing queued: the sources this drop made go again (a failed removal is the error).
    if (!created.isEmpty()) {
        const QFuture<void> removed = m_sourceAccess->remove(created);
        co_await removed;
        requirePresent(self);
    }
    if (failure)
        std::rethrow_exception(failure);
}

// ---- Moving and removing -------------------------------------------------------------------------

void AppModel::moveQueueItem(const QString& id, int offset)
{
    if (m_isBusy)
        return;
    const auto found = std::find_if(m_queueRows.cbegin(), m_queueRows.cend(),
                                    [&](const LibraryRow& row) { return row.id == id; });
    if (found == m_queueRows.cend())
        return;
    const qsizetype index = found - m_queueRows.cbegin();
    const qsizetype target = index + offset;
    if (target < 0 || target >= m_queueRows.size())
        return;
    cancelPreparedPlayback();
    QList<LibraryRow> rows = m_queueRows;
    rows.swapItemsAt(index, target);
    setQueueRows(std::move(rows));
    saveQueue();
}

bool AppModel::moveQueueItems(const QList<int>& indices, int destination)
{
    if (m_isBusy || indices.isEmpty())
        return false;
    const qsizetype count = m_queueRows.size();
    QList<int> moving = indices;
    std::sort(moving.begin(), moving.end());
    moving.erase(std::unique(moving.begin(), moving.end()), moving.end());
    if (destination < 0 || destination > count || moving.constFirst() < 0 || moving.constLast() >= count)
        return false;

    QList<LibraryRow> moved;
    QList<LibraryRow> remaining;
    qsizetype next = 0;
    for (qsizetype i = 0; i < count; ++i) {
        if (next < moving.size() && moving.at(next) == i) {
            moved.append(m_queueRows.at(i));
            ++next;
        } else {
            remaining.append(m_queueRows.at(i));
        }
    }
    const qsizetype below = std::count_if(moving.cbegin(), moving.cend(), [&](int i) { return i < destination; });
    const qsizetype insertAt = destination - below;
    QList<LibraryRow> rows = remaining.mid(0, insertAt) + moved + remaining.mid(insertAt);
    if (idsOf(rows) == idsOf(m_queueRows))
        return false;
    cancelPreparedPlayback();
    setQueueRows(std::move(rows));
    saveQueue();
    return true;
}

bool AppModel::removeQueueItems(const QSet<QString>& ids)
{
    if (m_isBusy)
        return false;
    QList<LibraryRow> rows = m_queueRows;
    if (rows.removeIf([&](const LibraryRow& row) { return ids.contains(row.id); }) == 0)
        return false;
    cancelPreparedPlayback();
    // The removed rows' locators go with the next successful save.
    setQueueRows(std::move(rows));
    saveQueue();
    updatePreparedPins();
    return true;
}

// ---- Saving, loading and matching -------------------------------------------------------------

void AppModel::saveQueue()
{
    // A stored queue that could not be read stays until the user builds a new one.
    if (!m_queuePreferencesLoaded && m_queueRows.isEmpty())
        return;
    QList<SavedQueueItem> records;
    QByteArray data;
    try {
        records = QueueStorage::records(m_queueRows, m_queueLocators);
        data = PlaybackQueuePersistence::encode(records);
    } catch (...) {
        setNotice(queueNotSaved);
        return;
    }
    storeSavedValue(queueKey, data, queueNotSaved);
    QSet<QString> saved;
    for (const SavedQueueItem& record : std::as_const(records))
        saved.insert(record.mediaID);
    m_savedQueueItems = std::move(records);
    m_queuePreferencesLoaded = true;
    for (auto it = m_queueLocators.begin(); it != m_queueLocators.end();)
        it = saved.contains(it.key()) ? std::next(it) : m_queueLocators.erase(it);
}

void AppModel::loadPlaybackPreferences()
{
    try {
        QList<SubtitleAttachment> attachments = SubtitleAttachment::load(savedPlaybackData(subtitleAttachmentsKey));
        m_subtitleAttachments = std::move(attachments);
        m_subtitleAttachmentsLoaded = true;
    } catch (...) {
        setNotice(attachmentsUnreadable);
    }
    loadQueueAndSubtitlePreferences();
    setContinueWatching(m_history.entries());
}

void AppModel::loadQueueAndSubtitlePreferences()
{
    try {
        QList<SavedQueueItem> items = PlaybackQueuePersistence::load(savedPlaybackData(queueKey));
        QMap<QString, MediaLocator> locators;
        QList<LibraryRow> rows;
        rows.reserve(items.size());
        for (const SavedQueueItem& item : std::as_const(items)) {
            locators.insert(item.mediaID, item.locator);
            rows.append(savedRow(item, uncheckedQueueItem));
        }
        m_savedQueueItems = std::move(items);
        m_queuePreferencesLoaded = true;
        m_queueLocators = std::move(locators);
        setQueueRows(std::move(rows));
    } catch (...) {
        setNotice(queueUnreadable);
    }

    try {
        const QList<SavedSubtitlePreference> choices =
            SubtitlePreferencePersistence::load(savedPlaybackData(subtitlePreferencesKey));
        m_subtitlePreferenceRecordsLoaded = true;
        for (const SavedSubtitlePreference& choice : choices) {
            m_subtitlePreferences.insert(choice.mediaID, choice.subtitleID);
            m_subtitlePreferenceLocators.insert(choice.mediaID, choice.locator);
        }
    } catch (...) {
        setNotice(choicesUnreadable);
    }
}

QCoro::Task<void> AppModel::restoreSavedQueue()
{
    if (!m_queuePreferencesLoaded)
        co_return;
    const QPointer<AppModel> self(this);
    const QList<SavedQueueItem> saved = m_savedQueueItems;
    auto match = [library = m_library.get(), saved] { return PlaybackQueuePersistence::restore(saved, *library); };
    QList<RestoredQueueItem> restored;
    try {
        restored = co_await fileWork(std::move(match));
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        co_return;
    }
    // A queue saved while the match ran is newer than its result.
    if (!self || m_savedQueueItems != saved)
        co_return;

    QList<LibraryRow> rows;
    QList<SavedQueueItem> records;
    rows.reserve(restored.size());
    records.reserve(restored.size());
    for (const RestoredQueueItem& item : std::as_const(restored)) {
        if (item.node) {
            rows.append(libraryRow(*item.node));
            records.append(SavedQueueItem{item.node->id, item.saved.locator, item.node->name,
                                          item.node->mime.value_or(QString()), item.node->size});
        } else {
            rows.append(savedRow(item.saved, item.issue));
            records.append(item.saved);
        }
    }
    setQueueRows(std::move(rows));
    // A file renamed in case, resized or retyped on disk is stored as it is now.
    if (records != saved)
        saveQueue();
    updatePreparedPins();
}

} // namespace corvane
