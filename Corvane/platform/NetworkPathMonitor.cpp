/*
 * Runs one thread that sleeps in poll() on an eventfd, for requests from other threads, and on a
 * netlink socket, for kernel messages. start(), stop() and the destructor change flags under
 * m_lock and then write to the eventfd. At the top of each pass the thread compares those flags
 * with m_active and opens or closes the socket itself. A report runs outside the lock, marked by
 * m_reporting so that stop() can wait for its end. The static readers touch none of this state.
 */
#include "Corvane/platform/NetworkPathMonitor.h"

#include <QFile>
#include <QLoggingCategory>
#include <QSet>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane::platform {
namespace {

Q_LOGGING_CATEGORY(lcPath, NetworkPathMonitor::threadLabel)

constexpr unsigned groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE
                            | RTMGRP_IPV6_ROUTE;

// The route files of the calling thread's own namespace (/proc/net names the process's).
QByteArray readProcNet(const char* name)
{
    QFile file(QStringLiteral("/proc/thread-self/net/") + QLatin1String(name));
    // A file that cannot be opened reads as empty, which the parsers below take as no routes.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace

NetworkPathMonitor::NetworkPathMonitor(std::function<void()> onReport)
    : m_onReport(std::move(onReport)), m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    // Started in the body, when every member is initialised, because run() uses the lock, the
    // flags and the eventfd at once.
    m_thread = std::thread([this] { run(); });
}

NetworkPathMonitor::~NetworkPathMonitor()
{
    {
        const std::lock_guard guard(m_lock);
        m_quit = true;
        m_wanted = false;
    }
    wake();
    m_thread.join();
    // Closed only after the join: until then the thread may still poll or read this descriptor.
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

void NetworkPathMonitor::start()
{
    {
        const std::lock_guard guard(m_lock);
        // A first start() finds m_wanted false and leaves m_restart false, since opening already
        // reports. A second one finds it true and asks for one more report.
        m_restart = m_wanted;
        m_wanted = true;
    }
    wake();
}

void NetworkPathMonitor::stop()
{
    std::unique_lock guard(m_lock);
    m_wanted = false;
    m_restart = false;
    // Lets the thread notice a stop() even when a start() has set m_wanted again before the thread
    // takes the lock.
    ++m_stops;
    guard.unlock();
    wake();
    guard.lock();
    // On the monitor's own thread the wait below could never end, because m_reporting is cleared
    // only after the callback returns.
    if (m_thread.get_id() == std::this_thread::get_id())
        return;
    m_idle.wait(guard, [this] { return !m_reporting; });
}

void NetworkPathMonitor::wake()
{
    // An eventfd adds up what is written, so several wakes before the thread reads it are answered
    // by one pass.
    const std::uint64_t one = 1;
    if (m_wakeFd >= 0)
        (void)!::write(m_wakeFd, &one, sizeof one);
}

bool NetworkPathMonitor::openSocket()
{
    m_socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (m_socket < 0) {
        qCWarning(lcPath) << "no route socket:" << std::strerror(errno);
        return false;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    if (::bind(m_socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        qCWarning(lcPath) << "the route socket could not subscribe:" << std::strerror(errno);
        ::close(m_socket);
        // With -1 here run() polls the eventfd alone, so start() and stop() still work without
        // kernel messages.
        m_socket = -1;
        return false;
    }
    return true;
}

void NetworkPathMonitor::run()
{
    // Linux limits a thread name to 15 bytes and the terminating null, and refuses longer ones.
    // The part after the last dot, "network-recovery", has 16, so the thread is named
    // "network-recover".
    const std::string name = std::string(threadLabel).substr(std::string(threadLabel).rfind('.') + 1).substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    for (;;) {
        bool report = false;
        std::uint64_t stops = 0;
        {
            const std::lock_guard guard(m_lock);
            if (m_quit)
                break;
            if (m_wanted && !m_active) {
                // Reports the path as it is even when the socket cannot be had.
                m_active = true;
                openSocket();
                report = true;
            } else if (!m_wanted && m_active) {
                m_active = false;
                if (m_socket >= 0)
                    ::close(m_socket);
                m_socket = -1;
            }
            if (m_wanted && m_restart) {
                m_restart = false;
                report = true;
            }
            // Remembered from the same locked section that read the flags, for the comparison just
            // before the report.
            stops = m_stops;
        }

        // The array is rebuilt in each pass because m_socket may have been opened or closed above.
        // A due report skips poll(), which could otherwise sleep without limit; pending events
        // stay queued for the next pass.
        std::array<pollfd, 2> watched{pollfd{m_wakeFd, POLLIN, 0}, pollfd{m_socket, POLLIN, 0}};
        if (!report) {
            const int ready = ::poll(watched.data(), m_socket >= 0 ? 2 : 1, -1);
            if (ready < 0 && errno != EINTR)
                break;
            if (watched[0].revents & POLLIN) {
                // Reading sets the eventfd's counter back to zero; left unread, it would make
                // every later poll() return at once.
                std::uint64_t count = 0;
                (void)!::read(m_wakeFd, &count, sizeof count);
            }
            if (m_socket >= 0 && (watched[1].revents & (POLLIN | POLLERR))) {
                // One report for the whole batch; an overflow (ENOBUFS) lost messages, and the
                // receiver's full re-read covers them.
                char buffer[16384];
                // Reads until the socket is empty, so three queued messages give one report. The
                // contents are not parsed: their arrival is all that counts.
                for (;;) {
                    const ssize_t got = ::recv(m_socket, buffer, sizeof buffer, MSG_DONTWAIT);
                    if (got > 0 || (got < 0 && errno == ENOBUFS)) {
                        report = true;
                        continue;
                    }
                    if (got < 0 && errno == EINTR)
                        continue;
                    break;
                }
            }
        }
        if (!report)
            continue;
        {
            std::lock_guard guard(m_lock);
            // Between the top of the pass and here the thread may have slept for long. A stop() in
            // that time discards the report, even if m_wanted is true again.
            if (!m_wanted || m_quit || m_stops != stops)
                continue;
            // Set in the same locked section as the check, so stop() either prevents this report
            // or sees the mark and waits. The callback then runs unlocked, and other threads can
            // still take m_lock.
            m_reporting = true;
        }
        if (m_onReport)
            m_onReport();
        {
            const std::lock_guard guard(m_lock);
            m_reporting = false;
        }
        m_idle.notify_all();
    }
    // Quitting leaves the loop before the branch that closes the socket, so one that is still open
    // is closed here.
    if (m_socket >= 0) {
        ::close(m_socket);
        m_socket = -1;
    }
}

QStringList NetworkPathMonitor::runningLinks()
{
    QStringList links;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return links;
    // getifaddrs() returns an entry for each address, so a link with an IPv4 and an IPv6 address
    // would otherwise be listed more than once.
    QSet<QString> seen;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_name || (entry->ifa_flags & IFF_LOOPBACK) || !(entry->ifa_flags & IFF_UP)
            || !(entry->ifa_flags & IFF_RUNNING))
            continue;
        const QString name = QString::fromUtf8(entry->ifa_name);
        if (seen.contains(name))
            continue;
        seen.insert(name);
        // The index tells a link from a later one of the same name: "eth0:2" becomes "eth0:7" when
        // the interface is made anew.
        links.append(name + u':' + QString::number(::if_nametoindex(entry->ifa_name)));
    }
    ::freeifaddrs(list);
    // Sorted so that two readings of the same links compare equal whatever order the kernel used.
    links.sort();
    return links;
}

QStringList NetworkPathMonitor::defaultGateways()
{
    QStringList gateways;
    // IPv4: Iface Destination Gateway Flags RefCnt Use Metric Mask ..., addresses in hex as
    // the kernel stores them.
    const QList<QByteArray> ipv4 = readProcNet("route").split('\n');
    // Row 0 holds the column titles.
    for (qsizetype i = 1; i < ipv4.size(); ++i) {
        const QList<QByteArray> fields = ipv4.at(i).simplified().split(' ');
        // A default route has both destination and mask zero; a zero destination with another mask
        // covers only part of the address space.
        if (fields.size() < 8 || fields.at(1) != "00000000" || fields.at(7) != "00000000")
            continue;
        bool ok = false;
        // The hex text is the address as a native integer, so it goes into s_addr without a byte
        // swap. On a little-endian machine "0101A8C0" is 192.168.1.1. Zero means a route with no
        // gateway.
        const quint32 raw = fields.at(2).toUInt(&ok, 16);
        if (!ok || raw == 0)
            continue;
        in_addr address{};
        address.s_addr = raw;
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &address, text, sizeof text))
            gateways.append(QString::fromLatin1(text));
    }
    // IPv6: destination, its prefix length, source, its prefix length, next hop, metric,
    // use, references, flags, device.
    for (const QByteArray& line : readProcNet("ipv6_route").split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 10 || fields.at(0) != QByteArray(32, '0') || fields.at(1) != "00"
            || fields.at(4) == QByteArray(32, '0'))
            continue;
        // Unlike the IPv4 file, this one prints the bytes in network order, so they are copied as
        // they stand.
        const QByteArray hop = QByteArray::fromHex(fields.at(4));
        if (hop.size() != 16)
            continue;
        in6_addr address{};
        std::memcpy(&address, hop.constData(), 16);
        char text[INET6_ADDRSTRLEN] = {};
        if (!::inet_ntop(AF_INET6, &address, text, sizeof text))
            continue;
        QString gateway = QString::fromLatin1(text);
        // A link-local address is ambiguous without its interface: fe80::1 may exist on several
        // links, so the text becomes "fe80::1%eth0".
        if (IN6_IS_ADDR_LINKLOCAL(&address))
            gateway += u'%' + QString::fromUtf8(fields.at(9));
        gateways.append(gateway);
    }
    gateways.sort();
    // The same gateway can appear in several default routes, for instance with different metrics.
    gateways.removeDuplicates();
    return gateways;
}

} // namespace corvane::platform
