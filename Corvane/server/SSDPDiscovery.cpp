#include "Corvane/server/SSDPDiscovery.h"

#include "Corvane/common/Error.h"

#include "Corvane/server/net/IPv6Address.h"
#include "Corvane/server/net/LocalNetwork.h"
#include "Corvane/server/net/NetworkIdentity.h"
#include "Corvane/server/net/SSDPHeaders.h"
#include "Corvane/server/net/SocketSupport.h"
#include "Corvane/server/net/StreamingError.h"

#include <QLoggingCategory>
#include <QStringBuilder>
#include <QUtf8StringView>

#include <algorithm>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace corvane {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace {

Q_LOGGING_CATEGORY(lcDiscovery, SSDPDiscovery::queueLabel)

constexpr char ipv4Group[] = "239.255.255.250";
constexpr char linkLocalGroup[] = "ff02::c";
constexpr char siteLocalGroup[] = "ff05::c";
constexpr auto announcementInterval = 5s;

// Seconds of system uptime (a clock that never jumps).
double uptime()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The system's description of an error number, in English whatever the process locale, as
// the rest of the sentence it goes into.
QString systemError(int error)
{
    if (const char* text = ::strerrordesc_np(error))
        return QString::fromUtf8(text);
    return u"Unknown error "_s + QString::number(error);
}

[[noreturn]] void cannotListen(const QString& text)
{
    fail(StreamingError::cannotListenBecause(text));
}

[[noreturn]] void invalidAddress()
{
    fail(StreamingError(StreamingError::invalidAddress));
}

template <typename T>
int setOption(int fd, int level, int name, T value)
{
    return ::setsockopt(fd, level, name, &value, sizeof value);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Searcher limits

bool SSDPSearcherLimits::admit(const QString& key, double now)
{
    if (const auto found = m_lastAnswered.constFind(key); found != m_lastAnswered.cend() && now - *found < repeatInterval)
        return false;
    m_lastAnswered.removeIf([now](const auto& entry) { return now - entry.value() >= memory; });
    if (std::size_t(m_lastAnswered.size()) >= maximumKeys)
        return false;
    m_lastAnswered.insert(key, now);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Texts

QStringList SSDPDiscovery::targets() const
{
    return {u"upnp:rootdevice"_s, u"uuid:"_s + m_uuid, u"urn:schemas-upnp-org:device:MediaServer:1"_s,
            u"urn:schemas-upnp-org:service:ContentDirectory:1"_s, u"urn:schemas-upnp-org:service:ConnectionManager:1"_s};
}

QString SSDPDiscovery::usn(const QString& target) const
{
    const QString device = u"uuid:"_s + m_uuid;
    return target == device ? device : device % u"::" % target;
}

std::optional<QStringList> SSDPDiscovery::searchTargets(QByteArrayView datagram, const QStringList& targets)
{
    if (datagram.size() >= receiveBufferSize)
        return std::nullopt;
    const QStringList lines = QString::fromUtf8(datagram).split(u"\r\n"_s);
    if (lines.first() != u"M-SEARCH * HTTP/1.1")
        return std::nullopt;

    const std::optional<QHash<QString, QString>> fields = ssdpHeaderFields(lines, false);
    if (!fields)
        return std::nullopt;
    const QHash<QString, QString>& headers = *fields;

    const auto man = headers.constFind(u"man"_s);
    const auto st = headers.constFind(u"st"_s);
    const auto mx = headers.constFind(u"mx"_s);
    if (man == headers.cend() || man->toLower() != u"\"ssdp:discover\"" || st == headers.cend() || mx == headers.cend())
        return std::nullopt;
    // MX as a whole decimal integer, an optional sign allowed, from 1 to 120.
    QStringView digits(*mx);
    if (!digits.isEmpty() && (digits.front() == u'+' || digits.front() == u'-'))
        digits = digits.sliced(1);
    if (digits.isEmpty() || digits.size() > 9
        || !std::all_of(digits.begin(), digits.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return std::nullopt;
    const int wait = (mx->front() == u'-' ? -1 : 1) * digits.toInt();
    if (wait < 1 || wait > 120)
        return std::nullopt;

    if (*st == u"ssdp:all")
        return targets;
    if (targets.contains(*st))
        return QStringList{*st};
    return std::nullopt;
}

QByteArray SSDPDiscovery::notifyMessage(const QString& host, const QString& target, const QString& usn, bool alive,
                                        const QUrl& location, const QString& server)
{
    QString text = u"NOTIFY * HTTP/1.1\r\nHOST: "_s % host % u"\r\nNT: " % target % u"\r\nNTS: "
        % (alive ? u"ssdp:alive"_s : u"ssdp:byebye"_s) % u"\r\nUSN: " % usn % u"\r\n";
    if (alive) {
        text += u"CACHE-CONTROL: max-age="_s % QString::number(maxAge) % u"\r\nLOCATION: "
            % location.toString(QUrl::FullyEncoded) % u"\r\nSERVER: " % server % u"\r\n";
    }
    text += u"\r\n";
    return text.toUtf8();
}

QByteArray SSDPDiscovery::searchResponse(const QUrl& location, const QString& server, const QString& target,
                                         const QString& usn)
{
    return QString(u"HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age="_s % QString::number(maxAge) % u"\r\nEXT:\r\nLOCATION: "
                   % location.toString(QUrl::FullyEncoded) % u"\r\nSERVER: " % server % u"\r\nST: " % target
                   % u"\r\nUSN: " % usn % u"\r\n\r\n")
        .toUtf8();
}

std::optional<QString> SSDPDiscovery::sendWarning(int error)
{
    switch (error) {
    case EPERM:
    case EACCES:
        // On Linux a refused send comes from the firewall; there is no per-program network permission.
        return u"The system blocked local discovery. Check the computer’s firewall settings."_s;
    case EINTR:
    case EAGAIN:
    case ENOBUFS:
        return std::nullopt;
    case EADDRNOTAVAIL:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTUNREACH:
        return u"Multicast discovery could not send ("_s % systemError(error)
            % u"). Check Connection can test the VLC address separately.";
    default:
        return u"Discovery could not send ("_s % systemError(error) % u"). Retry discovery or check the network.";
    }
}

std::optional<std::optional<QString>> SSDPDiscovery::warningAfterAlive(const std::vector<int>& errors)
{
    bool failed = false;
    for (const int error : errors) {
        if (error == 0)
            continue;
        failed = true;
        if (auto warning = sendWarning(error))
            return std::optional<QString>(std::move(warning));
    }
    if (failed)
        return std::nullopt; // only transient errors: leave the warning as it is
    return std::optional<QString>();
}

// ---------------------------------------------------------------------------------------------
// Public operations

SSDPDiscovery::SSDPDiscovery(QString uuid, const QString&)
    : m_uuid(std::move(uuid)), m_queue(std::make_unique<PollQueue>(queueLabel))
{
}

SSDPDiscovery::~SSDPDiscovery()
{
    stop();
    m_queue.reset(); // runs what is still queued, then joins; nothing runs after this
}

void SSDPDiscovery::start(const QString& address, std::uint16_t port, const QUrl& location)
{
    m_queue->sync([&] { startOnQueue(address, port, location); });
}

void SSDPDiscovery::stop()
{
    m_queue->sync([this] { stopOnQueue(); });
}

void SSDPDiscovery::refresh()
{
    m_queue->async([this] { advertise(true); });
}

void SSDPDiscovery::retry()
{
    m_queue->async([this] {
        if (!m_service)
            return;
        const Service service = *m_service;
        try {
            startOnQueue(service.address, service.mediaPort, service.location);
        } catch (const Failure<StreamingError>&) {
            // Already shown as the warning.
        }
    });
}

std::optional<QString> SSDPDiscovery::errorMessage()
{
    return m_queue->sync([this] { return m_warning; });
}

void SSDPDiscovery::onWarningChange(std::function<void()> callback)
{
    m_queue->sync([&] { m_warningChanged = std::move(callback); });
}

// ---------------------------------------------------------------------------------------------
// On the queue

void SSDPDiscovery::startOnQueue(const QString& address, std::uint16_t port, const QUrl& location)
{
    stopOnQueue();
    m_service = Service{address, port, location};
    const std::uint64_t generation = m_generation;
    m_timer = m_queue->every(announcementInterval, announcementInterval, [this, generation] {
        if (generation == m_generation)
            advertise(false);
    });
    try {
        openSocketsIfNeeded();
    } catch (const Failure<StreamingError>& failure) {
        setWarning(u"Local discovery could not start. "_s + failure.sentence());
        throw;
    }
    burst();
}

void SSDPDiscovery::stopOnQueue()
{
    if (m_descriptor)
        announce(false);
    ++m_generation;
    m_queue->cancel(m_timer);
    m_timer = 0;
    m_queue->cancel(m_reader);
    m_reader = 0;
    m_descriptor.reset();
    m_sendDescriptor.reset();
    m_service.reset();
    m_multicastDestination.reset();
    m_recentSearches.clear();
    m_lastBurst = 0;
    setWarning(std::nullopt);
}

void SSDPDiscovery::openSocketsIfNeeded()
{
    if (!m_descriptor && m_service)
        openSockets(m_service->address, m_service->mediaPort);
}

void SSDPDiscovery::openSockets(const QString& address, std::uint16_t mediaPort)
{
    if (!LocalNetwork::isLocalAddress(address, false))
        invalidAddress();
    const auto endpoint = SocketEndpoint::make(address, mediaPort);
    if (!endpoint)
        invalidAddress();
    const bool ipv6 = endpoint->family() == AF_INET6;

    UniqueFd fd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd)
        cannotListen(systemError(errno));
    setOption(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1);
    setOption(fd.get(), SOL_SOCKET, SO_REUSEPORT, 1);
    if (ipv6 && setOption(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 1) != 0)
        cannotListen(u"IPv6 discovery could not be configured."_s);
    // Linux otherwise delivers datagrams of groups that other sockets of this host joined.
    if (ipv6)
        setOption(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0);
    else
        setOption(fd.get(), IPPROTO_IP, IP_MULTICAST_ALL, 0);

    const auto bindAddress = SocketEndpoint::make(ipv6 ? u"::"_s : u"0.0.0.0"_s, ssdpPort);
    if (!bindAddress || ::bind(fd.get(), bindAddress->address(), bindAddress->length()) != 0)
        cannotListen(u"The UPnP discovery port is unavailable."_s);

    if (ipv6)
        configureIPv6(fd.get(), address);
    else
        configureIPv4(fd.get(), address);

    m_descriptor = std::move(fd);
    const std::uint64_t generation = m_generation;
    m_reader = m_queue->watchReadable(m_descriptor.get(), [this, generation] {
        if (generation == m_generation)
            receive();
    });
}

void SSDPDiscovery::configureIPv4(int fd, const QString& address)
{
    m_group = QString::fromLatin1(ipv4Group);
    ip_mreq membership{};
    if (::inet_pton(AF_INET, ipv4Group, &membership.imr_multiaddr) != 1
        || ::inet_pton(AF_INET, address.toUtf8().constData(), &membership.imr_interface) != 1)
        invalidAddress();
    if (setOption(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, membership) != 0)
        cannotListen(u"The selected interface did not allow local discovery."_s);
    if (setOption(fd, IPPROTO_IP, IP_MULTICAST_IF, membership.imr_interface) != 0)
        cannotListen(u"The selected interface did not allow IPv4 discovery."_s);
    setOption<unsigned char>(fd, IPPROTO_IP, IP_MULTICAST_TTL, 2);
    setOption<unsigned char>(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 0);

    m_sendDescriptor = selectedSender(address);
    m_multicastDestination = SocketEndpoint::make(m_group, ssdpPort);
}

void SSDPDiscovery::configureIPv6(int fd, const QString& address)
{
    const auto parsed = IPv6Address::parse(address);
    if (!parsed)
        invalidAddress();
    const unsigned index = LocalNetwork::interfaceIndex(address);
    if (index == 0)
        cannotListen(u"The IPv6 network interface is no longer available."_s);
    const bool linkLocal = parsed->isLinkLocal();
    m_group = QString::fromLatin1(linkLocal ? linkLocalGroup : siteLocalGroup);

    const auto join = [&](const char* group) {
        ipv6_mreq membership{};
        if (::inet_pton(AF_INET6, group, &membership.ipv6mr_multiaddr) != 1)
            invalidAddress();
        membership.ipv6mr_interface = index;
        return setOption(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, membership) == 0;
    };
    if (!join(linkLocal ? linkLocalGroup : siteLocalGroup)
        || setOption(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, int(index)) != 0)
        cannotListen(u"The selected interface did not allow IPv6 discovery."_s);
    // Control points whose own address is link-local search on ff02::c even when ours is a
    // unique-local or global one; listen there too (announcements still go to ff05::c only).
    if (!linkLocal && !join(linkLocalGroup))
        qCInfo(lcDiscovery) << "could not also join" << linkLocalGroup << systemError(errno);
    setOption(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 1);
    setOption(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 0);

    m_sendDescriptor = selectedSender(address);
    m_multicastDestination = SocketEndpoint::make(m_group + u'%' + QString::number(index), ssdpPort);
}

UniqueFd SSDPDiscovery::selectedSender(const QString& address)
{
    const auto endpoint = SocketEndpoint::make(address, 0);
    if (!endpoint)
        invalidAddress();
    const bool ipv6 = endpoint->family() == AF_INET6;
    UniqueFd fd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd)
        cannotListen(u"The discovery sender could not start."_s);
    // Answers leave through the selected interface even where routing would pick another.
    if (const unsigned index = LocalNetwork::interfaceIndex(address); index != 0) {
        // Both options take the index in network byte order.
        const int result = setOption(fd.get(), ipv6 ? IPPROTO_IPV6 : IPPROTO_IP, ipv6 ? IPV6_UNICAST_IF : IP_UNICAST_IF,
                                     htonl(index));
        if (result != 0)
            cannotListen(u"The discovery sender could not bind to the selected interface ("_s % systemError(errno)
                         % u").");
    }
    if (::bind(fd.get(), endpoint->address(), endpoint->length()) != 0)
        cannotListen(u"The selected network address is no longer available."_s);
    return fd;
}

void SSDPDiscovery::advertise(bool withBurst)
{
    if (!m_descriptor && m_service) {
        try {
            openSockets(m_service->address, m_service->mediaPort);
        } catch (const Failure<StreamingError>& failure) {
            setWarning(u"Local discovery could not start. "_s + failure.sentence());
        }
    }
    if (withBurst)
        burst();
    else
        announce(true);
}

void SSDPDiscovery::burst()
{
    if (!m_descriptor)
        return;
    const double now = uptime();
    if (m_lastBurst > 0 && now - m_lastBurst < 1.0)
        return;
    m_lastBurst = now;
    announce(true);
    const std::uint64_t generation = m_generation;
    for (const auto delay : {1s, 3s}) {
        m_queue->after(delay, [this, generation] {
            if (generation == m_generation)
                announce(true);
        });
    }
}

void SSDPDiscovery::announce(bool alive)
{
    if (!m_descriptor || !m_service || !m_multicastDestination)
        return;
    const QString host = hostHeader();
    const QString server = NetworkIdentity::upnpServer();
    std::vector<int> errors;
    for (const QString& target : targets()) {
        errors.push_back(send(notifyMessage(host, target, usn(target), alive, m_service->location, server),
                              *m_multicastDestination, m_descriptor.get()));
    }
    if (!alive)
        return;
    if (const auto change = warningAfterAlive(errors))
        setWarning(*change);
}

QString SSDPDiscovery::hostHeader() const
{
    const QString host = m_group.contains(u':') ? u'[' + m_group + u']' : m_group;
    return host + u':' + QString::number(ssdpPort);
}

int SSDPDiscovery::send(const QByteArray& message, const SocketEndpoint& destination, int fd) const
{
    if (fd < 0)
        return EBADF;
    const ssize_t sent =
        ::sendto(fd, message.constData(), std::size_t(message.size()), MSG_NOSIGNAL, destination.address(),
                 destination.length());
    if (sent < 0)
        return errno;
    return sent < message.size() ? EIO : 0;
}

void SSDPDiscovery::receive()
{
    if (!m_descriptor)
        return;
    char buffer[receiveBufferSize];
    for (int count = 0; count < datagramsPerReadEvent; ++count) {
        sockaddr_storage sender{};
        socklen_t senderLength = sizeof sender;
        const ssize_t received = ::recvfrom(m_descriptor.get(), buffer, sizeof buffer, MSG_DONTWAIT,
                                            reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (received <= 0)
            return;
        if (received >= receiveBufferSize)
            continue;

        QString host;
        std::uint16_t port = 0;
        if (sender.ss_family == AF_INET6) {
            const auto& address = reinterpret_cast<const sockaddr_in6&>(sender);
            host = SocketSupport::host(address);
            port = ntohs(address.sin6_port);
        } else if (sender.ss_family == AF_INET) {
            const auto& address = reinterpret_cast<const sockaddr_in&>(sender);
            host = SocketSupport::host(address);
            port = ntohs(address.sin_port);
        } else {
            continue;
        }
        const QByteArrayView datagram(buffer, received);
        if (!LocalNetwork::isLocalAddress(host, false) || !QUtf8StringView(datagram).isValidUtf8())
            continue;

        const QStringList known = targets();
        const auto matched = searchTargets(datagram, known);
        if (!matched)
            continue;
        const QString key = host + u':' + QString::number(port) + matched->join(QString());
        if (!m_recentSearches.admit(key, uptime()) || !m_service)
            continue;

        const QString server = NetworkIdentity::upnpServer();
        SocketEndpoint destination;
        destination.storage = sender;
        for (const QString& target : *matched)
            send(searchResponse(m_service->location, server, target, usn(target)), destination,
                 m_sendDescriptor.get());
    }
}

void SSDPDiscovery::setWarning(std::optional<QString> warning)
{
    if (warning == m_warning)
        return;
    m_warning = std::move(warning);
    if (m_warning)
        qCWarning(lcDiscovery) << "discovery warning:" << *m_warning;
    else
        qCInfo(lcDiscovery) << "discovery warning cleared";
    if (m_warningChanged)
        m_warningChanged();
}

} // namespace corvane
