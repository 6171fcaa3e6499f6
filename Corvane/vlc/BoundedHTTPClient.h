#pragma once

#include "Corvane/common/Error.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

namespace vossik {
class CurlWorkers;
}

namespace corvane {

// The trust rule of one request.
struct CertificatePolicy {
    enum class Kind {
        pinnedVLC,  // the leaf certificate's SHA-256 must equal `fingerprint` exactly; no system trust
        system,     // the system's trust store decides (host name checked)
        inspectVLC, // any certificate is accepted and its fingerprint reported, so the user can decide
    };
    Kind kind = Kind::system;
    QString fingerprint; // 64 lower-case hex digits, for pinnedVLC

    static CertificatePolicy pinnedVLC(const QString& fingerprint) { return {Kind::pinnedVLC, fingerprint}; }
    static CertificatePolicy system() { return {Kind::system, {}}; }
    static CertificatePolicy inspectVLC() { return {Kind::inspectVLC, {}}; }
    friend bool operator==(const CertificatePolicy&, const CertificatePolicy&) = default;
};

// A complete answer: every status is an answer, redirects included.
struct HTTPClientResponse {
    int status = 0;
    QByteArray data;
    // Names lower-cased; a field sent on several lines (names compared without case) is one
    // entry, its values joined in order: Set-Cookie lines by "\n", any other by ", ".
    QMap<QString, QString> headers;
    std::optional<QString> certificateFingerprint; // under pinnedVLC and inspectVLC over https

    // The body as UTF-8, or empty when it is not valid UTF-8.
    QString text() const;
    std::optional<QString> header(const QString& name) const;
};

enum class HTTPClientError { tooLarge, invalidResponse, certificateChanged, certificateMissing, insecureCredentials };
QString sentence(HTTPClientError error);

// The transfer's own failures (what the Mac's URL loading reports in its error domain):
// callers treat them all as "the TV cannot be reached".
enum class HTTPTransportError { timedOut, cannotConnect, connectionLost, secureConnectionFailed, failed };
QString sentence(HTTPTransportError error);

// One HTTP or HTTPS request with a byte limit, a time-out and a certificate rule, on the
// program's one libcurl engine: HTTP/1.1, a fresh connection closed afterwards, no cookie
// engine, no stored credentials, no proxy (the TV is on the local network), no redirects.
// The pin is checked inside the TLS handshake, so a changed certificate is refused before a
// byte of the request is written. Requests that carry credentials go only over https to a
// verified server. Awaited on the calling thread's event loop; a stop request on `stop`, or
// destroying the client, ends a request with OperationCancelled.
class BoundedHTTPClient {
public:
    struct Options {
        QString certificateAuthorities; // PEM file for `system`; empty: the system's store
        QStringList connectTo;          // libcurl connect-to entries, for tests
    };

    BoundedHTTPClient();
    explicit BoundedHTTPClient(Options options);
    ~BoundedHTTPClient();
    BoundedHTTPClient(const BoundedHTTPClient&) = delete;
    BoundedHTTPClient& operator=(const BoundedHTTPClient&) = delete;

    // Fails with Failure<HTTPClientError>, Failure<HTTPTransportError> or OperationCancelled.
    QCoro::Task<HTTPClientResponse> request(QUrl url, QString method, std::optional<QByteArray> body,
                                            QList<QPair<QString, QString>> headers, CertificatePolicy policy,
                                            qint64 maximumBytes, std::chrono::milliseconds timeout,
                                            std::stop_token stop = {});

    // The rule applied before anything is sent: a body, user information in the URL or a
    // Cookie / Authorization / Proxy-Authorization header counts as credentials, which need
    // https and a policy other than inspectVLC; pinnedVLC needs https in any case.
    static bool allowsSending(const QUrl& url, bool hasBody, const QList<QPair<QString, QString>>& headers,
                              const CertificatePolicy& policy);

private:
    Options m_options;
    std::unique_ptr<vossik::CurlWorkers> m_workers;
};

} // namespace corvane
