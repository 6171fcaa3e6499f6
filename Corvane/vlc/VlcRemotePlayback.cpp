// Playing on the TV: sending a media URL of our server to VLC (with the resume position it
// should continue at), the transport commands, and taking VLC off media that is about to
// disappear. Every operation runs as one user operation through perform(); each request
// begins a new command in the response gate, so a playback answer that left VLC before the
// command can never overwrite what the command did.

#include "Corvane/vlc/VlcRemote.h"

#include <QPointer>

#include <cmath>

namespace corvane {
namespace {

const QString sentToWiFiSharing = QStringLiteral("Sent to VLC. Use the Fire TV remote to control playback.");
const QString sentToRemoteAccess = QStringLiteral("Sent to VLC. Waiting for the TV to confirm playback.");
const QString commandSent = QStringLiteral("Playback command sent. Waiting for VLC’s updated position.");
const QString noStop = QStringLiteral("VLC’s TV sharing interfaces do not provide Stop. Stop playback with the Fire TV remote.");
const QString pausedAndBackSent =
    QStringLiteral("Pause and Back were sent to VLC. If its video screen remains open, press Back on the TV remote.");

bool isPaused(const VlcPlaybackPacket& packet, const QUrl& target)
{
    const auto* state = std::get_if<VlcPlaybackState>(&packet.update);
    return state && !state->playing && VlcProtocol::sameMediaURL(state->uri, target);
}

} // namespace

// ---- play with resume -----------------------------------------------------------------------------

QCoro::Task<bool> VlcRemote::play(QUrl url, std::optional<double> resumeAt, std::optional<QUuid> expectedPairingRevision,
                                  std::stop_token stop)
{
    if (!co_await savedPairingRead())
        co_return false;
    // No background reconnect runs beside a send.
    cancelRecovery();
    auto sent = std::make_shared<bool>(false);
    Operation operation = [this, url, resumeAt, expectedPairingRevision, sent](std::stop_token stop) {
        return playOperation(url, resumeAt, expectedPairingRevision, sent, stop);
    };
    QPointer<VlcRemote> self(this);
    co_await perform(true, std::move(operation), stop);
    if (!self)
        co_return false;
    // The new item shows at once instead of at the model's next poll.
    if (*sent && canObservePlayback())
        co_await playbackState();
    co_return *sent;
}

QCoro::Task<void> VlcRemote::playOperation(QUrl url, std::optional<double> resumeAt, std::optional<QUuid> expectedPairingRevision,
                                           std::shared_ptr<bool> sent, std::stop_token stop)
{
    if (!m_isPaired)
        throw OperationCancelled();
    // A send started for an earlier pairing is dropped; no revision given means no check.
    const auto checkRevision = [&] {
        if (expectedPairingRevision && *expectedPairingRevision != m_pairingRevision)
            throw OperationCancelled();
    };
    checkRevision();
    const QUrl target = VlcProtocol::localURL(url.toString(QUrl::FullyEncoded), false);
    if (target.scheme() != u"http")
        fail(VlcProtocolError::invalidAddress);
    m_responseGate.beginCommand();
    if (m_connectionState != VlcConnectionState::connected)
        co_await validateSavedSession(stop);
    checkRevision();

    const bool alreadyPaused = hasFreshPlayback() && m_nowPlaying && VlcProtocol::sameMediaURL(m_nowPlaying->uri, target)
        && !m_nowPlaying->playing;
    clearPlayback();
    m_pendingResume.reset();
    m_resumeSeekSent = false;

    const QString targetText = target.toString(QUrl::FullyEncoded);
    const bool wifiSharing = m_kind == VlcKind::vega;
    if (wifiSharing) {
        const QString path = QStringLiteral("/url");
        const QMap<QString, QString> fields{{QStringLiteral("url"), targetText}};
        co_await authenticated(path, fields, stop);
    } else {
        const QString path = QStringLiteral("/play?")
            + QString::fromLatin1(VlcProtocol::form({{QStringLiteral("id"), QStringLiteral("0")}, {QStringLiteral("path"), targetText}}));
        const QMap<QString, QString> noFields;
        co_await authenticated(path, noFields, stop);
    }
    setLastSentURL(target);
    // The wait for VLC's first report of the send lasts 20 s at most.
    m_freshnessTimer.stop();
    clearPlayback();
    // Wi-Fi sharing reports no playback and cannot seek, so it never resumes.
    if (resumeAt && capabilities().seek)
        m_pendingResume = VlcResumeRequest::make(target, *resumeAt, now());
    m_resumeSeekSent = false;
    setStatusMessage(wifiSharing ? sentToWiFiSharing : sentToRemoteAccess);
    *sent = true;

    // VLC keeps an item it shows paused when the same URL comes again: press play for it.
    if (alreadyPaused && canControl()) {
        const VlcPlaybackPacket packet = co_await playbackDuringCommand(stop);
        if (isPaused(packet, target) && canControl()) {
            m_responseGate.beginCommand();
            const QString path = VlcProtocol::commandPath(VlcTransportCommand::play());
            const QMap<QString, QString> noFields;
            co_await authenticated(path, noFields, stop);
        }
    }
}

QCoro::Task<void> VlcRemote::sendResumeSeek()
{
    if (m_isBusy || m_resumeSeekSent || !m_pendingResume || !m_nowPlaying)
        co_return;
    const std::optional<double> target = m_pendingResume->seekTarget(*m_nowPlaying, now());
    if (!target || !canSeek())
        co_return;
    // Sent at most once per resume, even when it fails; the request then ends by expiry.
    m_resumeSeekSent = true;
    const std::optional<QUrl> expected = m_pendingResume->uri;
    co_await transport(VlcTransportCommand::seekTo(*target), expected);
}

// ---- transport commands ---------------------------------------------------------------------------

QCoro::Task<void> VlcRemote::pause()
{
    co_await transport(VlcTransportCommand::pause(), std::nullopt);
}

QCoro::Task<void> VlcRemote::resume()
{
    co_await transport(VlcTransportCommand::play(), std::nullopt);
}

QCoro::Task<void> VlcRemote::seek(double seconds)
{
    co_await transport(VlcTransportCommand::seekTo(seconds), std::nullopt);
}

QCoro::Task<void> VlcRemote::skip(double seconds)
{
    if (!std::isfinite(seconds))
        co_return;
    // Exactly ten seconds either way is VLC's own skip; any other step is a seek.
    if (seconds == -10.0) {
        co_await transport(VlcTransportCommand::backward10(), std::nullopt);
    } else if (seconds == 10.0) {
        co_await transport(VlcTransportCommand::forward10(), std::nullopt);
    } else if (canSeek() && m_nowPlaying) {
        const double end = std::min(m_nowPlaying->durationSeconds, VlcProtocol::maximumSeekSeconds);
        const double target = std::min(std::max(m_nowPlaying->positionSeconds + seconds, 0.0), end);
        co_await seek(target);
    } else {
        setStatusMessage(sentence(VlcProtocolError::stalePlayback));
    }
}

void VlcRemote::stop()
{
    m_pendingResume.reset();
    m_resumeSeekSent = false;
    setStatusMessage(noStop);
}

QCoro::Task<void> VlcRemote::transport(VlcTransportCommand command, std::optional<QUrl> expectedURI)
{
    if (!co_await savedPairingRead())
        co_return;
    cancelRecovery();
    Operation operation = [this, command, expectedURI](std::stop_token stop) {
        return transportOperation(command, expectedURI, stop);
    };
    QPointer<VlcRemote> self(this);
    co_await perform(true, std::move(operation));
    // The command's effect shows at once instead of at the model's next poll.
    if (self && canObservePlayback())
        co_await playbackState();
}

QCoro::Task<void> VlcRemote::transportOperation(VlcTransportCommand command, std::optional<QUrl> expectedURI,
                                                std::stop_token stop)
{
    if (!capabilities().playPause)
        fail(VlcProtocolError::unsupportedControl);
    if (m_connectionState != VlcConnectionState::connected)
        fail(VlcProtocolError::unavailable);
    if (!canControl())
        fail(m_playbackControlForbidden ? VlcProtocolError::controlsForbidden : VlcProtocolError::unsupportedControl);
    if (!hasFreshPlayback() || !m_nowPlaying)
        fail(VlcProtocolError::stalePlayback);
    if (expectedURI && !VlcProtocol::sameMediaURL(m_nowPlaying->uri, *expectedURI))
        fail(VlcProtocolError::stalePlayback);
    switch (command.kind) {
    case VlcTransportCommand::Kind::play:
    case VlcTransportCommand::Kind::pause: break;
    case VlcTransportCommand::Kind::backward10:
    case VlcTransportCommand::Kind::forward10:
        if (!canSeek())
            fail(VlcProtocolError::stalePlayback);
        break;
    case VlcTransportCommand::Kind::seek:
        if (!canSeek() || !std::isfinite(command.seconds) || command.seconds < 0)
            fail(VlcProtocolError::invalidState);
        command.seconds = std::min({command.seconds, m_nowPlaying->durationSeconds, VlcProtocol::maximumSeekSeconds});
        break;
    }
    // The user's own command replaces a pending resume; the resume seek keeps it.
    if (!expectedURI) {
        m_pendingResume.reset();
        m_resumeSeekSent = false;
    }
    m_responseGate.beginCommand();
    const QString path = VlcProtocol::commandPath(command);
    const QMap<QString, QString> noFields;
    co_await authenticated(path, noFields, stop);
    setStatusMessage(commandSent);
}

// ---- removal and pending playback -------------------------------------------------------------------

QCoro::Task<VlcRemovalOutcome> VlcRemote::prepareForRemoval(QUrl url, QUuid pairingRevision, std::stop_token stop)
{
    if (m_pairingRevision != pairingRevision || stop.stop_requested())
        co_return VlcRemovalOutcome::superseded;
    if (!canControl())
        co_return VlcRemovalOutcome::mayStillBeShowing;
    const qint64 epoch = m_generation;
    auto outcome = std::make_shared<VlcRemovalOutcome>(VlcRemovalOutcome::mayStillBeShowing);
    cancelRecovery();
    // A resume seek must not follow the removal.
    m_pendingResume.reset();
    m_resumeSeekSent = false;
    Operation operation = [this, url, pairingRevision, outcome](std::stop_token stop) {
        return removal(url, pairingRevision, outcome, stop);
    };
    QPointer<VlcRemote> self(this);
    co_await perform(true, std::move(operation), stop);
    if (!self || stop.stop_requested() || m_generation != epoch || m_pairingRevision != pairingRevision)
        co_return VlcRemovalOutcome::superseded;
    co_return *outcome;
}

QCoro::Task<void> VlcRemote::removal(QUrl url, QUuid pairingRevision, std::shared_ptr<VlcRemovalOutcome> outcome,
                                     std::stop_token stop)
{
    if (m_pairingRevision != pairingRevision)
        throw OperationCancelled();
    if (!hasFreshPlayback() || !m_nowPlaying)
        co_return;
    if (!VlcProtocol::sameMediaURL(m_nowPlaying->uri, url)) {
        *outcome = VlcRemovalOutcome::notShowing;
        co_return;
    }
    const QMap<QString, QString> noFields;
    m_responseGate.beginCommand();
    const QString pausePath = VlcProtocol::commandPath(VlcTransportCommand::pause());
    co_await authenticated(pausePath, noFields, stop);

    const VlcPlaybackPacket packet = co_await playbackDuringCommand(stop);
    if (std::holds_alternative<VlcPlaybackUnchanged>(packet.update))
        co_return;
    if (std::holds_alternative<VlcPlaybackStopped>(packet.update)) {
        *outcome = VlcRemovalOutcome::notShowing;
        co_return;
    }
    const VlcPlaybackState& state = std::get<VlcPlaybackState>(packet.update);
    if (!VlcProtocol::sameMediaURL(state.uri, url)) {
        *outcome = VlcRemovalOutcome::notShowing;
        co_return;
    }
    if (state.playing || packet.controlPermissionForbidden.value_or(false) || !canControl())
        co_return;

    // Paused: leave VLC's video screen so it does not keep the item open.
    m_responseGate.beginCommand();
    const QString backPath = VlcProtocol::videoBackPath();
    co_await authenticated(backPath, noFields, stop);
    *outcome = VlcRemovalOutcome::pausedAndBack;
    setStatusMessage(pausedAndBackSent);
}

void VlcRemote::cancelPendingPlayback()
{
    cancelRecovery();
    invalidateRequests();
    if (m_connectionState == VlcConnectionState::connecting)
        setConnectionState(m_session ? VlcConnectionState::saved : VlcConnectionState::unpaired);
}

} // namespace corvane
