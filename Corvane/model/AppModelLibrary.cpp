// The library's roots: restoring them from the saved sources, revoking sources before they
// go away, and giving up the file access the model's operations took.

#include "Corvane/model/AppModel.h"

#include "Corvane/common/Error.h"
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/library/SourceAccess.h"
#include "Corvane/model/ModelError.h"
#include "Corvane/model/ModelPresence.h"
#include "Corvane/server/MediaServer.h"
#include "Corvane/vlc/VlcRemote.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFileInfo>
#include <QPointer>

namespace corvane {
namespace {

// The path a URL names, standardised and with symbolic links resolved where it exists.
QString resolvedPath(const QUrl& url)
{
    const QString clean = QDir::cleanPath(url.toLocalFile());
    const QString canonical = QFileInfo(clean).canonicalFilePath();
    return canonical.isEmpty() ? clean : canonical;
}

} // namespace

void AppModel::showRemovalOutcome(VlcRemovalOutcome outcome)
{
    if (outcome == VlcRemovalOutcome::pausedAndBack)
        setNotice(QStringLiteral("Pause and Back were sent to VLC. If its video screen remains open, press Back on the TV remote."));
    else if (outcome == VlcRemovalOutcome::mayStillBeShowing)
        setNotice(QStringLiteral("If VLC is still showing the item, press Back on the TV remote to leave playback."));
}

QCoro::Task<VlcRemovalOutcome> AppModel::revokeSources(QSet<QString> ids)
{
    const QPointer<AppModel> self(this);
    const VlcRemovalOutcome outcome = co_await preparePlaybackForSourceRemoval(ids);
    requirePresent(self);
    // The library forgets the sources first, so no new request reaches them; then every
    // connection still streaming from one is cancelled and awaited (3 s at most each).
    auto revoke = [library = m_library.get(), server = m_server.get(), ids] {
        for (const QString& id : ids)
            library->remove(id);
        bool drained = true;
        for (const QString& id : ids)
            drained = server->cancelSourceStreams(id) && drained;
        return drained;
    };
    const bool drained = co_await fileWork(std::move(revoke));
    if (!drained)
        fail(SourceRemovalError::stillStreaming);
    co_return outcome;
}

QCoro::Task<void> AppModel::removeRevokedSource(QString id)
{
    const QPointer<AppModel> self(this);
    const QSet<QString> ids{id};
    co_await retireSources(ids);
    requirePresent(self);
    const QFuture<void> deactivated = m_sourceAccess->deactivate(id);
    co_await deactivated;
}

QCoro::Task<void> AppModel::restoreLibrary()
{
    const QPointer<AppModel> self(this);
    const QFuture<QList<AuthorizedSource>> activation = m_sourceAccess->activateAll();
    QList<AuthorizedSource> authorized = co_await activation;
    requirePresent(self);
    // A source whose held access no longer names it (renamed, moved away and back) is let go and
    // found again from its bookmark, wherever that finds it now.
    QSet<QString> found;
    for (const AuthorizedSource& source : std::as_const(authorized))
        found.insert(source.id);
    bool retried = false;
    for (const SourceBookmark& record : QList<SourceBookmark>(m_sourceAccess->records())) {
        if (found.contains(record.id))
            continue;
        const QFuture<bool> active = m_sourceAccess->isActive(record.id);
        const bool held = co_await active;
        requirePresent(self);
        if (!held)
            continue;
        const QFuture<void> deactivated = m_sourceAccess->deactivate(record.id);
        co_await deactivated;
        requirePresent(self);
        retried = true;
    }
    if (retried) {
        const QFuture<QList<AuthorizedSource>> again = m_sourceAccess->activateAll();
        authorized = co_await again;
        requirePresent(self);
    }
    // The store has published its records and issues with the answer.
    if (!m_sourceAccess->storageError().isEmpty())
        setNotice(m_sourceAccess->storageError());
    m_sourceErrors.clear();

    QSet<QString> authorizedIDs;
    for (const AuthorizedSource& source : authorized)
        authorizedIDs.insert(source.id);
    auto collectStale = [library = m_library.get(), authorizedIDs] {
        QStringList stale;
        for (const SharedSource& root : library->sources()) {
            if (!authorizedIDs.contains(root.id))
                stale.append(root.id);
        }
        return stale;
    };
    const QStringList stale = co_await fileWork(std::move(collectStale));

    for (const QString& id : stale) {
        try {
            co_await removeRevokedSource(id);
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            m_sourceErrors.insert(id, userSentence(std::current_exception()));
        }
    }

    for (const AuthorizedSource& source : authorized) {
        std::exception_ptr failure;
        try {
            auto moved = [library = m_library.get(), source] {
                for (const SharedSource& root : library->sources()) {
                    if (root.id == source.id)
                        return resolvedPath(root.url) != resolvedPath(source.url);
                }
                return false;
            };
            const bool hasMoved = co_await fileWork(std::move(moved));
            if (hasMoved) {
                const QSet<QString> ids{source.id};
                co_await retireSources(ids);
            }
            auto add = [library = m_library.get(), source] { return library->add(source.url, source.id); };
            const SharedSource root = co_await fileWork(std::move(add));
            // The library answers with the root it already holds for the same item.
            if (root.id != source.id)
                fail(SourceRemovalError::duplicate);
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        requirePresent(self);
        if (failure) {
            m_sourceErrors.insert(source.id, userSentence(failure));
            try {
                co_await removeRevokedSource(source.id);
            } catch (const OperationCancelled&) {
                throw;
            } catch (...) {
            }
        }
    }
    requirePresent(self);
    // The roots are back: then their companion folders, the attached subtitles, and the
    // queue's rows as the library is now.
    co_await restoreCompanionFolders();
    co_await restoreSubtitleAttachments(std::nullopt);
    co_await restoreSavedQueue();
}

QCoro::Task<void> AppModel::releaseSourceAccess()
{
    const QPointer<AppModel> self(this);
    // Access never ends under a TV that is reading a file.
    if (m_server->hasLibraryRequestsInFlight()) {
        deferSourceReleaseUntilRequestsDrain();
        co_return;
    }
    auto clear = [library = m_library.get()] {
        library->clearAttachedSubtitles();
        library->clearCompanionDirectories();
    };
    try {
        co_await fileWork(std::move(clear));
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
    }
    // The favorites are activated only for the length of one drop: not here.
    for (SourceAccess* store : {m_companionAccess.get(), m_subtitleAccess.get(), m_sourceAccess.get()}) {
        requirePresent(self);
        const QFuture<void> deactivated = store->deactivateAll();
        co_await deactivated;
    }
}

void AppModel::deferSourceReleaseUntilRequestsDrain()
{
    if (m_shuttingDown || m_deferredSourceReleaseTask.isValid())
        return;
    const QUuid generation = m_sourceReleaseGeneration;
    const QPointer<AppModel> self(this);
    m_deferredSourceReleaseTask = TaskHandle::post([self, generation](std::stop_token stop) -> QCoro::Task<void> {
        if (!self)
            co_return;
        const QFuture<void> drained = self->m_server->waitForLibraryRequestsToDrain();
        co_await drained;
        if (!self)
            co_return;
        // Requests are not awaited again: only the gate.
        while (self->m_isBusy && !stop.stop_requested() && !self->m_shuttingDown
               && self->m_sourceReleaseGeneration == generation) {
            co_await IdleWait{self.data()};
            if (!self)
                co_return;
        }
        const bool current = !stop.stop_requested() && !self->m_shuttingDown
                             && self->m_sourceReleaseGeneration == generation;
        const bool sharedAgain = self->m_isSharing && self->m_mediaLibraryRequested;
        if (current && !sharedAgain && self->beginOperation()) {
            co_await self->releaseSourceAccess();
            if (!self)
                co_return;
            self->endOperation(true);
        }
        if (self->m_sourceReleaseGeneration == generation)
            self->m_deferredSourceReleaseTask = {};
    });
}

void AppModel::cancelDeferredSourceRelease()
{
    m_sourceReleaseGeneration = QUuid::createUuid();
    m_deferredSourceReleaseTask.cancel();
    m_deferredSourceReleaseTask = {};
}

} // namespace corvane
