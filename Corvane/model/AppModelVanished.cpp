// Playback when media goes away: before sources are revoked, VLC is steered off their items
// and the playback bookkeeping forgets them; and a streamed, playing or sent file that no
// longer resolves is found by the poll (or the library refresh) and handled: VLC steered off
// it, its streams closed, its source revoked when the whole source is gone, and the user told.

#include "Corvane/model/AppModel.h"
#include "Corvane/model/HeldGate.h"

#include "Corvane/common/Error.h"
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/media-tools/ThumbnailService.h"
#include "Corvane/model/ModelError.h"
#include "Corvane/model/ModelPresence.h"
#include "Corvane/server/MediaServer.h"
#include "Corvane/vlc/VlcRemote.h"

#include <QCoro/QCoroFuture>
#include <QPointer>

#include <algorithm>

namespace corvane {
namespace {

using namespace Qt::Literals::StringLiterals;

const QString handledStatus = u"Corvane closed the unavailable item\u2019s streams and refreshed the library."_s;
// Ends with a space because one of the two sentences below may be appended directly to it.
const QString vanishedNotice =
    u"A media file is no longer available. It may have been moved, renamed, deleted, or disconnected. "_s;
const QString pauseAndBackAddition =
    u"Pause and Back were sent to VLC. If its video screen remains open, press Back on the TV remote."_s;
const QString backAdvice = u"If VLC is still showing the item, press Back on the TV remote to leave playback."_s;

// What the classification of a removal found on the file-work queue.
struct RemovalScope {
    // Media ids among the playing, sent and streaming items whose source is being removed.
    QSet<QString> affected;
    // Whether the playback URL read after asking VLC for its state belongs to a removed source. It
    // can be true only when such a URL exists.
    bool freshBelongs = false;
    // The same question for the URL that was known on entry, before VLC was asked again.
    bool reportedBelongs = false;
};

} // namespace

// Must run while the library can still map media ids to their sources, since that is how affected
// items are found. It takes snapshots, asks VLC for its state, classifies the candidates on the
// file-work queue, steers VLC if it shows one of them, and then clears the bookkeeping.
QCoro::Task<VlcRemovalOutcome> AppModel::preparePlaybackForSourceRemoval(QSet<QString> ids)
{
    const QPointer<AppModel> self(this);
    // Read before the state request below, which may replace it, so an item that VLC showed until
    // a moment ago is still taken into account.
    const std::optional<QUrl> reported =
        m_remote->nowPlaying() ? std::optional(m_remote->nowPlaying()->uri) : std::nullopt;
    // The pairing and the server URL are remembered here and compared after the suspensions; a
    // difference means the findings describe another session.
    const QUuid pairingRevision = m_remote->pairingRevision();
    const std::optional<QUrl> serverURL = m_server->runningURL();
    const QSet<QString> active = m_server->activeMediaIDs();
    QSet<QString> candidates = m_sentQueueIDs | active;
    if (m_nowPlayingItemID)
        candidates.insert(*m_nowPlayingItemID);
    if (m_lastSentItemID)
        candidates.insert(*m_lastSentItemID);
    const bool mirroring = m_mirrorActive || m_mirrorStarting;

    cancelPreparedPlayback();
    // While mirroring is active or starting, the remote is left alone here and in the steps below,
    // since what it plays then is not a library item being removed.
    if (!mirroring)
        m_remote->cancelPendingPlayback();
    if (m_isSharing && m_mediaLibraryRequested && !mirroring && m_remote->canObservePlayback()) {
        // The returned state is not used directly; the request is made so that freshPlaybackURL
        // below can draw on a recent report.
        co_await m_remote->playbackState();
        requirePresent(self);
    }
    const std::optional<QUrl> fresh = freshPlaybackURL();

    auto classify = [library = m_library.get(), server = m_server.get(), ids, candidates, fresh, reported] {
        const auto sourceOf = [&](const QString& id) -> std::optional<QString> {
            try {
                return library->locator(id).sourceID;
            } catch (...) {
                // An id that the library does not know has no source, so it counts as not
                // affected.
                return std::nullopt;
            }
        };
        const auto belongs = [&](const std::optional<QUrl>& url) {
            if (!url)
                return false;
            const std::optional<QString> id = server->knownPlaybackMediaID(*url);
            if (!id)
                return false;
            const std::optional<QString> source = sourceOf(*id);
            return source && ids.contains(*source);
        };
        RemovalScope scope;
        for (const QString& id : candidates) {
            const std::optional<QString> source = sourceOf(id);
            if (source && ids.contains(*source))
                scope.affected.insert(id);
        }
        scope.freshBelongs = belongs(fresh);
        scope.reportedBelongs = belongs(reported);
        return scope;
    };
    RemovalScope scope;
    try {
        scope = co_await fileWork(std::move(classify));
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        // A failed classification leaves the scope empty with both flags false, so no item is
        // treated as affected.
        scope = {};
    }
    requirePresent(self);

    VlcRemovalOutcome outcome = VlcRemovalOutcome::notShowing;
    // Tested first: after a new pairing or a server change, sending commands based on the old
    // findings could disturb something else.
    if (m_remote->pairingRevision() != pairingRevision || m_server->runningURL() != serverURL) {
        outcome = VlcRemovalOutcome::superseded;
    } else if (m_isSharing && m_mediaLibraryRequested && !mirroring && scope.freshBelongs) {
        // Dereferencing `fresh` is valid because freshBelongs is false whenever it is empty.
        outcome = co_await m_remote->prepareForRemoval(*fresh, pairingRevision);
        requirePresent(self);
    } else if (m_isSharing && m_mediaLibraryRequested
               && (scope.reportedBelongs || !scope.affected.isEmpty() || m_remote->kind() == VlcKind::vega)) {
        // VLC did not report one of the items, so this is an estimate. With A and B streaming and
        // B affected, B may still be on screen. With only A streaming, a fresh report of something
        // else means B is not showing, but without any fresh report it may be.
        const bool streamed = active.intersects(scope.affected);
        outcome = !fresh || streamed ? VlcRemovalOutcome::mayStillBeShowing : VlcRemovalOutcome::notShowing;
    }

    // Whatever the outcome, nothing of the sources stays in the playback bookkeeping.
    const bool mirroringNow = m_mirrorActive || m_mirrorStarting;
    if (!mirroringNow && scope.freshBelongs && m_remote->nowPlaying()
        && VlcProtocol::sameMediaURL(m_remote->nowPlaying()->uri, fresh))
        m_remote->cancelPendingPlayback();
    if (m_nowPlayingItemID && scope.affected.contains(*m_nowPlayingItemID)) {
        setNowPlayingItemID(std::nullopt);
        setNowPlayingTitle(QString());
    }
    if (m_lastSentItemID && scope.affected.contains(*m_lastSentItemID))
        setLastSentItemID(std::nullopt);
    m_sentQueueIDs -= scope.affected;
    updatePreparedPins();
    co_return outcome;
}

QCoro::Task<bool> AppModel::checkPlaybackFiles(bool duringLibraryUpdate, std::stop_token stop)
{
    // A library refresh lifts two conditions: the main window need not be visible and the model
    // may be busy. Sharing, the requested library and not shutting down are required in both
    // cases.
    const auto admitted = [&] {
        return m_isSharing && m_mediaLibraryRequested && (duringLibraryUpdate || m_isMainWindowVisible)
            && (duringLibraryUpdate || !m_isBusy) && !m_shuttingDown;
    };
    if (!admitted())
        co_return false;
    const std::optional<QUrl> serverURL = m_server->runningURL();
    if (!serverURL)
        co_return false;
    const QPointer<AppModel> self(this);
    const QUuid pairingRevision = m_remote->pairingRevision();
    const std::optional<QUrl> fresh = freshPlaybackURL();
    // These copies serve twice: the scan works on them away from this thread, and the comparison
    // after it shows whether playback has moved on.
    const std::optional<QString> lastSent = m_lastSentItemID;
    const QSet<QString> sentQueue = m_sentQueueIDs;
    const QSet<QString> active = m_server->activeMediaIDs();

    auto scan = [library = m_library.get(), server = m_server.get(), fresh, lastSent, sentQueue, active,
                 serverURL = *serverURL, pairingRevision]() -> std::optional<UnavailablePlaybackItem> {
        QSet<QString> candidates = active;
        // Without a fresh report, whatever was sent may be playing, so it is all checked. With A
        // streaming, B and C sent and B sent last, the candidates are A, B and C; if VLC reports
        // C, they are only A and C.
        if (!fresh) {
            candidates |= sentQueue;
            if (lastSent)
                candidates.insert(*lastSent);
        } else if (const std::optional<QString> id = server->knownPlaybackMediaID(*fresh)) {
            candidates.insert(*id);
        }
        QStringList ordered(candidates.cbegin(), candidates.cend());
        // A QSet has no stable order. Sorting makes the same missing file come first on each
        // check.
        std::sort(ordered.begin(), ordered.end());
        QList<LibraryNode> files;
        QList<QString> sources;
        for (const QString& id : std::as_const(ordered)) {
            try {
                // Appended before the file entry, and a throw skips both, so the two lists stay
                // parallel and index i means the same item in each.
                sources.append(library->locator(id).sourceID);
            } catch (...) {
                // Unknown to the library, or its source is no longer shared: not ours to report.
                continue;
            }
            LibraryNode file;
            file.id = id;
            files.append(std::move(file));
        }
        // Each file as resolveFile finds it, with each folder opened once for all its files
        // (a poll may check a thousand sent items every two seconds).
        const QHash<QString, ListedFile> present = library->resolveListed(files, false);
        for (qsizetype i = 0; i < files.size(); ++i) {
            // One missing file is returned per check; the others are left for a later one.
            if (!present.contains(files[i].id))
                return UnavailablePlaybackItem{files[i].id, sources[i], serverURL, pairingRevision};
        }
        return std::nullopt;
    };
    std::optional<UnavailablePlaybackItem> missing;
    try {
        missing = co_await fileWork(std::move(scan));
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        // A failed scan proves nothing about the files, so it is treated as nothing missing.
        missing.reset();
    }
    requirePresent(self);
    const std::optional<QUrl> freshNow = freshPlaybackURL();
    if (!missing)
        co_return false;
    // The result counts only while the playback it was computed for is still the same.
    const bool sameFresh = freshNow == fresh || VlcProtocol::sameMediaURL(freshNow, fresh);
    if (!m_isSharing || !m_mediaLibraryRequested || m_server->runningURL() != serverURL
        || m_remote->pairingRevision() != pairingRevision || stop.stop_requested() || m_lastSentItemID != lastSent
        || m_sentQueueIDs != sentQueue || !sameFresh)
        co_return false;
    co_return co_await handleUnavailablePlayback(*missing, duringLibraryUpdate);
}

// Returns true when the item was handled or the attempt failed with a notice, and false when
// nothing was done because the file is back or playback has changed. It first decides whether just
// the file or its whole source is gone, and the two cases are cleaned up differently.
QCoro::Task<bool> AppModel::handleUnavailablePlayback(UnavailablePlaybackItem item, bool duringLibraryUpdate)
{
    // Compares with the values stored in the item at scan time, so a result from an earlier server
    // run or pairing is dropped.
    const auto samePlayback = [&] {
        return m_isSharing && m_mediaLibraryRequested && m_server->runningURL() == std::optional(item.serverURL)
            && m_remote->pairingRevision() == item.pairingRevision;
    };
    if (!samePlayback() || !(duringLibraryUpdate || m_isMainWindowVisible) || !(duringLibraryUpdate || !m_isBusy)
        || m_shuttingDown)
        co_return false;
    const QPointer<AppModel> self(this);
    // During a library update the gate is not taken here, and `finish` must then not end an
    // operation this method did not begin.
    const bool gated = !duringLibraryUpdate;
    const HeldGate heldGate(*this, gated);
    const auto finish = [&](bool changed) {
        if (gated)
            endOperation(true);
        return changed;
    };

    // The file may be back already.
    auto recheck = [library = m_library.get(), id = item.id] {
        try {
            (void)library->resolveFile(id);
            return true;
        } catch (...) {
            return false;
        }
    };
    const bool back = co_await fileWork(std::move(recheck));
    requirePresent(self);
    if (back)
        co_return finish(false);

    // A shared single file is its source: when it is gone, so is the source.
    auto sourceCheck = [library = m_library.get(), item] {
        if (item.id == item.sourceID)
            return false;
        try {
            (void)library->browse(item.sourceID, 0, 0, true, QString());
            // The listing is discarded; what counts is whether browsing the source throws.
            return true;
        } catch (...) {
            return false;
        }
    };
    bool sourceAvailable = false;
    std::exception_ptr failure;
    try {
        sourceAvailable = co_await fileWork(std::move(sourceCheck));
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    requirePresent(self);
    // Skipped after a failure, so that its notice is still shown at the end.
    if (!failure && !samePlayback())
        co_return finish(false);

    // The cautious default. It stays when the source is present but VLC was not found to be
    // playing this item, and the notice then advises pressing Back.
    VlcRemovalOutcome outcome = VlcRemovalOutcome::mayStillBeShowing;
    if (!failure && sourceAvailable) {
        const std::optional<QUrl> fresh = freshPlaybackURL();
        std::optional<QString> playing;
        if (fresh && !m_mirrorActive && !m_mirrorStarting) {
            // The server's records answer at once; no file is touched.
            playing = m_server->knownPlaybackMediaID(*fresh);
        }
        // An empty `playing` does not equal any id, so `fresh` is dereferenced only when it is
        // set.
        if (playing == item.id) {
            outcome = co_await m_remote->prepareForRemoval(*fresh, item.pairingRevision);
            requirePresent(self);
        }
        // Comes after VLC has been asked to leave the item, so that playback is not cut off
        // underneath it first.
        m_server->cancelMediaStreams(item.id);
        if (m_nowPlayingItemID == item.id) {
            setNowPlayingItemID(std::nullopt);
            setNowPlayingTitle(QString());
        }
        // The sent item and queue are cleared as well; otherwise the next check without a fresh
        // report would find the same file missing again.
        if (m_lastSentItemID == item.id)
            setLastSentItemID(std::nullopt);
        m_sentQueueIDs.remove(item.id);
        if (m_preparationItemID == item.id)
            co_await cancelPreparationAndWait();
        requirePresent(self);
        co_await restoreSavedQueue();
        requirePresent(self);
    } else if (!failure) {
        try {
            const QSet<QString> ids{item.sourceID};
            // Revoking also yields the outcome for VLC, which replaces the default and selects the
            // advice in the notice.
            outcome = co_await revokeSources(ids);
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        requirePresent(self);
        // Preparation and thumbnail work is cancelled and waited for before the library is
        // restored, so neither continues from before the revocation into the restored state.
        if (!failure) {
            co_await cancelPreparationAndWait();
            requirePresent(self);
            const QFuture<void> thumbnailsCancelled = m_thumbnails->cancelAll();
            co_await thumbnailsCancelled;
            requirePresent(self);
            // The source's companion folder leaves use with it; the restore brings back what returns.
            co_await invalidateCompanionFolder(item.sourceID);
            requirePresent(self);
            co_await restoreLibrary();
            requirePresent(self);
        }
    }
    // A failed check or revocation shows its sentence; the status line and discovery stay.
    if (failure)
        setNotice(userSentence(failure));
    // The rows are reloaded after a failure too, since part of the work may already have taken
    // effect.
    co_await loadRows();
    requirePresent(self);
    if (failure)
        co_return finish(true);
    co_await announceAgain();
    requirePresent(self);
    setStatusMessage(handledStatus);
    QString notice = vanishedNotice;
    // The other outcomes add nothing: when VLC is not showing the item or the session was
    // superseded, the user has no need to press Back.
    if (outcome == VlcRemovalOutcome::pausedAndBack)
        notice += pauseAndBackAddition;
    else if (outcome == VlcRemovalOutcome::mayStillBeShowing)
        notice += backAdvice;
    setNotice(notice);
    // Keeps the exact text together with the item's id, so the notice can be tied to the file it
    // is about.
    m_vanishedNotice.shown(item.id, notice);
    co_return finish(true);
}

} // namespace corvane
