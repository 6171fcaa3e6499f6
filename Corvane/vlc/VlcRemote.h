#pragma once

#include "Corvane/common/SerialQueue.h"
#include "Corvane/common/TaskCancellation.h"
#include "Corvane/vlc/BoundedHTTPClient.h"
#include "Corvane/vlc/VlcProtocol.h"
#include "Corvane/vlc/VlcResponseGate.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QTimer>
#include <QUuid>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>

namespace vossik {
class UserDefaults;
class VossikSecretStore;
} // namespace vossik

namespace corvane {

// The paired or identified TV; its JSON form is the saved pairing.
struct VlcSession {
    QUrl origin;         // https://<private address>:<port>, path empty or "/"
    QString fingerprint; // SHA-256 of the leaf certificate, 64 hex digits
    VlcKind kind = VlcKind::android;
    std::optional<QString> token;

    QByteArray toJSON() const;
    // Absent when "origin", "fingerprint" or "kind" is missing or of the wrong type.
    static std::optional<VlcSession> fromJSON(const QByteArray& json);
    friend bool operator==(const VlcSession& a, const VlcSession& b)
    {
        return a.origin == b.origin && a.fingerprint == b.fingerprint && a.kind == b.kind && a.token == b.token;
    }
};

// A certificate-trust request: the TV's HTTPS base, its leaf fingerprint and interface kind.
struct RemoteTrust {
    QUuid id;
    QString host;
    QString fingerprint;
    VlcKind kind = VlcKind::android;
    friend bool operator==(const RemoteTrust&, const RemoteTrust&) = default;
};

// What taking VLC off media that is about to disappear came to.
enum class VlcRemovalOutcome {
    notShowing,        // VLC shows another item, or nothing after the pause
    pausedAndBack,     // VLC showed it; Pause and then Back were sent and accepted
    mayStillBeShowing, // no control, no fresh report, a failed request, or VLC still playing
    superseded,        // the pairing changed, the caller stopped, or requests were dropped
};

// The client of VLC's web interfaces on the TV: one object on the GUI thread whose observable
// properties drive the TV panels. Every request goes through the bounded HTTPS client pinned
// to the paired TV's certificate; answers that arrive after the pairing or the request
// generation changed are dropped. One user operation runs at a time.
class VlcRemote : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString address READ address NOTIFY addressChanged)
    Q_PROPERTY(bool isPaired READ isPaired NOTIFY isPairedChanged)
    Q_PROPERTY(bool pairingRequired READ pairingRequired NOTIFY pairingRequiredChanged)
    Q_PROPERTY(bool pairingChallengeReady READ pairingChallengeReady NOTIFY pairingChallengeReadyChanged)
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY isBusyChanged)
    Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY statusMessageChanged)
    Q_PROPERTY(QUuid pairingRevision READ pairingRevision NOTIFY pairingRevisionChanged)

public:
    static inline const QString keychainService = QStringLiteral("com.vossikhq.Corvane.VLC");
    // The status after Forget TV removed the saved pairing.
    static inline const QString forgottenStatus =
        QStringLiteral("TV forgotten. Your shared files are still available in VLC Browse.");
    static inline const QString keychainAccount = QStringLiteral("paired-tv");
    static inline const QString ignoreSavedPairingKey = QStringLiteral("VLCIgnoreSavedPairing");
    static inline const QString initialStatus = QStringLiteral("Pairing is optional when you browse Corvane on your TV.");

    struct Dependencies {
        vossik::UserDefaults* defaults = nullptr; // the application's user defaults (required)
        // Opens the saved-pairing store; the default opens the Secret Service item. May throw.
        std::function<std::unique_ptr<vossik::VossikSecretStore>()> openStore;
        BoundedHTTPClient::Options http;
        // The monotonic clock of the time rules (challenge lifetime, pairing attempts); tests
        // move it by hand. Empty: std::chrono::steady_clock.
        std::function<std::chrono::steady_clock::time_point()> now;
        // Reads the saved pairing on a thread of its own instead of inside the constructor:
        // the Secret Service answers over the session bus (and may first have to be started
        // by it), which the program's first window should not wait for. Until the read has
        // ended the client shows no pairing; its operations wait for the read first.
        bool readSavedPairingInBackground = false;
    };

    // Restores a saved pairing (unless "VLCIgnoreSavedPairing" is set), at once or, with
    // readSavedPairingInBackground, once the background read has ended; sends nothing.
    explicit VlcRemote(Dependencies dependencies, QObject* parent = nullptr);
    ~VlcRemote() override;

    // Observable state.
    const QString& address() const { return m_address; }
    bool isPaired() const { return m_isPaired; }
    bool pairingRequired() const { return m_pairingRequired; }
    bool pairingChallengeReady() const { return m_pairingChallengeReady; }
    const QUuid& pairingChallengeRevision() const { return m_pairingChallengeRevision; }
    bool isBusy() const { return m_isBusy; }
    const std::optional<VlcKind>& kind() const { return m_kind; }
    const QString& statusMessage() const { return m_statusMessage; }
    const std::optional<QString>& errorMessage() const { return m_errorMessage; }
    const std::optional<RemoteTrust>& trustRequest() const { return m_trustRequest; }
    const QUuid& pairingRevision() const { return m_pairingRevision; }
    VlcConnectionState connectionState() const { return m_connectionState; }
    const std::optional<VlcPlaybackState>& nowPlaying() const { return m_nowPlaying; }
    const std::optional<std::chrono::steady_clock::time_point>& nowPlayingUpdatedAt() const { return m_nowPlayingUpdatedAt; }
    const std::optional<QUrl>& lastSentURL() const { return m_lastSentURL; }
    bool playbackControlForbidden() const { return m_playbackControlForbidden; }
    bool canRecordCurrentPosition() const { return m_canRecordCurrentPosition; }
    const std::optional<VlcSession>& session() const { return m_session; }
    // True while the saved pairing is being read in the background.
    bool isReadingSavedPairing() const { return m_readingSavedPairing; }

    // Connecting: recognises VLC's interface at a typed address (`discovered` false) or at a
    // Fire TV found on the network, then confirms the saved pairing or asks the user to trust
    // a TV that is not the saved one. Never fails: the outcome is in the observable state.
    QCoro::Task<void> connect(QString address, bool discovered);
    // Stores an edited address, dropping a pending trust or pairing prompt.
    void editAddress(const QString& text);

    // Playback status. One long-poll read of VLC's playback messages; the model calls it
    // every 2 seconds while sharing with a connected TV. The state when an accepted answer
    // carried one; none otherwise (skipped, stale, unchanged, stopped, failed).
    QCoro::Task<std::optional<VlcPlaybackState>> playbackState();
    VlcCapabilities capabilities() const;
    bool canObservePlayback() const;
    bool canControl() const;
    // A state accepted at most 20 seconds ago (one dated in the future counts as fresh).
    bool hasFreshPlayback() const;
    bool canSeek() const;

    // Pairing (a Remote Access code proved against the TV's challenge, or the Wi-Fi sharing
    // PIN). `revision` is the pairingChallengeRevision the panel showed with its prompt.
    QCoro::Task<void> pair(QString code, QUuid revision);
    QCoro::Task<void> requestNewPairingCode();
    void cancelPairingCodeRequest();
    // Forgets the TV and deletes the saved pairing.
    void forget();
    bool canSubmitPairingCode() const;
    bool waitingForPairingChallenge() const;
    QString controlExplanation() const;

    // The certificate-trust prompt: confirm pairs with the identified TV under its pin;
    // cancel (with the prompt's id, or with none to drop whatever is pending) selects the
    // saved TV again.
    QCoro::Task<void> trustAndContinue(QUuid id);
    void cancelTrust(std::optional<QUuid> id = std::nullopt);

    // Hands one media URL of our server (http) to VLC; with `resumeAt` (seconds) VLC is made
    // to continue there once it reports the item. A send started for another pairing
    // revision is dropped. True when VLC accepted the URL; failures show in the state.
    QCoro::Task<bool> play(QUrl url, std::optional<double> resumeAt = std::nullopt,
                           std::optional<QUuid> expectedPairingRevision = std::nullopt, std::stop_token stop = {});
    // Transport commands (Remote Access only). -10 and +10 are VLC's own skips; any other
    // skip seeks. stop() sends nothing: neither interface offers Stop.
    QCoro::Task<void> pause();
    QCoro::Task<void> resume();
    QCoro::Task<void> skip(double seconds);
    QCoro::Task<void> seek(double seconds);
    void stop();
    // Before `url` stops being served: when VLC shows it, pause it and press Back through
    // VLC. `pairingRevision` is the revision the media was sent under.
    QCoro::Task<VlcRemovalOutcome> prepareForRemoval(QUrl url, QUuid pairingRevision, std::stop_token stop = {});
    // Drops the background reconnect and every request in flight; an interrupted connection
    // attempt falls back to its resting state.
    void cancelPendingPlayback();

    // Recovery. scheduleReconnect() (re)starts the background reconnect to the saved TV:
    // attempts at once and 2, 5 and 10 seconds after the previous one, then `unavailable`.
    // suspend() stops all recovery and requests for sleep (true) or a lost network (false).
    // reconnect() is the user's Reconnect: one attempt now, as a user operation, dropping any
    // operation still under way.
    void scheduleReconnect();
    void suspend(bool forSleep);
    QCoro::Task<void> reconnect();

    // Whether a saved or received pairing record may be used.
    static bool valid(const VlcSession& record);
    static bool validToken(const QString& token, VlcKind kind);
    // True when the body is a JSON object whose "status" is the text "ok" and the status 200.
    static bool jsonOK(const HTTPClientResponse& response);
    // A challenge VLC may send: 1 to 4096 UTF-8 bytes of 0x21..0x7F.
    static bool usableChallenge(const QString& text);
    // Lower-case hex SHA-256 of the code's UTF-8 followed directly by the challenge's.
    static QString pairingProof(const QString& code, const QString& challenge);
    // The value of the first cookie named `name` in a Set-Cookie header value.
    static std::optional<QString> cookieValue(const QString& setCookie, const QString& name);

Q_SIGNALS:
    // One signal for every observable change, and one per property for bindings.
    void changed();
    void addressChanged();
    void isPairedChanged();
    void pairingRequiredChanged();
    void pairingChallengeReadyChanged();
    void isBusyChanged();
    void statusMessageChanged();
    void pairingRevisionChanged();
    void nowPlayingChanged();
    void connectionStateChanged();
    void lastSentURLChanged();

private:
    friend class VlcRemoteTestAccess;

    // Published setters: each tells observers when the value changes.
    void setAddress(const QString& value);
    void setIsPaired(bool value);
    void setPairingRequired(bool value);
    void setPairingChallengeReady(bool value);
    void renewPairingChallengeRevision();
    void setIsBusy(bool value);
    void setKind(std::optional<VlcKind> value);
    void setStatusMessage(const QString& value);
    void setErrorMessage(std::optional<QString> value);
    void setTrustRequest(std::optional<RemoteTrust> value);
    void setConnectionState(VlcConnectionState value);
    void setNowPlaying(std::optional<VlcPlaybackState> value, std::optional<std::chrono::steady_clock::time_point> at);
    void setLastSentURL(std::optional<QUrl> value);
    void setPlaybackControlForbidden(bool value);
    // The session rule: a different value renews pairingRevision.
    void setSession(std::optional<VlcSession> value);

    // The saved pairing.
    void restoreSavedPairing();
    // Any thread; every failure reads as no saved pairing.
    static std::optional<QByteArray> readSavedPairing(const std::function<std::unique_ptr<vossik::VossikSecretStore>()>& openStore);
    // True when `saved` is a usable pairing, which the client now holds (without telling).
    bool applySavedPairing(const std::optional<QByteArray>& saved);
    void readSavedPairingInBackground();
    // Returns once the saved pairing has been read (at once when it has been); false when
    // the client went away meanwhile. Every operation that uses the pairing starts with it.
    QCoro::Task<bool> savedPairingRead();
    bool removeSavedPairing();
    void saveSession(const VlcSession& paired);

    // Resets, staleness and error mapping.
    void cancelRecovery();
    void invalidateRequests();
    void clearPlayback();
    // Throws OperationCancelled when `stop` was requested, the generation moved on, or the
    // session is no longer `saved` (when given).
    void check(const std::stop_token& stop, qint64 epoch, const std::optional<VlcSession>& saved) const;
    void handleConnectionError(std::exception_ptr error);

    // The request layer.
    QCoro::Task<HTTPClientResponse> request(QUrl base, QString path, std::optional<QMap<QString, QString>> fields,
                                            CertificatePolicy policy, std::optional<QString> cookie,
                                            std::chrono::milliseconds timeout, std::stop_token stop);
    QCoro::Task<HTTPClientResponse> authenticated(QString path, QMap<QString, QString> fields, std::stop_token stop);
    [[noreturn]] void expireSession();
    using Operation = std::function<QCoro::Task<void>(std::stop_token)>;
    QCoro::Task<void> perform(bool reconnectOnNetworkFailure, Operation operation, std::stop_token stop = {});
    void reconnectAfterNetworkError(std::exception_ptr error, const std::stop_token& stop);
    // Pairing and trust.
    std::chrono::steady_clock::time_point now() const;
    QCoro::Task<void> beginPairing(std::stop_token stop);
    QCoro::Task<void> submitPairingCode(QString code, std::stop_token stop);
    // Identification found a TV that is not the saved pairing: ask the user to trust it.
    void raiseTrustRequest(const VlcSession& identified);
    // The sentence of a failure as its own error states it.
    static QString errorDescription(std::exception_ptr error);

    // Identify and connect.
    QCoro::Task<void> connectOperation(QString address, bool discovered, VlcConnectionState previous, qint64 epoch,
                                       std::stop_token stop);
    QCoro::Task<VlcSession> identify(QString address, std::chrono::milliseconds timeout, qint64 epoch, std::stop_token stop);
    QCoro::Task<VlcSession> identifyDiscoveredTV(QString address, qint64 epoch, std::stop_token stop);
    QCoro::Task<void> validateSavedSession(std::stop_token stop);

    // Playback status.
    QCoro::Task<VlcPlaybackPacket> playbackDuringCommand(std::stop_token stop);
    void apply(const VlcPlaybackPacket& packet);
    // Confirms or expires the armed resume for a state about to be shown.
    void resumeBookkeeping(const VlcPlaybackState& state);
    // Sends the armed resume seek once VLC shows the item; run after an accepted poll answer.
    QCoro::Task<void> resumeStep(std::stop_token stop);

    // The background reconnect's schedule; acts only while `recovery` is the current recoveryID.
    static QCoro::Task<void> recover(QPointer<VlcRemote> self, QUuid recovery, std::stop_token stop);

    // Playing on the TV.
    QCoro::Task<void> playOperation(QUrl url, std::optional<double> resumeAt, std::optional<QUuid> expectedPairingRevision,
                                    std::shared_ptr<bool> sent, std::stop_token stop);
    QCoro::Task<void> transport(VlcTransportCommand command, std::optional<QUrl> expectedURI);
    QCoro::Task<void> transportOperation(VlcTransportCommand command, std::optional<QUrl> expectedURI, std::stop_token stop);
    // The armed resume's seek, once VLC reports the item (after an accepted poll answer).
    QCoro::Task<void> sendResumeSeek();
    QCoro::Task<void> removal(QUrl url, QUuid pairingRevision, std::shared_ptr<VlcRemovalOutcome> outcome, std::stop_token stop);

    Dependencies m_dependencies;
    std::unique_ptr<BoundedHTTPClient> m_http;

    // Observable fields.
    QString m_address;
    bool m_isPaired = false;
    bool m_pairingRequired = false;
    bool m_pairingChallengeReady = false;
    QUuid m_pairingChallengeRevision = QUuid::createUuid();
    bool m_isBusy = false;
    std::optional<VlcKind> m_kind;
    QString m_statusMessage = initialStatus;
    std::optional<QString> m_errorMessage;
    std::optional<RemoteTrust> m_trustRequest;
    QUuid m_pairingRevision = QUuid::createUuid();
    VlcConnectionState m_connectionState = VlcConnectionState::unpaired;
    std::optional<VlcPlaybackState> m_nowPlaying;
    std::optional<std::chrono::steady_clock::time_point> m_nowPlayingUpdatedAt;
    bool m_canRecordCurrentPosition = false;
    std::optional<QUrl> m_lastSentURL;
    bool m_playbackControlForbidden = false;

    // Plain fields.
    std::optional<VlcSession> m_session;
    std::optional<VlcSession> m_candidate;
    std::optional<VlcSession> m_previousTV;
    std::optional<QString> m_challenge;
    std::chrono::steady_clock::time_point m_challengeExpires{};
    qint64 m_generation = 0;
    std::optional<QUuid> m_activeOperation;
    std::optional<QUuid> m_pollingID;
    std::map<QUuid, std::shared_ptr<std::stop_source>> m_pendingRequests;
    bool m_pollingUnavailable = false;
    QList<std::chrono::steady_clock::time_point> m_attempts;
    VlcResponseGate m_responseGate;
    std::optional<VlcResumeRequest> m_pendingResume;
    bool m_resumeSeekSent = false;
    TaskHandle m_recoveryTask;
    QUuid m_recoveryID = QUuid::createUuid();
    // Ends the shown playback 20 s after the last accepted state, and with it a send that VLC
    // (which reports playback) has not reported for 20 s; a member, so nothing of it outlives
    // the client.
    QTimer m_freshnessTimer;
    static constexpr std::chrono::seconds freshness{20};
    // VLC reported a state since the last send: its idle report then means the sent item
    // has ended.
    bool m_sendReported = false;
    QUuid m_observationID = QUuid::createUuid();
    // The background read of the saved pairing, and a reconnect asked for during it.
    std::unique_ptr<SerialQueue> m_pairingReader;
    TaskHandle m_pairingRead;
    bool m_readingSavedPairing = false;
    bool m_reconnectAfterPairingRead = false;
};

} // namespace corvane
