#include "Corvane/server/MediaServer.h"

#include "Corvane/common/Error.h"
#include "Corvane/common/SerialQueue.h"
#include "Corvane/common/UniqueFd.h"
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/server/PollQueue.h"
#include "Corvane/server/SSDPDiscovery.h"
#include "Corvane/server/net/IPv6Address.h"
#include "Corvane/server/net/LocalNetwork.h"
#include "Corvane/server/net/SocketEndpoint.h"
#include "Corvane/server/net/SocketSupport.h"
#include "Corvane/server/net/StreamingError.h"

#include <QLoggingCategory>
#include <QPromise>
#include <QThreadPool>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace corvane {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace {

Q_LOGGING_CATEGORY(lcAccept, MediaServer::acceptQueueLabel, QtInfoMsg)
Q_LOGGING_CATEGORY(lcClient, MediaServer::clientThreadLabel, QtInfoMsg)

constexpr auto listenerDrain = 2s;
constexpr auto workerDrain = 3s;
constexpr auto connectionDrain = 3s;
constexpr timeval receiveTimeout{5, 0};
constexpr timeval sendTimeout{15, 0};
constexpr int sendBufferSize = 262144;

[[noreturn]] void cannotListen(int error)
{
    fail(StreamingError::cannotListenBecause(QString::fromLocal8Bit(std::strerror(error))));
}

[[noreturn]] void invalidAddress()
{
    fail(StreamingError(StreamingError::invalidAddress));
}

template <typename T>
int setOption(int fd, int level, int name, const T& value)
{
    return ::setsockopt(fd, level, name, &value, sizeof value);
}

int bindTo(int fd, const SocketEndpoint& endpoint)
{
    return ::bind(fd, endpoint.address(), endpoint.length());
}

// The numeric text of an accepted peer's address; "" when it cannot be written.
QString peerText(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET)
        return SocketSupport::host(reinterpret_cast<const sockaddr_in&>(address));
    if (address.ss_family == AF_INET6)
        return SocketSupport::host(reinterpret_cast<const sockaddr_in6&>(address));
    return {};
}

std::optional<std::uint16_t> boundPort(int fd)
{
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return std::nullopt;
    if (bound.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(bound).sin_port);
    if (bound.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(bound).sin6_port);
    return std::nullopt;
}

bool isLoopbackAddress(const QString& address)
{
    if (address == u"127.0.0.1")
        return true;
    const auto ipv6 = IPv6Address::parse(address);
    return ipv6 && ipv6->isLoopback();
}

} // namespace

// The listening socket and its read handler. Created by start(); after that touched only on
// the accept queue (the handler is installed and removed there, the socket closed there).
struct MediaServer::Listener {
    UniqueFd socket;
    PollQueue::Handle reader = 0;
};

MediaServer::MediaServer(MediaLibrary& library, QString name, QString uuid, bool permitLoopbackForTests,
                         bool enableDiscovery)
    : m_library(library),
      m_name(std::move(name)),
      m_uuid(std::move(uuid)),
      m_allowLoopback(permitLoopbackForTests),
      m_enableDiscovery(enableDiscovery),
      m_connectionThreads(SerialQueue::shortThreadName(clientThreadLabel), waitingConnectionThreads,
                          connectionThreadLinger),
      m_discovery(std::make_unique<SSDPDiscovery>(m_uuid, m_name)),
      m_acceptQueue(std::make_unique<PollQueue>(acceptQueueLabel))
{
    // The observer and the warning callback both die with this object: the destructor removes
    // them before anything else goes away.
    m_observer = m_library.observeChanges([this] { libraryChanged(); });
    m_discovery->onWarningChange([this] { reportStatus(); });
}

MediaServer::~MediaServer()
{
    if (m_observer)
        m_library.removeObserver(*m_observer);
    m_discovery->onWarningChange({});
    stop();
    // Connection threads that outlived stop()'s wait still use this object; they end soon,
    // since their sockets are shut down.
    m_workerGroup->wait();
    m_acceptQueue.reset(); // runs the listener's pending close, then joins
    m_discovery.reset();
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

void MediaServer::start(const QString& address, std::optional<std::uint16_t> port)
{
    if (!LocalNetwork::isLocalAddress(address, m_allowLoopback))
        invalidAddress();
    const auto endpoint = SocketEndpoint::make(address, port.value_or(defaultPort));
    if (!endpoint)
        invalidAddress();

    stop();

    UniqueFd socket(::socket(endpoint->family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket)
        cannotListen(errno);
    setOption(socket.get(), SOL_SOCKET, SO_REUSEADDR, 1);
    if (endpoint->family() == AF_INET6 && setOption(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, 1) != 0)
        fail(StreamingError::cannotListenBecause(u"The IPv6 listener could not be configured."_s));

    if (bindTo(socket.get(), *endpoint) != 0) {
        const int error = errno;
        // Only the default port falls back to one the system picks; a port the caller chose
        // must be that port or nothing.
        if (port || error != EADDRINUSE)
            cannotListen(error);
        const auto anyPort = SocketEndpoint::make(address, 0);
        if (!anyPort)
            invalidAddress();
        if (bindTo(socket.get(), *anyPort) != 0)
            cannotListen(errno);
    }
    if (::listen(socket.get(), listenBacklog) != 0)
        cannotListen(errno);

    const auto listeningPort = boundPort(socket.get());
    if (!listeningPort)
        invalidAddress();
    const QUrl url(u"http://"_s + LocalNetwork::urlHost(address, true) + u':' + QString::number(*listeningPort),
                   QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        invalidAddress();

    auto listener = std::make_shared<Listener>();
    listener->socket = std::move(socket);
    m_listenerGroup->enter();
    {
        std::lock_guard guard(m_lock);
        m_listener = listener;
        m_runningURL = url;
        m_runningAddress = address;
        m_totalBytes = 0;
    }
    // Resume: watch the socket on the accept queue. A stop() that came first has already
    // queued the close, which then runs after this and finds the socket gone.
    m_acceptQueue->async([this, listener] {
        if (!listener->socket)
            return;
        const int fd = listener->socket.get();
        listener->reader = m_acceptQueue->watchReadable(fd, [this, fd] { acceptClients(fd); });
    });
    qCInfo(lcAccept) << "listening at" << url.toString();

    if (m_enableDiscovery && !isLoopbackAddress(address)) {
        const QUrl base = advertisedBaseURL().value_or(url);
        try {
            m_discovery->start(address, *listeningPort, QUrl(base.toString() + u"/description.xml"_s));
        } catch (const std::exception& error) {
            // Surfaces as the status's discovery warning; sharing goes on without it.
            qCWarning(lcAccept) << "discovery did not start:" << error.what();
        }
    }
    reportStatus();
}

bool MediaServer::stop()
{
    std::shared_ptr<Listener> listener;
    QList<std::shared_ptr<HTTPClient>> clients;
    std::shared_ptr<LiveMirrorSession> mirror;
    {
        std::lock_guard guard(m_lock);
        listener = std::exchange(m_listener, nullptr);
        if (listener)
            clients = m_clients.values();
        mirror = std::exchange(m_liveMirror, nullptr);
        if (mirror)
            advanceRevisionLocked();
        m_runningURL.reset();
        m_runningAddress.clear();
    }
    if (mirror) {
        std::lock_guard guard(mirror->mutex());
        mirror->closeLocked();
    }
    m_discovery->stop();
    if (!listener) {
        reportStatus();
        return true;
    }

    m_acceptQueue->async([this, listener] {
        m_acceptQueue->cancel(listener->reader);
        listener->socket.reset();
        m_listenerGroup->leave();
    });
    for (const auto& client : clients)
        client->cancel();
    const bool listenerClosed = m_listenerGroup->wait(listenerDrain);
    const bool workersEnded = m_workerGroup->wait(workerDrain);
    if (!listenerClosed || !workersEnded)
        qCWarning(lcAccept) << "stop did not drain in time; listener closed:" << listenerClosed
                            << "connections ended:" << workersEnded;
    reportStatus();
    return listenerClosed && workersEnded;
}

bool MediaServer::isRunning() const
{
    std::lock_guard guard(m_lock);
    return m_runningURL.has_value();
}

std::optional<QUrl> MediaServer::runningURL() const
{
    std::lock_guard guard(m_lock);
    return m_runningURL;
}

std::optional<QUrl> MediaServer::advertisedBaseURL() const
{
    const std::optional<QUrl> running = runningURL();
    if (!running || running->host().isEmpty() || running->port() < 0)
        return std::nullopt;
    QString host = running->host();
    if (const auto ipv6 = IPv6Address::parse(host))
        host = u'[' + ipv6->literal + u']';
    return QUrl(u"http://"_s + host + u':' + QString::number(running->port()), QUrl::StrictMode);
}

MediaServerStatus MediaServer::status()
{
    // Asked of the discovery queue first, never under the server lock.
    const std::optional<QString> warning = m_discovery->errorMessage();
    std::lock_guard guard(m_lock);
    MediaServerStatus status;
    status.isRunning = m_runningURL.has_value();
    status.baseURL = m_runningURL;
    status.activeStreams = m_activeStreams;
    status.bytesSent = m_totalBytes;
    if (status.isRunning)
        status.discoveryWarning = warning;
    return status;
}

void MediaServer::reportStatus()
{
    StatusCallback callback;
    {
        std::lock_guard guard(m_lock);
        callback = m_statusCallback;
    }
    if (callback)
        callback(status());
}

void MediaServer::addActiveStreams(int delta)
{
    std::lock_guard guard(m_lock);
    m_activeStreams += delta;
}

void MediaServer::refreshDiscovery()
{
    m_discovery->refresh();
}

QFuture<void> MediaServer::waitForLibraryRequestsToDrain()
{
    const std::shared_ptr<Group> group = m_libraryGroup;
    if (group->outstanding() == 0)
        return QtFuture::makeReadyFuture();
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([group, promise] {
        group->wait();
        promise->finish();
    });
    return future;
}

bool MediaServer::hasLibraryRequestsInFlight() const
{
    return !m_libraryGroup->wait(std::chrono::milliseconds::zero());
}

void MediaServer::setOnStatusChange(StatusCallback callback)
{
    std::lock_guard guard(m_lock);
    m_statusCallback = std::move(callback);
}

MediaServer::StatusCallback MediaServer::onStatusChange() const
{
    std::lock_guard guard(m_lock);
    return m_statusCallback;
}

void MediaServer::setArtworkRevision(ArtworkRevision revision)
{
    std::lock_guard guard(m_lock);
    m_revisionProvider = std::move(revision);
}

MediaServer::ArtworkRevision MediaServer::artworkRevision() const
{
    std::lock_guard guard(m_lock);
    return m_revisionProvider;
}

void MediaServer::setThumbnailProvider(ThumbnailProvider provider)
{
    std::lock_guard guard(m_lock);
    m_thumbnailProvider = std::move(provider);
}

MediaServer::ThumbnailProvider MediaServer::thumbnailProvider() const
{
    std::lock_guard guard(m_lock);
    return m_thumbnailProvider;
}

void MediaServer::setLiveScreenEndpoints(std::shared_ptr<LiveScreenEndpoints> endpoints)
{
    std::lock_guard guard(m_lock);
    m_liveScreen = std::move(endpoints);
}

// ---------------------------------------------------------------------------------------------
// Connections

void MediaServer::acceptClients(int listenerFd)
{
    for (int i = 0; i < acceptsPerEvent; ++i) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        const int fd = ::accept4(listenerFd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
        if (fd < 0)
            return; // nothing pending (the listener is non-blocking) or a failed accept
        const QString peer = peerText(address);
        if (!LocalNetwork::isLocalAddress(peer, m_allowLoopback)) {
            qCDebug(lcAccept) << "refused a peer outside the local network:" << peer;
            ::close(fd);
            continue;
        }
        startConnection(fd, peer);
    }
}

void MediaServer::startConnection(int fd, const QString& peer)
{
    auto client = std::make_shared<HTTPClient>(fd, peer);
    bool admitted = false;
    {
        std::lock_guard guard(m_lock);
        if (m_listener && m_clients.size() < maximumConnections) {
            m_clients.insert(client->id(), client);
            m_workerGroup->enter();
            admitted = true;
        }
    }
    if (!admitted) {
        qCDebug(lcAccept) << "connection limit reached; closed a connection from" << peer;
        client->finish();
        return;
    }

    // accept4 gives a blocking socket on Linux; say so anyway, the listener is non-blocking.
    if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    setOption(fd, SOL_SOCKET, SO_RCVTIMEO, receiveTimeout);
    setOption(fd, SOL_SOCKET, SO_SNDTIMEO, sendTimeout);
    setOption(fd, SOL_SOCKET, SO_SNDBUF, sendBufferSize);

    try {
        m_connectionThreads.run([this, client, workers = m_workerGroup]() mutable {
            serve(client);
            client.reset();
            // Last: after this the server may be gone; only the shared group is touched.
            workers->leave();
        });
    } catch (const std::system_error& error) {
        qCWarning(lcClient) << "no thread for a connection from" << peer << ":" << error.what();
        client->finish();
        {
            std::lock_guard guard(m_lock);
            m_clients.remove(client->id());
        }
        m_workerGroup->leave();
    }
}

void MediaServer::serve(const std::shared_ptr<HTTPClient>& client)
{
    try {
        const HTTPRequest request = readRequest(*client);
        client->setHeadRequest(request.method == u"HEAD");
        route(request, *client);
    } catch (const Failure<MediaLibraryError>&) {
        fallbackAnswer(*client, true);
    } catch (const std::exception& error) {
        qCDebug(lcClient) << "request from" << client->peerAddress() << "ended:" << error.what();
        fallbackAnswer(*client, false);
    }
    std::function<void(const HTTPClient&)> closingHook;
    {
        std::lock_guard guard(m_lock);
        closingHook = m_closingHookForTests;
    }
    if (closingHook)
        closingHook(*client);
    client->finish();
    readAhead(*client);
    unregister(*client);
}

void MediaServer::unregister(const HTTPClient& client)
{
    std::lock_guard guard(m_lock);
    m_clients.remove(client.id());
    if (m_libraryRequests.remove(client.id()))
        m_libraryGroup->leave();
}

bool MediaServer::cancelAndDrain(const QList<std::shared_ptr<HTTPClient>>& clients)
{
    for (const auto& client : clients)
        client->cancel();
    const auto deadline = std::chrono::steady_clock::now() + connectionDrain;
    for (const auto& client : clients) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!client->finished().wait(std::max(left, 0ms)))
            return false;
    }
    return true;
}

void MediaServer::send(HTTPClient& client, QByteArrayView data)
{
    client.write(data);
}

// ---------------------------------------------------------------------------------------------
// Library changes

void MediaServer::libraryChanged()
{
    QList<std::shared_ptr<HTTPClient>> clients;
    {
        std::lock_guard guard(m_lock);
        clients = m_clients.values();
    }
    for (const auto& client : clients) {
        const std::optional<QString> root = client->rootID();
        if (root && !m_library.hasSource(*root))
            client->cancel();
    }
    QSet<QString> roots;
    for (const SharedSource& source : m_library.sources())
        roots.insert(source.id);
    pruneRegistries(roots);
    refreshDiscovery();
    reportStatus();
}

} // namespace corvane
