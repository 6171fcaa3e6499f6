#pragma once

// Sign-in to the maker's web account with the OAuth 2.0 authorization-code flow and PKCE
// (RFC 7636, S256). VossikPKCERequest builds and checks one request and reads the code out of
// the callback; VossikWebAuthentication runs one request at a time in the user's default
// browser (through the workspace) and hands the code back. The code is not exchanged here.
//
// The browser sends the user back to the redirect address, whose private URL scheme a host
// program would register a handler for; the handler passes the address to handleCallback().
// Any local program can invoke such a handler, so a callback is taken only while a sign-in is
// pending and yields a code only with that request's exact state. Codes are never logged.

#include <QObject>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

template <typename T>
class QPromise;

namespace vossik {

class VossikWorkspace;

class VossikAuthenticationError : public std::exception {
public:
    enum class Kind { callbackRejected, unavailable, alreadySigningIn };

    explicit VossikAuthenticationError(Kind kind) : m_kind(kind), m_what(errorDescription().toStdString()) {}
    Kind kind() const noexcept { return m_kind; }
    QString errorDescription() const;
    const char* what() const noexcept override { return m_what.c_str(); }
    friend bool operator==(const VossikAuthenticationError& a, const VossikAuthenticationError& b) { return a.m_kind == b.m_kind; }

private:
    Kind m_kind;
    std::string m_what;
};

class VossikPKCERequest {
public:
    // Draws a fresh verifier and state (32 secure random bytes each, base64url); random-source
    // failures propagate as VossikSecurityError.
    VossikPKCERequest(const QUrl& authorizationEndpoint, const QString& clientID, const QString& redirectURL, const QString& scope);
    // Validates every argument (VossikSecurityError::invalidConfiguration on the first failure),
    // computes the challenge (VossikSecurityError::hashing when the digest fails) and builds the
    // authorization URL. The redirect address is taken as written: its scheme, host and path are
    // compared on that text, since URL parsing would lower-case the host.
    VossikPKCERequest(const QUrl& authorizationEndpoint, const QString& clientID, const QString& redirectURL, const QString& scope,
                      const QString& verifier, const QString& state);

    const QUrl& authorizationURL() const { return m_authorizationURL; }
    const QString& redirectURL() const { return m_redirectURL; }
    const QString& codeVerifier() const { return m_codeVerifier; }
    const QString& state() const { return m_state; }
    // The scheme of the redirect address as written, which the callback must carry.
    QString callbackScheme() const;

    // The authorization code in `callback` (the address as received); throws
    // VossikAuthenticationError::callbackRejected when any check fails.
    QString authorizationCode(const QString& callback) const;

    // RFC 7636's S256 challenge: base64url of SHA-256 of the verifier's UTF-8 bytes.
    static QString challenge(const QString& verifier);
    // Whether every UTF-8 byte of `text` is an RFC 3986 unreserved character.
    static bool unreserved(const QString& text);

private:
    QUrl m_authorizationURL;
    QString m_redirectURL;
    QString m_codeVerifier;
    QString m_state;
};

// One sign-in at a time, GUI thread only.
class VossikWebAuthentication : public QObject {
    Q_OBJECT
public:
    explicit VossikWebAuthentication(std::shared_ptr<VossikWorkspace> workspace = {}, QObject* parent = nullptr);
    ~VossikWebAuthentication() override;

    // Opens the request's authorization URL in the browser and returns the code from the
    // callback. Throws VossikAuthenticationError (alreadySigningIn: another sign-in continues
    // undisturbed; unavailable: the browser could not be opened; callbackRejected), or
    // VossikCancelled when `stop` is requested, cancel() is called or this object goes away.
    QCoro::Task<QString> authorize(VossikPKCERequest request, std::stop_token stop = {});
    // Cancels the sign-in in progress, if any.
    void cancel();
    // The URL-scheme handler's address: taken (true) only while a sign-in is pending and the
    // address carries the redirect's scheme; that sign-in then ends with the code or
    // callbackRejected. Anything else is ignored (false).
    bool handleCallback(const QString& callback);

    bool isSigningIn() const { return m_pending != nullptr; }

private:
    struct Pending;
    struct Session;

    void completed(const QUuid& identifier, const std::optional<QString>& callback);
    void finish(const QUuid& identifier, std::exception_ptr error, const QString& code = {});
    void cancel(const QUuid& identifier);

    std::shared_ptr<VossikWorkspace> m_workspace;
    std::unique_ptr<Session> m_session;
    std::unique_ptr<Pending> m_pending;
};

} // namespace vossik
