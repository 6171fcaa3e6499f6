// The model's side of prepared copies: preparation requests and the send of a finished copy,
// the preparation fields, cancelling a preparation before the library changes, the storage
// figures, the storage limit and clearing the previews.

#include "Corvane/model/AppModel.h"

#include "Corvane/library/MediaLibrary.h"
#include "Corvane/media-tools/ThumbnailService.h"
#include "Corvane/model/HeldGate.h"
#include "Corvane/model/ModelError.h"
#include "Corvane/model/ModelPresence.h"
#include "Corvane/preparation/MediaPreparation.h"
#include "Corvane/server/MediaServer.h"
#include "Corvane/vlc/VlcRemote.h"

#include <QCoro/QCoroFuture>
#include <QPointer>

namespace corvane {
namespace {

// Runs one preparation request at a time as a cancellable coroutine, from the selected row to a
// finished copy and, if asked, its send to VLC. beginPreparation records the request's identity,
// and runPreparationRequest waits for the service and hands over to playPreparedCopy. The steps
// share m_playbackRequestID: cancelPreparedPlayback replaces it, so an older request finds itself
// stale after a suspension and leaves the shared pending set and play flag alone. The displayed
// preparation fields are set by hand at the start and copied from the service at the end. The
// storage functions follow the same pattern of await, presence check, then publish.
const QString preparingMessage = QStringLiteral("Preparing a copy for faster seeking\u2026");
const QString sentPreparedCopy = QStringLiteral("Sent the prepared copy to VLC. Use the TV remote to seek.");

bool preparableType(const QString& mime)
{
    return isVideoType(mime) || mime.startsWith(QLatin1String("audio/"));
}

// A failure a request drops without a word: a cancel of the request or of the service's job.
bool silentFailure(const std::exception_ptr& error)
{
    // Rethrowing is how the type held in an exception_ptr can be examined.
    try {
        std::rethrow_exception(error);
    } catch (const OperationCancelled&) {
        return true;
    } catch (const Failure<MediaPreparationError>& failure) {
        // Other codes, such as originalChanged, are real failures and reach the user.
        return failure.code() == MediaPreparationError::cancelled;
    } catch (...) {
        return false;
    }
}

} // namespace

// ---- Preparation requests ---------------------------------------------------------------------

bool AppModel::canPrepareSelection() const
{
    // The status covers a running job and the handle covers the request around it. The handle
    // stays valid until the request's last step, so after a cancel a new request is refused until
    // the old one has wound down.
    if (!canPlaySelection() || m_preparationStatus == QLatin1String("working") || m_preparationTask.isValid())
        return false;
    const std::optional<LibraryRow> row = selectedRow();
    return row && preparableType(row->mime);
}

// Narrower than canPrepareSelection: audio can be prepared but not prepared and played, and the
// remote has to be paired and idle at the moment of asking.
bool AppModel::canPrepareAndPlaySelection() const
{
    if (!canPrepareSelection())
        return false;
    const std::optional<LibraryRow> row = selectedRow();
    return row && !row->isFolder && isVideoType(row->mime) && m_remote->isPaired() && !m_remote->isBusy();
}

// Checks its own preconditions again, so a call while a request is running changes nothing.
void AppModel::beginPreparation(bool playWhenReady)
{
    if (!canPrepareSelection())
        return;
    const std::optional<LibraryRow> row = selectedRow();
    const std::optional<QUrl> serverURL = m_server->runningURL();
    if (!row || !serverURL)
        return;
    const QString id = row->id;
    // Must come before the request ID is read, because it creates the new ID. It also resets the
    // play flag, which is why that flag is set only afterwards.
    cancelPreparedPlayback();
    const QUuid requestID = m_playbackRequestID;
    const QUuid revision = m_remote->pairingRevision();

    // The fields are set before the task starts, since the task begins running inside the start
    // call and its final step overwrites them.
    setPlayWhenPreparationFinishes(playWhenReady);
    setPreparationStatus(QStringLiteral("working"));
    setPreparationProgress(std::nullopt);
    setPreparationMessage(preparingMessage);
    setPreparationItemID(id);

    // The pointer turns null when the model is destroyed, so the task can tell that the model has
    // gone.
    const QPointer<AppModel> self(this);
    // Started at once: its first step is the lookup on the file-work queue, so this call
    // returns with the request waiting there.
    m_preparationTask = TaskHandle::start([self, id, url = *serverURL, requestID, revision,
                                           playWhenReady](std::stop_token stop) -> QCoro::Task<void> {
        if (!self)
            co_return;
        co_await self->runPreparationRequest(id, url, requestID, revision, playWhenReady, stop);
    });
}

// Catches whatever its steps throw, so that the notice, the handle and the displayed state are
// settled in one place after the try block.
QCoro::Task<void> AppModel::runPreparationRequest(QString itemID, QUrl serverURL, QUuid requestID,
                                                  QUuid pairingRevision, bool playWhenReady, std::stop_token stop)
{
    const QPointer<AppModel> self(this);
    std::exception_ptr failure;
    try {
        throwIfCancelled(stop);
        // The ETag is taken before the copy is made, as the reference for the checks that follow.
        // The lambda captures the library pointer and the ID, not the model.
        auto resolve = [library = m_library.get(), itemID] { return library->resolveFile(itemID).etag; };
        const QString originalETag = co_await fileWork(std::move(resolve));
        throwIfCancelled(stop);
        const QFuture<PreparedMedia> job = m_preparation->prepare(itemID, stop);
        const PreparedMedia copy = co_await job;
        requirePresent(self);
        throwIfCancelled(stop);
        // A mismatch means the file changed between the lookup and the service's own reading, so
        // the copy does not belong to the file that was asked for.
        if (copy.originalETag != originalETag)
            fail(MediaPreparationError::originalChanged);
        // The selected file's stream state and seek readiness show the new copy.
        co_await updateSelectedStream(false);
        requirePresent(self);
        co_await updateSelectionDetails(false, false);
        requirePresent(self);
        if (playWhenReady) {
            // Built from values captured when the request began, so a server restarted at another
            // URL or a new pairing since then makes the intent stale.
            const PreparedPlaybackIntent intent{requestID, itemID, originalETag, serverURL, pairingRevision};
            co_await playPreparedCopy(intent, stop);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // A stop request silences other errors too, since they may only be a result of the cancel.
    if (failure && !silentFailure(failure) && !stop.stop_requested()) {
        const QString sentence = userSentence(failure);
        m_preparationFailure.shown(sentence);
        setNotice(sentence);
    } else if (!failure && m_preparationFailure.withdrawnBy(notice())) {
        // What an earlier request's failure said is over once a copy is made.
        setNotice(std::nullopt);
    }
    // The final step, on every path.
    m_preparationTask = {};
    // After a cancel or a newer playback request the flag is no longer this request's to reset.
    if (m_playbackRequestID == requestID)
        setPlayWhenPreparationFinishes(false);
    // Replaces the provisional "working" state with what the service reports.
    applyPreparationState();
}

// Tells whether a send may still go ahead. It is asked before the file lookup and again after it,
// because the user, the server or the pairing can change while the coroutine is suspended.
bool AppModel::preparedPlaybackIsCurrent(const PreparedPlaybackIntent& intent, const std::stop_token& stop) const
{
    if (stop.stop_requested() || m_playbackRequestID != intent.id || !m_playWhenPreparationFinishes)
        return false;
    if (m_isBusy || m_shuttingDown || !m_isSharing)
        return false;
    const std::optional<QUrl> serverURL = m_server->runningURL();
    if (!serverURL || *serverURL != intent.serverURL)
        return false;
    if (!m_remote->isPaired() || m_remote->isBusy())
        return false;
    return m_remote->pairingRevision() == intent.pairingRevision;
}

// A stale intent ends quietly without a send, while a failed lookup is rethrown to
// runPreparationRequest, which words the notice.
QCoro::Task<void> AppModel::playPreparedCopy(PreparedPlaybackIntent intent, std::stop_token stop)
{
    if (!preparedPlaybackIsCurrent(intent, stop))
        co_return;
    const QPointer<AppModel> self(this);
    const TVPlaybackIntent send{intent.id, intent.serverURL, intent.pairingRevision};
    // Marks the item as pending so that its copy is kept while the lookup and the send run.
    if (m_playbackRequestID == intent.id) {
        m_pendingPlaybackItemIDs = {intent.itemID};
        updatePreparedPins();
    }

    QUrl url;
    std::exception_ptr failure;
    try {
        auto find = [server = m_server.get(), library = m_library.get(), intent]() -> QUrl {
            // Thrown as a cancellation, which silentFailure drops without a notice.
            if (!server->isRunning() || server->runningURL() != intent.serverURL)
                throw OperationCancelled();
            // The original as it is now: a file that changed since the copy began is not
            // the one the copy was made from.
            if (library->resolveFile(intent.itemID).etag != intent.originalETag)
                fail(MediaPreparationError::originalChanged);
            const QUrl found = server->mediaURL(intent.itemID);
            // The server must offer the prepared copy, not the original, and the URL must map back
            // to the same item.
            if (!found.path().startsWith(QLatin1String("/prepared/"))
                || server->originalMediaID(found) != intent.itemID)
                fail(MediaPreparationError::invalidOutput);
            return found;
        };
        url = co_await fileWork(std::move(find));
    } catch (...) {
        failure = std::current_exception();
    }
    requirePresent(self);
    if (failure) {
        // The rethrow below skips the clean-up at the end, so the pending set is released here,
        // unless a newer request owns it.
        if (m_playbackRequestID == intent.id) {
            m_pendingPlaybackItemIDs.clear();
            updatePreparedPins();
        }
        std::rethrow_exception(failure);
    }

    bool sent = false;
    if (preparedPlaybackIsCurrent(intent, stop) && confirmPairedReceiver()) {
        const std::optional<double> fromStart;
        const std::optional<QUuid> revision = intent.pairingRevision;
        sent = co_await m_remote->play(url, fromStart, revision, stop);
        requirePresent(self);
    }
    // Checked once more because the play call suspends; a send overtaken by a newer request must
    // not overwrite its record.
    if (sent && playbackIntentIsCurrent(send, false, stop) && m_playWhenPreparationFinishes) {
        setLastSentItemID(intent.itemID);
        // A single item replaces any queue sent earlier; sendQueue does the reverse by clearing
        // the last sent item.
        m_sentQueueIDs.clear();
        updatePreparedPins();
        setStatusMessage(sentPreparedCopy);
    }
    // Runs after a refused send as well, so the pending set does not outlive the request.
    if (m_playbackRequestID == intent.id) {
        m_pendingPlaybackItemIDs.clear();
        updatePreparedPins();
    }
}

// Leaves m_preparationTask in place; the request clears the handle itself when it ends.
void AppModel::cancelPreparation()
{
    cancelPreparedPlayback();
    m_preparationTask.cancel();
    m_preparation->cancel();
}

// Withdraws only the playback, so a copy being made carries on. Changing or reordering the queue
// calls this as well.
void AppModel::cancelPreparedPlayback()
{
    m_playbackRequestID = QUuid::createUuid();
    setPlayWhenPreparationFinishes(false);
    m_pendingPlaybackItemIDs.clear();
    updatePreparedPins();
}

void AppModel::applyPreparationState()
{
    const PreparationState state = m_preparation->state();
    setPreparationStatus(state.status);
    setPreparationProgress(state.progress);
    setPreparationMessage(state.message);
    setPreparationItemID(state.itemID);
}

QCoro::Task<void> AppModel::cancelPreparationAndWait()
{
    const QPointer<AppModel> self(this);
    // A copy of the handle is needed because the request empties m_preparationTask when it
    // finishes, possibly while this coroutine waits.
    const TaskHandle request = m_preparationTask;
    request.cancel();
    const QFuture<void> idle = m_preparation->cancelAndWait();
    co_await idle;
    requirePresent(self);
    // The service being idle is not enough: the request still has its final step to run, which
    // writes the model's fields.
    co_await request.completion();
    requirePresent(self);
    m_preparationTask = {};
    applyPreparationState();
}

void AppModel::applyPreparedStorage(const PreparedStorageState& storage)
{
    // Read before the setter so the two counts can be compared. Going from 3 files to 3 larger
    // ones refreshes nothing, while 3 to 2, or the first report, does.
    const std::optional<PreparedStorageState> previous = m_preparedStorage;
    setPreparedStorage(storage);
    // Only a copy made or removed changes what the selection shows, not a change of sizes.
    if (!previous || previous->fileCount != storage.fileCount)
        refreshSelectionLater();
}

void AppModel::setPreparedStorageLimitGiB(int value)
{
    publish(m_preparedStorageLimitGiB, value, &AppModel::preparedStorageLimitGiBChanged);
    m_defaults.set(storageLimitKey, qint64(value));
    const QPointer<AppModel> self(this);
    m_storageLimitTask = TaskHandle::post([self, value](std::stop_token) -> QCoro::Task<void> {
        if (!self)
            co_return;
        // The limit goes to the service in bytes: 2 GiB becomes 2147483648. Widening before the
        // shift matters, as that result does not fit in a 32-bit int.
        const QFuture<PreparedStorageState> trimmed = self->m_preparation->setStorageLimit(qint64(value) << 30);
        const PreparedStorageState storage = co_await trimmed;
        // A later choice publishes its own state.
        if (!self || self->m_preparedStorageLimitGiB != value)
            co_return;
        self->setPreparedStorage(storage);
        self->refreshSelectionLater();
    });
}

QCoro::Task<void> AppModel::clearPreviewCache()
{
    // Shutdown is tested first, so no operation is begun that would then have to be ended.
    if (m_shuttingDown || !beginOperation())
        co_return;
    const QPointer<AppModel> self(this);
    const QFuture<void> cleared = m_thumbnails->clearCache();
    co_await cleared;
    requirePresent(self);
    setStatusMessage(QStringLiteral("Previews cleared. New previews load as needed."));
    endOperation(true);
}

QCoro::Task<void> AppModel::clearPreparedCopies()
{
    if (m_shuttingDown || m_isBusy)
        co_return;
    const HeldGate heldGate(*this);
    const QPointer<AppModel> self(this);
    PreparedStorageClearResult result;
    std::exception_ptr failure;
    try {
        const QFuture<PreparedStorageClearResult> cleared = m_preparation->clearPreparedCopies();
        result = co_await cleared;
    } catch (const OperationCancelled&) {
        // With the model still present, a cancelled clean-up carries on below, so the figures are
        // refreshed and the operation is ended.
        if (!self)
            throw;
    } catch (...) {
        // The service counts the copies it could not remove; a failure of the whole clean-up
        // removed nothing and is told as well.
        failure = std::current_exception();
    }
    requirePresent(self);
    // Asked of the service afresh, because copies may have gone even when the clean-up did not
    // finish normally.
    setPreparedStorage(m_preparation->storage());
    co_await updateSelectedStream(true);
    requirePresent(self);
    co_await updateSelectionDetails(true, false);
    requirePresent(self);
    // Gives "1 unused prepared copy" for 1 and "3 unused prepared copies" for 3; 0 takes the
    // plural.
    const auto copies = [](auto count, const QString& kind) {
        return count == 1 ? u"1 "_qs + kind + u" copy"_qs : QString::number(count) + u' ' + kind + u" copies"_qs;
    };
    setStatusMessage(u"Cleared "_qs + copies(result.removedCount, u"unused prepared"_qs) + u"; kept "_qs
                     + copies(result.keptProtectedCount, u"playing, queued or recently used"_qs) + u'.');
    if (result.failedCount > 0)
        setNotice(QStringLiteral("Some unused copies could not be removed. Try again after playback finishes."));
    if (failure)
        setNotice(userSentence(failure));
    endOperation(true);
}

} // namespace corvane
