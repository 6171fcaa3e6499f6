/*
 * Keeps the client's pairing with VLC on a TV: it restores, checks, saves and deletes the session
 * record, sends requests held to the paired certificate, and turns failures into connection state
 * and sentences for the user. perform admits one operation at a time; authenticated adds the
 * session's token and sends through request, which hands the work to the HTTP client. Requests
 * compare m_generation, and authenticated ones also m_session, with the values taken before the
 * wait, so an answer that outlived its pairing is dropped. invalidateRequests raises that counter
 * and stops what is pending. Published fields change through setters that stay silent when nothing
 * changed, except while a saved pairing is restored.
 */
#include "Corvane/vlc/VlcRemote.h"

#include "maker-framework/UserDefaults.h"
#include "maker-framework/VossikDiagnostics.h"
#include "maker-framework/VossikSecurity.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPointer>
#include <QPromise>

#include <QCoro/QCoroFuture>

namespace corvane {
namespace {

Q_LOGGING_CATEGORY(lcVLC, "com.vossikhq.corvane.vlc", QtInfoMsg)

constexpr qint64 largestAnswer = 1'048'576;
// Applies to the path "/code" alone; request gives every other path the limit of 1,048,576 bytes.
constexpr qint64 largestCodeAnswer = 4096;
constexpr std::chrono::seconds authenticatedTimeout{8};
constexpr qsizetype largestAndroidToken = 8192;

const QString expiredStatus = QStringLiteral("VLC\u2019s saved pairing expired.");
const QString savedTVStatus = QStringLiteral("Saved TV. Corvane will reconnect when VLC sharing is available.");
const QString deleteFailedMessage =
    QStringLiteral("Keychain could not delete the old pairing. Corvane has disabled it and will not reuse it.");
const QString saveFailedStatus = QStringLiteral("Paired for this session. Keychain could not save the TV pairing.");

// The secure storage's own sentence for a failed save (no Secret Service, a refused or
// cancelled keyring prompt), or none for a failure that is not the storage's.
std::optional<QString> storageSentence(const std::exception& error)
{
    if (const auto* security = dynamic_cast<const vossik::VossikSecurityError*>(&error))
        return security->errorDescription();
    // The platform error carries only a status here, so it is turned into the matching
    // VossikSecurityError to get a sentence of the same kind as above.
    if (const auto* platform = dynamic_cast<const vossik::VossikKeychainPlatformError*>(&error))
        return vossik::VossikSecurityError::operation(platform->status()).errorDescription();
    return std::nullopt;
}

// Compares with the ASCII ranges because QChar::isDigit would also accept digits of other scripts.
bool isHexDigit(QChar c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

std::unique_ptr<vossik::VossikSecretStore> openKeychain()
{
    return std::make_unique<vossik::VossikKeychainSecretStore>(VlcRemote::keychainService,
                                                              vossik::VossikKeychainSecretStore::Storage::legacyMacOS);
}

} // namespace

// The token key is left out when there is no token, and fromJSON reads a missing key back as no
// token, so both forms of a session survive the round trip.
QByteArray VlcSession::toJSON() const
{
    QJsonObject object{{QStringLiteral("origin"), origin.toString(QUrl::FullyEncoded)},
                       {QStringLiteral("fingerprint"), fingerprint},
                       {QStringLiteral("kind"), rawText(kind)}};
    if (token)
        object.insert(QStringLiteral("token"), *token);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Checks only the shape of the record: an object, text values, a known kind and a URL that parses.
// Whether the session may be used is decided by valid, which applySavedPairing calls next.
std::optional<VlcSession> VlcSession::fromJSON(const QByteArray& json)
{
    const QJsonDocument document = QJsonDocument::fromJson(json);
    // Also covers text that is not JSON, since a failed parse gives a null document, which is not
    // an object.
    if (!document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue origin = object.value(u"origin");
    const QJsonValue fingerprint = object.value(u"fingerprint");
    const QJsonValue kindText = object.value(u"kind");
    const QJsonValue token = object.value(u"token");
    if (!origin.isString() || !fingerprint.isString() || !kindText.isString())
        return std::nullopt;
    const std::optional<VlcKind> kind = vlcKindFromRawText(kindText.toString());
    const QUrl url(origin.toString(), QUrl::StrictMode);
    // A token may be missing or null, but one of another type, such as a number, makes the whole
    // record unusable instead of being read as no token.
    if (!kind || !url.isValid() || (!token.isUndefined() && !token.isNull() && !token.isString()))
        return std::nullopt;
    VlcSession session{url, fingerprint.toString(), *kind, std::nullopt};
    if (token.isString())
        session.token = token.toString();
    return session;
}

VlcRemote::VlcRemote(Dependencies dependencies, QObject* parent)
    : QObject(parent), m_dependencies(std::move(dependencies)), m_http(std::make_unique<BoundedHTTPClient>(m_dependencies.http))
{
    Q_ASSERT(m_dependencies.defaults);
    // Must be settled before restoreSavedPairing below, which already opens the store through it.
    if (!m_dependencies.openStore)
        m_dependencies.openStore = openKeychain;
    m_freshnessTimer.setSingleShot(true);
    // 20 s without news: the shown state is over, and so is the wait for a send's report.
    QObject::connect(&m_freshnessTimer, &QTimer::timeout, this, [this] {
        // Must come before clearPlayback. With a sent URL still set and playback observable,
        // clearPlayback would find the timer stopped and start another 20 s, and the wait would
        // not end.
        setLastSentURL(std::nullopt);
        clearPlayback();
    });
    // Comes last because it may fill the pairing fields at once or start the background read, and
    // both rely on the dependencies set above.
    restoreSavedPairing();
}

VlcRemote::~VlcRemote()
{
    // The recovery task outlives its caller, not the client: it ends at its next step.
    m_recoveryTask.cancel();
    // A read still under way is let end (the store is never left inside a call at exit);
    // its result is dropped.
    m_pairingRead.cancel();
    m_pairingReader.reset();
}

// ---- published setters ----------------------------------------------------------------------

#define CORVANE_PUBLISH(field, value, signal)                                                                          \
    do {                                                                                                               \
        if (field == (value))                                                                                          \
            return;                                                                                                    \
        field = (value);                                                                                               \
        signal;                                                                                                        \
        Q_EMIT changed();                                                                                              \
    } while (false)

// The field is assigned before its own signal and then changed() go out, so a slot reads the new
// value. An equal value returns from the setter itself: anything that must happen regardless has
// to stand before the macro.
void VlcRemote::setAddress(const QString& value) { CORVANE_PUBLISH(m_address, value, Q_EMIT addressChanged()); }
void VlcRemote::setIsPaired(bool value) { CORVANE_PUBLISH(m_isPaired, value, Q_EMIT isPairedChanged()); }
void VlcRemote::setPairingRequired(bool value) { CORVANE_PUBLISH(m_pairingRequired, value, Q_EMIT pairingRequiredChanged()); }
void VlcRemote::setPairingChallengeReady(bool value)
{
    CORVANE_PUBLISH(m_pairingChallengeReady, value, Q_EMIT pairingChallengeReadyChanged());
}
void VlcRemote::renewPairingChallengeRevision()
{
    m_pairingChallengeRevision = QUuid::createUuid();
    Q_EMIT changed();
}
void VlcRemote::setIsBusy(bool value) { CORVANE_PUBLISH(m_isBusy, value, Q_EMIT isBusyChanged()); }
// Fields published with (void)0 have no signal of their own; listeners learn of them through
// changed() alone.
void VlcRemote::setKind(std::optional<VlcKind> value) { CORVANE_PUBLISH(m_kind, value, (void)0); }
void VlcRemote::setStatusMessage(const QString& value) { CORVANE_PUBLISH(m_statusMessage, value, Q_EMIT statusMessageChanged()); }
void VlcRemote::setErrorMessage(std::optional<QString> value) { CORVANE_PUBLISH(m_errorMessage, value, (void)0); }
void VlcRemote::setTrustRequest(std::optional<RemoteTrust> value) { CORVANE_PUBLISH(m_trustRequest, value, (void)0); }
void VlcRemote::setConnectionState(VlcConnectionState value)
{
    CORVANE_PUBLISH(m_connectionState, value, Q_EMIT connectionStateChanged());
}
void VlcRemote::setLastSentURL(std::optional<QUrl> value)
{
    // Stands before the macro, which returns early on an equal value: sending the same URL again
    // must still clear the mark left by the previous send.
    m_sendReported = false;
    CORVANE_PUBLISH(m_lastSentURL, value, Q_EMIT lastSentURLChanged());
}
void VlcRemote::setPlaybackControlForbidden(bool value) { CORVANE_PUBLISH(m_playbackControlForbidden, value, (void)0); }

void VlcRemote::setNowPlaying(std::optional<VlcPlaybackState> value, std::optional<std::chrono::steady_clock::time_point> at)
{
    // The time counts as part of the value. A paused item reported twice at 60 s is equal as a
    // state, but its newer time stamp still has to be stored and announced.
    if (m_nowPlaying == value && m_nowPlayingUpdatedAt == at)
        return;
    m_nowPlaying = std::move(value);
    m_nowPlayingUpdatedAt = at;
    Q_EMIT nowPlayingChanged();
    Q_EMIT changed();
}

void VlcRemote::setSession(std::optional<VlcSession> value)
{
    if (m_session == value)
        return;
    m_session = std::move(value);
    // Each real change of session gets a fresh revision, including its removal, so a revision
    // noted earlier no longer matches afterwards.
    m_pairingRevision = QUuid::createUuid();
    Q_EMIT pairingRevisionChanged();
    Q_EMIT changed();
}

#undef CORVANE_PUBLISH

// ---- validity -----------------------------------------------------------------------------------

bool VlcRemote::validToken(const QString& token, VlcKind kind)
{
    // QUuid::fromString also takes the 38-character form in braces, so the length of 36 is tested
    // as well. The nil UUID is refused too, because isNull cannot tell it from a failed parse.
    if (kind == VlcKind::vega) {
        // The 8-4-4-4-12 form, either case, nothing around it.
        return token.size() == 36 && !QUuid::fromString(token).isNull();
    }
    if (token.isEmpty() || token.size() > largestAndroidToken)
        return false;
    // The token is sent as the value of a cookie: a space or control character could break the
    // header, and ";" would end the value early. Only visible ASCII other than ";" passes.
    return std::all_of(token.begin(), token.end(), [](QChar c) { return c.unicode() >= 0x21 && c.unicode() <= 0x7E && c != u';'; });
}

// Decides whether a record may be used for authenticated requests. A session without a token, such
// as the candidate left by expireSession, fails here.
bool VlcRemote::valid(const VlcSession& record)
{
    QUrl url;
    try {
        // Passing false keeps the origin as it was saved, with no default port added. localURL
        // also refuses user information, fragments and non-local hosts, so only the scheme, query
        // and path are left to test.
        url = VlcProtocol::localURL(record.origin.toString(QUrl::FullyEncoded), false);
    } catch (const Failure<VlcProtocolError>&) {
        return false;
    }
    // The session is bound to a certificate fingerprint, and plain http has no certificate to
    // compare with it.
    if (url.scheme() != u"https" || url.hasQuery())
        return false;
    const QString path = url.path();
    if (!path.isEmpty() && path != u"/")
        return false;
    // 64 hex digits stand for 32 bytes; separators such as ":" are not accepted.
    if (record.fingerprint.size() != 64 || !std::all_of(record.fingerprint.begin(), record.fingerprint.end(), isHexDigit))
        return false;
    return record.token && validToken(*record.token, record.kind);
}

// Status 200 alone is not enough: an answer of 200 with {"status":"error"}, or with no "status" at
// all, counts as failed. authenticated uses this for Wi-Fi sharing.
bool VlcRemote::jsonOK(const HTTPClientResponse& response)
{
    if (response.status != 200)
        return false;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(response.data, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    const QJsonValue status = document.object().value(u"status");
    return status.isString() && status.toString() == u"ok";
}

// ---- the saved pairing ------------------------------------------------------------------------

void VlcRemote::restoreSavedPairing()
{
    // Every failure here is silent: the client simply starts unpaired.
    if (m_dependencies.defaults->boolValue(ignoreSavedPairingKey, false))
        return;
    if (m_dependencies.readSavedPairingInBackground)
        readSavedPairingInBackground();
    else
        applySavedPairing(readSavedPairing(m_dependencies.openStore));
}

// Takes the store's opener as an argument and touches no member, so it can run on the reader's
// queue while the client lives elsewhere. Opening and reading can both throw, and either failure
// comes back as no saved pairing.
std::optional<QByteArray> VlcRemote::readSavedPairing(const std::function<std::unique_ptr<vossik::VossikSecretStore>()>& openStore)
{
    try {
        return openStore()->read(keychainAccount);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void VlcRemote::readSavedPairingInBackground()
{
    // A QPromise can only be moved; holding it in a shared pointer lets the queued lambda be
    // copied and keeps the promise alive until the read has finished.
    auto promise = std::make_shared<QPromise<std::optional<QByteArray>>>();
    promise->start();
    QFuture<std::optional<QByteArray>> read = promise->future();
    m_pairingReader = std::make_unique<SerialQueue>("com.vossikhq.Corvane.VLC.SavedPairing");
    // The lambda holds its own copy of openStore and not the client, so it needs nothing from this
    // object on the other thread.
    m_pairingReader->async([promise, openStore = m_dependencies.openStore] {
        promise->addResult(readSavedPairing(openStore));
        promise->finish();
    });
    QPointer<VlcRemote> self(this);
    m_readingSavedPairing = true;
    m_pairingRead = TaskHandle::start([self, read](std::stop_token stop) -> QCoro::Task<void> {
        const std::optional<QByteArray> saved = co_await read;
        if (!self)
            co_return;
        // Cleared before the stop test, so that a cancelled read does not leave the client marked
        // as still reading.
        self->m_readingSavedPairing = false;
        // Forgotten meanwhile, or the client is going away: the saved pairing is not used.
        if (stop.stop_requested())
            co_return;
        if (self->applySavedPairing(saved)) {
            // The windows already show the client: they are told.
            Q_EMIT self->addressChanged();
            Q_EMIT self->isPairedChanged();
            Q_EMIT self->connectionStateChanged();
            Q_EMIT self->statusMessageChanged();
            Q_EMIT self->changed();
        }
        self->m_pairingReader.reset();
        // The flag is cleared as it is read, so a reconnect put off during the read runs once. It
        // comes after applySavedPairing so that scheduleReconnect starts from the restored
        // session.
        if (std::exchange(self->m_reconnectAfterPairingRead, false))
            self->scheduleReconnect();
    });
}

// Waits for a background read, if one is under way. False means the client was destroyed during
// the wait, and the caller must then not touch it; true says nothing about whether a pairing was
// found.
QCoro::Task<bool> VlcRemote::savedPairingRead()
{
    if (!m_pairingRead.isValid() || m_pairingRead.isFinished())
        co_return true;
    QPointer<VlcRemote> self(this);
    co_await m_pairingRead.completion();
    co_return bool(self);
}

// Either applies the whole record or changes nothing, since every test precedes the first
// assignment. It writes the fields directly and sends no signals, so a caller whose listeners are
// already attached must emit them itself.
bool VlcRemote::applySavedPairing(const std::optional<QByteArray>& saved)
{
    if (!saved)
        return false;
    const std::optional<VlcSession> record = VlcSession::fromJSON(*saved);
    if (!record || !valid(*record))
        return false;
    // Restoring is not a change of pairing: the revision keeps its first value.
    m_session = record;
    m_candidate = record;
    m_address = record->origin.toString();
    m_kind = record->kind;
    m_isPaired = true;
    m_connectionState = VlcConnectionState::saved;
    m_statusMessage = savedTVStatus;
    return true;
}

// True means the store's removal did not throw. If the flag cannot be written, that is only logged
// and the deletion is still tried.
bool VlcRemote::removeSavedPairing()
{
    // The flag is written durably first, so that a deletion that fails can never bring the
    // pairing back at the next start.
    if (!m_dependencies.defaults->set(ignoreSavedPairingKey, true))
        vossik::VossikDiagnostics::shared().record(QStringLiteral("The TV client could not record that its saved pairing is disabled."));
    try {
        const std::unique_ptr<vossik::VossikSecretStore> store = m_dependencies.openStore();
        store->remove(keychainAccount);
        return true;
    } catch (const std::exception& error) {
        vossik::VossikDiagnostics::shared().record(
            QStringLiteral("The TV client could not delete its saved pairing: %1").arg(QString::fromUtf8(error.what())));
        setErrorMessage(deleteFailedMessage);
        return false;
    }
}

void VlcRemote::saveSession(const VlcSession& paired)
{
    try {
        const std::unique_ptr<vossik::VossikSecretStore> store = m_dependencies.openStore();
        store->write(paired.toJSON(), keychainAccount);
        // Cleared only after the write has succeeded. Clearing it earlier would let a failed write
        // bring back an older record at the next start.
        m_dependencies.defaults->set(ignoreSavedPairingKey, false);
    } catch (const std::exception& error) {
        // The token is never written anywhere else; this run keeps the pairing in memory.
        vossik::VossikDiagnostics::shared().record(
            QStringLiteral("The TV client could not save its pairing: %1").arg(QString::fromUtf8(error.what())));
        // The store may still hold an earlier pairing when the write fails; the flag keeps
        // restoreSavedPairing from using it.
        m_dependencies.defaults->set(ignoreSavedPairingKey, true);
        setStatusMessage(saveFailedStatus);
        // The status line is hidden while VLC is connected: the problem line says it, with the
        // storage's reason, so the user learns the pairing lasts only for this run.
        const std::optional<QString> reason = storageSentence(error);
        setErrorMessage(reason ? saveFailedStatus + u' ' + *reason : saveFailedStatus);
    }
}

// ---- resets, staleness and error mapping ------------------------------------------------------

void VlcRemote::cancelRecovery()
{
    m_recoveryID = QUuid::createUuid();
    m_recoveryTask.cancel();
    m_recoveryTask = {};
}

void VlcRemote::invalidateRequests()
{
    // Raised first, so that a request woken by the stops below already sees a new generation. One
    // that began at 4 finds 5, and check throws OperationCancelled; perform drops a failure by the
    // same comparison.
    ++m_generation;
    std::map<QUuid, std::shared_ptr<std::stop_source>> taken;
    // The map is emptied before any stop is requested. Stop callbacks run inside request_stop, and
    // a request that ends there erases its key from m_pendingRequests, which must not be the map
    // being walked.
    taken.swap(m_pendingRequests);
    for (auto& [key, stop] : taken)
        stop->request_stop();
    m_responseGate.invalidateSession();
    m_pollingID.reset();
    // Once the identity is gone, a perform still finishing no longer matches it and cannot clear
    // the busy flag of an operation started later.
    m_activeOperation.reset();
    setIsBusy(false);
    m_pendingResume.reset();
    m_resumeSeekSent = false;
    clearPlayback();
}

void VlcRemote::clearPlayback()
{
    m_canRecordCurrentPosition = false;
    m_observationID = QUuid::createUuid();
    setNowPlaying(std::nullopt, std::nullopt);
    // A send stands while VLC may still report it: for at most 20 s after the last news (an
    // earlier deadline is kept, so repeated empty reports do not prolong it).
    if (m_lastSentURL && canObservePlayback()) {
        if (!m_freshnessTimer.isActive())
            m_freshnessTimer.start(freshness);
    } else {
        // With no send to wait for and the shown state already cleared, nothing is left to expire.
        m_freshnessTimer.stop();
    }
}

// Called after a wait, before its result is used. The session is compared separately because
// expireSession replaces it without raising m_generation; passing no session skips that test.
void VlcRemote::check(const std::stop_token& stop, qint64 epoch, const std::optional<VlcSession>& saved) const
{
    throwIfCancelled(stop);
    if (m_generation != epoch)
        throw OperationCancelled();
    if (saved && m_session != saved)
        throw OperationCancelled();
}

// First sorts the error by rethrowing it, then changes state by its class. The specific handlers
// must stay ahead of std::exception, which would otherwise catch VlcJSONError and lose its log
// line.
void VlcRemote::handleConnectionError(std::exception_ptr error)
{
    enum class Class { certificate, pairing, transport, other } kind = Class::other;
    QString sentence;
    try {
        std::rethrow_exception(error);
    } catch (const Failure<HTTPClientError>& failure) {
        const bool certificate = failure.code() == HTTPClientError::certificateChanged
            || failure.code() == HTTPClientError::certificateMissing;
        kind = certificate ? Class::certificate : Class::other;
        sentence = failure.sentence();
    } catch (const Failure<VlcProtocolError>& failure) {
        kind = failure.code() == VlcProtocolError::pairingRequired ? Class::pairing : Class::other;
        sentence = failure.sentence();
    } catch (const Failure<HTTPTransportError>& failure) {
        kind = Class::transport;
        qCInfo(lcVLC) << "request failed:" << failure.sentence();
        // The user gets the general sentence and the log the transport's own. The name is
        // qualified because the local variable sentence hides the function.
        sentence = corvane::sentence(VlcProtocolError::unavailable);
    } catch (const VlcJSONError& unreadable) {
        qCInfo(lcVLC) << "answer is not JSON:" << unreadable.readerMessage();
        sentence = QString::fromUtf8(unreadable.what());
    } catch (const std::exception& other) {
        sentence = QString::fromUtf8(other.what());
    }
    switch (kind) {
    case Class::certificate:
        setConnectionState(VlcConnectionState::trustRequired);
        // An unpaired client drops its challenge and candidate, so pairing starts over with the
        // certificate. A paired one keeps its session and only shows that trust is required.
        if (!m_isPaired) {
            setPairingRequired(false);
            setPairingChallengeReady(false);
            m_challenge.reset();
            m_candidate.reset();
            setStatusMessage(QStringLiteral("Connect to VLC again and verify the TV certificate."));
        }
        clearPlayback();
        break;
    case Class::pairing: setConnectionState(VlcConnectionState::pairingRequired); break;
    case Class::transport:
        setConnectionState(VlcConnectionState::unavailable);
        clearPlayback();
        break;
    case Class::other:
        // Such an error ends an attempt to connect but leaves a standing connection alone:
        // controlsForbidden while connected keeps the state connected and only shows its sentence.
        if (m_connectionState == VlcConnectionState::connecting)
            setConnectionState(VlcConnectionState::unavailable);
        break;
    }
    setErrorMessage(sentence);
}

QString VlcRemote::errorDescription(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        // Every component failure carries its sentence as what().
        return QString::fromUtf8(failure.what());
    } catch (...) {
        return QString();
    }
}

// ---- the request layer --------------------------------------------------------------------------

QCoro::Task<HTTPClientResponse> VlcRemote::request(QUrl base, QString path, std::optional<QMap<QString, QString>> fields,
                                                   CertificatePolicy policy, std::optional<QString> cookie,
                                                   std::chrono::milliseconds timeout, std::stop_token stop)
{
    throwIfCancelled(stop);
    const qint64 epoch = m_generation;
    // A path starting with "//" is a reference to another host: "//other/x" would resolve to the
    // host "other" and not to the TV.
    if (!path.startsWith(u'/') || path.startsWith(u"//"))
        fail(VlcProtocolError::invalidAddress);
    const QUrl reference(path, QUrl::StrictMode);
    if (!reference.isValid())
        fail(VlcProtocolError::invalidAddress);
    const QUrl url = base.resolved(reference);
    // Tests the resolved URL as well, so that the cookie or token can go only to the scheme, host
    // and port of the base.
    if (url.scheme() != base.scheme() || url.host() != base.host() || url.port() != base.port())
        fail(VlcProtocolError::invalidAddress);
    if (!url.userName().isEmpty() || !url.password().isEmpty() || url.hasFragment())
        fail(VlcProtocolError::invalidAddress);

    QList<QPair<QString, QString>> headers;
    if (cookie)
        headers.append({QStringLiteral("Cookie"), *cookie});
    std::optional<QByteArray> body;
    // The presence of fields decides the method: an empty map still makes a POST, and no map makes
    // a GET.
    if (fields) {
        headers.append({QStringLiteral("Content-Type"), QStringLiteral("application/x-www-form-urlencoded")});
        body = path == u"/code" && fields->isEmpty() ? VlcProtocol::androidCodeRequestBody() : VlcProtocol::form(*fields);
        headers.append({QStringLiteral("Content-Length"), QString::number(body->size())});
    }
    const qint64 limit = path == u"/code" ? largestCodeAnswer : largestAnswer;

    // The request can be dropped alone (invalidateRequests) or with its caller (`stop`).
    const QUuid key = QUuid::createUuid();
    auto own = std::make_shared<std::stop_source>();
    m_pendingRequests.emplace(key, own);
    LinkedStopSource link(stop);
    // Joins the second way to stop: invalidateRequests stops own, the caller stops stop, and both
    // reach link. The callback refers to link, which is declared first and therefore outlives it.
    const std::stop_callback forward(own->get_token(), [&link] { link.requestStop(); });
    QPointer<VlcRemote> self(this);
    // Every argument of an awaited call is a named value: g++ 12 may destroy temporaries of
    // an awaited expression twice.
    const QString method = body ? QStringLiteral("POST") : QStringLiteral("GET");
    const std::stop_token requestStop = link.token();
    HTTPClientResponse response;
    try {
        response = co_await m_http->request(url, method, body, headers, policy, limit, timeout, requestStop);
    } catch (...) {
        // The map belongs to the client, which may have been destroyed during the wait.
        if (self)
            m_pendingRequests.erase(key);
        throw;
    }
    if (!self)
        throw OperationCancelled();
    m_pendingRequests.erase(key);
    // An answer that arrives after invalidateRequests is dropped here even though the transfer
    // succeeded. No session is compared, because request itself does not depend on one.
    check(stop, epoch, std::nullopt);
    co_return response;
}

// Remote Access gets a GET with the token in a cookie, and fields is not used; what it needs must
// be in the path. Wi-Fi sharing gets a POST with the token added to the form as "session".
QCoro::Task<HTTPClientResponse> VlcRemote::authenticated(QString path, QMap<QString, QString> fields, std::stop_token stop)
{
    // A copy, because m_session can change during the wait; check later compares the two, so an
    // answer is judged only against the session that asked for it.
    const std::optional<VlcSession> session = m_session;
    if (!session || !valid(*session) || !session->token)
        fail(VlcProtocolError::pairingRequired);
    const qint64 epoch = m_generation;
    const CertificatePolicy pinned = CertificatePolicy::pinnedVLC(session->fingerprint);
    HTTPClientResponse response;
    if (session->kind == VlcKind::android) {
        const std::optional<QString> cookie = QStringLiteral("user_session=") + *session->token;
        response = co_await request(session->origin, path, std::nullopt, pinned, cookie, authenticatedTimeout, stop);
    } else {
        fields.insert(QStringLiteral("session"), *session->token);
        response = co_await request(session->origin, path, fields, pinned, std::nullopt, authenticatedTimeout, stop);
    }
    check(stop, epoch, session);
    // Here 403 means that VLC refuses remote control, so the pairing is kept and only the control
    // flag is set. On other paths it ends as invalidResponse.
    if (response.status == 403 && path.startsWith(u"/playback-event?")) {
        setPlaybackControlForbidden(true);
        fail(VlcProtocolError::controlsForbidden);
    }
    // expireSession always ends by throwing, so a 401 never reaches the success test below.
    if (response.status == 401)
        expireSession();
    const bool success = session->kind == VlcKind::android ? response.status == 200 : jsonOK(response);
    if (!success)
        fail(VlcProtocolError::invalidResponse);
    co_return response;
}

// Ends the pairing after VLC refused the token. It leaves m_generation alone on purpose of flow:
// perform passes a failure to handleConnectionError only while the generation is unchanged, so the
// pairingRequired thrown here is still shown.
void VlcRemote::expireSession()
{
    const std::optional<VlcSession> previous = m_session;
    setSession(std::nullopt);
    // The address, fingerprint and kind are kept without the token, so the TV remains known as a
    // candidate while valid refuses it for requests.
    if (previous)
        m_candidate = VlcSession{previous->origin, previous->fingerprint, previous->kind, std::nullopt};
    setIsPaired(false);
    setPairingRequired(true);
    setPairingChallengeReady(false);
    m_challenge.reset();
    m_pendingResume.reset();
    m_resumeSeekSent = false;
    clearPlayback();
    m_responseGate.invalidateSession();
    setConnectionState(VlcConnectionState::pairingRequired);
    // Whatever the status line said before (a reconnect under way, the TV offline) is over:
    // the pairing prompt is what stands now.
    setStatusMessage(expiredStatus);
    removeSavedPairing();
    fail(VlcProtocolError::pairingRequired);
}

// Runs one operation at a time: a call made while another is busy returns at once without running
// or reporting anything. Failures are not passed on to the caller but shown through
// handleConnectionError.
QCoro::Task<void> VlcRemote::perform(bool reconnectOnNetworkFailure, Operation operation, std::stop_token stop)
{
    if (m_isBusy || stop.stop_requested())
        co_return;
    const QUuid identity = QUuid::createUuid();
    const qint64 epoch = m_generation;
    m_activeOperation = identity;
    setIsBusy(true);
    setErrorMessage(std::nullopt);
    QPointer<VlcRemote> self(this);
    std::exception_ptr failure;
    try {
        co_await operation(stop);
    } catch (const OperationCancelled&) {
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // A cancelled operation leaves failure empty and ends silently. Any other failure counts only
    // if this operation is still the active one in the same generation, so an old error cannot
    // overwrite newer state.
    if (failure && m_generation == epoch && m_activeOperation == identity) {
        handleConnectionError(failure);
        if (reconnectOnNetworkFailure)
            reconnectAfterNetworkError(failure, stop);
    }
    if (m_activeOperation == identity) {
        m_activeOperation.reset();
        setIsBusy(false);
    }
}

void VlcRemote::reconnectAfterNetworkError(std::exception_ptr error, const std::stop_token& stop)
{
    if (stop.stop_requested())
        return;
    try {
        std::rethrow_exception(error);
    } catch (const Failure<HTTPTransportError>&) {
        // Relies on handleConnectionError having run first, since that is what sets unavailable
        // after a transport failure. Errors of other types, such as a changed certificate, do not
        // lead to a reconnect.
        if (m_connectionState == VlcConnectionState::unavailable)
            scheduleReconnect();
    } catch (...) {
    }
}

} // namespace corvane
