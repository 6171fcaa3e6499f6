#include "maker-framework/VossikHTTPClient.h"

#include "maker-framework/VossikError.h"
#include "maker-framework/VossikDiagnostics.h"

#include <curl/curl.h>

#include <algorithm>
#include <vector>

namespace vossik {
namespace {

QByteArray encodeFormPart(const QString& text)
{
    // QByteArray's default unreserved set is exactly A-Z a-z 0-9 - . _ ~, with upper-case hex.
    return text.toUtf8().toPercentEncoding();
}

VossikError unreachable()
{
    return VossikError::service(QStringLiteral("The Vossik service could not be reached. Check your connection and try again."));
}

std::chrono::milliseconds bounded(std::chrono::milliseconds wanted, std::chrono::milliseconds ceiling)
{
    return wanted <= std::chrono::milliseconds::zero() ? ceiling : std::min(wanted, ceiling);
}

bool isToken(const QByteArray& method)
{
    return !method.isEmpty() && std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

} // namespace

VossikHTTPClient::VossikHTTPClient() : VossikHTTPClient([] { return VossikHTTPConfiguration{}; }) {}

VossikHTTPClient::VossikHTTPClient(std::function<VossikHTTPConfiguration()> makeConfiguration)
    : m_makeConfiguration(std::move(makeConfiguration)), m_workers(std::make_unique<CurlWorkers>())
{
}

VossikHTTPClient::~VossikHTTPClient() = default;

QString VossikHTTPClient::serviceHost()
{
    return QStringLiteral(VOSSIK_SERVICE_HOST);
}

QString VossikHTTPClient::formString(const VossikForm& form)
{
    // Code-point order is the order of the UTF-8 bytes (QString compares UTF-16 units).
    std::vector<std::pair<QByteArray, QString>> pairs;
    for (auto it = form.begin(); it != form.end(); ++it)
        pairs.emplace_back(it.key().toUtf8(), it.value());
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    QByteArray text;
    for (const auto& [key, value] : pairs) {
        if (!text.isEmpty())
            text += '&';
        text += key.toPercentEncoding() + '=' + encodeFormPart(value);
    }
    return QString::fromLatin1(text);
}

QUrl VossikHTTPClient::serviceURL(const QString& path, const VossikForm& query)
{
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(serviceHost());
    url.setPath(path, QUrl::DecodedMode);
    if (!query.isEmpty())
        url.setQuery(formString(query), QUrl::StrictMode);
    if (!url.isValid())
        qFatal("VossikHTTPClient: no service URL can be made of the path %s", qPrintable(path));
    return url;
}

VossikHTTPRequest VossikHTTPClient::makeRequest(const QUrl& url, const QString& method, const std::optional<VossikForm>& form)
{
    VossikHTTPRequest request{url, method.toLatin1(), {}, std::nullopt};
    if (form) {
        request.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/x-www-form-urlencoded; charset=utf-8")));
        request.body = formString(*form).toUtf8();
    }
    return request;
}

QCoro::Task<VossikHTTPResponse> VossikHTTPClient::request(QUrl url, QString method, std::optional<VossikForm> form,
                                                          qint64 limit, std::stop_token stop)
{
    co_return co_await perform(makeRequest(url, method, form), limit, std::move(stop));
}

QCoro::Task<VossikHTTPResponse> VossikHTTPClient::postJSON(QByteArray json, QUrl url, qint64 limit, std::stop_token stop)
{
    VossikHTTPRequest request{std::move(url), "POST", {{"Content-Type", "application/json; charset=utf-8"}}, std::move(json)};
    co_return co_await perform(std::move(request), limit, std::move(stop));
}

QCoro::Task<VossikHTTPResponse> VossikHTTPClient::perform(VossikHTTPRequest request, qint64 limit, std::stop_token stop)
{
    const QUrl& url = request.url;
    const bool allowed = url.isValid() && url.scheme() == QLatin1String("https") && url.host() == serviceHost()
        && url.userName().isEmpty() && url.password().isEmpty() && (url.port() == -1 || url.port() == 443)
        && limit >= 1 && isToken(request.method);
    if (!allowed)
        throw VossikError::service(QStringLiteral("The service address or response limit is invalid."));

    const VossikHTTPConfiguration configuration = m_makeConfiguration();
    const QString where = url.path();
    CurlTransferSetup setup;
    setup.request = std::move(request);
    setup.maximumBytes = limit;
    setup.idleTimeout = bounded(configuration.requestTimeout, VossikHTTPConfiguration::defaultRequestTimeout);
    setup.totalTimeout = bounded(configuration.resourceTimeout, VossikHTTPConfiguration::defaultResourceTimeout);
    setup.connectTo = configuration.connectTo;
    setup.configure = [configuration](CURL* h) {
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!configuration.certificateAuthorities.isEmpty())
            curl_easy_setopt(h, CURLOPT_CAINFO, configuration.certificateAuthorities.toUtf8().constData());
        if (!configuration.useEnvironmentProxy)
            curl_easy_setopt(h, CURLOPT_PROXY, "");
    };
    // Nothing of `this` is touched after the wait: the client may be gone by then.
    const CurlTransferResult result = co_await m_workers->perform(std::move(setup), std::move(stop));
    using Outcome = CurlTransferResult::Outcome;
    switch (result.outcome) {
    case Outcome::response:
        co_return VossikHTTPResponse{result.status, result.body};
    case Outcome::cancelled:
        throw VossikCancelled();
    case Outcome::tooLarge:
        VossikDiagnostics::shared().record(
            QStringLiteral("The reply to the request for %1 was larger than its limit of %2 bytes.").arg(where).arg(limit));
        throw VossikError::service(QStringLiteral("Vossik returned more data than expected."));
    case Outcome::timedOut:
        VossikDiagnostics::shared().record(QStringLiteral("The request for %1 timed out.").arg(where));
        throw unreachable();
    case Outcome::noResponse:
        VossikDiagnostics::shared().record(QStringLiteral("The request for %1 ended without a reply.").arg(where));
        throw VossikError::service(QStringLiteral("Vossik returned an incomplete response."));
    case Outcome::failed:
        break;
    }
    VossikDiagnostics::shared().record(QStringLiteral("The request for %1 failed: %2").arg(where, result.detail));
    throw unreachable();
}

} // namespace vossik
