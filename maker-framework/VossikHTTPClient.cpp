#include "maker-framework/VossikHTTPClient.h"

#include "maker-framework/VossikError.h"
#include "maker-framework/VossikHTTPRequestOperation.h"

#include <QCoro/QCoroFuture>
#include <QThreadPool>

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace vossik {
namespace {

QByteArray encodeFormPart(const QString& text)
{
    // QByteArray's default unreserved set is exactly A-Z a-z 0-9 - . _ ~, with upper-case hex.
    return text.toUtf8().toPercentEncoding();
}

bool isToken(const QByteArray& method)
{
    return !method.isEmpty() && std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

} // namespace

// The operations still running, so that the client can cancel them when it goes away.
struct VossikHTTPClient::Running {
    std::mutex lock;
    std::vector<std::weak_ptr<VossikHTTPRequestOperation>> operations;

    void add(const std::shared_ptr<VossikHTTPRequestOperation>& operation)
    {
        const std::lock_guard guard(lock);
        std::erase_if(operations, [](const auto& weak) { return weak.expired(); });
        operations.push_back(operation);
    }

    void cancelAll()
    {
        std::vector<std::shared_ptr<VossikHTTPRequestOperation>> live;
        {
            const std::lock_guard guard(lock);
            for (const auto& weak : operations)
                if (auto operation = weak.lock())
                    live.push_back(std::move(operation));
            operations.clear();
        }
        for (const auto& operation : live)
            operation->cancel();
    }
};

VossikHTTPClient::VossikHTTPClient() : VossikHTTPClient([] { return VossikHTTPConfiguration{}; }) {}

VossikHTTPClient::VossikHTTPClient(std::function<VossikHTTPConfiguration()> makeConfiguration)
    : m_makeConfiguration(std::move(makeConfiguration))
    , m_running(std::make_shared<Running>())
    , m_workers(std::make_unique<QThreadPool>())
{
    static std::once_flag curlReady;
    std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    // A stalled request must not hold up the others for long.
    m_workers->setMaxThreadCount(16);
}

VossikHTTPClient::~VossikHTTPClient()
{
    m_running->cancelAll();
    m_workers->waitForDone();
}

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
    auto operation = std::make_shared<VossikHTTPRequestOperation>(url, limit);
    QFuture<VossikHTTPResponse> reply = operation->future();
    m_running->add(operation);
    // Registered before the transfer starts: a stop that came earlier cancels at once.
    const std::stop_callback onStop(stop, [operation] { operation->cancel(); });
    m_workers->start([operation, request = std::move(request), configuration] { operation->run(request, configuration); });
    operation.reset(); // the worker and the stop callback keep it alive
    // Nothing of `this` is touched after the wait: the client may be gone by then.
    VossikHTTPResponse response = co_await reply;
    if (stop.stop_requested())
        throw VossikCancelled();
    co_return response;
}

} // namespace vossik
