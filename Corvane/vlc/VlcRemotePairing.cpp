// Pairing with VLC on the TV (a Remote Access code proved against the TV's challenge, or the
// Wi-Fi sharing PIN), forgetting a pairing, and the certificate-trust prompt that precedes it.

#include "Corvane/vlc/VlcRemote.h"

#include "maker-framework/VossikSecurity.h"

#include <QCryptographicHash>
#include <QNetworkCookie>
#include <QPointer>
#include <QStringDecoder>

#include <cmath>

namespace corvane {
namespace {

// Takes a TV from an accepted certificate to a saved pairing, and back to none.
// raiseTrustRequest() puts the identified TV in m_candidate, trustAndContinue() drops the current
// session and runs beginPairing(), and pair() hands the typed code to submitPairingCode(), which
// turns a cookie into the session token. The steps share the challenge, its expiry and its
// revision, so they must retire these together. Requests run inside perform() and pass the
// m_generation captured beforehand to check() after the await, while forget() and cancelTrust()
// change the state directly.
constexpr std::chrono::seconds codeRequestTimeout{60};
constexpr std::chrono::seconds submissionTimeout{8};
// Counted from the arrival of the challenge. A code submitted exactly 55 seconds later is already
// expired.
constexpr std::chrono::seconds challengeLifetime{55};
constexpr std::chrono::seconds attemptWindow{60};
constexpr int attemptLimit = 5;
// Measured in UTF-8 bytes: 4096 still passes, 4097 does not.
constexpr qsizetype largestChallenge = 4096;

// Built outside coroutines: g++ 12 cannot keep an initializer list in a coroutine frame.
QMap<QString, QString> singleField(const QString& name, const QString& value)
{
    QMap<QString, QString> fields;
    fields.insert(name, value);
    return fields;
}

// Undecodable bytes and an empty body both give an empty string, which usableChallenge() refuses,
// so the caller needs one test for both.
QString decodedOrEmpty(const QByteArray& bytes)
{
    // Stateless makes a sequence cut off at the end an error instead of something kept for a next
    // call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() is lazy: the conversion to QString does the work, so it must happen before
    // hasError() is asked.
    const QString text = decoder.decode(bytes);
    return decoder.hasError() ? QString() : text;
}

} // namespace

// Expiry, attempt limit and elapsed time all read this clock, so a replaced clock moves them
// together. The steady clock is unaffected by changes to the system time.
std::chrono::steady_clock::time_point VlcRemote::now() const
{
    return m_dependencies.now ? m_dependencies.now() : std::chrono::steady_clock::now();
}

bool VlcRemote::usableChallenge(const QString& text)
{
    // VLC draws its challenge from 0x21 to 0x7F: DEL is part of its alphabet, and about a
    // third of real challenges contain one.
    if (text.isEmpty() || text.toUtf8().size() > largestChallenge)
        return false;
    // One character outside the range refuses the whole text. Nothing is stripped, because
    // pairingProof() must hash exactly what VLC sent.
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= 0x21 && c.unicode() <= 0x7F; });
}

// Hashes the code followed directly by the challenge, without a separator, into 64 lowercase hex
// digits. Code 1234 with challenge ab! hashes 1234ab!; swapping the order would give another
// proof.
QString VlcRemote::pairingProof(const QString& code, const QString& challenge)
{
    return QString::fromLatin1(QCryptographicHash::hash((code + challenge).toUtf8(), QCryptographicHash::Sha256).toHex());
}

// The name must match exactly, and the first match wins. A missing cookie gives nullopt, but a
// cookie with an empty value gives an empty string, which is left to validToken().
std::optional<QString> VlcRemote::cookieValue(const QString& setCookie, const QString& name)
{
    for (const QNetworkCookie& cookie : QNetworkCookie::parseCookies(setCookie.toUtf8()))
        if (QString::fromUtf8(cookie.name()) == name)
            return QString::fromUtf8(cookie.value());
    return std::nullopt;
}

// Wi-Fi sharing has no challenge, so its PIN can be entered as soon as pairing is required. Remote
// Access must also hold a ready challenge.
bool VlcRemote::canSubmitPairingCode() const
{
    return m_pairingRequired && !m_trustRequest && !m_isPaired && !m_isBusy
        && (m_kind == VlcKind::vega || m_pairingChallengeReady);
}

// A submission for this kind starts with the challenge ready, so being busy without one marks the
// code request, the operation cancelPairingCodeRequest() may interrupt.
bool VlcRemote::waitingForPairingChallenge() const
{
    return m_pairingRequired && !m_trustRequest && !m_isPaired && m_isBusy && m_kind == VlcKind::android
        && !m_pairingChallengeReady;
}

// The first match wins: limits of the TV's interface come before the connection state, so a
// connected TV that forbids control is not described as controllable.
QString VlcRemote::controlExplanation() const
{
    if (m_kind == VlcKind::vega)
        return QStringLiteral("VLC Wi-Fi Sharing can open media, but does not report playback or accept remote playback "
                              "controls. Use the Fire TV remote.");
    if (m_pollingUnavailable)
        return QStringLiteral("This VLC build does not report playback through its sharing interface. You can send media "
                              "to it; use the Fire TV remote for playback controls.");
    if (m_playbackControlForbidden)
        return sentence(VlcProtocolError::controlsForbidden);
    if (m_connectionState == VlcConnectionState::connected)
        return QStringLiteral("Play, pause, skip and seek are available. VLC\u2019s Remote Access interface does not "
                              "provide Stop; use the Fire TV remote to stop playback.");
    return QStringLiteral("Connect to VLC to use its supported playback controls.");
}

// Needs a candidate, an answered trust prompt and no session. Most request failures end as a
// status and error message with a normal return; cancellation and certificate errors are thrown to
// the caller.
QCoro::Task<void> VlcRemote::beginPairing(std::stop_token stop)
{
    if (!m_candidate || m_trustRequest || m_session)
        fail(VlcProtocolError::pairingRequired);
    const qint64 epoch = m_generation;
    // A copy, because forget() or cancelTrust() can replace m_candidate while the request is
    // awaited.
    const VlcSession candidate = *m_candidate;
    // The old challenge stops being submittable before the wait starts, and a code typed for the
    // earlier revision no longer passes pair().
    m_challengeExpires = {};
    setPairingChallengeReady(false);
    renewPairingChallengeRevision();
    setPairingRequired(true);
    setConnectionState(VlcConnectionState::pairingRequired);
    if (candidate.kind == VlcKind::vega) {
        setStatusMessage(QStringLiteral("Enter the six-digit PIN from VLC\u2019s Share screen."));
        co_return;
    }
    setStatusMessage(QStringLiteral("Requesting a code. Watch the TV for VLC\u2019s login prompt; enter the displayed code here."));
    const auto requestedAt = now();
    QMap<QString, QString> fields;
    // The last challenge held goes back with the new request, even when it has expired. A first
    // request, or one after a cancelled request, sends no field.
    if (m_challenge)
        fields.insert(QStringLiteral("challenge"), *m_challenge);
    QPointer<VlcRemote> self(this);
    std::exception_ptr failure;
    HTTPClientResponse answer;
    try {
        const QString path = QStringLiteral("/code");
        const CertificatePolicy pinned = CertificatePolicy::pinnedVLC(candidate.fingerprint);
        answer = co_await request(candidate.origin, path, fields, pinned, std::nullopt, codeRequestTimeout, stop);
        check(stop, epoch, std::nullopt);
    } catch (const OperationCancelled&) {
        throw;
    } catch (const Failure<HTTPClientError>& error) {
        // A certificate that no longer matches the pin must not be reported as a challenge that
        // failed to arrive.
        if (error.code() == HTTPClientError::certificateChanged || error.code() == HTTPClientError::certificateMissing)
            throw;
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    // The object may have been destroyed during the await, so this comes before the failure
    // handling touches any member.
    if (!self)
        throw OperationCancelled();
    if (failure) {
        // A failure that arrives after the request was superseded must not overwrite the newer
        // status.
        check(stop, epoch, std::nullopt);
        const double elapsed = std::chrono::duration<double>(now() - requestedAt).count();
        setStatusMessage(QStringLiteral("No pairing challenge arrived after %1 seconds. If VLC displayed a code, it cannot be "
                                        "verified without its matching challenge. Restart VLC Remote Access, then choose "
                                        "Request New Code.")
                             .arg(std::lround(elapsed)));
        setErrorMessage(errorDescription(failure));
        co_return;
    }
    // Without trimming, a trailing line break would fail the lower bound of 0x21.
    const QString text = decodedOrEmpty(answer.data).trimmed();
    if (answer.status == 200 && usableChallenge(text)) {
        m_challenge = text;
        // Starts at the answer, not the request, which may itself have taken up to 60 seconds.
        m_challengeExpires = now() + challengeLifetime;
        setPairingChallengeReady(true);
        setStatusMessage(QStringLiteral("Enter the pairing code shown by VLC."));
    } else {
        setStatusMessage(QStringLiteral("VLC did not return a usable pairing challenge (HTTP %1). Request a new code.")
                             .arg(answer.status));
    }
}

QCoro::Task<void> VlcRemote::requestNewPairingCode()
{
    if (m_isBusy || m_isPaired || m_session || m_trustRequest || !m_pairingRequired || !m_candidate
        || m_candidate->kind != VlcKind::android)
        co_return;
    Operation operation = [this](std::stop_token stop) { return beginPairing(stop); };
    co_await perform(false, std::move(operation));
}

void VlcRemote::cancelPairingCodeRequest()
{
    if (!waitingForPairingChallenge())
        return;
    // The candidate stays, so a new code can be requested without another trust prompt.
    invalidateRequests();
    m_challenge.reset();
    m_challengeExpires = {};
    setPairingChallengeReady(false);
    renewPairingChallengeRevision();
    setConnectionState(VlcConnectionState::pairingRequired);
    setStatusMessage(QStringLiteral("Code request cancelled. Choose Request New Code when VLC is ready."));
    setErrorMessage(std::nullopt);
}

// The revision ties the code to the prompt it was typed for. A code for an older challenge is
// dropped silently, before it can use up an attempt.
QCoro::Task<void> VlcRemote::pair(QString code, QUuid revision)
{
    if (!canSubmitPairingCode() || m_pairingChallengeRevision != revision)
        co_return;
    Operation operation = [this, code](std::stop_token stop) { return submitPairingCode(code, stop); };
    co_await perform(false, std::move(operation));
}

QCoro::Task<void> VlcRemote::submitPairingCode(QString typed, std::stop_token stop)
{
    if (!m_candidate || m_trustRequest || !m_pairingRequired || m_session)
        fail(VlcProtocolError::pairingRequired);
    const VlcSession candidate = *m_candidate;
    const QString code = typed.trimmed();
    if (!VlcProtocol::validPairingCode(code, candidate.kind))
        fail(VlcProtocolError::invalidCode);
    const auto submittedAt = now();
    // A sliding window: after attempts at 0, 10, 20, 30 and 40 seconds, one at 50 is refused. At
    // 60 the first still counts; just after that it drops out.
    m_attempts.removeIf([&](auto at) { return at < submittedAt - attemptWindow; });
    if (m_attempts.size() >= attemptLimit) {
        setStatusMessage(QStringLiteral("Please wait a minute before trying another pairing code."));
        co_return;
    }
    // Recorded before the request, so timeouts count as well. Malformed codes and refused attempts
    // never get here, so retrying during the wait does not prolong it.
    m_attempts.append(submittedAt);
    const qint64 epoch = m_generation;
    const CertificatePolicy pinned = CertificatePolicy::pinnedVLC(candidate.fingerprint);

    QString cookieName;
    HTTPClientResponse answer;
    if (candidate.kind == VlcKind::vega) {
        const QString path = QStringLiteral("/auth");
        const std::optional<QMap<QString, QString>> fields = singleField(QStringLiteral("pin"), code);
        answer = co_await request(candidate.origin, path, fields, pinned, std::nullopt, submissionTimeout, stop);
        check(stop, epoch, std::nullopt);
        // Tested before the general check, which would report rate limiting as a wrong code.
        if (answer.status == 429)
            fail(VlcProtocolError::pairingRateLimited);
        if (!jsonOK(answer))
            fail(VlcProtocolError::invalidCode);
        cookieName = QStringLiteral("session");
    } else {
        if (!m_challenge || m_challengeExpires <= now()) {
            setPairingChallengeReady(false);
            renewPairingChallengeRevision();
            setStatusMessage(QStringLiteral("The pairing code expired. Choose Request New Code and enter the new code on the TV."));
            co_return;
        }
        const QString proof = pairingProof(code, *m_challenge);
        const QString path = QStringLiteral("/verify-code");
        const std::optional<QMap<QString, QString>> fields = singleField(QStringLiteral("code"), proof);
        answer = co_await request(candidate.origin, path, fields, pinned, std::nullopt, submissionTimeout, stop);
        check(stop, epoch, std::nullopt);
        if (answer.status == 429)
            fail(VlcProtocolError::pairingRateLimited);
        // VLC answers every verification with a redirect: to "/" when the code was right, to its
        // login-error page otherwise.
        if ((answer.status != 302 && answer.status != 303) || answer.header(QStringLiteral("location")) != u"/") {
            // A rejected code retires its challenge, so another try needs a new request.
            setPairingChallengeReady(false);
            renewPairingChallengeRevision();
            setStatusMessage(QStringLiteral("VLC rejected this code. Request a new code and use the latest TV prompt."));
            fail(VlcProtocolError::invalidCode);
        }
        cookieName = QStringLiteral("user_session");
    }

    // A missing header becomes an empty string, yields no cookie and ends as an invalid code.
    const std::optional<QString> token = cookieValue(answer.header(QStringLiteral("set-cookie")).value_or(QString()), cookieName);
    if (!token || !validToken(*token, candidate.kind))
        fail(VlcProtocolError::invalidCode);

    // Session and candidate stay untouched until the token has passed, so a failed attempt leaves
    // the TV set aside available to cancelTrust(). No await follows, so the switch is not
    // interrupted halfway.
    VlcSession paired = candidate;
    paired.token = token;
    setSession(paired);
    m_previousTV.reset();
    m_candidate = paired;
    setKind(paired.kind);
    setIsPaired(true);
    setPairingRequired(false);
    setPairingChallengeReady(false);
    m_challenge.reset();
    m_pollingUnavailable = false;
    setPlaybackControlForbidden(false);
    setConnectionState(VlcConnectionState::connected);
    setStatusMessage(QStringLiteral("TV paired. Send a file or start screen mirroring from the computer."));
    saveSession(paired);
}

void VlcRemote::forget()
{
    // A saved pairing still being read is never used.
    m_pairingRead.cancel();
    m_reconnectAfterPairingRead = false;
    setAddress(QString());
    // Otherwise a later cancelTrust() could bring the forgotten TV back.
    m_previousTV.reset();
    cancelRecovery();
    invalidateRequests();
    setSession(std::nullopt);
    m_candidate.reset();
    m_challenge.reset();
    setKind(std::nullopt);
    setIsPaired(false);
    setPairingRequired(false);
    setPairingChallengeReady(false);
    setTrustRequest(std::nullopt);
    m_pollingUnavailable = false;
    setPlaybackControlForbidden(false);
    setLastSentURL(std::nullopt);
    setConnectionState(VlcConnectionState::unpaired);
    setErrorMessage(std::nullopt);
    // The state in memory is already cleared; the result only selects the message.
    if (removeSavedPairing())
        setStatusMessage(forgottenStatus);
    else
        setStatusMessage(QStringLiteral("TV forgotten by Corvane. Keychain could not delete its old entry; Corvane will not "
                                        "reuse it."));
}

// ---- certificate trust ----------------------------------------------------------------------------

void VlcRemote::raiseTrustRequest(const VlcSession& identified)
{
    // m_session is left alone, so declining the prompt can return to it.
    m_candidate = identified;
    setIsPaired(false);
    setPairingRequired(false);
    setConnectionState(VlcConnectionState::trustRequired);
    // A fresh id for each prompt lets a late answer to a replaced one be ignored.
    setTrustRequest(RemoteTrust{QUuid::createUuid(), identified.origin.toString(), identified.fingerprint, identified.kind});
}

QCoro::Task<void> VlcRemote::trustAndContinue(QUuid id)
{
    if (!m_trustRequest || m_trustRequest->id != id)
        co_return;
    Operation operation = [this](std::stop_token stop) -> QCoro::Task<void> {
        // beginPairing() refuses to run while a trust request or a session exists, so both are
        // cleared before it.
        setTrustRequest(std::nullopt);
        if (m_session && m_candidate && m_session->origin != m_candidate->origin) {
            // Another TV: the saved one is kept aside until the new one pairs.
            m_previousTV = m_session;
        } else if (!m_previousTV) {
            // Reached for the same origin or without a session. When a TV is already set aside,
            // the stored entry is kept for it.
            removeSavedPairing();
        }
        setSession(std::nullopt);
        clearPlayback();
        setLastSentURL(std::nullopt);
        co_await beginPairing(stop);
    };
    co_await perform(false, std::move(operation));
}

// Without an id it cancels whatever is pending, as suspend() does.
void VlcRemote::cancelTrust(std::optional<QUuid> id)
{
    if (id && (!m_trustRequest || m_trustRequest->id != *id))
        return;
    cancelRecovery();
    invalidateRequests();
    setTrustRequest(std::nullopt);
    if (m_previousTV) {
        setSession(m_previousTV);
        m_previousTV.reset();
    }
    // Must follow the restoration above, so that the candidate is the restored TV, or empty when
    // there is none.
    m_candidate = m_session;
    setPairingRequired(false);
    setPairingChallengeReady(false);
    m_challenge.reset();
    m_challengeExpires = {};
    setIsPaired(m_session.has_value());
    setKind(m_session ? std::optional(m_session->kind) : std::nullopt);
    setConnectionState(m_session ? VlcConnectionState::saved : VlcConnectionState::unpaired);
    setErrorMessage(std::nullopt);
    if (!m_session) {
        setStatusMessage(QStringLiteral("Choose a Fire TV or enter its VLC address."));
        return;
    }
    setAddress(m_session->origin.toString());
    setStatusMessage(QStringLiteral("Your saved TV is selected."));
    // Comes last because scheduleReconnect() returns early while trust or pairing is pending, and
    // replaces the state and status set here.
    scheduleReconnect();
}

} // namespace corvane
