#include "Corvane/server/tests/MediaServerTesting.h"

#include "Corvane/server/net/SocketEndpoint.h"

#include <QDir>
#include <QThread>

#include <cerrno>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane {

using namespace Qt::Literals::StringLiterals;

void MediaServerTestAccess::addClient(MediaServer& server, const std::shared_ptr<HTTPClient>& client)
{
    std::lock_guard guard(server.m_lock);
    server.m_clients.insert(client->id(), client);
}

int MediaServerTestAccess::clientCount(MediaServer& server)
{
    std::lock_guard guard(server.m_lock);
    return int(server.m_clients.size());
}

void MediaServerTestAccess::setRevision(MediaServer& server, std::uint32_t revision)
{
    std::lock_guard guard(server.m_lock);
    server.m_liveMirrorRevision = revision;
}

namespace test {

Response parseResponse(const QByteArray& raw)
{
    Response response;
    response.raw = raw;
    const qsizetype end = raw.indexOf("\r\n\r\n");
    if (end < 0)
        return response;
    const QList<QByteArray> lines = raw.first(end).split('\n');
    const QList<QByteArray> statusLine = lines.first().trimmed().split(' ');
    if (statusLine.size() < 2 || !statusLine[0].startsWith("HTTP/1."))
        return response;
    response.status = statusLine[1].toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            response.headers.insert(QString::fromUtf8(lines[i].first(colon)).toLower(),
                                    QString::fromUtf8(lines[i].mid(colon + 1).trimmed()));
    }
    response.body = raw.mid(end + 4);
    return response;
}

UniqueFd connectTo(const QString& host, std::uint16_t port)
{
    const auto endpoint = SocketEndpoint::make(host, port);
    if (!endpoint)
        return {};
    UniqueFd fd(::socket(endpoint->family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::connect(fd.get(), endpoint->address(), endpoint->length()) != 0)
        return {};
    return fd;
}

QByteArray exchange(int fd, const QByteArray& request, std::chrono::milliseconds timeout)
{
    qsizetype written = 0;
    while (written < request.size()) {
        const ssize_t sent = ::send(fd, request.constData() + written, size_t(request.size() - written), MSG_NOSIGNAL);
        if (sent <= 0)
            break;
        written += sent;
    }
    QByteArray received;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, int(left.count())) <= 0)
            break;
        char buffer[65536];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        received.append(buffer, got);
    }
    return received;
}

Response request(const QString& host, std::uint16_t port, const QByteArray& raw)
{
    const UniqueFd fd = connectTo(host, port);
    if (!fd)
        return {};
    return parseResponse(exchange(fd.get(), raw));
}

QByteArray requestText(const QString& method, const QString& path, const QString& host, std::uint16_t port,
                       const QByteArray& extraLines)
{
    return (method + u' ' + path + u" HTTP/1.1\r\nHost: "_s + host + u':' + QString::number(port) + u"\r\n"_s).toUtf8()
           + extraLines + "\r\n";
}

std::uint16_t portOf(const MediaServer& server)
{
    const auto url = server.runningURL();
    return url ? std::uint16_t(url->port()) : 0;
}

int threadCount()
{
    return int(QDir(u"/proc/self/task"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

int descriptorCount()
{
    // The listing itself holds one descriptor while it runs; it is the same for every call.
    return int(QDir(u"/proc/self/fd"_s).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        QThread::msleep(10);
    }
    return true;
}

FakeConnection::FakeConnection(const QString& peer)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        throw std::runtime_error("socketpair failed");
    client = std::make_shared<HTTPClient>(pair[0], peer);
    peerEnd.reset(pair[1]);
}

std::shared_ptr<FakeMirror> FakeMirror::make(const QString& token, std::optional<QString> receiver, bool browse,
                                             std::shared_ptr<BrowserMirrorStream> browser)
{
    return std::make_shared<FakeMirror>(Setup{token, u"Screen"_s, browse, std::move(receiver), std::move(browser)});
}

void FakeLiveScreen::browserMirrorResource(MediaServer& server, const QStringList& parts, const HTTPRequest& request,
                                           HTTPClient& client)
{
    {
        std::lock_guard guard(lock);
        calls.append(u"browser:"_s + parts.join(u'/'));
    }
    MediaServer::respond(client, 200, u"join page"_s);
}

void FakeLiveScreen::mirrorResource(MediaServer& server, const HTTPRequest& request, HTTPClient& client,
                                    const QString& token, const QString& name)
{
    {
        std::lock_guard guard(lock);
        calls.append(u"mirror:"_s + token + u':' + name);
    }
    client.setLiveMirrorToken(token);
    const std::shared_ptr<LiveMirrorSession> mirror = server.liveMirror();
    StreamAdmission admission;
    {
        std::lock_guard guard(server.lock());
        if (mirror && mirror->token() == token)
            admission = server.admitStream(client, request.method == u"GET", mirror.get());
    }
    if (admission.claimed)
        server.reportStatus();
    if (!admission.admitted) {
        if (server.canShare(client.peerAddress()))
            MediaServer::respond(client, 404, u"Not found."_s);
        else
            MediaServer::respond(client, 403, u"Corvane is sharing with another TV."_s);
        return;
    }
    if (streamBytes == 0) {
        MediaServer::respond(client, 200, u"live"_s, u"video/mp2t"_s);
        return;
    }
    client.setWroteHeader();
    MediaServer::send(client, HTTPFormatting::header(200, {{u"Content-Type"_s, u"video/mp2t"_s}}));
    const QByteArray chunk(1 << 20, 'G');
    for (qint64 sent = 0; sent < streamBytes; sent += chunk.size())
        MediaServer::send(client, chunk);
}

LoopbackServer::LoopbackServer(bool start)
    : server(std::make_unique<MediaServer>(library, u"Corvane — Test"_s, u"5d1c7a4e-0b8e-4f7e-9f59-2a4b8e7c1d03"_s, true, false))
{
    if (start)
        server->start(u"127.0.0.1"_s, 0);
}

LoopbackServer::~LoopbackServer()
{
    server.reset();
}

Response LoopbackServer::get(const QString& path, const QByteArray& extraLines)
{
    return send(requestText(u"GET"_s, path, u"127.0.0.1"_s, port(), extraLines));
}

Response LoopbackServer::send(const QByteArray& raw)
{
    return request(u"127.0.0.1"_s, port(), raw);
}

} // namespace test
} // namespace corvane
