// The library browser: the rows of the current level, the visible rows (filter, search and
// sort, cached), the selection and what its change sets off.

#include "Corvane/model/AppModel.h"
#include "Corvane/model/HeldGate.h"

#include "Corvane/library/MediaLibrary.h"
#include "Corvane/library/SourceAccess.h"
#include "Corvane/model/LevelWatch.h"
#include "Corvane/model/ModelError.h"
#include "Corvane/model/ModelPresence.h"
#include "Corvane/platform/TextServices.h"
#include "Corvane/server/MediaServer.h"

#include <QCoro/QCoroFuture>
#include <QHash>
#include <QPointer>

#include <algorithm>

namespace corvane {

// Both flags must hold. While this is false, loadRows and refreshLibrary give source access back
// after use instead of keeping it open.
bool AppModel::libraryShared() const
{
    return m_isSharing && m_mediaLibraryRequested;
}

// Fills the rows for the innermost open folder, or for the saved sources at the top level, then
// narrows the selection to what is still visible. It does not take the gate itself:
// reloadChangedLevel and refreshLibrary call it inside an operation they end themselves.
QCoro::Task<void> AppModel::loadRows()
{
    const QPointer<AppModel> self(this);
    // Taken before the first suspension, so the selection from before the load is what gets
    // matched against the new rows at the end.
    const QSet<QString> earlier = m_selectedIDs;

    if (!m_folders.isEmpty()) {
        // A copy, because m_folders can change while this coroutine is suspended.
        const FolderLocation folder = m_folders.constLast();
        std::optional<QString> folderPath;
        bool wasActive = false;
        QList<LibraryRow> rows;
        std::exception_ptr failure;
        try {
            // Asked before activating, since afterwards the answer would no longer tell whether
            // this load opened the access. The release further down depends on it.
            const QFuture<bool> active = m_sourceAccess->isActive(folder.sourceID);
            wasActive = co_await active;
            const QFuture<QUrl> activation = m_sourceAccess->activate(folder.sourceID);
            const QUrl url = co_await activation;
            auto readd = [library = m_library.get(), url, id = folder.sourceID] { library->add(url, id); };
            co_await fileWork(std::move(readd));
            auto list = [library = m_library.get(), id = folder.id, url] {
                LibraryPage page = library->browse(id, 0, 0, false, {});
                // The folder on disk, for the watch that reloads it when its entries change.
                QString path = url.toLocalFile();
                // A source at /media/films with components A and B gives /media/films/A/B; with no
                // components the path is the source itself.
                for (const QString& component : library->locator(id).components)
                    path += u'/' + component;
                return std::pair{std::move(page), std::move(path)};
            };
            const auto [page, path] = co_await fileWork(std::move(list));
            for (const LibraryNode& node : page.nodes)
                rows.append(libraryRow(node));
            folderPath = path;
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            // A handler cannot co_await, so the exception is kept and dealt with after the try
            // block.
            failure = std::current_exception();
        }
        requirePresent(self);
        // A failure keeps the path, so the user can go back.
        setRows(failure ? QList<LibraryRow>() : rows);
        std::optional<QString> unlisted;
        if (failure) {
            // Where the folder is, for the watch that lists it again once it is back or readable.
            auto locate = [library = m_library.get(), id = folder.id, sourceID = folder.sourceID]() -> std::optional<QString> {
                // The path is rebuilt from the library's own source list, because the URL from the
                // activation is local to the try block above and may never have arrived. A source
                // that is not in the list yields no path.
                for (const SharedSource& root : library->sources()) {
                    if (root.id != sourceID)
                        continue;
                    QString path = root.url.toLocalFile();
                    for (const QString& component : library->locator(id).components)
                        path += u'/' + component;
                    return path;
                }
                return std::nullopt;
            };
            try {
                // If locating fails as well, the path stays empty and the listing failure caught
                // earlier is still the one reported.
                unlisted = co_await fileWork(std::move(locate));
            } catch (const OperationCancelled&) {
                throw;
            } catch (...) {
            }
            requirePresent(self);
            m_levelWatch->listingFailed();
        } else {
            m_levelWatch->watch(folderPath);
        }
        watchUnlistedLevel(unlisted);
        if (failure) {
            const QString text = userSentence(failure);
            setNotice(text);
            // The text is remembered so that a later load that succeeds can take back this notice.
            m_levelFailure.shown(text);
        } else if (m_levelFailure.withdrawnBy(notice())) {
            setNotice(std::nullopt);
        }
        // Access is released only if this load opened it and the library is not shared. A source
        // that was already active may be in use elsewhere, so it stays open.
        if (!wasActive && !libraryShared())
            co_await releaseSourceAccess();
    } else {
        const QFuture<QList<AuthorizedSource>> activation = m_sourceAccess->activateAll();
        co_await activation;
        requirePresent(self);
        LibraryPage page;
        try {
            // The nodes of container 0 are matched to the saved sources by id below.
            auto list = [library = m_library.get()] { return library->browse(QStringLiteral("0"), 0, 0, false, {}); };
            page = co_await fileWork(std::move(list));
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            // Every saved source still gets its row, from its bookmark.
        }
        // The rows follow the order of the saved records, not of the page, so the nodes are looked
        // up by id. A node without a record gets no row.
        QHash<QString, LibraryNode> roots;
        for (const LibraryNode& node : std::as_const(page.nodes))
            roots.insert(node.id, node);
        QList<LibraryRow> rows;
        const SourceIssues& issues = m_sourceAccess->issues();
        for (const SourceBookmark& record : m_sourceAccess->records()) {
            const auto root = roots.constFind(record.id);
            const bool listed = root != roots.constEnd();
            // A source the library did not list falls back to its bookmark's name, with an empty
            // type and no size. A top-level row is its own source, so both ids are the record's.
            LibraryRow row{record.id,
                           record.id,
                           listed ? root->name : record.displayName,
                           record.isFolder,
                           listed ? root->mime.value_or(QString()) : QString(),
                           listed ? root->size : std::nullopt,
                           std::nullopt};
            // An access issue takes precedence over a remembered source error when a source has
            // both.
            if (issues.contains(record.id))
                row.issue = issues.value(record.id);
            else if (m_sourceErrors.contains(record.id))
                row.issue = m_sourceErrors.value(record.id);
            rows.append(row);
        }
        setRows(rows);
        if (m_levelFailure.withdrawnBy(notice()))
            setNotice(std::nullopt);
        // The top level lists the saved sources; adding and removing them reload it. Where each
        // is on disk is the item watch's: one put back, renamed or readable again is taken up.
        m_levelWatch->watch(std::nullopt);
        watchUnlistedLevel(std::nullopt);
        if (!libraryShared())
            co_await releaseSourceAccess();
    }

    requirePresent(self);
    // The file a vanished notice spoke of is listed again: the notice is over.
    if (m_vanishedNotice.withdrawnBy(notice(), m_rows))
        setNotice(std::nullopt);
    QSet<QString> visible;
    for (const LibraryRow& row : visibleRows())
        visible.insert(row.id);
    // Rows hidden by the filter or the search lose their selection too: with a and b selected
    // before and b and c visible now, b remains.
    setSelectedIDs(earlier & visible);
    // True because the load runs inside an operation: without it the busy check would clear the
    // stream state and stop. The call is needed even for an unchanged selection, for which
    // setSelectedIDs returns early.
    co_await updateSelectedStream(true);
    requirePresent(self);
    co_await updateSelectionDetails(true, false);
}

void AppModel::reloadChangedLevel()
{
    const QPointer<AppModel> self(this);
    // The watched path identifies the level that changed. It is compared again once the task gets
    // its turn.
    const std::optional<QString> path = m_levelWatch->path();
    (void)TaskHandle::post([self, path](std::stop_token) -> QCoro::Task<void> {
        if (!self)
            co_return;
        co_await self->waitUntilIdle();
        // The wait may have outlasted the model or the level: if the user went from /media/A to
        // /media/B meanwhile, the reload for A is dropped.
        if (!self || self->m_shuttingDown || self->m_levelWatch->path() != path)
            co_return;
        // Only for the level that changed, and with the gate, as every row refresh.
        if (!self->beginOperation())
            co_return;
        co_await self->loadRows();
        if (self)
            self->endOperation(true);
    });
}

QCoro::Task<void> AppModel::refreshLibrary()
{
    if (m_isBusy || m_shuttingDown)
        co_return;
    // No suspension lies between the busy check and this line, so no other operation can begin in
    // between.
    const HeldGate heldGate(*this);
    const QPointer<AppModel> self(this);
    // A vanished playing file's handling has already rebuilt the library and the rows.
    const bool handled = co_await checkPlaybackFiles(true);
    requirePresent(self);
    if (handled) {
        endOperation(true);
        co_return;
    }
    // The library is rebuilt first because loadRows lists from it, and the announcement follows
    // once both are done.
    co_await restoreLibrary();
    co_await loadRows();
    co_await announceAgain();
    // Inside a folder, loadRows leaves a source open that was already active, so the access is
    // given back here.
    if (!libraryShared())
        co_await releaseSourceAccess();
    endOperation(true);
}

// ---- Visible rows ------------------------------------------------------------------------------

const QList<LibraryRow>& AppModel::visibleRows() const
{
    // The reference points into the cache, which setRows and the search, filter and sort setters
    // reset. Do not hold it across those calls or across a suspension.
    if (m_cachedVisibleRows)
        return *m_cachedVisibleRows;
    QList<LibraryRow> kept;
    // Walked by index because m_foldedNames runs parallel to m_rows.
    for (qsizetype i = 0; i < m_rows.size(); ++i) {
        const LibraryRow& row = m_rows.at(i);
        // Names are folded once per assignment of the rows, the search text once per change.
        const bool found = m_searchText.isEmpty() || m_foldedNames.at(i).contains(m_foldedSearchText);
        // Folders pass whatever the media filter is, but the search applies to them as well.
        if (found && (row.isFolder || passes(m_filter, row.mime)))
            kept.append(row);
    }
    // The first comparator that tells two rows apart decides; later ones only break ties. Rows
    // equal under all of them, or sorted with an empty order, keep their order from m_rows.
    std::stable_sort(kept.begin(), kept.end(), [this](const LibraryRow& a, const LibraryRow& b) {
        for (const RowComparator& comparator : m_sortOrder) {
            if (const int order = comparator.compare(a, b); order != 0)
                return order < 0;
        }
        return false;
    });
    m_cachedVisibleRows = std::move(kept);
    return *m_cachedVisibleRows;
}

void AppModel::setRows(QList<LibraryRow> value)
{
    m_foldedNames.clear();
    m_foldedNames.reserve(value.size());
    for (const LibraryRow& row : value)
        m_foldedNames.append(platform::foldCaseAndDiacritics(row.name));
    // The folded names and the cache are brought up to date before publishing, so a listener that
    // asks for visibleRows on rowsChanged does not get the old list.
    m_cachedVisibleRows.reset();
    publish(m_rows, std::move(value), &AppModel::rowsChanged);
}

void AppModel::setSearchText(QString value)
{
    // Compared before publishing, which moves the value away.
    if (value != m_searchText) {
        m_foldedSearchText = platform::foldCaseAndDiacritics(value);
        m_cachedVisibleRows.reset();
    }
    publish(m_searchText, std::move(value), &AppModel::searchTextChanged);
}

void AppModel::setFilter(MediaFilter value)
{
    if (value != m_filter)
        m_cachedVisibleRows.reset();
    publish(m_filter, value, &AppModel::filterChanged);
}

void AppModel::setSortOrder(QList<RowComparator> value)
{
    if (value != m_sortOrder)
        m_cachedVisibleRows.reset();
    publish(m_sortOrder, std::move(value), &AppModel::sortOrderChanged);
}

// ---- The selection -----------------------------------------------------------------------------

void AppModel::setSelectedIDs(QSet<QString> value)
{
    // Decided before the value is moved. An unchanged selection, as after a reload that kept its
    // rows, leaves the prepared playback, the subtitles and a running copy request alone.
    const bool same = value == m_selectedIDs;
    publish(m_selectedIDs, std::move(value), &AppModel::selectedIDsChanged);
    if (same)
        return;
    // A status about the item selected before has nothing left to say.
    if (m_selectionMessage.withdrawnBy(statusMessage(), m_selectedIDs))
        setStatusMessage({});
    cancelPreparedPlayback();
    // Results still on their way for the old selection are dropped.
    m_copyRequestID = QUuid::createUuid();
    // updateSelectedStream and copySelectionURL compare their own id with the stored one after
    // their file work, so a new id makes them discard the answer.
    m_selectedStreamRequestID = QUuid::createUuid();
    setSelectedStreamIsPrepared(std::nullopt);
    setSelectedReadiness(std::nullopt);
    setSelectedSubtitles({});
    setSelectedSubtitleID({});
    m_featureSelectionID = QUuid::createUuid();
    refreshSelectionLater();
}

// Gives a row only for exactly one selected id that is among the loaded rows, visible or not. The
// result is a copy, so callers can keep it while suspended.
std::optional<LibraryRow> AppModel::selectedRow() const
{
    if (m_selectedIDs.size() != 1)
        return std::nullopt;
    const QString& id = *m_selectedIDs.constBegin();
    for (const LibraryRow& row : m_rows) {
        if (row.id == id)
            return row;
    }
    return std::nullopt;
}

void AppModel::keepVisibleSelection()
{
    QSet<QString> visible;
    for (const LibraryRow& row : visibleRows())
        visible.insert(row.id);
    setSelectedIDs(m_selectedIDs & visible);
}

bool AppModel::canRemoveSelection() const
{
    // Needed because all_of is true for an empty set.
    if (m_selectedIDs.isEmpty())
        return false;
    QSet<QString> sources;
    for (const SourceBookmark& record : m_sourceAccess->records())
        sources.insert(record.id);
    // One id that is not a saved source, such as a file inside one, makes the whole selection
    // unremovable. This matches removeSources, which then refuses the entire set.
    return std::all_of(m_selectedIDs.begin(), m_selectedIDs.end(),
                       [&](const QString& id) { return sources.contains(id); });
}

bool AppModel::canManageSubtitles() const
{
    if (!m_isMainWindowVisible || m_isBusy || m_shuttingDown)
        return false;
    const std::optional<LibraryRow> row = selectedRow();
    return row && !row->isFolder && isVideoType(row->mime) && !row->issue;
}

bool AppModel::levelListingFailed() const
{
    return m_levelWatch->hasListingFailed();
}

QString AppModel::currentTitle() const
{
    return m_folders.isEmpty() ? QStringLiteral("Shared Library") : m_folders.constLast().name;
}

bool AppModel::showQueue() const
{
    return m_sidebarSelection == QLatin1String("queue");
}

void AppModel::setShowQueue(bool show)
{
    // False changes nothing: the queue is left by setting another sidebar selection.
    if (!show)
        return;
    // The folders, selection and search are cleared before the sidebar changes, so whoever reacts
    // to the new sidebar value finds them already empty.
    setFolders({});
    setSelectedIDs({});
    setSearchText({});
    setSidebarSelection(QStringLiteral("queue"));
}

} // namespace corvane
