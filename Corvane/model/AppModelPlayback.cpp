// Sending to the TV: the intent every send carries across its awaits, the check that the
// paired TV is the one already receiving, and Play on TV for the selected file. Every later
// send (a prepared copy, the queue, a folder, a resume) makes and checks its intent here.

#include "Corvane/model/AppModel.h"

#include "Corvane/common/Error.h"
#include "Corvane/model/ModelError.h"
#include "Corvane/model/ModelPresence.h"
#include "Corvane/server/LiveMirrorSession.h"
#include "Corvane/server/MediaServer.h"
#include "Corvane/server/net/LocalNetwork.h"
#include "Corvane/vlc/VlcRemote.h"

#include <QPointer>

namespace corvane {

std::optional<TVPlaybackIntent> AppModel::beginPlaybackIntent()
{
    if (m_mirrorActive || m_mirrorStarting || m_isBusy || m_shuttingDown)
        return std::nullopt;
    if (!m_isSharing || !m_mediaLibraryRequested)
        return std::nullopt;
    if (!m_remote->isPaired() || m_remote->isBusy())
        return std::nullopt;
    // One locked read of the server; nothing is held past it.
    const std::optional<QUrl> serverURL = m_server->runningURL();
    if (!serverURL)
        return std::nullopt;
    if (!confirmPairedReceiver())
        return std::nullopt;
    cancelPreparedPlayback();
    return TVPlaybackIntent{m_playbackRequestID, *serverURL, m_remote->pairingRevision()};
}

bool AppModel::playbackIntentIsCurrent(const TVPlaybackIntent& intent, bool forSending, const std::stop_token& stop) const
{
    if (stop.stop_requested() || m_playbackRequestID != intent.id || m_shuttingDown || !m_isSharing)
        return false;
    // A server restarted on another address gives the TV other URLs.
    const std::optional<QUrl> serverURL = m_server->runningURL();
    if (!serverURL || *serverURL != intent.serverURL)
        return false;
    if (!m_remote->isPaired() || m_remote->pairingRevision() != intent.pairingRevision)
        return false;
    return !forSending || (!m_isBusy && !m_remote->isBusy());
}

bool AppModel::confirmPairedReceiver()
{
    const std::optional<VlcSession>& session = m_remote->session();
    if (!m_remote->isPaired() || !session)
        return true;
    const QString pairedHost = session->origin.host();
    if (pairedHost.isEmpty())
        return true;
    if (receiverMayBe(pairedHost))
        return true;
    setNotice(sentence(MirrorStartError::receiverInUse));
    setShowTVInspector(true);
    return false;
}

std::optional<QString> AppModel::boundReceiver() const
{
    // Each a locked read of its own: the TV that claimed the library, else the TV a published
    // broadcast was started for.
    if (std::optional<QString> receiver = m_server->sharingReceiver().address)
        return receiver;
    if (const std::shared_ptr<LiveMirrorSession> mirror = m_server->liveMirror())
        return mirror->receiverAddress();
    return std::nullopt;
}

bool AppModel::receiverMayBe(const QString& host) const
{
    const std::optional<QString> receiver = boundReceiver();
    return !receiver || LocalNetwork::samePeer(*receiver, host);
}

bool AppModel::canPlaySelection() const
{
    if (m_mirrorActive || m_mirrorStarting || m_isBusy || m_shuttingDown || !libraryShared())
        return false;
    const std::optional<LibraryRow> row = selectedRow();
    return row && !row->isFolder && !row->issue;
}

QCoro::Task<void> AppModel::playSelection(std::stop_token stop)
{
    const QPointer<AppModel> self(this);
    // No send possible: the inspector shows the TV and sharing controls instead of a message.
    const std::optional<LibraryRow> row = canPlaySelection() ? selectedRow() : std::nullopt;
    const std::optional<TVPlaybackIntent> intent = row ? beginPlaybackIntent() : std::nullopt;
    if (!intent) {
        setShowTVInspector(true);
        co_return;
    }
    const QString id = row->id;
    if (m_playbackRequestID == intent->id) {
        m_pendingPlaybackItemIDs = {id};
        updatePreparedPins();
    }

    std::optional<QUrl> url;
    std::exception_ptr failure;
    try {
        auto lookup = [server = m_server.get(), id] { return server->mediaURL(id); };
        url = co_await fileWork(std::move(lookup));
    } catch (const OperationCancelled&) {
        throw; // the model is gone
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
        if (playbackIntentIsCurrent(*intent, false, stop))
            setNotice(userSentence(failure));
    } else {
        const std::optional<LibraryRow> selected = selectedRow();
        if (playbackIntentIsCurrent(*intent, true, stop) && selected && selected->id == id) {
            // A refresh of the selected stream still in flight must not overwrite this.
            m_selectedStreamRequestID = QUuid::createUuid();
            setSelectedStreamIsPrepared(url->path().startsWith(QLatin1String("/prepared/")));
            const QUrl target = *url;
            const std::optional<double> fromStart;
            const std::optional<QUuid> revision = intent->pairingRevision;
            const bool sent = co_await m_remote->play(target, fromStart, revision, stop);
            requirePresent(self);
            // A refused send leaves everything but the pending set: VLC's words say why, in the
            // TV panel, which opens for them (a TV that is gone would otherwise say nothing).
            if (sent && playbackIntentIsCurrent(*intent, false, stop)) {
                setLastSentItemID(id);
                m_sentQueueIDs.clear();
                updatePreparedPins();
                // The status line of an earlier send (a queue's count) is not this send's.
                setStatusMessage(QString());
            } else if (!sent && m_playbackRequestID == intent->id && !stop.stop_requested()) {
                setShowTVInspector(true);
            }
        }
    }

    // The pending set belongs to a newer request once this one is stale.
    if (m_playbackRequestID == intent->id) {
        m_pendingPlaybackItemIDs.clear();
        updatePreparedPins();
    }
}

} // namespace corvane
