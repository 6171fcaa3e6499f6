#pragma once

#include "Corvane/common/UniqueFd.h"
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/server/HTTPClient.h"
#include "Corvane/server/LiveMirrorSession.h"
#include "Corvane/server/LiveScreenEndpoints.h"
#include "Corvane/server/MediaServer.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace corvane {

// Reaches into the server for what tests must arrange or observe directly.
struct MediaServerTestAccess {
    // As if `address` had claimed the library.
    static void setSharingReceiver(MediaServer& server, std::optional<QString> address)
    {
        std::lock_guard guard(server.m_lock);
        server.m_sharingReceiver.address = std::move(address);
    }
    static void addClient(MediaServer& server, const std::shared_ptr<HTTPClient>& client);
    static int clientCount(MediaServer& server);
    static void setRevision(MediaServer& server, std::uint32_t revision);
    static void unregister(MediaServer& server, const HTTPClient& client) { server.unregister(client); }
    // Runs on each connection's thread before it closes (nothing: no hook).
    static void setClosingHook(MediaServer& server, std::function<void(const HTTPClient&)> hook)
    {
        std::lock_guard guard(server.m_lock);
        server.m_closingHookForTests = std::move(hook);
    }
    // The ids of the registered queues, oldest first.
    static QStringList queueIDs(MediaServer& server)
    {
        std::lock_guard guard(server.m_lock);
        return server.m_queueOrder;
    }
    // The connections being served now.
    static QList<std::shared_ptr<HTTPClient>> clients(MediaServer& server)
    {
        return server.clientsWhere([](const HTTPClient&) { return true; });
    }
};

namespace test {

// A parsed HTTP response, as far as the tests look at it.
struct Response {
    int status = 0;                 // 0 when nothing (or no status line) came back
    QMap<QString, QString> headers; // lower-case names
    QByteArray body;
    QByteArray raw;
};

Response parseResponse(const QByteArray& raw);

// A TCP connection to host:port (numeric IPv4 or IPv6 text); invalid when it cannot connect.
UniqueFd connectTo(const QString& host, std::uint16_t port);
// Sends the bytes (nothing when empty) and reads until the server closes, at most `timeout`.
QByteArray exchange(int fd, const QByteArray& request, std::chrono::milliseconds timeout = std::chrono::seconds(8));
// One request on a new connection.
Response request(const QString& host, std::uint16_t port, const QByteArray& raw);
// "METHOD path HTTP/1.1" with a Host for host:port and the extra lines.
QByteArray requestText(const QString& method, const QString& path, const QString& host, std::uint16_t port,
                       const QByteArray& extraLines = {});

// The port of a running server.
std::uint16_t portOf(const MediaServer& server);

// Threads and open descriptors of this process.
int threadCount();
int descriptorCount();
// Polls until `condition` holds or the time is up; returns the last result.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A connection object over one end of a socket pair, with a peer address of the test's choice.
struct FakeConnection {
    explicit FakeConnection(const QString& peer);
    std::shared_ptr<HTTPClient> client;
    UniqueFd peerEnd;
};

class FakeBrowserStream : public BrowserMirrorStream {
public:
    explicit FakeBrowserStream(QString code) : BrowserMirrorStream(std::move(code)) {}
    bool isReady() const override { return ready; }
    bool join(const QString& code, const QString& peer, bool head) override
    {
        ++joins;
        return code == this->code();
    }
    bool ready = true;
    int joins = 0;
};

// A broadcast whose join point the test sets.
class FakeMirror : public LiveMirrorSession {
public:
    using LiveMirrorSession::LiveMirrorSession;
    static std::shared_ptr<FakeMirror> make(const QString& token, std::optional<QString> receiver = std::nullopt,
                                            bool browse = true, std::shared_ptr<BrowserMirrorStream> browser = nullptr);
    std::optional<qint64> usableJoinLocked() const override { return join; }
    std::optional<qint64> join = 0;
};

// Live-screen routes for tests: records the calls, answers a short text, and for the VLC
// stream admits the viewer as the mirroring engine does (claiming on GET).
class FakeLiveScreen : public LiveScreenEndpoints {
public:
    void browserMirrorResource(MediaServer& server, const QStringList& parts, const HTTPRequest& request,
                               HTTPClient& client) override;
    void mirrorResource(MediaServer& server, const HTTPRequest& request, HTTPClient& client, const QString& token,
                        const QString& name) override;

    std::mutex lock;
    QStringList calls; // "browser:<parts joined by />" or "mirror:<token>:<name>"
    // Bytes the stream writes after its head (to keep a sender busy); 0 for a short answer.
    qint64 streamBytes = 0;
};

// A library over a fresh folder and a running loopback server (no SSDP) for route tests.
class LoopbackServer {
public:
    explicit LoopbackServer(bool start = true);
    ~LoopbackServer();

    Response get(const QString& path, const QByteArray& extraLines = {});
    Response send(const QByteArray& raw);
    std::uint16_t port() const { return portOf(*server); }

    MediaLibrary library;
    std::unique_ptr<MediaServer> server;
};

} // namespace test
} // namespace corvane
