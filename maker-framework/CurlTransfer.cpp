#include "maker-framework/CurlTransfer.h"

#include <QCoro/QCoroFuture>
#include <QThreadPool>

#include <openssl/crypto.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <vector>

namespace vossik {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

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

CurlTransferResult withOutcome(CurlTransferResult::Outcome outcome)
{
    CurlTransferResult result;
    result.outcome = outcome;
    return result;
}

} // namespace

// The transfers inside run() on worker threads. libcurl's TLS library cleans itself up when the
// process exits, and a worker still inside a transfer would then use it after it is gone (a
// pool whose owner was never destroyed, such as a request awaited by a coroutine the ended event
// loop never resumes, is not waited for). Made just after libcurl starts, and so destroyed
// before that clean-up, this list stops what still runs and waits for it to end.
class CurlExitDrain {
public:
    static CurlExitDrain& instance()
    {
        static CurlExitDrain drain;
        return drain;
    }

    // False once the process is exiting: the transfer must not start.
    bool enter(CurlTransfer* transfer)
    {
        const std::lock_guard guard(m_lock);
        if (m_exiting)
            return false;
        m_running.push_back(transfer);
        return true;
    }

    void leave(CurlTransfer* transfer)
    {
        const std::lock_guard guard(m_lock);
        std::erase(m_running, transfer);
        if (m_running.empty())
            m_idle.notify_all();
    }

    ~CurlExitDrain()
    {
        std::unique_lock guard(m_lock);
        m_exiting = true;
        for (CurlTransfer* transfer : m_running)
            transfer->stopForExit();
        // A stopped transfer ends at its next wake-up; the bound only keeps a wedged library
        // from holding the exit forever.
        m_idle.wait_for(guard, std::chrono::seconds(5), [this] { return m_running.empty(); });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_idle;
    std::vector<CurlTransfer*> m_running;
    bool m_exiting = false;
};

CurlTransfer::CurlTransfer()
{
    static std::once_flag curlReady;
    std::call_once(curlReady, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        (void)CurlExitDrain::instance();
    });
    m_promise.start();
}

void CurlTransfer::stopForExit()
{
    const std::lock_guard guard(m_lock);
    m_cancelled = true;
    if (m_multi)
        curl_multi_wakeup(m_multi);
}

CurlTransfer::~CurlTransfer()
{
    // A transfer that never ran (its pool went away first) still resumes its caller.
    finish(withOutcome(CurlTransferResult::Outcome::cancelled));
}

QFuture<CurlTransferResult> CurlTransfer::future()
{
    return m_promise.future();
}

void CurlTransfer::finish(CurlTransferResult result)
{
    const std::lock_guard guard(m_lock);
    if (m_completed)
        return;
    m_completed = true;
    m_promise.addResult(m_cancelled ? withOutcome(CurlTransferResult::Outcome::cancelled) : std::move(result));
    m_promise.finish();
}

void CurlTransfer::cancel()
{
    {
        const std::lock_guard guard(m_lock);
        m_cancelled = true;
        if (m_multi)
            curl_multi_wakeup(m_multi);
    }
    finish(withOutcome(CurlTransferResult::Outcome::cancelled));
}

size_t CurlTransfer::onHeader(char* data, size_t size, size_t count, void* self)
{
    auto* op = static_cast<CurlTransfer*>(self);
    const size_t length = size * count;
    const QByteArray line = QByteArray(data, static_cast<qsizetype>(length)).trimmed();
    op->m_lastActivity = Clock::now();
    if (line.startsWith("HTTP/")) {
        // A new head (an interim 1xx reply comes before the final one).
        const QList<QByteArray> parts = line.split(' ');
        op->m_result.status = parts.size() >= 2 ? parts[1].toInt() : 0;
        op->m_result.headers.clear();
        op->m_declaredLength = -1;
        return length;
    }
    if (line.isEmpty()) {
        if (op->m_result.status < 200)
            return length;
        op->m_headReceived = true;
        if (op->m_checkDeclaredLength && op->m_declaredLength > op->m_maximumBytes) {
            op->m_tooLarge = true;
            return 0; // ends the transfer before any of the body is read
        }
        return length;
    }
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0)
        return length;
    const QByteArray name = line.left(colon).trimmed();
    const QByteArray value = line.mid(colon + 1).trimmed();
    op->m_result.headers.append(qMakePair(name, value));
    if (name.toLower() == "content-length") {
        bool ok = false;
        const qint64 declared = value.toLongLong(&ok);
        // A length too large to read as a number is certainly above the limit.
        op->m_declaredLength = ok ? declared : std::numeric_limits<qint64>::max();
    }
    return length;
}

size_t CurlTransfer::onBody(char* data, size_t size, size_t count, void* self)
{
    auto* op = static_cast<CurlTransfer*>(self);
    const size_t length = size * count;
    op->m_lastActivity = Clock::now();
    if (!op->m_headReceived || static_cast<qint64>(length) > op->m_maximumBytes - op->m_result.body.size()) {
        op->m_tooLarge = true;
        return CURL_WRITEFUNC_ERROR;
    }
    op->m_result.body.append(data, static_cast<qsizetype>(length));
    return length;
}

int CurlTransfer::onProgress(void* self, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded)
{
    auto* op = static_cast<CurlTransfer*>(self);
    if (downloaded != op->m_lastDownloaded || uploaded != op->m_lastUploaded) {
        op->m_lastDownloaded = downloaded;
        op->m_lastUploaded = uploaded;
        op->m_lastActivity = Clock::now();
    }
    return 0;
}

void CurlTransfer::run(const CurlTransferSetup& setup)
{
    // Left last, once libcurl has closed the transfer's connections.
    struct Running {
        CurlTransfer* transfer;
        bool entered;
        ~Running()
        {
            // The TLS library keeps state per thread (its random generators, its error queue)
            // and frees it when the thread ends. A pool thread can still be ending when the
            // process exits, after the library's own clean-up has run, and its state would
            // then never be freed: the worker lets go of it here, before the pool sees the
            // transfer end, and the next transfer on this thread makes it anew.
            OPENSSL_thread_stop();
            if (entered)
                CurlExitDrain::instance().leave(transfer);
        }
    } const running{this, CurlExitDrain::instance().enter(this)};
    if (!running.entered) {
        finish(withOutcome(CurlTransferResult::Outcome::cancelled));
        return;
    }
    const std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    const std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) {
        CurlTransferResult failure = withOutcome(CurlTransferResult::Outcome::failed);
        failure.code = CURLE_FAILED_INIT;
        failure.detail = QStringLiteral("libcurl could not start a transfer");
        finish(std::move(failure));
        return;
    }
    {
        const std::lock_guard guard(m_lock);
        if (m_completed || m_cancelled)
            return;
        m_multi = multi.get();
    }
    m_maximumBytes = std::max<qint64>(setup.maximumBytes, 0);
    const VossikHTTPRequest& request = setup.request;
    const bool head = request.method == "HEAD";
    m_checkDeclaredLength = !head;

    const QByteArray url = request.url.toString(QUrl::FullyEncoded).toUtf8();
    char errorText[CURL_ERROR_SIZE] = {};
    ListPointer headers;
    // Never wait for a "100 Continue" before sending a body.
    append(headers, "Expect:");
    for (const auto& [name, value] : request.headers)
        append(headers, value.isEmpty() ? name + ";" : name + ": " + value);
    ListPointer connectTo;
    for (const QString& entry : setup.connectTo)
        append(connectTo, entry.toUtf8());

    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, url.constData());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (connectTo)
        curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo.get());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CurlTransfer::onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlTransfer::onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &CurlTransfer::onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    if (request.body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->constData());
        if (request.method != "POST")
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.constData());
    } else if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (head) {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.constData());
    }
    if (setup.configure)
        setup.configure(h);
    curl_multi_add_handle(multi.get(), h);

    const milliseconds idleLimit = std::max(setup.idleTimeout, milliseconds(1));
    const milliseconds totalLimit = std::max(setup.totalTimeout, milliseconds(1));
    const Clock::time_point start = Clock::now();
    m_lastActivity = start;
    CURLcode code = CURLE_OK;
    bool done = false;
    bool timedOut = false;
    bool cancelled = false;
    while (!done) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            code = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
            if (message->msg == CURLMSG_DONE) {
                code = message->data.result;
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
    // Removing the handle closes its connection now, so a peer sees a cancelled request end.
    curl_multi_remove_handle(multi.get(), h);

    CurlTransferResult result = std::move(m_result);
    using Outcome = CurlTransferResult::Outcome;
    if (cancelled) {
        result.outcome = Outcome::cancelled;
    } else if (m_tooLarge) {
        result.outcome = Outcome::tooLarge;
        result.body.clear();
    } else if (timedOut || code == CURLE_OPERATION_TIMEDOUT) {
        result.outcome = Outcome::timedOut;
    } else if (code == CURLE_OK && m_headReceived) {
        result.outcome = Outcome::response;
    } else if (code == CURLE_OK || code == CURLE_GOT_NOTHING) {
        result.outcome = Outcome::noResponse;
    } else {
        result.outcome = Outcome::failed;
        result.code = code;
        result.detail = errorText[0] ? QString::fromUtf8(errorText) : QString::fromUtf8(curl_easy_strerror(code));
    }
    if (result.outcome != Outcome::response)
        result.body.clear();
    finish(std::move(result));
}

// The transfers still running, so that the pool can cancel them when it goes away.
struct CurlWorkers::Running {
    std::mutex lock;
    std::vector<std::weak_ptr<CurlTransfer>> transfers;

    void add(const std::shared_ptr<CurlTransfer>& transfer)
    {
        const std::lock_guard guard(lock);
        std::erase_if(transfers, [](const auto& weak) { return weak.expired(); });
        transfers.push_back(transfer);
    }

    void cancelAll()
    {
        std::vector<std::shared_ptr<CurlTransfer>> live;
        {
            const std::lock_guard guard(lock);
            for (const auto& weak : transfers)
                if (auto transfer = weak.lock())
                    live.push_back(std::move(transfer));
            transfers.clear();
        }
        for (const auto& transfer : live)
            transfer->cancel();
    }
};

CurlWorkers::CurlWorkers(int maximumThreads)
    : m_running(std::make_shared<Running>()), m_pool(std::make_unique<QThreadPool>())
{
    // A stalled request must not hold up the others for long.
    m_pool->setMaxThreadCount(maximumThreads);
}

CurlWorkers::~CurlWorkers()
{
    m_running->cancelAll();
    m_pool->waitForDone();
}

QCoro::Task<CurlTransferResult> CurlWorkers::perform(CurlTransferSetup setup, std::stop_token stop)
{
    auto transfer = std::make_shared<CurlTransfer>();
    QFuture<CurlTransferResult> reply = transfer->future();
    m_running->add(transfer);
    // Registered before the transfer starts: a stop that came earlier cancels at once.
    const std::stop_callback onStop(stop, [transfer] { transfer->cancel(); });
    m_pool->start([transfer, setup = std::move(setup)] { transfer->run(setup); });
    transfer.reset(); // the worker and the stop callback keep it alive
    CurlTransferResult result = co_await reply;
    if (stop.stop_requested())
        result = withOutcome(CurlTransferResult::Outcome::cancelled);
    co_return result;
}

} // namespace vossik
