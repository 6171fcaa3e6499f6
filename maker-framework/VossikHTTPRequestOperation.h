#pragma once

#include "maker-framework/VossikHTTPClient.h"

#include <QFuture>
#include <QPromise>

#include <curl/curl.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <optional>

namespace vossik {

class VossikError;

// One request in flight. The caller awaits future(); the transfer runs in run() on a worker
// thread; cancel() may come from any thread. The first finish() wins: the caller is resumed
// exactly once, and a cancellation makes every later result a cancellation.
class VossikHTTPRequestOperation {
public:
    VossikHTTPRequestOperation(QUrl expectedURL, qint64 maximumBytes);
    ~VossikHTTPRequestOperation();
    VossikHTTPRequestOperation(const VossikHTTPRequestOperation&) = delete;
    VossikHTTPRequestOperation& operator=(const VossikHTTPRequestOperation&) = delete;

    QFuture<VossikHTTPResponse> future();

    // Runs the whole transfer on the calling thread, then finishes the operation.
    void run(const VossikHTTPRequest& request, const VossikHTTPConfiguration& configuration);
    void cancel();

private:
    void finish(const VossikHTTPResponse& response);
    void finish(std::exception_ptr failure);
    bool takeCompletion(); // true for the one caller that may resume the promise

    static size_t onHeader(char* data, size_t size, size_t count, void* self);
    static size_t onBody(char* data, size_t size, size_t count, void* self);
    static int onProgress(void* self, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t uploadTotal,
                          curl_off_t uploaded);

    const QUrl m_expectedURL;
    const qint64 m_maximumBytes;

    std::mutex m_lock; // guards the four fields below
    QPromise<VossikHTTPResponse> m_promise;
    void* m_multi = nullptr; // the transfer's multi handle while it runs, so cancel() can wake it
    bool m_completed = false;
    bool m_cancelled = false;

    // Touched only by the worker thread inside run().
    int m_status = 0;
    bool m_headReceived = false;
    qint64 m_declaredLength = -1;
    QByteArray m_body;
    std::optional<QString> m_failure; // a reply that broke the limits
    std::chrono::steady_clock::time_point m_lastActivity;
    curl_off_t m_lastDownloaded = 0;
    curl_off_t m_lastUploaded = 0;
};

} // namespace vossik
