#pragma once

// A fake of the maker's web services for tests: an HTTPS server on loopback (its own
// threads, OpenSSL) whose routes a test programs. Clients reach it by sending the maker's
// host name to its port (libcurl's CONNECT_TO) and trusting the test certificate authority
// that issued its certificate. Every request is recorded.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace corvane::test {

struct FakeMakerRequest {
    QByteArray method;
    QByteArray target; // as sent: path and query
    QByteArray path;
    QByteArray query;  // without the "?"
    QMap<QByteArray, QByteArray> headers; // lower-case names
    QByteArray body;

    bool hasHeader(const QByteArray& name) const { return headers.contains(name.toLower()); }
    QByteArray header(const QByteArray& name) const { return headers.value(name.toLower()); }
};

struct FakeMakerResponse {
    enum class Framing { contentLength, chunked, closeDelimited };

    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    Framing framing = Framing::contentLength;
    std::optional<qint64> declaredLength;          // a Content-Length other than the body's
    std::chrono::milliseconds delayBeforeHead{0};  // silence before the reply (a client hanging up ends it)
    qsizetype chunkSize = 0;                       // body written in pieces of this size (0: at once)
    std::chrono::milliseconds delayBetweenChunks{0};
    bool closeWithoutReply = false;                // read the request, then hang up

    static FakeMakerResponse text(int status, QByteArray body, QByteArray contentType = "text/plain; charset=utf-8");
};

class FakeMakerService {
public:
    using Handler = std::function<FakeMakerResponse(const FakeMakerRequest&)>;

    // Serves on 127.0.0.1 with the given PEM certificate chain and key. Throws
    // std::runtime_error when it cannot.
    FakeMakerService(const QString& certificate, const QString& key);
    ~FakeMakerService();
    FakeMakerService(const FakeMakerService&) = delete;
    FakeMakerService& operator=(const FakeMakerService&) = delete;

    quint16 port() const { return m_port; }
    // The libcurl CONNECT_TO entry that sends "<host>:443" here.
    QString connectTo(const QString& host) const;

    // Answers requests for exactly this method and path (query ignored); unrouted requests
    // get 404. Handlers run on the server's connection threads.
    void route(const QByteArray& method, const QByteArray& path, Handler handler);
    void route(const QByteArray& method, const QByteArray& path, const FakeMakerResponse& response);

    QList<FakeMakerRequest> requests() const;
    int connectionCount() const { return m_connections.load(); }
    // Connections the client closed while their reply was held back.
    int hangUpCount() const { return m_hangUps.load(); }
    // Waits until at least `count` requests arrived; false on time-out.
    bool waitForRequests(int count, std::chrono::milliseconds timeout) const;

private:
    void acceptLoop();
    void serve(int fd);
    // Sleeps unless the service stops first; false when it stopped.
    bool pause(std::chrono::milliseconds duration);
    // As pause(), also ending (false) when the client on `fd` closes its side.
    bool hold(int fd, std::chrono::milliseconds duration);

    void* m_context = nullptr; // SSL_CTX
    int m_listener = -1;
    int m_wakeup = -1; // eventfd that ends the accept loop
    quint16 m_port = 0;
    std::atomic<int> m_connections{0};
    std::atomic<int> m_hangUps{0};

    mutable std::mutex m_lock; // guards everything below
    mutable std::condition_variable m_changed;
    bool m_stopping = false;
    std::map<QPair<QByteArray, QByteArray>, Handler> m_routes;
    QList<FakeMakerRequest> m_requests;
    std::vector<int> m_openSockets;
    std::vector<std::thread> m_connectionThreads;
    std::thread m_acceptThread;
};

} // namespace corvane::test
