/*
 * Puts a VlcRemote into a chosen state and exposes its private members, so tests can check one
 * step without running the whole pairing or playback path. The functions are static and keep
 * nothing themselves: the remote passed in holds the state. Setters go through the client's own
 * private setters where these exist and write a member directly otherwise. Readers report members
 * as they are at that moment, and the coroutine wrappers hand back the client's own task, which
 * the test awaits.
 */
#pragma once

// Reaches the TV client's private layer from tests, before the public operations that use it.

#include "Corvane/vlc/VlcRemote.h"

namespace corvane {

// Private members are reachable here through friendship, so a member renamed or removed in
// VlcRemote has to be changed here too.
class VlcRemoteTestAccess {
public:
    // Moves session, candidate, paired flag and kind together, so a test never starts from a mix
    // of two TVs. Passing nullopt clears all four.
    static void setSession(VlcRemote& remote, std::optional<VlcSession> session)
    {
        remote.setSession(session);
        remote.m_candidate = session;
        // A session without a token is a known TV that is not yet paired: session() is then set
        // while isPaired() is false.
        remote.setIsPaired(session && session->token);
        remote.setKind(session ? std::optional(session->kind) : std::nullopt);
    }
    // Leaves the session and the paired flag alone, which gives the state in the middle of
    // pairing: a TV is chosen but not yet accepted.
    static void setCandidate(VlcRemote& remote, VlcSession candidate)
    {
        remote.m_candidate = candidate;
        remote.setKind(candidate.kind);
    }
    // What connecting to a new TV does once it is identified (its kind is shown at once).
    static void raiseTrustRequest(VlcRemote& remote, const VlcSession& identified)
    {
        remote.setKind(identified.kind);
        remote.raiseTrustRequest(identified);
    }
    // Returns a reference to the member, not a copy: it shows later changes and must not be used
    // after the remote is destroyed. The same holds for candidate() and pendingResume().
    static const std::optional<VlcSession>& previousTV(const VlcRemote& remote) { return remote.m_previousTV; }
    static void setConnectionState(VlcRemote& remote, VlcConnectionState state) { remote.setConnectionState(state); }
    static void setBusy(VlcRemote& remote, bool busy) { remote.setIsBusy(busy); }
    // The pairing prompt's published parts, as the pairing steps set them.
    static void setKind(VlcRemote& remote, std::optional<VlcKind> kind) { remote.setKind(kind); }
    static void setAddress(VlcRemote& remote, const QString& address) { remote.setAddress(address); }
    static void setPairingRequired(VlcRemote& remote, bool value) { remote.setPairingRequired(value); }
    static void setPairingChallengeReady(VlcRemote& remote, bool value) { remote.setPairingChallengeReady(value); }
    static void renewPairingChallengeRevision(VlcRemote& remote) { remote.renewPairingChallengeRevision(); }
    static void setStatusMessage(VlcRemote& remote, const QString& value) { remote.setStatusMessage(value); }
    static void setLastSentURL(VlcRemote& remote, std::optional<QUrl> value) { remote.setLastSentURL(value); }
    static const std::optional<VlcSession>& candidate(const VlcRemote& remote) { return remote.m_candidate; }
    static std::size_t pendingRequests(const VlcRemote& remote) { return remote.m_pendingRequests.size(); }
    static void invalidateRequests(VlcRemote& remote) { remote.invalidateRequests(); }
    static void clearPlayback(VlcRemote& remote) { remote.clearPlayback(); }
    static void handleConnectionError(VlcRemote& remote, std::exception_ptr error) { remote.handleConnectionError(error); }
    static bool removeSavedPairing(VlcRemote& remote) { return remote.removeSavedPairing(); }
    static void saveSession(VlcRemote& remote, const VlcSession& session) { remote.saveSession(session); }
    // Stamps the state with the current steady time. Use the overload below when a test needs a
    // chosen moment, for example one in the past.
    static void setNowPlaying(VlcRemote& remote, VlcPlaybackState state)
    {
        remote.setNowPlaying(state, std::chrono::steady_clock::now());
    }
    static void setNowPlaying(VlcRemote& remote, VlcPlaybackState state, std::chrono::steady_clock::time_point at)
    {
        remote.setNowPlaying(state, at);
    }
    static void setPlaybackControlForbidden(VlcRemote& remote, bool value) { remote.setPlaybackControlForbidden(value); }
    static const std::optional<VlcResumeRequest>& pendingResume(const VlcRemote& remote) { return remote.m_pendingResume; }
    static bool resumeSeekSent(const VlcRemote& remote) { return remote.m_resumeSeekSent; }
    static bool reconnectAfterPairingRead(const VlcRemote& remote) { return remote.m_reconnectAfterPairingRead; }
    // A remote that never started a recovery has no valid task, so that is checked first. A
    // cancelled task counts as not running even if it has yet to finish.
    static bool recoveryRunning(const VlcRemote& remote)
    {
        return remote.m_recoveryTask.isValid() && !remote.m_recoveryTask.isFinished() && !remote.m_recoveryTask.isCancelled();
    }

    // The default stop token has no stop source, so such a request can't be cancelled by the
    // caller. Pass a real token to test cancellation and a shorter timeout to avoid waiting the
    // full 8 seconds.
    static QCoro::Task<HTTPClientResponse> request(VlcRemote& remote, QUrl base, QString path,
                                                   std::optional<QMap<QString, QString>> fields, CertificatePolicy policy,
                                                   std::optional<QString> cookie = std::nullopt,
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(8),
                                                   std::stop_token stop = {})
    {
        return remote.request(base, path, fields, policy, cookie, timeout, stop);
    }
    static QCoro::Task<HTTPClientResponse> authenticated(VlcRemote& remote, QString path, QMap<QString, QString> fields = {})
    {
        return remote.authenticated(path, fields, {});
    }
    static bool pollingUnavailable(const VlcRemote& remote) { return remote.m_pollingUnavailable; }
    // A poll counts as in flight for as long as its ID is set.
    static bool pollInFlight(const VlcRemote& remote) { return remote.m_pollingID.has_value(); }
    // What play and the transport commands do just before they send.
    static void beginCommand(VlcRemote& remote) { remote.m_responseGate.beginCommand(); }
    static QCoro::Task<VlcPlaybackPacket> playbackDuringCommand(VlcRemote& remote)
    {
        return remote.playbackDuringCommand({});
    }

    // Runs an operation under the client's one-at-a-time rule, so a test can supply its own slow
    // or failing coroutine in place of a real TV action.
    static QCoro::Task<void> perform(VlcRemote& remote, bool reconnect, VlcRemote::Operation operation)
    {
        return remote.perform(reconnect, std::move(operation));
    }
};

} // namespace corvane
