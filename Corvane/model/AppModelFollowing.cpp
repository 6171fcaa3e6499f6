// Following what VLC plays: the 2-second poll of VLC's playback and of the playing files, the
// reports it produces turned into the item now playing, its Continue Watching position and its
// preview position, and the Continue Watching resume. Every report runs as a task of its own;
// a token, the server's URL and VLC's pairing decide whether a report's result is still used.

#include "Corvane/model/AppModel.h"

#include "Corvane/common/Error.h"
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/media-tools/MediaPreparationError.h"
#include "Corvane/media-tools/ThumbnailService.h"
#include "Corvane/model/ModelError.h"
#include "Corvane/model/PlayingItemSearch.h"
#include "Corvane/preparation/MediaPreparation.h"
#include "Corvane/server/MediaServer.h"
#include "Corvane/vlc/VlcRemote.h"

#include <QPointer>

namespace corvane {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

const QString liveScreenTitle = u"Live screen in VLC"_s;
const QString resumeWaiting = u"VLC will resume after it confirms the requested file is open."_s;
const QString otherMediaTitle = u"Playing other media in VLC"_s;

// The playing item as the file-work queue found it.
struct PlayingItem {
    ResolvedMedia media;
    MediaLocator locator;
};

// The line of a resume that waits for VLC, withdrawn once VLC reports the sent file or the send
// has ended.
void endResumeWait(AppModel& model, const VlcRemote& remote)
{
    if (model.statusMessage() != resumeWaiting)
        return;
    const std::optional<QUrl>& sent = remote.lastSentURL();
    const std::optional<VlcPlaybackState>& now = remote.nowPlaying();
    if (!sent || (now && VlcProtocol::sameMediaURL(now->uri, *sent)))
        model.setStatusMessage(QString());
}

} // namespace

void AppModel::configurePlaybackFeatures()
{
    setPreparedStorage(m_preparation->storage());
    setContinueWatching(m_history.entries());

    const QPointer<AppModel> self(this);
    // Every report, the current one first, becomes a task of its own; an older task that
    // finds a newer report current ends at its first step.
    const auto follow = [self] {
        if (!self)
            return;
        const std::optional<VlcPlaybackState> report = self->m_remote->nowPlaying();
        (void)TaskHandle::post([self, report](std::stop_token) -> QCoro::Task<void> {
            if (self)
                co_await self->acceptPlayback(report);
        });
    };
    follow();
    m_observations.append(connect(m_remote.get(), &VlcRemote::nowPlayingChanged, this, follow));
    // The resume's wait ends when VLC reports the sent file open (the resume follows at once),
    // or when the send itself ends (VLC idle, or silent for 20 s): its line goes with it.
    const auto resumeWaitEnded = [this] { endResumeWait(*this, *m_remote); };
    m_observations.append(connect(m_remote.get(), &VlcRemote::nowPlayingChanged, this, resumeWaitEnded));
    m_observations.append(connect(m_remote.get(), &VlcRemote::lastSentURLChanged, this, resumeWaitEnded));
    // A new pairing: nothing sent under the old one is VLC's any more.
    m_observations.append(connect(m_remote.get(), &VlcRemote::pairingRevisionChanged, this, [this] {
        cancelPreparedPlayback();
        setLastSentItemID(std::nullopt);
        m_sentQueueIDs.clear();
        updatePreparedPins();
    }));
    // The broadcast that ended because VLC could not be reached left its reason; once VLC is
    // connected again the reason is over.
    m_observations.append(connect(m_remote.get(), &VlcRemote::connectionStateChanged, this, [this] {
        if (m_remote->connectionState() == VlcConnectionState::connected && !m_mirrorActive && !m_mirrorStarting
            && m_mirrorMessage == mirrorNotSent)
            setMirrorMessage(QString());
    }));
}

void AppModel::startPlaybackPolling()
{
    m_playbackTask.cancel();
    const QPointer<AppModel> self(this);
    m_playbackTask = TaskHandle::post([self](std::stop_token stop) -> QCoro::Task<void> {
        while (self && !stop.stop_requested()) {
            if (self->m_isSharing && self->m_mediaLibraryRequested && self->m_remote->canObservePlayback()
                && !self->m_isBusy) {
                // The answer reaches the model through the nowPlaying subscription.
                co_await self->m_remote->playbackState();
            }
            if (!self)
                co_return;
            if (self->m_isSharing && self->m_mediaLibraryRequested)
                co_await self->checkPlaybackFiles(false, stop);
            if (!self)
                co_return;
            co_await sleepFor(2s, stop);
        }
    });
}

std::optional<QUrl> AppModel::freshPlaybackURL() const
{
    if (!m_remote->hasFreshPlayback() || !m_remote->nowPlaying())
        return std::nullopt;
    return m_remote->nowPlaying()->uri;
}

QCoro::Task<void> AppModel::acceptPlayback(std::optional<VlcPlaybackState> report)
{
    if (report != m_remote->nowPlaying())
        co_return;
    const QPointer<AppModel> self(this);
    const QUuid token = QUuid::createUuid();
    m_playbackObservationID = token;
    const auto showNothing = [&](const QString& title) {
        setNowPlayingItemID(std::nullopt);
        setNowPlayingTitle(title);
        updatePreparedPins();
    };
    if (!report || !m_isSharing || !m_remote->hasFreshPlayback()) {
        showNothing(QString());
        co_return;
    }
    if (!m_mediaLibraryRequested) {
        showNothing(m_server->isLiveMirrorURL(report->uri) ? liveScreenTitle : QString());
        co_return;
    }

    const std::optional<QUrl> serverURL = m_server->runningURL();
    const QUuid pairingRevision = m_remote->pairingRevision();
    // Only the server's own mapping leads from a reported URL to an item.
    auto find = [server = m_server.get(), library = m_library.get(),
                 uri = report->uri]() -> std::optional<PlayingItem> {
        std::optional<QString> id = server->originalMediaID(uri);
        // An item of a folder not listed in this run (VLC still plays it after a restart):
        // looked up in the library, not only among the items already shown.
        if (!id) {
            const std::optional<QString> named = playingitem::itemIDOfURL(uri);
            if (named && playingitem::findInLibrary(*library, *named))
                id = server->originalMediaID(uri);
        }
        if (!id)
            return std::nullopt;
        ResolvedMedia media = library->resolveFile(*id);
        MediaLocator locator = library->locator(*id);
        return PlayingItem{std::move(media), std::move(locator)};
    };
    std::optional<PlayingItem> item;
    bool failed = false;
    try {
        item = co_await fileWork(std::move(find));
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        failed = true;
    }
    if (!self)
        co_return;
    if (failed) {
        if (m_playbackObservationID == token)
            showNothing(QString());
        co_return;
    }
    const bool current = m_playbackObservationID == token && m_isSharing && m_mediaLibraryRequested
                         && m_server->runningURL() == serverURL && m_remote->pairingRevision() == pairingRevision
                         && m_remote->nowPlaying() == report;
    if (!current)
        co_return;
    if (!item) {
        showNothing(m_server->isLiveMirrorURL(report->uri) ? liveScreenTitle : otherMediaTitle);
        co_return;
    }
    const LibraryNode& node = item->media.node;
    setNowPlayingItemID(node.id);
    setNowPlayingTitle(node.name);
    updatePreparedPins();

    // Until VLC has reached a position it was asked to resume at, its reports are of the
    // file's start and say nothing about where the user is.
    if (!m_remote->canRecordCurrentPosition())
        co_return;
    PlaybackHistoryEntry entry;
    entry.mediaID = node.id;
    entry.sourceID = node.sourceID;
    entry.name = node.name;
    entry.originalETag = item->media.etag;
    entry.positionSeconds = report->positionSeconds;
    entry.durationSeconds = report->durationSeconds;
    entry.updatedAt = PlaybackHistoryEntry::now();
    entry.sourceRelativeComponents = item->locator.components;
    if (m_history.remember(entry, !report->playing))
        saveHistory();

    // The preview is taken near where the user is, while the file is still the one reported.
    auto rememberPosition = [server = m_server.get(), library = m_library.get(), thumbnails = m_thumbnails,
                             serverURL, uri = report->uri, id = node.id, etag = item->media.etag,
                             position = report->positionSeconds] {
        try {
            if (server->runningURL() != serverURL || server->originalMediaID(uri) != id)
                return;
            if (library->resolveFile(id).etag != etag)
                return;
            thumbnails->rememberPlayback(id, position);
        } catch (...) {
        }
    };
    try {
        co_await fileWork(std::move(rememberPosition));
    } catch (...) {
    }
}

QCoro::Task<void> AppModel::resumeHistory(PlaybackHistoryEntry entry)
{
    const QPointer<AppModel> self(this);
    std::optional<TVPlaybackIntent> intent;
    if (m_remote->canControl())
        intent = beginPlaybackIntent();
    if (!intent) {
        setShowTVInspector(true);
        co_return;
    }
    m_pendingPlaybackItemIDs = {entry.mediaID};
    updatePreparedPins();

    // The file must still lie where it was watched and still be the file that was watched.
    auto find = [library = m_library.get(), server = m_server.get(), entry] {
        if (entry.sourceRelativeComponents) {
            const LibraryNode found = library->restore(MediaLocator{entry.sourceID, *entry.sourceRelativeComponents});
            if (found.id != entry.mediaID)
                fail(MediaLibraryError::notFound);
        }
        if (library->resolveFile(entry.mediaID).etag != entry.originalETag)
            fail(MediaPreparationError::originalChanged);
        return server->mediaURL(entry.mediaID);
    };
    QUrl url;
    std::exception_ptr failure;
    try {
        url = co_await fileWork(std::move(find));
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;

    if (!failure && playbackIntentIsCurrent(*intent, true)) {
        const bool sent = co_await m_remote->play(url, entry.positionSeconds, intent->pairingRevision);
        if (!self)
            co_return;
        if (sent && playbackIntentIsCurrent(*intent, false)) {
            setLastSentItemID(entry.mediaID);
            m_sentQueueIDs.clear();
            updatePreparedPins();
            // Stands until VLC's next report of the file (the send's own read of VLC's state
            // may already have started the resume) or the send's end.
            setStatusMessage(resumeWaiting);
        }
    } else if (failure && playbackIntentIsCurrent(*intent, false)) {
        bool changed = false;
        try {
            std::rethrow_exception(failure);
        } catch (const Failure<MediaPreparationError>& error) {
            changed = error.code() == MediaPreparationError::originalChanged;
        } catch (...) {
        }
        if (changed) {
            m_history.removeMedia(entry.mediaID);
            saveHistory();
            setNotice(u"This file has changed since it was watched. Select it in the library and play it from the beginning."_s);
        } else {
            setNotice(userSentence(failure));
        }
    }
    if (m_playbackRequestID == intent->id) {
        m_pendingPlaybackItemIDs.clear();
        updatePreparedPins();
    }
}

} // namespace corvane
