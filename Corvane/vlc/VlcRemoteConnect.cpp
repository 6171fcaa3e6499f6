// Connecting to a TV: recognising which of VLC's two web interfaces answers at an address
// (Remote Access or Wi-Fi sharing) while learning its certificate, then confirming the saved
// pairing with VLC or asking the user to trust a TV that is not the saved one.

#include "Corvane/vlc/VlcRemote.h"

#include "Corvane/server/net/LocalNetwork.h"
#include "Corvane/vlc/FireTVDiscovery.h"

#include <QPointer>

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Passed to each request, not to the whole attempt. identify() sends at most two requests, so a
// typed address can take about 16 seconds, while a discovered TV, with 3 seconds a request and two
// schemes to try, can take about 12.
constexpr std::chrono::milliseconds typedTimeout = 8s;
constexpr std::chrono::milliseconds discoveredTimeout = 3s;
constexpr std::chrono::milliseconds sessionCheckTimeout = 8s;

const QString reconnectedStatus = QStringLiteral("Reconnected to VLC using the saved pairing.");

[[noreturn]] void notVLC() { fail(VlcProtocolError::notVLC); }

bool emptyOrRoot(const QUrl& url)
{
    const QString path = url.path();
    return path.isEmpty() || path == u"/";
}

// 304 is left out because it answers a conditional request and names no other place to go.
bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Rethrows the stored exception to learn its type, so `error` must not be null. Other HTTP client
// codes, such as a timeout would carry, and other exception types give false.
bool isCertificateFailure(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const Failure<HTTPClientError>& failure) {
        return failure.code() == HTTPClientError::certificateChanged || failure.code() == HTTPClientError::certificateMissing;
    } catch (...) {
        return false;
    }
}

} // namespace

// A call made while another operation is busy is dropped, not queued; the busy test follows the
// wait because an operation may have begun meanwhile.
QCoro::Task<void> VlcRemote::connect(QString address, bool discovered)
{
    // Connecting compares the TV with the saved pairing.
    if (!co_await savedPairingRead() || m_isBusy)
        co_return;
    cancelRecovery();
    invalidateRequests();
    const VlcConnectionState previous = m_connectionState;
    // Read after invalidateRequests(), so a generation change made there does not count against
    // this attempt; any later change makes check() end it.
    const qint64 epoch = m_generation;
    setPairingRequired(false);
    setPairingChallengeReady(false);
    renewPairingChallengeRevision();
    m_challenge.reset();
    m_challengeExpires = {};
    // Until identification succeeds the candidate is the saved pairing, or nothing when there is
    // none; connectOperation() then replaces it with the TV it found.
    m_candidate = m_session;
    setTrustRequest(std::nullopt);
    // The lambda is not a coroutine itself: it copies its captures into the parameters of
    // connectOperation(), whose frame then owns them across suspensions.
    Operation operation = [this, address, discovered, previous, epoch](std::stop_token stop) {
        return connectOperation(address, discovered, previous, epoch, stop);
    };
    co_await perform(false, std::move(operation));
}

QCoro::Task<void> VlcRemote::connectOperation(QString address, bool discovered, VlcConnectionState previous, qint64 epoch,
                                              std::stop_token stop)
{
    setConnectionState(VlcConnectionState::connecting);
    // The client can be destroyed while a request is awaited, so `self` is tested before any
    // member is touched again.
    QPointer<VlcRemote> self(this);
    std::optional<VlcSession> identified;
    // The failure is held rather than handled in the catch block, so that the tests for a
    // destroyed client and a stale attempt come before any state changes or error text.
    std::exception_ptr failure;
    try {
        if (discovered)
            identified = co_await identifyDiscoveredTV(address, epoch, stop);
        else
            identified = co_await identify(address, typedTimeout, epoch, stop);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        throw OperationCancelled();
    check(stop, epoch, std::nullopt); // a stale connect ends silently, whatever it met
    if (failure) {
        if (!m_isPaired)
            std::rethrow_exception(failure);
        // The saved pairing stays in use: back to where the user was, with the error's own words.
        setConnectionState(previous);
        setErrorMessage(errorDescription(failure));
        // The background reconnect that was running was cancelled when this connect began;
        // restoring its `connecting` alone would leave nothing to ever end that state.
        if (previous == VlcConnectionState::connecting)
            scheduleReconnect();
        // Returning normally means perform() sees no failure here; the error is already shown and
        // the earlier state restored.
        co_return;
    }

    setAddress(identified->origin.toString());
    setKind(identified->kind);
    m_candidate = identified;
    // The token is left out of the comparison because identify() returns none, so comparing whole
    // sessions would never match a saved one that has a token. A changed certificate at the same
    // origin fails the match and leads to the trust prompt.
    if (m_session && m_session->origin == identified->origin && m_session->fingerprint == identified->fingerprint
        && m_session->kind == identified->kind) {
        // This runs outside the try block above, so a failure goes to perform() and does not bring
        // back `previous`.
        co_await validateSavedSession(stop);
        co_return;
    }
    raiseTrustRequest(*identified);
}

// An http address takes two steps: /secure-url names the HTTPS port, then "/" there yields the
// certificate. An https address goes straight to "/", and the page text tells the two interfaces
// apart. The result carries no token, since nothing here proves a pairing.
QCoro::Task<VlcSession> VlcRemote::identify(QString address, std::chrono::milliseconds timeout, qint64 epoch,
                                            std::stop_token stop)
{
    QUrl base = VlcProtocol::localURL(address, true);
    const QString typedPath = base.path();
    if ((!typedPath.isEmpty() && typedPath != u"/" && typedPath != u"/index.html") || base.hasQuery())
        fail(VlcProtocolError::invalidAddress);

    const bool secureURLStep = base.scheme() == u"http";
    if (secureURLStep) {
        // VLC names its HTTPS address on its plain port; only that address is trusted further.
        base.setPath(QStringLiteral("/"));
        const QString path = QStringLiteral("/secure-url");
        const HTTPClientResponse answer =
            co_await request(base, path, std::nullopt, CertificatePolicy::system(), std::nullopt, timeout, stop);
        check(stop, epoch, std::nullopt);
        if (answer.status != 200)
            notVLC();
        const QUrl named = VlcProtocol::localURL(answer.text(), false);
        // The host must be the one that was asked, so the unencrypted answer can move the
        // connection to another port but not to another machine.
        if (named.scheme() != u"https" || base.host().isEmpty() || named.host().isEmpty()
            || !LocalNetwork::sameHost(base.host(), named.host()) || !emptyOrRoot(named) || named.hasQuery())
            notVLC();
        // Only the scheme and port change; the host stays as entered. A base on port 8080 whose
        // answer names port 8443 becomes https on 8443, and an answer without a port clears it,
        // which means the https default, 443.
        base.setScheme(QStringLiteral("https"));
        base.setPort(named.port());
        if (!base.isValid())
            fail(VlcProtocolError::invalidAddress);
    }

    base.setPath(QStringLiteral("/"));
    const QString root = QStringLiteral("/");
    // No fingerprint is known yet, so this request inspects the certificate instead of pinning it;
    // without a fingerprint there would be nothing to pin later.
    HTTPClientResponse answer =
        co_await request(base, root, std::nullopt, CertificatePolicy::inspectVLC(), std::nullopt, timeout, stop);
    check(stop, epoch, std::nullopt);
    if (!answer.certificateFingerprint)
        fail(HTTPClientError::certificateMissing);
    const QString fingerprint = *answer.certificateFingerprint;
    if (secureURLStep)
        co_return VlcSession{base, fingerprint, VlcKind::android, std::nullopt};

    // VLC sends "/" on to its page; that one step is followed, under the certificate just seen.
    const std::optional<QString> location = answer.header(QStringLiteral("location"));
    // Only these two exact targets are followed. A 302 to "/index.html" is fetched, while a 302 to
    // another page keeps its status and ends as notVLC below.
    if (isRedirect(answer.status) && (location == u"index.html" || location == u"/index.html")) {
        const QString page = QStringLiteral("/index.html");
        const CertificatePolicy pinned = CertificatePolicy::pinnedVLC(fingerprint);
        answer = co_await request(base, page, std::nullopt, pinned, std::nullopt, timeout, stop);
        check(stop, epoch, std::nullopt);
    }
    if (answer.status != 200)
        notVLC();
    const QString text = answer.text();
    VlcKind kind = VlcKind::android;
    // All three markers are needed for vega, and their case matters. A page with the title but no
    // "pinInput" still contains "vlc" once lower-cased, so it counts as android.
    if (text.contains(u"VLC Wi-Fi Sharing") && text.contains(u"pinInput") && text.contains(u"/auth/check"))
        kind = VlcKind::vega;
    else if (!text.toLower().contains(u"vlc"))
        notVLC();
    co_return VlcSession{base, fingerprint, kind, std::nullopt};
}

// Tries HTTPS first and plain HTTP second, returning the first TV recognised. Failures other than
// certificate ones are replaced by the single vlcUnavailable error once both have failed.
QCoro::Task<VlcSession> VlcRemote::identifyDiscoveredTV(QString address, qint64 epoch, std::stop_token stop)
{
    if (!LocalNetwork::isLocalAddress(address, false))
        fail(VlcProtocolError::invalidAddress);
    const QString host = LocalNetwork::urlHost(address, true);
    const QStringList candidates{QStringLiteral("https://") + host, QStringLiteral("http://") + host};
    QPointer<VlcRemote> self(this);
    for (const QString& candidate : candidates) {
        std::exception_ptr failure;
        try {
            co_return co_await identify(candidate, discoveredTimeout, epoch, stop);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            throw OperationCancelled();
        // Stops a cancelled or outdated attempt from going on to the second scheme.
        check(stop, epoch, std::nullopt);
        // A certificate problem is the answer itself: plain HTTP would not make it trustworthy.
        if (isCertificateFailure(failure))
            std::rethrow_exception(failure);
    }
    fail(FireTVDiscoveryError::vlcUnavailable);
}

QCoro::Task<void> VlcRemote::validateSavedSession(std::stop_token stop)
{
    if (!m_session || !valid(*m_session))
        fail(VlcProtocolError::pairingRequired);
    // A copy, because m_session can change during a wait; check() compares the two afterwards, so
    // an answer for a replaced pairing is not applied.
    const VlcSession saved = *m_session;
    const qint64 epoch = m_generation;
    QPointer<VlcRemote> self(this);
    if (saved.kind == VlcKind::vega) {
        const QString path = QStringLiteral("/auth/check");
        const QMap<QString, QString> noFields;
        co_await authenticated(path, noFields, stop);
    } else {
        // Taken before the request, so that an answer whose ticket is no longer current when it
        // arrives is dropped.
        const VlcResponseGate::Ticket ticket = m_responseGate.ticket();
        const QString path = QStringLiteral("/longpolling");
        const CertificatePolicy pinned = CertificatePolicy::pinnedVLC(saved.fingerprint);
        const std::optional<QString> cookie = QStringLiteral("user_session=") + saved.token.value_or(QString());
        const HTTPClientResponse answer =
            co_await request(saved.origin, path, std::nullopt, pinned, cookie, sessionCheckTimeout, stop);
        if (!self)
            throw OperationCancelled();
        check(stop, epoch, saved);
        if (!m_responseGate.isCurrent(ticket))
            throw OperationCancelled();
        if (answer.status == 404) {
            // This VLC offers no long polling; its ticket route still proves the session.
            const QString ticketPath = QStringLiteral("/wsticket");
            const QMap<QString, QString> noFields;
            co_await authenticated(ticketPath, noFields, stop);
            m_pollingUnavailable = true;
        } else if (answer.status == 401) {
            // Does not return, so a rejected session never reaches the connected state set at the
            // end.
            expireSession();
        } else if (answer.status != 200) {
            fail(VlcProtocolError::invalidResponse);
        } else {
            m_pollingUnavailable = false;
            setPlaybackControlForbidden(false);
            const VlcPlaybackPacket packet = VlcProtocol::playbackPacket(answer.data);
            // A refused ticket only skips the playback update; the 200 answer still confirms the
            // session.
            if (m_responseGate.accept(ticket))
                apply(packet);
        }
    }
    if (!self)
        throw OperationCancelled();
    // Checked again because authenticated() also suspends; the client is marked paired and
    // connected only when nothing changed meanwhile.
    check(stop, epoch, saved);
    setIsPaired(true);
    setConnectionState(VlcConnectionState::connected);
    setStatusMessage(reconnectedStatus);
}

void VlcRemote::editAddress(const QString& text)
{
    if (m_isBusy || m_isPaired || text == m_address)
        return;
    if (m_pairingRequired || m_trustRequest) {
        cancelTrust(std::nullopt);
        // A new revision sets the prompt that was shown apart from any later one, since pair() is
        // given the revision its code was entered for.
        renewPairingChallengeRevision();
        if (m_isPaired)
            return; // the saved TV is selected again and keeps its address
        setStatusMessage(QStringLiteral("Connect to the new address before entering its pairing code."));
        setErrorMessage(std::nullopt);
    }
    setAddress(text);
}

} // namespace corvane
