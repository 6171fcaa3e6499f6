// Taking saved sources away and pointing at them again: removing sources (only after nothing
// reads them any more), choosing a moved source again under its id, and the two favorites
// operations (removing one, choosing its item again).

#include "Corvane/model/AppModel.h"
#include "Corvane/model/HeldGate.h"

#include "Corvane/library/SourceAccess.h"
#include "Corvane/media-tools/ThumbnailService.h"
#include "Corvane/model/ModelError.h"
#include "Corvane/model/ModelPresence.h"
#include "Corvane/server/MediaServer.h"
#include "Corvane/vlc/VlcRemote.h"

#include <QCoro/QCoroFuture>
#include <QPointer>

namespace corvane {
namespace {

std::optional<SourceBookmark> recordWithID(const SourceAccess& store, const QString& id)
{
    for (const SourceBookmark& record : store.records()) {
        if (record.id == id)
            return record;
    }
    return std::nullopt;
}

} // namespace

QCoro::Task<std::optional<QUrl>> AppModel::chooseItemAgain(const SourceAccess& store, QString id)
{
    if (m_isBusy || m_shuttingDown)
        co_return std::nullopt;
    const std::optional<SourceBookmark> record = recordWithID(store, id);
    if (!record)
        co_return std::nullopt;
    const QPointer<AppModel> self(this);
    const QString message = QStringLiteral("Choose \u201C%1\u201D to restore access.").arg(record->displayName);
    // The gate stays free while the panel is open.
    const QList<QUrl> chosen = co_await openPanel(record->isFolder, false, message);
    requirePresent(self);
    // Another operation may have begun while the panel was open.
    if (chosen.isEmpty() || m_isBusy || m_shuttingDown)
        co_return std::nullopt;
    co_return chosen.constFirst();
}

QCoro::Task<VlcRemovalOutcome> AppModel::retireSources(QSet<QString> ids)
{
    const QPointer<AppModel> self(this);
    const VlcRemovalOutcome outcome = co_await revokeSources(ids);
    co_await cancelPreparationAndWait();
    requirePresent(self);
    const QFuture<void> thumbnailsCancelled = m_thumbnails->cancelAll();
    co_await thumbnailsCancelled;
    co_return outcome;
}

QCoro::Task<void> AppModel::announceAgain()
{
    // A fresh burst of announcements tells control points the content changed; a failure
    // only costs that burst.
    auto announce = [server = m_server.get()] { server->refreshDiscovery(); };
    try {
        co_await fileWork(std::move(announce));
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
    }
}

QCoro::Task<void> AppModel::finishFavoriteChange(QFuture<void> change)
{
    const QPointer<AppModel> self(this);
    std::exception_ptr failure;
    try {
        co_await change;
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    requirePresent(self);
    if (failure)
        setNotice(userSentence(failure));
    endOperation(true);
}

QCoro::Task<void> AppModel::recoverFromFailedRevocation(std::exception_ptr failure)
{
    const QPointer<AppModel> self(this);
    setNotice(userSentence(failure));
    // The library shows again what the store holds (a revocation has already dropped it).
    co_await reloadChangedSources(false);
    requirePresent(self);
    endOperation(true);
}

QCoro::Task<void> AppModel::reloadChangedSources(bool announce)
{
    const QPointer<AppModel> self(this);
    co_await restoreLibrary();
    requirePresent(self);
    co_await loadRows();
    requirePresent(self);
    if (announce) {
        co_await announceAgain();
        requirePresent(self);
    }
    if (!libraryShared())
        co_await releaseSourceAccess();
    requirePresent(self);
}

QCoro::Task<void> AppModel::removeSources(QSet<QString> ids)
{
    if (ids.isEmpty() || m_isBusy || m_shuttingDown)
        co_return;
    // Only whole saved sources: never a folder or file inside one.
    for (const QString& id : std::as_const(ids)) {
        if (!recordWithID(*m_sourceAccess, id))
            co_return;
    }
    const HeldGate heldGate(*this);
    const QPointer<AppModel> self(this);

    // Nothing reads the sources any more before their bookmarks go.
    std::exception_ptr failure;
    VlcRemovalOutcome outcome = VlcRemovalOutcome::notShowing;
    try {
        outcome = co_await retireSources(ids);
        requirePresent(self);
        const QFuture<void> removed = m_sourceAccess->remove(ids);
        co_await removed;
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    requirePresent(self);
    if (failure) {
        co_await recoverFromFailedRevocation(failure);
        co_return;
    }

    // The saved state that points into the sources goes with them, the queue's rows (then
    // saved) too.
    for (const QString& id : std::as_const(ids)) {
        co_await removeSubtitleAttachments(id);
        co_await removeCompanionFolder(id);
        requirePresent(self);
        m_history.removeSource(id);
        m_sourceErrors.remove(id);
    }
    QList<LibraryRow> queue;
    for (const LibraryRow& row : std::as_const(m_queueRows)) {
        if (!ids.contains(row.sourceID))
            queue.append(row);
    }
    setQueueRows(std::move(queue));
    saveQueue();
    saveHistory();
    updatePreparedPins();

    setSelectedIDs({});
    // The browser leaves a folder of a removed source for All Shared Items.
    const bool browsingRemoved = std::any_of(m_folders.cbegin(), m_folders.cend(),
                                             [&](const FolderLocation& folder) { return ids.contains(folder.sourceID); });
    if (browsingRemoved) {
        setFolders({});
        setSidebarSelection(QStringLiteral("library"));
    }
    co_await loadRows();
    requirePresent(self);
    co_await announceAgain();
    requirePresent(self);
    setStatusMessage(QStringLiteral("Removed from your library. Original files are unchanged."));
    showRemovalOutcome(outcome);
    endOperation(true);
}

QCoro::Task<void> AppModel::chooseAgain(QString sourceID)
{
    const QPointer<AppModel> self(this);
    const std::optional<QUrl> chosen = co_await chooseItemAgain(*m_sourceAccess, sourceID);
    requirePresent(self);
    if (!chosen)
        co_return;
    const HeldGate heldGate(*this);

    std::exception_ptr failure;
    VlcRemovalOutcome outcome = VlcRemovalOutcome::notShowing;
    try {
        const QSet<QString> ids{sourceID};
        outcome = co_await retireSources(ids);
        requirePresent(self);
        // The source's companion folder leaves use; the restore below brings it back.
        co_await invalidateCompanionFolder(sourceID);
        requirePresent(self);
        const QFuture<void> renewed = m_sourceAccess->reauthorize(sourceID, *chosen);
        co_await renewed;
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    requirePresent(self);
    if (failure) {
        co_await recoverFromFailedRevocation(failure);
        co_return;
    }

    co_await reloadChangedSources(true);
    requirePresent(self);
    showRemovalOutcome(outcome);
    endOperation(true);
}

QCoro::Task<void> AppModel::removeFavorite(QString id)
{
    if (m_isBusy || m_shuttingDown)
        co_return;
    const HeldGate heldGate(*this);
    co_await finishFavoriteChange(m_favoriteAccess->remove(id));
}

QCoro::Task<void> AppModel::restoreFavoriteAccess(QString id)
{
    const QPointer<AppModel> self(this);
    const std::optional<QUrl> chosen = co_await chooseItemAgain(*m_favoriteAccess, id);
    requirePresent(self);
    if (!chosen)
        co_return;
    const HeldGate heldGate(*this);
    co_await finishFavoriteChange(m_favoriteAccess->reauthorize(id, *chosen));
}

} // namespace corvane
