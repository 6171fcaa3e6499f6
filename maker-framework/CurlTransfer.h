#pragma once

#include <QByteArray>
#include <QFuture>
#include <QList>
#include <QPair>
#include <QPromise>
#include <QStringList>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

class QThreadPool;

namespace vossik {

// A request as it goes out.
struct VossikHTTPRequest {
    QUrl url;
    QByteArray method;
    QList<QPair<QByteArray, QByteArray>> headers;
    std::optional<QByteArray> body;
};

// The program's one HTTP engine: a libcurl easy handle driven to its end on a worker thread
// and awaited from the caller's event loop. Both HTTPS clients (the maker's services and the
// TV) describe a transfer with this setup and judge its result themselves.
struct CurlTransferSetup {
    VossikHTTPRequest request;
    qint64 maximumBytes = 1;                 // body cap; a larger declared length ends the transfer first
    std::chrono::milliseconds idleTimeout{30'000};  // longest silence (connect and TLS included)
    std::chrono::milliseconds totalTimeout{35'000}; // the whole transfer
    QStringList connectTo; // CURLOPT_CONNECT_TO entries "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT"
    // The client's own options (allowed protocols, TLS trust, proxy, connect-to), set on the
    // worker just before the transfer starts. The common ones are set first: one connection
    // that is never reused, no redirects followed, no cookie engine, no signals, no
    // "Expect: 100-continue".
    std::function<void(CURL*)> configure;
};

struct CurlTransferResult {
    enum class Outcome {
        response,   // a complete final response head and body
        cancelled,  // cancel() came first
        tooLarge,   // the declared or received body passed maximumBytes
        timedOut,   // idle or total time-out
        noResponse, // the transfer ended without a final response head
        failed,     // libcurl's error (`code`, `detail`)
    };
    Outcome outcome = Outcome::cancelled;
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers; // the final head's fields as sent, in order
    QByteArray body;
    CURLcode code = CURLE_OK;
    QString detail; // libcurl's own text for `failed`, for the diagnostic log only
};

// One transfer in flight. The caller awaits future(); run() performs it on a worker thread;
// cancel() may come from any thread and resumes the caller at once. The first result wins.
class CurlTransfer {
public:
    CurlTransfer();
    ~CurlTransfer();
    CurlTransfer(const CurlTransfer&) = delete;
    CurlTransfer& operator=(const CurlTransfer&) = delete;

    QFuture<CurlTransferResult> future();
    void run(const CurlTransferSetup& setup);
    void cancel();

private:
    friend class CurlExitDrain;

    void finish(CurlTransferResult result);
    void stopForExit(); // ends run() soon, without resuming the caller

    static size_t onHeader(char* data, size_t size, size_t count, void* self);
    static size_t onBody(char* data, size_t size, size_t count, void* self);
    static int onProgress(void* self, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded);

    std::mutex m_lock; // guards the four fields below
    QPromise<CurlTransferResult> m_promise;
    CURLM* m_multi = nullptr; // while run() drives the transfer, so cancel() can wake it
    bool m_completed = false;
    bool m_cancelled = false;

    // Touched only by the worker inside run().
    qint64 m_maximumBytes = 1;
    bool m_checkDeclaredLength = true;
    bool m_headReceived = false;
    bool m_tooLarge = false;
    qint64 m_declaredLength = -1;
    CurlTransferResult m_result;
    std::chrono::steady_clock::time_point m_lastActivity;
    curl_off_t m_lastDownloaded = 0;
    curl_off_t m_lastUploaded = 0;
};

// A pool of worker threads for transfers. Destroying it cancels what still runs and waits.
class CurlWorkers {
public:
    explicit CurlWorkers(int maximumThreads = 16);
    ~CurlWorkers();
    CurlWorkers(const CurlWorkers&) = delete;
    CurlWorkers& operator=(const CurlWorkers&) = delete;

    // Runs one transfer; a stop request on `stop` (before or during it) gives `cancelled`.
    // Nothing of the pool is touched after the wait, so it may be gone by then.
    QCoro::Task<CurlTransferResult> perform(CurlTransferSetup setup, std::stop_token stop);

private:
    struct Running;
    std::shared_ptr<Running> m_running;
    std::unique_ptr<QThreadPool> m_pool;
};

} // namespace vossik
