// Network changes: the reaction to each event of the network recovery monitor, the loss path
// that stops the server and the return path that brings sharing back with growing pauses.

#include "Corvane/model/AppModel.h"
#include "Corvane/model/HeldGate.h"

#include "Corvane/model/LocalInterfaces.h"
#include "Corvane/model/NetworkRecoveryMonitor.h"
#include "Corvane/server/MediaServer.h"
#include "Corvane/server/net/LocalNetwork.h"
#include "Corvane/vlc/VlcRemote.h"

#include <QPointer>
#include <QUrl>

#include <algorithm>

namespace corvane {

using Event = NetworkRecoveryMonitor::Event;

namespace {

const QString resumeLater = QStringLiteral("Sharing will resume when this computer is awake and connected.");
const QString waitingRetry = QStringLiteral("Waiting for the local network. Sharing will retry automatically.");
const QString waitingCorvane = QStringLiteral("Waiting for the local network. Corvane will retry automatically.");
const QString mirrorAsleep = QStringLiteral("Mirroring stopped when this computer went to sleep.");
const QString mirrorNetworkChanged =
    QStringLiteral("Mirroring stopped because the network changed. Start mirroring again when the TV is reachable.");

} // namespace

void AppModel::networkChanged(Event event)
{
    const bool lost = event == Event::networkUnavailable || event == Event::willSleep;
    if (lost)
        setFireTVNetworkRevision(std::nullopt);
    else
        setFireTVNetworkRevision(QUuid::createUuid());
    // A broadcast cannot outlive a network change: the TV reached it at an address that may be
    // gone. The monitor's first report after launch only confirms the network start-up used.
    if ((m_mirrorActive || m_mirrorStarting) && (event != Event::networkAvailable || m_receivedNetworkEvent)) {
        (void)revokeMirroring();
        setMirrorMessage(event == Event::willSleep ? mirrorAsleep : mirrorNetworkChanged);
    }
    cancelPreparedPlayback();
    const bool first = !m_receivedNetworkEvent;
    m_receivedNetworkEvent = true;
    cancelNetworkRecovery();
    const QUuid eventID = m_networkEventID;
    if (event == Event::willSleep)
        m_remote->suspend(true);
    else if (event != Event::networkAvailable || !first)
        m_remote->suspend(false);

    const QPointer<AppModel> self(this);
    // The sleep may go on once the loss path has ended, whichever way it ends, and also when
    // the task is cancelled before it began: the guard goes with the task's body.
    struct SleepRelease {
        explicit SleepRelease(QPointer<AppModel> owner) : model(std::move(owner)) {}
        SleepRelease(const SleepRelease&) = delete;
        SleepRelease& operator=(const SleepRelease&) = delete;
        QPointer<AppModel> model;
        ~SleepRelease()
        {
            if (model && model->m_networkRecovery)
                model->m_networkRecovery->releaseSleepDelay();
        }
    };
    std::shared_ptr<SleepRelease> release;
    if (event == Event::willSleep)
        release = std::make_shared<SleepRelease>(self);
    m_networkTask = TaskHandle::post([self, eventID, event, first, release](std::stop_token stop) -> QCoro::Task<void> {
        if (!self)
            co_return;
        if (event == Event::networkUnavailable || event == Event::willSleep)
            co_await self->networkLost(eventID, stop);
        else
            co_await self->networkReturned(eventID, event, first, stop);
        if (self && self->m_networkEventID == eventID)
            self->m_networkTask = {};
    });
}

bool AppModel::networkEventCurrent(const QUuid& eventID, const std::stop_token& stop) const
{
    return !stop.stop_requested() && m_networkEventID == eventID && !m_shuttingDown;
}

QCoro::Task<void> AppModel::networkLost(QUuid eventID, std::stop_token stop)
{
    const QPointer<AppModel> self(this);
    // Waits for the gate while the event is current: another waiter taking it first only
    // delays the stop.
    co_await waitUntilIdle();
    if (!self || !networkEventCurrent(eventID, stop) || m_isBusy)
        co_return;
    const HeldGate heldGate(*this);
    if (m_isSharing)
        co_await stopServer();
    if (!self)
        co_return;
    if (networkEventCurrent(eventID, stop) && m_sharingRequested)
        setStatusMessage(resumeLater);
    endOperation(true);
}

QCoro::Task<void> AppModel::networkReturned(QUuid eventID, Event event, bool first, std::stop_token stop)
{
    const QPointer<AppModel> self(this);
    int attempt = 0;
    for (;;) {
        const std::chrono::milliseconds pause = m_networkRetryPauses.at(std::size_t(attempt));
        if (attempt > 0 && pause.count() > 0)
            co_await sleepFor(pause, stop);
        if (!self || !networkEventCurrent(eventID, stop))
            co_return;
        const bool refreshExisting = attempt == 0 && event == Event::networkAvailable && first;
        const SharingStartResult result = co_await recoverSharing(eventID, refreshExisting, stop);
        if (!self || !networkEventCurrent(eventID, stop))
            co_return;
        if (attempt == 0)
            m_remote->scheduleReconnect();
        switch (result.kind) {
        case SharingStartResult::Kind::started:
            if (attempt > 0 && m_remote->connectionState() == VlcConnectionState::unavailable && !m_remote->isBusy())
                m_remote->scheduleReconnect();
            co_return;
        case SharingStartResult::Kind::superseded:
            co_return;
        case SharingStartResult::Kind::failed:
            break;
        }
        if (attempt == int(m_networkRetryPauses.size()) - 1) {
            setStatusMessage(waitingCorvane);
            setDiscoveryWarning(result.message);
        } else {
            setStatusMessage(waitingRetry);
        }
        if (stop.stop_requested())
            co_return;
        attempt = std::min(attempt, int(m_networkRetryPauses.size()) - 2) + 1;
        if (!networkEventCurrent(eventID, stop))
            co_return;
    }
}

QCoro::Task<SharingStartResult> AppModel::recoverSharing(QUuid eventID, bool refreshExisting, std::stop_token stop)
{
    const QPointer<AppModel> self(this);
    if (refreshExisting && !m_isBusy) {
        // The monitor's first report after launch usually describes the network start-up has
        // just shared on. Then the gate is not taken: the interfaces are read as the gated
        // path would read them, and when they, the selection and the running server are as
        // start-up left them, only the announcement is repeated. A user's action in the first
        // second after launch must not find the model busy.
        const QList<NetworkInterface> found = co_await fileWork(&readLocalInterfaces);
        if (!self || !networkEventCurrent(eventID, stop))
            co_return SharingStartResult::superseded();
        const bool selectionKept = std::any_of(found.cbegin(), found.cend(), [&](const NetworkInterface& entry) {
            return entry.address == m_selectedAddress;
        });
        // An operation that began meanwhile may change what is shared: the gated path decides.
        if (!m_isBusy && found == m_interfaces && selectionKept) {
            if (!m_sharingRequested || !(m_mediaLibraryRequested || m_mirrorActive || m_mirrorStarting))
                co_return SharingStartResult::started(); // nothing to recover
            if (m_isSharing && servesSelectedAddress()) {
                co_await announceAgain();
                co_return SharingStartResult::started();
            }
        }
    }
    // Parks until the gate is free while the event is current: a deferred release or another
    // operation that takes the gate first is let finish, and the recovery then goes on.
    co_await waitUntilIdle();
    if (!self || !networkEventCurrent(eventID, stop) || m_isBusy)
        co_return SharingStartResult::superseded();
    const HeldGate heldGate(*this);
    co_await refreshInterfaces();
    if (!self)
        co_return SharingStartResult::superseded();

    SharingStartResult result = SharingStartResult::superseded();
    const bool wanted = m_sharingRequested && (m_mediaLibraryRequested || m_mirrorActive || m_mirrorStarting);
    if (!networkEventCurrent(eventID, stop)) {
        result = SharingStartResult::superseded();
    } else if (!wanted) {
        result = SharingStartResult::started(); // nothing to recover
    } else if (refreshExisting && m_isSharing && servesSelectedAddress()) {
        // The server already serves the chosen address: only announce it again.
        co_await announceAgain();
        result = SharingStartResult::started();
    } else {
        if (m_isSharing)
            co_await stopServer();
        if (self && networkEventCurrent(eventID, stop) && m_sharingRequested)
            result = co_await startServer(false);
    }
    if (!self)
        co_return SharingStartResult::superseded();
    endOperation(true);
    co_return result;
}

bool AppModel::servesSelectedAddress() const
{
    const std::optional<QUrl> running = m_server->runningURL();
    if (!running || running->port() < 0 || m_selectedAddress.isEmpty())
        return false;
    const QUrl expected(QStringLiteral("http://") + LocalNetwork::urlHost(m_selectedAddress, true) + u':'
                            + QString::number(running->port()),
                        QUrl::StrictMode);
    return expected == *running;
}

QCoro::Task<void> AppModel::refreshNetwork()
{
    if (m_isBusy || m_shuttingDown)
        co_return;
    // Counts as a repeat: the server is restarted, not only announced again.
    m_receivedNetworkEvent = true;
    networkChanged(Event::networkAvailable);
    if (m_networkTask.isValid()) {
        const TaskHandle task = m_networkTask;
        co_await task.completion();
    }
}

void AppModel::cancelNetworkRecovery()
{
    m_networkEventID = QUuid::createUuid();
    m_networkTask.cancel();
    m_networkTask = {};
}

} // namespace corvane
