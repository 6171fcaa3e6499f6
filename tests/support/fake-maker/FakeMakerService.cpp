#include "tests/support/fake-maker/FakeMakerService.h"

#include <QFile>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane::test {
namespace {

constexpr qsizetype maximumHead = 64 * 1024;
constexpr qsizetype maximumBody = 16 * 1024 * 1024;

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

bool writeAll(SSL* ssl, const QByteArray& data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const int n = SSL_write(ssl, data.constData() + done, static_cast<int>(data.size() - done));
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

std::optional<FakeMakerRequest> readRequest(SSL* ssl)
{
    QByteArray buffer;
    char chunk[16 * 1024];
    qsizetype headEnd = -1;
    while ((headEnd = buffer.indexOf("\r\n\r\n")) < 0) {
        if (buffer.size() > maximumHead)
            return std::nullopt;
        const int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0)
            return std::nullopt;
        buffer.append(chunk, n);
    }
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() != 3)
        return std::nullopt;
    FakeMakerRequest request;
    request.method = requestLine[0];
    request.target = requestLine[1];
    const qsizetype question = request.target.indexOf('?');
    request.path = question < 0 ? request.target : request.target.left(question);
    request.query = question < 0 ? QByteArray() : request.target.mid(question + 1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            request.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    request.body = buffer.mid(headEnd + 4);
    const qint64 length = request.header("content-length").toLongLong();
    if (length < 0 || length > maximumBody)
        return std::nullopt;
    while (request.body.size() < length) {
        const int n = SSL_read(ssl, chunk, static_cast<int>(std::min<qint64>(sizeof chunk, length - request.body.size())));
        if (n <= 0)
            return std::nullopt;
        request.body.append(chunk, n);
    }
    return request;
}

} // namespace

FakeMakerResponse FakeMakerResponse::text(int status, QByteArray body, QByteArray contentType)
{
    FakeMakerResponse response;
    response.status = status;
    response.body = std::move(body);
    response.headers.append({"Content-Type", std::move(contentType)});
    return response;
}

FakeMakerService::FakeMakerService(const QString& certificate, const QString& key)
{
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    m_context = context;
    if (!context || SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1
        || SSL_CTX_use_certificate_chain_file(context, QFile::encodeName(certificate).constData()) != 1
        || SSL_CTX_use_PrivateKey_file(context, QFile::encodeName(key).constData(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(context);
        throw std::runtime_error("fake maker: cannot load the certificate or key");
    }

    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(m_listener, 64) != 0
        || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(m_listener);
        SSL_CTX_free(context);
        throw std::runtime_error("fake maker: cannot listen on loopback");
    }
    m_port = ntohs(address.sin_port);
    m_wakeup = ::eventfd(0, EFD_CLOEXEC);
    m_acceptThread = std::thread([this] { acceptLoop(); });
}

FakeMakerService::~FakeMakerService()
{
    std::vector<std::thread> threads;
    {
        const std::lock_guard guard(m_lock);
        m_stopping = true;
        // Unblocks connection threads waiting in a read or a write.
        for (const int fd : m_openSockets)
            ::shutdown(fd, SHUT_RDWR);
    }
    m_changed.notify_all();
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wakeup, &one, sizeof one);
    m_acceptThread.join();
    {
        const std::lock_guard guard(m_lock);
        threads.swap(m_connectionThreads);
    }
    for (std::thread& thread : threads)
        thread.join();
    ::close(m_listener);
    ::close(m_wakeup);
    SSL_CTX_free(static_cast<SSL_CTX*>(m_context));
}

QString FakeMakerService::connectTo(const QString& host) const
{
    return QStringLiteral("%1:443:127.0.0.1:%2").arg(host).arg(m_port);
}

void FakeMakerService::route(const QByteArray& method, const QByteArray& path, Handler handler)
{
    const std::lock_guard guard(m_lock);
    m_routes[{method, path}] = std::move(handler);
}

void FakeMakerService::route(const QByteArray& method, const QByteArray& path, const FakeMakerResponse& response)
{
    route(method, path, [response](const FakeMakerRequest&) { return response; });
}

QList<FakeMakerRequest> FakeMakerService::requests() const
{
    const std::lock_guard guard(m_lock);
    return m_requests;
}

bool FakeMakerService::waitForRequests(int count, std::chrono::milliseconds timeout) const
{
    std::unique_lock guard(m_lock);
    return m_changed.wait_for(guard, timeout, [&] { return m_requests.size() >= count; });
}

bool FakeMakerService::pause(std::chrono::milliseconds duration)
{
    std::unique_lock guard(m_lock);
    return !m_changed.wait_for(guard, duration, [&] { return m_stopping; });
}

bool FakeMakerService::hold(int fd, std::chrono::milliseconds duration)
{
    const auto until = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (!pause(std::min(left, std::chrono::milliseconds(20))))
            return false;
        pollfd watched{fd, POLLRDHUP, 0};
        if (::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
            ++m_hangUps;
            return false;
        }
    }
    return true;
}

void FakeMakerService::acceptLoop()
{
    while (true) {
        pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_wakeup, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        const std::lock_guard guard(m_lock);
        if (m_stopping) {
            ::close(fd);
            return;
        }
        ++m_connections;
        m_openSockets.push_back(fd);
        m_connectionThreads.emplace_back([this, fd] { serve(fd); });
    }
}

void FakeMakerService::serve(int fd)
{
    timeval limit{10, 0}; // a stuck client cannot hold a test up for ever
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(m_context));
    SSL_set_fd(ssl, fd);
    [&] {
        if (SSL_accept(ssl) != 1)
            return;
        const std::optional<FakeMakerRequest> request = readRequest(ssl);
        if (!request)
            return;
        Handler handler;
        {
            const std::lock_guard guard(m_lock);
            m_requests.append(*request);
            const auto it = m_routes.find({request->method, request->path});
            if (it != m_routes.end())
                handler = it->second;
        }
        m_changed.notify_all();
        const FakeMakerResponse response = handler ? handler(*request) : FakeMakerResponse::text(404, "Not found");
        if (response.closeWithoutReply || !hold(fd, response.delayBeforeHead))
            return;

        QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
        for (const auto& [name, value] : response.headers)
            head += name + ": " + value + "\r\n";
        if (response.framing == FakeMakerResponse::Framing::contentLength)
            head += "Content-Length: " + QByteArray::number(response.declaredLength.value_or(response.body.size())) + "\r\n";
        else if (response.framing == FakeMakerResponse::Framing::chunked)
            head += "Transfer-Encoding: chunked\r\n";
        head += "Connection: close\r\n\r\n";
        if (!writeAll(ssl, head))
            return;

        const qsizetype step = response.chunkSize > 0 ? response.chunkSize : std::max<qsizetype>(response.body.size(), 1);
        for (qsizetype offset = 0; offset < response.body.size(); offset += step) {
            if (offset > 0 && !pause(response.delayBetweenChunks))
                return;
            const QByteArray piece = response.body.mid(offset, step);
            const QByteArray framed = response.framing == FakeMakerResponse::Framing::chunked
                ? QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n"
                : piece;
            if (!writeAll(ssl, framed))
                return;
        }
        if (response.framing == FakeMakerResponse::Framing::chunked)
            writeAll(ssl, "0\r\n\r\n");
        SSL_shutdown(ssl);
    }();
    SSL_free(ssl);
    {
        const std::lock_guard guard(m_lock);
        std::erase(m_openSockets, fd);
    }
    ::close(fd);
}

} // namespace corvane::test
