// Following playback: one long-poll read of VLC's playback messages at a time, the answers
// applied to the shown state unless a command or a newer answer made them stale, the shown
// state expiring 20 seconds after the last news, and the gates the panels and commands read.

#include "Corvane/vlc/VlcRemote.h"

#include <QPointer>

#include <cmath>

namespace corvane {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds pollTimeout = 8s;
constexpr double resumeTolerance = 5;

const QString longPollPath = QStringLiteral("/longpolling");

bool isPairingRequired(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const Failure<VlcProtocolError>& failure) {
        return failure.code() == VlcProtocolError::pairingRequired;
    } catch (...) {
        return false;
    }
}

} // namespace

// ---- gates ------------------------------------------------------------------------------------

VlcCapabilities VlcRemote::capabilities() const
{
    return VlcCapabilities::forKind(m_kind);
}

bool VlcRemote::canObservePlayback() const
{
    return m_isPaired && m_connectionState == VlcConnectionState::connected && capabilities().reportsPlayback
        && !m_pollingUnavailable;
}

bool VlcRemote::canControl() const
{
    return m_isPaired && m_connectionState == VlcConnectionState::connected && capabilities().playPause
        && !m_pollingUnavailable && !m_playbackControlForbidden;
}

bool VlcRemote::hasFreshPlayback() const
{
    return m_nowPlaying && m_nowPlayingUpdatedAt && now() - *m_nowPlayingUpdatedAt <= freshness;
}

bool VlcRemote::canSeek() const
{
    // The live mirror stream has no timeline to seek in.
    return canControl() && capabilities().seek && hasFreshPlayback() && !m_nowPlaying->uri.path().startsWith(u"/mirror/")
        && m_nowPlaying->durationSeconds > 0;
}

// ---- the poll ---------------------------------------------------------------------------------

QCoro::Task<std::optional<VlcPlaybackState>> VlcRemote::playbackState()
{
    // A user operation does its own reads; and never two polls at once.
    if (!m_session || !canObservePlayback() || m_pollingID || m_isBusy)
        co_return std::nullopt;
    const QUuid identity = QUuid::createUuid();
    const qint64 epoch = m_generation;
    const VlcResponseGate::Ticket ticket = m_responseGate.ticket();
    m_pollingID = identity;
    const VlcSession session = *m_session;
    QPointer<VlcRemote> self(this);
    // Frees the poll slot on every way out, unless a newer poll holds it by then.
    struct Release {
        QPointer<VlcRemote> remote;
        QUuid identity;
        ~Release()
        {
            if (remote && remote->m_pollingID == identity)
                remote->m_pollingID.reset();
        }
    } release{self, identity};

    // The poll has no caller to cancel it: invalidateRequests() stops its request.
    const std::stop_token stop;
    std::exception_ptr failure;
    try {
        const CertificatePolicy pinned = CertificatePolicy::pinnedVLC(session.fingerprint);
        const std::optional<QString> cookie = QStringLiteral("user_session=") + session.token.value_or(QString());
        const QString path = longPollPath;
        const HTTPClientResponse answer = co_await request(session.origin, path, std::nullopt, pinned, cookie, pollTimeout, stop);
        if (!self)
            co_return std::nullopt;
        check(stop, epoch, session);
        // A command began, or the session was reset, after this poll left: its answer may
        // predate what the command did.
        if (!m_responseGate.isCurrent(ticket))
            co_return std::nullopt;
        if (answer.status == 200) {
            const VlcPlaybackPacket packet = VlcProtocol::playbackPacket(answer.data);
            if (!m_responseGate.accept(ticket))
                co_return std::nullopt;
            apply(packet);
            if (m_pollingID == identity)
                m_pollingID.reset();
            co_await resumeStep(stop);
            if (!self || !std::holds_alternative<VlcPlaybackState>(packet.update))
                co_return std::nullopt;
            // A named const copy: QCoro's return_value moves from any other lvalue it is given.
            const std::optional<VlcPlaybackState> shown = m_nowPlaying;
            co_return shown;
        }
        if (answer.status == 404) {
            // This VLC does not offer the long poll: stop asking, and stop offering controls.
            m_pollingUnavailable = true;
            clearPlayback();
            Q_EMIT changed();
            co_return std::nullopt;
        }
        if (answer.status == 401)
            expireSession();
        fail(VlcProtocolError::invalidResponse);
    } catch (const OperationCancelled&) {
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || !self || m_generation != epoch)
        co_return std::nullopt;
    if (isPairingRequired(failure)) {
        handleConnectionError(failure);
        co_return std::nullopt;
    }
    if (!m_responseGate.isCurrent(ticket))
        co_return std::nullopt;
    clearPlayback();
    handleConnectionError(failure);
    reconnectAfterNetworkError(failure, stop);
    co_return std::nullopt;
}

QCoro::Task<VlcPlaybackPacket> VlcRemote::playbackDuringCommand(std::stop_token stop)
{
    const VlcResponseGate::Ticket ticket = m_responseGate.ticket();
    const QString path = longPollPath;
    const QMap<QString, QString> noFields;
    const HTTPClientResponse answer = co_await authenticated(path, noFields, stop);
    const VlcPlaybackPacket packet = VlcProtocol::playbackPacket(answer.data);
    if (!m_responseGate.accept(ticket))
        throw OperationCancelled();
    apply(packet);
    co_return packet;
}

void VlcRemote::apply(const VlcPlaybackPacket& packet)
{
    if (packet.controlPermissionForbidden)
        setPlaybackControlForbidden(*packet.controlPermissionForbidden);
    if (const auto* state = std::get_if<VlcPlaybackState>(&packet.update)) {
        // Before the state is published, so an observer of nowPlaying already reads the right
        // canRecordCurrentPosition.
        resumeBookkeeping(*state);
        m_observationID = QUuid::createUuid();
        m_sendReported = m_lastSentURL.has_value();
        setNowPlaying(*state, now());
        // Restarted by every newer state, so it fires only 20 s after the last news.
        m_freshnessTimer.start(freshness);
    } else if (std::holds_alternative<VlcPlaybackStopped>(packet.update)) {
        // VLC plays nothing: after it reported something since the send, the sent item has
        // ended (a restarted TV, a stopped stream, the end of the movie).
        if (m_sendReported)
            setLastSentURL(std::nullopt);
        clearPlayback();
    }
}

// ---- the armed resume -------------------------------------------------------------------------

void VlcRemote::resumeBookkeeping(const VlcPlaybackState& state)
{
    m_canRecordCurrentPosition = true;
    if (!m_pendingResume || !VlcProtocol::sameMediaURL(state.uri, m_pendingResume->uri))
        return;
    if (now() > m_pendingResume->expiresAt) {
        m_pendingResume.reset();
        m_resumeSeekSent = false;
    } else if (m_resumeSeekSent && std::abs(state.positionSeconds - m_pendingResume->positionSeconds) <= resumeTolerance) {
        m_pendingResume.reset(); // confirmed: VLC plays from the resume position
        m_resumeSeekSent = false;
    } else {
        // VLC still shows the item's start (or the seek is still on its way): not a position
        // to remember.
        m_canRecordCurrentPosition = false;
    }
}

QCoro::Task<void> VlcRemote::resumeStep(std::stop_token)
{
    if (m_pendingResume && now() > m_pendingResume->expiresAt) {
        m_pendingResume.reset();
        m_resumeSeekSent = false;
    }
    co_await sendResumeSeek();
}

} // namespace corvane
