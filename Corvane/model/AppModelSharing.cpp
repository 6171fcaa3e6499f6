// Sharing: the user's start and stop, the server's start and stop inside an operation, the
// keep-awake lock, the summary line, discovery retries and the choice of the local address.

#include "Corvane/model/AppModel.h"
#include "Corvane/model/HeldGate.h"

#include "Corvane/model/LocalInterfaces.h"

#include "Corvane/common/Error.h"
#include "Corvane/media-tools/ThumbnailService.h"
#include "Corvane/model/ModelPresence.h"
#include "Corvane/platform/KeepAwake.h"
#include "Corvane/preparation/MediaPreparation.h"
#include "Corvane/server/MediaServer.h"
#include "Corvane/server/SSDPDiscovery.h"
#include "Corvane/server/net/LocalNetwork.h"
#include "Corvane/server/net/StreamingError.h"
#include "Corvane/vlc/VlcRemote.h"

#include <QCoro/QCoroFuture>
#include <QLoggingCategory>
#include <QPointer>

namespace corvane {

Q_LOGGING_CATEGORY(sharingLog, "corvane.model.sharing")

namespace {

const QString noAddressAdvice = QStringLiteral("Connect your computer and Fire TV to the same Wi-Fi network, then try again.");
const QString keepAwakeReason = QStringLiteral("Sharing media with VLC on your local network");

} // namespace

QCoro::Task<void> AppModel::startSharing()
{
    if (m_sharingRequested || m_stoppingSharing || m_isBusy || m_shuttingDown)
        co_return;
    const QPointer<AppModel> self(this);
    const HeldGate heldGate(*this);
    setMediaLibraryRequested(true);
    setSharingRequested(true);
    const SharingStartResult result = co_await startServer(true);
    requirePresent(self);
    // The wish stays, and the retries begin as if the network had just come up.
    if (result.kind == SharingStartResult::Kind::failed)
        networkChanged(NetworkRecoveryMonitor::Event::networkAvailable);
    endOperation(true);
}

QCoro::Task<void> AppModel::stopSharing()
{
    if (m_shuttingDown || m_stoppingSharing)
        co_return;
    if (!m_sharingRequested && !m_isSharing && !m_mirrorActive && !m_mirrorStarting)
        co_return;
    const QPointer<AppModel> self(this);
    setStoppingSharing(true);
    setSharingRequested(false);
    setMediaLibraryRequested(false);
    setShowMirroring(false);
    m_server->setLibraryExposed(false);
    // The broadcast ends now; its teardown goes on while the stop waits for the gate.
    (void)revokeMirroring();
    // Any network recovery under way is now stale.
    cancelNetworkRecovery();
    // Parks until the gate is free and takes it. A waiter that took the gate first is let
    // finish and this stop parks again: the withdrawn wish must not leave a server running.
    for (;;) {
        co_await waitUntilIdle();
        requirePresent(self);
        if (m_shuttingDown) { // shutdown stops the server itself
            setStoppingSharing(false);
            co_return;
        }
        if (!m_isBusy)
            break;
    }
    const HeldGate heldGate(*this);
    co_await stopServer();
    requirePresent(self);
    m_server->clearSharingReceiver();
    endOperation(true);
    setStoppingSharing(false);
}

QCoro::Task<SharingStartResult> AppModel::startServer(bool reportFailure)
{
    const QPointer<AppModel> self(this);
    const QUuid eventID = m_networkEventID;
    const auto current = [&] {
        return self && self->m_networkEventID == eventID && !self->m_shuttingDown && self->m_sharingRequested;
    };
    if (!current())
        co_return SharingStartResult::superseded();
    cancelDeferredSourceRelease();
    co_await restoreLibrary();
    co_await refreshInterfaces();
    requirePresent(self);
    if (!current()) {
        co_await releaseSourceAccess();
        co_return SharingStartResult::superseded();
    }

    const QString address = m_selectedAddress;
    if (address.isEmpty()) {
        if (reportFailure)
            setNotice(noAddressAdvice);
        co_await releaseSourceAccess();
        co_return SharingStartResult::failed(noAddressAdvice);
    }
    m_server->setLibraryExposed(m_mediaLibraryRequested);
    // The error is caught inside the work: no co_await stands in a try block. The work is
    // named before it is awaited: GCC 12 destroys a lambda that captures by copy twice when
    // the lambda is made inside the co_await expression, which here released the address
    // string once too often.
    auto start = [server = m_server.get(), address]() -> std::optional<QString> {
        try {
            server->start(address);
            return std::nullopt;
        } catch (const Failure<StreamingError>& error) {
            return error.sentence();
        } catch (const std::exception& error) {
            qCWarning(sharingLog) << "the server did not start:" << error.what();
            return sentence(StreamingError(StreamingError::cannotListen));
        }
    };
    const std::optional<QString> failure = co_await fileWork(std::move(start));
    requirePresent(self);
    if (failure) {
        const bool stillCurrent = current();
        if (reportFailure && stillCurrent)
            setNotice(*failure);
        auto stop = [server = m_server.get()] { (void)server->stop(); };
        co_await fileWork(std::move(stop));
        co_await cancelPreparationAndWait();
        const QFuture<void> thumbnailsCancelled = m_thumbnails->cancelAll();
        co_await thumbnailsCancelled;
        requirePresent(self);
        co_await releaseSourceAccess();
        if (stillCurrent)
            co_return SharingStartResult::failed(*failure);
        co_return SharingStartResult::superseded();
    }
    if (!current()) {
        co_await stopServer();
        co_return SharingStartResult::superseded();
    }
    m_defaults.set(networkAddressKey, address);
    setIsSharing(true);
    checkLocalNetworkAccess();
    updateActivity();
    setStatusMessage(m_mediaLibraryRequested ? QStringLiteral("Media sharing started.")
                                             : QStringLiteral("Local server ready for screen mirroring."));
    if (m_mediaLibraryRequested) {
        startPlaybackPolling();
        co_await loadRows();
    }
    requirePresent(self);
    if (current())
        co_return SharingStartResult::started();
    co_await stopServer();
    co_return SharingStartResult::superseded();
}

QCoro::Task<void> AppModel::stopServer()
{
    const QPointer<AppModel> self(this);
    m_playbackTask.cancel();
    m_playbackTask = {};
    m_localNetworkCheck.cancel();
    setLocalNetworkAccessDenied(false);
    const TaskHandle mirrorTeardown = revokeMirroring();
    co_await mirrorTeardown.completion();
    requirePresent(self);
    cancelPreparedPlayback();
    m_remote->cancelPendingPlayback();
    m_featureSelectionID = QUuid::createUuid();
    m_selectedStreamRequestID = QUuid::createUuid();
    // A stop that does not drain in time is not reported: the model goes on as stopped.
    auto stop = [server = m_server.get()] {
        if (!server->stop())
            qCInfo(sharingLog) << "the server's connections did not all end in time";
    };
    co_await fileWork(std::move(stop));
    co_await cancelPreparationAndWait();
    const QFuture<void> thumbnailsCancelled = m_thumbnails->cancelAll();
    co_await thumbnailsCancelled;
    requirePresent(self);
    co_await releaseSourceAccess();
    requirePresent(self);
    setIsSharing(false);
    m_selectedStreamRequestID = QUuid::createUuid();
    setSelectedStreamIsPrepared(std::nullopt);
    setSelectedReadiness(std::nullopt);
    setSelectedSubtitles({});
    m_playbackObservationID = QUuid::createUuid();
    setNowPlayingItemID(std::nullopt);
    setNowPlayingTitle(QString());
    setLastSentItemID(std::nullopt);
    m_sentQueueIDs.clear();
    updatePreparedPins();
    updateActivity();
    setStatusMessage(QStringLiteral("Sharing stopped. Your library is remembered."));
}

void AppModel::updateActivity()
{
    const bool wanted = m_isSharing && m_keepMacAwake;
    if (wanted && !m_activity) {
        m_activity = makeKeepAwake(keepAwakeReason);
        m_activity->begin();
    } else if (!wanted && m_activity) {
        m_activity.reset(); // ends both locks
    }
}

std::unique_ptr<platform::KeepAwake> AppModel::makeKeepAwake(const QString& reason) const
{
    return m_environment.makeKeepAwake ? m_environment.makeKeepAwake(reason)
                                       : std::make_unique<platform::KeepAwake>(QStringLiteral("Corvane"), reason);
}

QString AppModel::sharingSummary() const
{
    const bool mirroring = m_mirrorActive || m_mirrorStarting;
    const bool sharingLibrary = m_isSharing && m_mediaLibraryRequested;
    if (mirroring && sharingLibrary)
        return QStringLiteral("Media & screen sharing");
    if (mirroring)
        return QStringLiteral("Screen mirroring only");
    if (m_localNetworkAccessDenied && m_sharingRequested)
        return QStringLiteral("Local Network access needed");
    if (sharingLibrary && m_discoveryWarning)
        return QStringLiteral("Media sharing started");
    if (sharingLibrary)
        return QStringLiteral("Media library shared");
    if (m_mediaLibraryRequested)
        return QStringLiteral("Waiting to share media");
    return QStringLiteral("Not sharing");
}

void AppModel::checkLocalNetworkAccess()
{
    // Linux has no per-program local-network permission: no verdict ever arrives, so
    // `localNetworkAccessDenied` stays false; the probe keeps only its start and cancel.
    m_localNetworkCheck.start({});
}

void AppModel::retryDiscovery()
{
    if (!m_isSharing || m_isBusy || m_stoppingSharing || m_shuttingDown)
        return;
    checkLocalNetworkAccess();
    m_server->discovery().retry();
}

QCoro::Task<void> AppModel::refreshInterfaces()
{
    const QPointer<AppModel> self(this);
    const QList<NetworkInterface> found = co_await fileWork(&readLocalInterfaces);
    requirePresent(self);
    setInterfaces(found);
    const bool kept = std::any_of(found.cbegin(), found.cend(),
                                  [&](const NetworkInterface& entry) { return entry.address == m_selectedAddress; });
    if (kept)
        co_return;
    QString first;
    if (!found.isEmpty())
        first = found.constFirst().address;
    setSelectedAddress(first);
}

QCoro::Task<void> AppModel::networkSelectionChanged()
{
    if (m_isBusy || m_shuttingDown)
        co_return;
    m_defaults.set(networkAddressKey, m_selectedAddress);
    if (m_sharingRequested)
        co_await refreshNetwork();
}

} // namespace corvane
