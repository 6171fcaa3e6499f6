/*
 * Sends one HTTP or HTTPS request through libcurl and turns its outcome into a response or a typed
 * exception. request() applies allowsSending(), builds the header fields, limits and TLS options,
 * then awaits the transfer on the workers. Under pinnedVLC and inspectVLC, installLeafCheck() puts
 * verifyLeaf() in place of OpenSSL's own check before the handshake. verifyLeaf() leaves its
 * finding in a TrustCheck shared with the waiting coroutine, which reads it ahead of the
 * transfer's outcome, since a refused certificate would otherwise look like a plain connection
 * failure.
 */
#include "Corvane/vlc/BoundedHTTPClient.h"

#include "Corvane/common/Cancellation.h"
#include "Corvane/common/Error.h"
#include "Corvane/server/net/NetworkIdentity.h"
#include "maker-framework/CurlTransfer.h"
#include "maker-framework/VossikDiagnostics.h"

#include <QStringDecoder>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>

namespace corvane {

QString sentence(HTTPClientError error)
{
    // There is no default case, so the compiler can warn when an enumerator is added without a
    // sentence.
    switch (error) {
    case HTTPClientError::tooLarge: return QStringLiteral("The server returned more data than expected.");
    case HTTPClientError::invalidResponse: return QStringLiteral("The server returned an unexpected response.");
    case HTTPClientError::certificateChanged:
        return QStringLiteral("VLC\u2019s certificate changed. Check the TV address, then forget this TV and pair again.");
    case HTTPClientError::certificateMissing: return QStringLiteral("VLC did not provide a usable secure certificate.");
    case HTTPClientError::insecureCredentials:
        return QStringLiteral("Pairing credentials require a trusted, encrypted connection.");
    }
    return {};
}

QString sentence(HTTPTransportError error)
{
    switch (error) {
    case HTTPTransportError::timedOut: return QStringLiteral("The request timed out.");
    case HTTPTransportError::cannotConnect: return QStringLiteral("Could not connect to the server.");
    case HTTPTransportError::connectionLost: return QStringLiteral("The network connection was lost.");
    case HTTPTransportError::secureConnectionFailed:
        return QStringLiteral("A secure connection to the server could not be made.");
    case HTTPTransportError::failed: return QStringLiteral("The request could not be completed.");
    }
    return {};
}

QString HTTPClientResponse::text() const
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() converts lazily: storing the result as a QString runs it, so hasError() means
    // something only afterwards. Stateless makes a sequence cut off at the end an error too, such
    // as a body ending in the single byte C3.
    const QString decoded = decoder.decode(data);
    return decoder.hasError() ? QString() : decoded;
}

std::optional<QString> HTTPClientResponse::header(const QString& name) const
{
    // Finds the field whatever the caller's case because request() stores the names lower-cased. A
    // field sent with an empty value gives an empty string, not nullopt.
    const auto found = headers.constFind(name.toLower());
    if (found == headers.constEnd())
        return std::nullopt;
    return *found;
}

namespace {

// A field named again is joined to the value before it, in order: Set-Cookie lines (whose
// dates hold commas) by a line feed, as the cookie reader splits them; any other by ", ".
void addHeaderField(QMap<QString, QString>& headers, const QString& name, const QString& value)
{
    // The name must arrive lower-cased, or the set-cookie test fails and "Set-Cookie" would become
    // a second entry. Cookies a=1 and b=2 end as "a=1\nb=2".
    const auto earlier = headers.find(name);
    if (earlier == headers.end())
        headers.insert(name, value);
    else
        *earlier += (name == u"set-cookie" ? QStringLiteral("\n") : QStringLiteral(", ")) + value;
}

// What the TLS verify step found; written on the transfer's worker during the handshake and
// read by the caller only after the transfer has ended.
struct TrustCheck {
    CertificatePolicy policy;
    // Set only when the leaf is accepted, as failure is only when it is refused; both stay empty
    // if no handshake reaches the check.
    std::optional<QString> fingerprint;
    std::optional<HTTPClientError> failure;
};

// Replaces OpenSSL's chain verification for pinnedVLC and inspectVLC: VLC's certificates are
// self-signed, so only the leaf's fingerprint counts. Returning 0 ends the handshake before
// the request is written.
int verifyLeaf(X509_STORE_CTX* store, void* argument)
{
    auto* check = static_cast<TrustCheck*>(argument);
    // A get0 call lends the certificate: the store context keeps ownership, so it is not freed
    // here.
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!leaf || X509_digest(leaf, EVP_sha256(), digest, &length) != 1 || length != 32) {
        check->failure = HTTPClientError::certificateMissing;
        X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
        return 0;
    }
    // 32 digest bytes become 64 lower-case hex digits. The comparison below is exact, so a pin in
    // upper case or with colons would match no certificate.
    const QString fingerprint =
        QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(length)).toHex());
    if (check->policy.kind == CertificatePolicy::Kind::pinnedVLC && fingerprint != check->policy.fingerprint) {
        check->failure = HTTPClientError::certificateChanged;
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
        return 0;
    }
    check->fingerprint = fingerprint;
    // OpenSSL keeps this code as the connection's verify result, which libcurl reads after the
    // handshake, so it has to agree with the return value.
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
}

CURLcode installLeafCheck(CURL*, void* context, void* argument)
{
    // The argument is the pointer set as CURLOPT_SSL_CTX_DATA, handed on unchanged to
    // verifyLeaf(), which casts it back to TrustCheck.
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(context), &verifyLeaf, argument);
    return CURLE_OK;
}

bool isCredentialHeader(const QString& name)
{
    const QString lower = name.toLower();
    return lower == u"cookie" || lower == u"authorization" || lower == u"proxy-authorization";
}

bool hasUserInformation(const QUrl& url)
{
    // The '@' test also counts user information whose name and password are both empty.
    return !url.userName().isEmpty() || !url.password().isEmpty() || url.authority(QUrl::FullyEncoded).contains(u'@');
}

HTTPTransportError transportError(CURLcode code)
{
    // request() picks out the codes that mean a malformed reply before it calls this; a code not
    // listed here becomes the general failure.
    switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return HTTPTransportError::cannotConnect;
    case CURLE_OPERATION_TIMEDOUT: return HTTPTransportError::timedOut;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
        return HTTPTransportError::connectionLost;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return HTTPTransportError::secureConnectionFailed;
    default: return HTTPTransportError::failed;
    }
}

} // namespace

BoundedHTTPClient::BoundedHTTPClient() : BoundedHTTPClient(Options{}) {}

BoundedHTTPClient::BoundedHTTPClient(Options options)
    : m_options(std::move(options)), m_workers(std::make_unique<vossik::CurlWorkers>())
{
}

// Defined here because the header only forward-declares CurlWorkers, and unique_ptr needs the
// complete type to delete it.
BoundedHTTPClient::~BoundedHTTPClient() = default;

bool BoundedHTTPClient::allowsSending(const QUrl& url, bool hasBody, const QList<QPair<QString, QString>>& headers,
                                      const CertificatePolicy& policy)
{
    const bool https = url.scheme().toLower() == u"https";
    const bool credentials = hasBody || hasUserInformation(url)
        || std::any_of(headers.begin(), headers.end(), [](const auto& header) { return isCredentialHeader(header.first); });
    if (policy.kind == CertificatePolicy::Kind::pinnedVLC && !https)
        return false;
    // A POST body over http is refused under every policy. Over https it passes with pinnedVLC or
    // system but not with inspectVLC, which would hand it to a server nobody has approved yet; a
    // plain GET without credentials may still go out to fetch the fingerprint.
    if (credentials && (!https || policy.kind == CertificatePolicy::Kind::inspectVLC))
        return false;
    return true;
}

QCoro::Task<HTTPClientResponse> BoundedHTTPClient::request(QUrl url, QString method, std::optional<QByteArray> body,
                                                           QList<QPair<QString, QString>> headers,
                                                           CertificatePolicy policy, qint64 maximumBytes,
                                                           std::chrono::milliseconds timeout, std::stop_token stop)
{
    // Runs ahead of the URL checks, so a body for an ftp URL is reported as insecureCredentials,
    // not as a failed transfer.
    if (!allowsSending(url, body.has_value(), headers, policy))
        throw Failure<HTTPClientError>(HTTPClientError::insecureCredentials);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != u"http" && scheme != u"https") || url.host().isEmpty())
        throw Failure<HTTPTransportError>(HTTPTransportError::failed);
    if (stop.stop_requested())
        throw OperationCancelled();

    // Defaults first; a given field of the same name replaces a default.
    QList<QPair<QString, QString>> fields{{QStringLiteral("User-Agent"), NetworkIdentity::product()},
                                          {QStringLiteral("Connection"), QStringLiteral("close")}};
    // The removal also hits fields given earlier in the same list: of two Cookie entries only the
    // last is sent. Values that must all go out have to be joined by the caller.
    for (const auto& [name, value] : headers) {
        // An init-capture: clang 14 cannot capture a structured binding.
        fields.removeIf(
            [&name = name](const auto& field) { return field.first.compare(name, Qt::CaseInsensitive) == 0; });
        fields.append({name, value});
    }

    vossik::CurlTransferSetup setup;
    setup.request.url = url;
    setup.request.method = method.toLatin1();
    for (const auto& [name, value] : fields)
        setup.request.headers.append({name.toLatin1(), value.toUtf8()});
    setup.request.body = std::move(body);
    // A limit of zero or less becomes one byte, and a time-out of zero or less one millisecond.
    setup.maximumBytes = std::max<qint64>(maximumBytes, 1);
    setup.idleTimeout = std::max(timeout, std::chrono::milliseconds(1));
    // Caps a transfer that keeps trickling data and so never goes idle: a time-out of 5 s allows 7
    // s in all.
    setup.totalTimeout = setup.idleTimeout + std::chrono::seconds(2);
    setup.connectTo = m_options.connectTo;

    auto trust = std::make_shared<TrustCheck>(TrustCheck{policy, std::nullopt, std::nullopt});
    // Plain http has no certificate, so inspectVLC over http yields a response without a
    // fingerprint.
    const bool inspects = scheme == u"https" && policy.kind != CertificatePolicy::Kind::system;
    // The closure holds its own share of trust and a copy of the authorities path, so it needs
    // neither the client nor the coroutine's locals.
    setup.configure = [trust, inspects, authorities = m_options.certificateAuthorities](CURL* h) {
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        // Has to stay on for the leaf check as well: with peer verification off, OpenSSL would
        // carry on with the handshake even when verifyLeaf() returns 0.
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        if (inspects) {
            // The TV is reached by address and its certificate is self-signed: the leaf's
            // fingerprint is the whole check.
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
            curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &installLeafCheck);
            curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, trust.get());
            // No authority can vouch for it either, so the system's bundle is not loaded: reading
            // and parsing it costs more than the rest of a handshake, on every fresh connection.
            curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
            curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
        } else {
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
            // libcurl copies string options, so the temporary byte array may end with the
            // statement.
            if (!authorities.isEmpty())
                curl_easy_setopt(h, CURLOPT_CAINFO, authorities.toUtf8().constData());
        }
    };

    // The query and user information are left out because this text goes into the diagnostics.
    const QString where = url.adjusted(QUrl::RemoveQuery | QUrl::RemoveUserInfo).toString();
    // Nothing of `this` is touched after the wait: the client may be gone by then.
    const vossik::CurlTransferResult result = co_await m_workers->perform(std::move(setup), std::move(stop));
    using Outcome = vossik::CurlTransferResult::Outcome;
    // Cancellation comes first, so a stopped request reports no certificate failure, even if the
    // check had already refused the leaf.
    if (result.outcome == Outcome::cancelled)
        throw OperationCancelled();
    if (trust->failure) {
        vossik::VossikDiagnostics::shared().record(
            QStringLiteral("The TV at %1 presented a certificate that was refused.").arg(where));
        throw Failure<HTTPClientError>(*trust->failure);
    }
    switch (result.outcome) {
    case Outcome::response: {
        HTTPClientResponse response;
        response.status = result.status;
        response.data = result.body;
        for (const auto& [name, value] : result.headers)
            addHeaderField(response.headers, QString::fromLatin1(name).toLower(), QString::fromUtf8(value));
        if (inspects)
            response.certificateFingerprint = trust->fingerprint;
        co_return response;
    }
    case Outcome::tooLarge: throw Failure<HTTPClientError>(HTTPClientError::tooLarge);
    case Outcome::noResponse: throw Failure<HTTPClientError>(HTTPClientError::invalidResponse);
    case Outcome::timedOut: throw Failure<HTTPTransportError>(HTTPTransportError::timedOut);
    // Cancellation has already thrown above; a failed transfer is sorted by its curl code below.
    case Outcome::cancelled:
    case Outcome::failed: break;
    }
    vossik::VossikDiagnostics::shared().record(QStringLiteral("The request to %1 failed: %2").arg(where, result.detail));
    // These codes mean that something answered, but not with usable HTTP. They must not become
    // transport errors, which callers take as a TV that cannot be reached.
    if (result.code == CURLE_WEIRD_SERVER_REPLY || result.code == CURLE_UNSUPPORTED_PROTOCOL)
        throw Failure<HTTPClientError>(HTTPClientError::invalidResponse);
    throw Failure<HTTPTransportError>(transportError(result.code));
}

} // namespace corvane
