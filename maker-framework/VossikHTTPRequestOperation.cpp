#include "maker-framework/VossikHTTPRequestOperation.h"

#include "maker-framework/VossikDiagnostics.h"
#include "maker-framework/VossikError.h"

#include <curl/curl.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace vossik {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const QString moreDataThanExpected = QStringLiteral("Vossik returned more data than expected.");

VossikError unreachable()
{
    return VossikError::service(QStringLiteral("The Vossik service could not be reached. Check your connection and try again."));
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using ListPointer = std::unique_ptr<curl_slist, ListDeleter>;

void append(ListPointer& list, const QByteArray& line)
{
    curl_slist* grown = curl_slist_append(list.get(), line.constData());
    if (!grown)
        throw std::bad_alloc();
    (void)list.release();
    list.reset(grown);
}

milliseconds bounded(milliseconds wanted, milliseconds ceiling)
{
    return wanted <= milliseconds::zero() ? ceiling : std::min(wanted, ceiling);
}

} // namespace

VossikHTTPRequestOperation::VossikHTTPRequestOperation(QUrl expectedURL, qint64 maximumBytes)
    : m_expectedURL(std::move(expectedURL)), m_maximumBytes(maximumBytes)
{
    m_promise.start();
}

VossikHTTPRequestOperation::~VossikHTTPRequestOperation()
{
    // An operation that never ran (its worker pool went away first) still resumes its caller.
    finish(std::make_exception_ptr(VossikCancelled()));
}

QFuture<VossikHTTPResponse> VossikHTTPRequestOperation::future()
{
    return m_promise.future();
}

bool VossikHTTPRequestOperation::takeCompletion()
{
    // Called with m_lock held.
    if (m_completed)
        return false;
    m_completed = true;
    return true;
}

void VossikHTTPRequestOperation::finish(const VossikHTTPResponse& response)
{
    const std::lock_guard guard(m_lock);
    if (!takeCompletion())
        return;
    if (m_cancelled)
        m_promise.setException(std::make_exception_ptr(VossikCancelled()));
    else
        m_promise.addResult(response);
    m_promise.finish();
}

void VossikHTTPRequestOperation::finish(std::exception_ptr failure)
{
    const std::lock_guard guard(m_lock);
    if (!takeCompletion())
        return;
    m_promise.setException(m_cancelled ? std::make_exception_ptr(VossikCancelled()) : failure);
    m_promise.finish();
}

void VossikHTTPRequestOperation::cancel()
{
    {
        const std::lock_guard guard(m_lock);
        m_cancelled = true;
        if (m_multi)
            curl_multi_wakeup(static_cast<CURLM*>(m_multi));
    }
    finish(std::make_exception_ptr(VossikCancelled()));
}

size_t VossikHTTPRequestOperation::onHeader(char* data, size_t size, size_t count, void* self)
{
    auto* op = static_cast<VossikHTTPRequestOperation*>(self);
    const size_t length = size * count;
    const QByteArray line = QByteArray(data, static_cast<qsizetype>(length)).trimmed();
    op->m_lastActivity = Clock::now();
    if (line.startsWith("HTTP/")) {
        // A new head (an interim 1xx reply comes before the final one).
        const QList<QByteArray> parts = line.split(' ');
        op->m_status = parts.size() >= 2 ? parts[1].toInt() : 0;
        op->m_declaredLength = -1;
        return length;
    }
    if (line.isEmpty()) {
        if (op->m_status < 200)
            return length;
        op->m_headReceived = true;
        if (op->m_declaredLength > op->m_maximumBytes) {
            op->m_failure = moreDataThanExpected;
            return 0; // ends the transfer before any of the body is read
        }
        return length;
    }
    const qsizetype colon = line.indexOf(':');
    if (colon > 0 && line.left(colon).trimmed().toLower() == "content-length") {
        bool ok = false;
        const qint64 declared = line.mid(colon + 1).trimmed().toLongLong(&ok);
        // A length too large to read as a number is certainly above the limit.
        op->m_declaredLength = ok ? declared : std::numeric_limits<qint64>::max();
    }
    return length;
}

size_t VossikHTTPRequestOperation::onBody(char* data, size_t size, size_t count, void* self)
{
    auto* op = static_cast<VossikHTTPRequestOperation*>(self);
    const size_t length = size * count;
    op->m_lastActivity = Clock::now();
    if (!op->m_headReceived || static_cast<qint64>(length) > op->m_maximumBytes - op->m_body.size()) {
        op->m_failure = moreDataThanExpected;
        return CURL_WRITEFUNC_ERROR;
    }
    op->m_body.append(data, static_cast<qsizetype>(length));
    return length;
}

int VossikHTTPRequestOperation::onProgress(void* self, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded)
{
    auto* op = static_cast<VossikHTTPRequestOperation*>(self);
    if (downloaded != op->m_lastDownloaded || uploaded != op->m_lastUploaded) {
        op->m_lastDownloaded = downloaded;
        op->m_lastUploaded = uploaded;
        op->m_lastActivity = Clock::now();
    }
    return 0;
}

void VossikHTTPRequestOperation::run(const VossikHTTPRequest& request, const VossikHTTPConfiguration& configuration)
{
    const std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    const std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) {
        finish(std::make_exception_ptr(unreachable()));
        return;
    }
    {
        const std::lock_guard guard(m_lock);
        if (m_completed || m_cancelled)
            return;
        m_multi = multi.get();
    }

    const QByteArray url = m_expectedURL.toString(QUrl::FullyEncoded).toUtf8();
    char errorText[CURL_ERROR_SIZE] = {};
    ListPointer headers;
    ListPointer connectTo;
    // Never wait for a "100 Continue" before sending a body.
    append(headers, "Expect:");
    for (const auto& [name, value] : request.headers)
        append(headers, name + ": " + value);
    for (const QString& entry : configuration.connectTo)
        append(connectTo, entry.toUtf8());

    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, url.constData());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!configuration.certificateAuthorities.isEmpty())
        curl_easy_setopt(h, CURLOPT_CAINFO, configuration.certificateAuthorities.toUtf8().constData());
    if (connectTo)
        curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo.get());
    if (!configuration.useEnvironmentProxy)
        curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &VossikHTTPRequestOperation::onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &VossikHTTPRequestOperation::onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &VossikHTTPRequestOperation::onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    if (request.body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->constData());
        if (request.method != "POST")
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.constData());
    } else if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.constData());
    }
    curl_multi_add_handle(multi.get(), h);

    const milliseconds idleLimit = bounded(configuration.requestTimeout, VossikHTTPConfiguration::defaultRequestTimeout);
    const milliseconds totalLimit = bounded(configuration.resourceTimeout, VossikHTTPConfiguration::defaultResourceTimeout);
    const Clock::time_point start = Clock::now();
    m_lastActivity = start;
    CURLcode result = CURLE_OK;
    bool timedOut = false;
    bool cancelled = false;
    while (true) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        bool done = false;
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
            if (message->msg == CURLMSG_DONE) {
                result = message->data.result;
                done = true;
            }
        }
        if (done)
            break;
        {
            const std::lock_guard guard(m_lock);
            cancelled = m_cancelled;
        }
        if (cancelled)
            break;
        const Clock::time_point now = Clock::now();
        const auto idleLeft = idleLimit - std::chrono::duration_cast<milliseconds>(now - m_lastActivity);
        const auto totalLeft = totalLimit - std::chrono::duration_cast<milliseconds>(now - start);
        if (idleLeft <= milliseconds::zero() || totalLeft <= milliseconds::zero()) {
            timedOut = true;
            break;
        }
        const auto wait = std::min({idleLeft, totalLeft, milliseconds(1000)});
        curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
    {
        const std::lock_guard guard(m_lock);
        m_multi = nullptr;
    }
    curl_multi_remove_handle(multi.get(), h);

    const QString where = m_expectedURL.path();
    if (cancelled) {
        finish(std::make_exception_ptr(VossikCancelled()));
    } else if (m_failure) {
        VossikDiagnostics::shared().record(
            QStringLiteral("The reply to the request for %1 was larger than its limit of %2 bytes.").arg(where).arg(m_maximumBytes));
        finish(std::make_exception_ptr(VossikError::service(*m_failure)));
    } else if (timedOut) {
        VossikDiagnostics::shared().record(QStringLiteral("The request for %1 timed out.").arg(where));
        finish(std::make_exception_ptr(unreachable()));
    } else if (result == CURLE_OK && m_headReceived) {
        finish(VossikHTTPResponse{m_status, std::move(m_body)});
    } else if (result == CURLE_OK || result == CURLE_GOT_NOTHING) {
        VossikDiagnostics::shared().record(QStringLiteral("The request for %1 ended without a reply.").arg(where));
        finish(std::make_exception_ptr(VossikError::service(QStringLiteral("Vossik returned an incomplete response."))));
    } else {
        const QString detail = errorText[0] ? QString::fromUtf8(errorText) : QString::fromUtf8(curl_easy_strerror(result));
        VossikDiagnostics::shared().record(QStringLiteral("The request for %1 failed: %2").arg(where, detail));
        finish(std::make_exception_ptr(unreachable()));
    }
}

} // namespace vossik
