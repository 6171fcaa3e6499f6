/*
 * Builds a PKCE authorization request, has the workspace open its address, and turns the address
 * that comes back into an authorization code. authorize() stores a Pending and a Session under one
 * fresh identifier and waits on a future; a callback, a stop request, cancel() and the destructor
 * end that wait through finish(), which clears both members before it settles the promise. The
 * identifier is compared at each step, so a late result for an earlier sign-in changes nothing.
 */
#include "maker-framework/VossikWebAuthentication.h"

#include "maker-framework/VossikError.h"
#include "maker-framework/VossikMenuActions.h"
#include "maker-framework/VossikSecurity.h"
#include "maker-framework/VossikWebsite.h"

#include <QCoreApplication>
#include <QFuture>
#include <QPointer>
#include <QPromise>
#include <QUrlQuery>

#include <qcoro/qcorofuture.h>

namespace vossik {

namespace {

// The parts of an address as written, before any parsing normalises them.
struct RawParts {
    QString scheme;
    std::optional<QString> authority; // present after "//"
    QString path;
};

std::optional<RawParts> rawParts(const QString& text)
{
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    if (colon <= 0)
        return std::nullopt;
    RawParts parts;
    parts.scheme = text.left(colon);
    // A colon after one of these belongs to a path, query or fragment, as in `x/y:z`, so the text
    // has no scheme.
    if (std::any_of(parts.scheme.cbegin(), parts.scheme.cend(), [](QChar c) { return c == u'/' || c == u'?' || c == u'#'; }))
        return std::nullopt;
    QString rest = text.mid(colon + 1);
    const qsizetype queryOrFragment = [&rest] {
        const qsizetype question = rest.indexOf(QLatin1Char('?'));
        const qsizetype hash = rest.indexOf(QLatin1Char('#'));
        // With both present the earlier one ends the path; with one missing (-1) the other is
        // used, and -1 remains when neither is there.
        return question < 0 ? hash : (hash < 0 ? question : std::min(question, hash));
    }();
    if (queryOrFragment >= 0)
        rest.truncate(queryOrFragment);
    if (rest.startsWith(QStringLiteral("//"))) {
        const qsizetype slash = rest.indexOf(QLatin1Char('/'), 2);
        // A length of -1 takes the rest of the text. For `//h/p` the slash is at 3, so the
        // authority is one character long and the path starts at 3.
        parts.authority = rest.mid(2, slash < 0 ? -1 : slash - 2);
        parts.path = slash < 0 ? QString() : rest.mid(slash);
    } else {
        parts.path = rest;
    }
    return parts;
}

// 1 to `limit` UTF-8 bytes and no control or format character.
bool plainText(const QString& text, qsizetype limit)
{
    const qsizetype bytes = text.toUtf8().size();
    if (bytes < 1 || bytes > limit)
        return false;
    // Judged as whole code points, so a character stored as a surrogate pair gets its own category
    // and not that of its halves.
    const QList<uint> scalars = text.toUcs4();
    return std::none_of(scalars.cbegin(), scalars.cend(), [](uint scalar) {
        const auto category = QChar::category(char32_t(scalar));
        return category == QChar::Other_Control || category == QChar::Other_Format;
    });
}

bool validRedirect(const QString& text)
{
    const std::optional<RawParts> raw = rawParts(text);
    if (!raw || !raw->scheme.contains(QLatin1Char('.')) || !raw->authority || raw->authority->isEmpty() || raw->path.isEmpty())
        return false;
    // No user, password or port: the authority is the host alone.
    if (raw->authority->contains(QLatin1Char('@')) || raw->authority->contains(QLatin1Char(':')))
        return false;
    // rawParts() has dropped both by now, so the full text is searched; even a bare "?" at the end
    // is refused.
    if (text.contains(QLatin1Char('?')) || text.contains(QLatin1Char('#')))
        return false;
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && !url.host().isEmpty() && url.port() == -1 && url.userInfo().isEmpty();
}

bool validSecret(const QString& text)
{
    const qsizetype bytes = text.toUtf8().size();
    // 32 bytes are 256 bits, which unpadded base64url writes in 43 characters, so a fresh draw
    // just meets the lower bound. The state is held to the same range as the verifier.
    return bytes >= 43 && bytes <= 128 && VossikPKCERequest::unreserved(text);
}

QString base64URL(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

[[noreturn]] void rejectCallback()
{
    throw VossikAuthenticationError(VossikAuthenticationError::Kind::callbackRejected);
}

} // namespace

// The exception's constructor calls this to fill m_what, so m_kind must stay declared before
// m_what.
QString VossikAuthenticationError::errorDescription() const
{
    switch (m_kind) {
    case Kind::callbackRejected: return QStringLiteral("The sign-in response could not be verified. Start sign-in again.");
    case Kind::unavailable: return QStringLiteral("The system sign-in window could not be opened. Please try again.");
    case Kind::alreadySigningIn: return QStringLiteral("A sign-in request is already open. Complete or cancel it first.");
    }
    return {};
}

// Verifier and state are separate draws, and both pass through the same checks as values given by
// a caller.
VossikPKCERequest::VossikPKCERequest(const QUrl& authorizationEndpoint, const QString& clientID, const QString& redirectURL,
                                     const QString& scope)
    : VossikPKCERequest(authorizationEndpoint, clientID, redirectURL, scope, VossikSecureRandom::base64URL(32),
                        VossikSecureRandom::base64URL(32))
{
}

VossikPKCERequest::VossikPKCERequest(const QUrl& authorizationEndpoint, const QString& clientID, const QString& redirectURL,
                                     const QString& scope, const QString& verifier, const QString& state)
{
    // isTrusted() refuses an endpoint that already has a query, so the setQuery() below replaces
    // nothing.
    if (!VossikWebsiteURL::isTrusted(authorizationEndpoint) || !plainText(clientID, 256) || !plainText(scope, 512)
        || !validRedirect(redirectURL) || !validSecret(verifier) || !validSecret(state))
        throw VossikSecurityError::invalidConfiguration();
    const QString challengeText = challenge(verifier);
    // Every value fully percent-encoded, so no server reads a "+" as a space or an "&" as a
    // separator.
    const std::pair<const char*, QString> items[] = {
        {"response_type", QStringLiteral("code")}, {"client_id", clientID},         {"redirect_uri", redirectURL},
        {"scope", scope},                          {"state", state},                {"code_challenge", challengeText},
        {"code_challenge_method", QStringLiteral("S256")},
    };
    QByteArray query;
    for (const auto& [name, value] : items) {
        if (!query.isEmpty())
            query += '&';
        // A scope of `a b+c` is written as `scope=a%20b%2Bc`.
        query += QByteArray(name) + '=' + QUrl::toPercentEncoding(value);
    }
    QUrl url = authorizationEndpoint;
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    if (!url.isValid())
        throw VossikSecurityError::invalidConfiguration();
    m_authorizationURL = url;
    m_redirectURL = redirectURL;
    m_codeVerifier = verifier;
    m_state = state;
}

QString VossikPKCERequest::callbackScheme() const
{
    // Dereferenced without a test because the constructor accepts a redirect only when rawParts()
    // can split it.
    return rawParts(m_redirectURL)->scheme;
}

bool VossikPKCERequest::unreserved(const QString& text)
{
    // A character outside ASCII becomes bytes that match none of these ranges. Empty text gives
    // true, so a caller that needs content must check the length itself, as validSecret() does.
    const QByteArray bytes = text.toUtf8();
    return std::all_of(bytes.cbegin(), bytes.cend(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    });
}

QString VossikPKCERequest::challenge(const QString& verifier)
{
    const QByteArray bytes = verifier.toUtf8();
    // Sized before the call: the hash function gets a bare pointer and no length, and a SHA-256
    // digest takes 32 bytes.
    QByteArray digest(32, '\0');
    if (vossik_sha256(bytes.constData(), std::size_t(bytes.size()), reinterpret_cast<unsigned char*>(digest.data())) != 0)
        throw VossikSecurityError::hashing();
    return base64URL(digest);
}

QString VossikPKCERequest::authorizationCode(const QString& callback) const
{
    const std::optional<RawParts> raw = rawParts(callback);
    const RawParts expected = *rawParts(m_redirectURL);
    // Compared as written: URL parsing would lower-case the scheme and the host.
    if (!raw || raw->scheme != expected.scheme || raw->authority != expected.authority || raw->path != expected.path)
        rejectCallback();
    // The authority equals the redirect's bare host, so there is no user, password or port.
    if (callback.contains(QLatin1Char('#')))
        rejectCallback();
    const QUrl url(callback, QUrl::StrictMode);
    if (!url.isValid() || !url.hasQuery())
        rejectCallback();
    // Names are decoded as well as values, so `%73tate` counts as `state` and also as a duplicate
    // of it.
    const QList<std::pair<QString, QString>> items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
    if (items.isEmpty())
        rejectCallback();
    std::optional<QString> stateValue;
    std::optional<QString> code;
    for (const auto& [name, value] : items) {
        // An error item refuses the callback wherever it stands, even beside a matching state and
        // a code.
        if (name == QLatin1String("error"))
            rejectCallback();
        // Any name but `state` points at the code slot for a moment; the next test skips foreign
        // names before the slot is read or written.
        std::optional<QString>& slot = name == QLatin1String("state") ? stateValue : code;
        if (name != QLatin1String("state") && name != QLatin1String("code"))
            continue;
        if (slot)
            rejectCallback(); // a second item of the same name
        slot = value;
    }
    if (!stateValue || !code || *stateValue != m_state || !plainText(*code, 4096))
        rejectCallback();
    return *code;
}

// Keeps its own copy of the request, because the callback is checked against that request's
// redirect and state.
struct VossikWebAuthentication::Pending {
    QUuid identifier;
    VossikPKCERequest request;
    std::shared_ptr<QPromise<QString>> caller;
};

// The browser stands for the system's sign-in window: once the address is handed over there is
// nothing of it to close, only the callback scheme to wait for.
struct VossikWebAuthentication::Session {
    QUuid identifier;
    QString callbackScheme;
};

VossikWebAuthentication::VossikWebAuthentication(std::shared_ptr<VossikWorkspace> workspace, QObject* parent)
    : QObject(parent), m_workspace(std::move(workspace))
{
}

VossikWebAuthentication::~VossikWebAuthentication()
{
    if (m_pending)
        finish(m_pending->identifier, std::make_exception_ptr(VossikCancelled()));
}

QCoro::Task<QString> VossikWebAuthentication::authorize(VossikPKCERequest request, std::stop_token stop)
{
    // Thrown before either member is touched, so the sign-in already open keeps its state.
    if (m_pending)
        throw VossikAuthenticationError(VossikAuthenticationError::Kind::alreadySigningIn);
    const QUuid identifier = QUuid::createUuid();
    // Tested inside the posted call and not in the stop callback, as this object may go away
    // between the two. The call is posted to the application object for the same reason.
    const QPointer<VossikWebAuthentication> self(this);
    // A stop request may come on any thread; it only posts the cancellation to this thread,
    // where the identifier makes a late one harmless.
    const std::stop_callback onStop(stop, [self, identifier] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, identifier] {
                if (self)
                    self->cancel(identifier);
            },
            Qt::QueuedConnection);
    });
    // A stop requested beforehand ends here, before anything is opened; the cancellation it posted
    // then finds no sign-in with this identifier.
    if (stop.stop_requested())
        throw VossikCancelled();
    auto caller = std::make_shared<QPromise<QString>>();
    caller->start();
    const QFuture<QString> result = caller->future();
    // Both members are set before the address is opened: finish() does nothing without m_pending,
    // and handleCallback() refuses an address without them.
    m_pending = std::make_unique<Pending>(Pending{identifier, request, caller});
    m_session = std::make_unique<Session>(Session{identifier, request.callbackScheme()});
    if (!m_workspace || !m_workspace->open(request.authorizationURL()))
        finish(identifier, std::make_exception_ptr(VossikAuthenticationError(VossikAuthenticationError::Kind::unavailable)));
    // Nothing of this object is touched after the wait: it may be gone by then.
    const QString code = co_await result;
    co_return code;
}

bool VossikWebAuthentication::handleCallback(const QString& callback)
{
    if (!m_pending || !m_session)
        return false;
    const std::optional<RawParts> raw = rawParts(callback);
    // Schemes are dispatched without regard to case; the request's own check is exact.
    if (!raw || raw->scheme.compare(m_session->callbackScheme, Qt::CaseInsensitive) != 0)
        return false;
    // A matching scheme claims the address even if authorizationCode() then refuses it; the
    // refusal reaches the caller of authorize(), not this one.
    completed(m_session->identifier, callback);
    return true;
}

void VossikWebAuthentication::completed(const QUuid& identifier, const std::optional<QString>& callback)
{
    if (!m_pending || m_pending->identifier != identifier)
        return;
    if (!callback) {
        finish(identifier, std::make_exception_ptr(VossikAuthenticationError(VossikAuthenticationError::Kind::callbackRejected)));
        return;
    }
    QString code;
    // Caught so that the failure travels through the promise and the sign-in is cleared.
    try {
        code = m_pending->request.authorizationCode(*callback);
    } catch (...) {
        finish(identifier, std::current_exception());
        return;
    }
    finish(identifier, nullptr, code);
}

void VossikWebAuthentication::finish(const QUuid& identifier, std::exception_ptr error, const QString& code)
{
    if (!m_pending || m_pending->identifier != identifier)
        return;
    // Held here because the reset below destroys Pending and its share of the promise.
    const std::shared_ptr<QPromise<QString>> caller = m_pending->caller;
    // `identifier` may refer into either member, as it does from handleCallback() and the
    // destructor, so it must not be read after these resets.
    m_pending.reset();
    m_session.reset();
    // A null error means success. The outcome has to be stored before finish() closes the promise.
    if (error)
        caller->setException(error);
    else
        caller->addResult(code);
    caller->finish();
}

void VossikWebAuthentication::cancel(const QUuid& identifier)
{
    if (!m_pending || m_pending->identifier != identifier)
        return;
    finish(identifier, std::make_exception_ptr(VossikCancelled()));
}

void VossikWebAuthentication::cancel()
{
    if (m_pending)
        cancel(m_pending->identifier);
}

} // namespace vossik
