#include "tests/support/netrig/NetRig.h"

#include "tests/support/QtPrinting.h"

#include <QFileInfo>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

using namespace corvane::test;

namespace {

// A socket address from numeric text (IPv4, or IPv6 with an optional "%zone").
sockaddr_storage socketAddress(const QString& host, uint16_t port, socklen_t& length)
{
    sockaddr_storage storage{};
    const QByteArray text = host.section(u'%', 0, 0).toLatin1();
    if (host.contains(u':')) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET6, text.constData(), &a->sin6_addr), 1);
        if (host.contains(u'%'))
            a->sin6_scope_id = if_nametoindex(host.section(u'%', 1).toLatin1().constData());
        length = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET, text.constData(), &a->sin_addr), 1);
        length = sizeof(sockaddr_in);
    }
    return storage;
}

// A socket bound to the wildcard address and `port` (a dual-stack one for AF_INET6), in
// the namespace of the calling thread.
int boundSocket(int family, int type, uint16_t port)
{
    const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    socklen_t length = 0;
    const sockaddr_storage any = socketAddress(family == AF_INET6 ? QStringLiteral("::") : QStringLiteral("0.0.0.0"), port, length);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&any), length), 0) << std::strerror(errno);
    if (type == SOCK_STREAM) {
        EXPECT_EQ(::listen(fd, 8), 0);
    }
    return fd;
}

bool readable(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1;
}

} // namespace

class NetRigSelfTest : public NetRigTest {};

TEST_F(NetRigSelfTest, TheHostsReachEachOtherOverEveryAddressKind)
{
    // A dual-stack listener made inside the server host keeps that host's namespace.
    const int listener = rig->inside(NetHost::server, [] { return boundSocket(AF_INET6, SOCK_STREAM, 18080); });
    ASSERT_GE(listener, 0);

    for (const QString& address : {rig->server().ipv4, rig->server().ipv6, rig->server().linkLocal}) {
        SCOPED_TRACE(address.toStdString());
        const bool connected = rig->inside(NetHost::tv, [&] {
            socklen_t length = 0;
            const sockaddr_storage target = socketAddress(address, 18080, length);
            const int fd = ::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&target), length) == 0;
            ::close(fd);
            return ok;
        });
        EXPECT_TRUE(connected);
        ASSERT_TRUE(readable(listener, 2000));
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        const int accepted = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
        EXPECT_GE(accepted, 0);
        ::close(accepted);
    }
    ::close(listener);
}

TEST_F(NetRigSelfTest, MulticastFromTheTVReachesTheServer)
{
    const int receiver = rig->inside(NetHost::server, [this] {
        const int fd = boundSocket(AF_INET, SOCK_DGRAM, 1900);
        ip_mreqn group{};
        inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
        group.imr_ifindex = int(if_nametoindex(rig->server().interfaceName.toLatin1().constData()));
        EXPECT_EQ(::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group), 0) << std::strerror(errno);
        return fd;
    });
    rig->inside(NetHost::tv, [] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(1900);
        inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
        const char message[] = "M-SEARCH * HTTP/1.1\r\n\r\n";
        EXPECT_EQ(::sendto(fd, message, sizeof message - 1, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&group), sizeof group),
                  ssize_t(sizeof message - 1))
            << std::strerror(errno);
        ::close(fd);
    });
    ASSERT_TRUE(readable(receiver, 2000));
    char buffer[64] = {};
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    EXPECT_GT(::recvfrom(receiver, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength), 0);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    EXPECT_EQ(QString::fromLatin1(text), rig->tv().ipv4);
    ::close(receiver);
}

TEST_F(NetRigSelfTest, ProgramsRunInsideAHostAndTalkToTheOther)
{
    const ProcessResult addresses = rig->run(NetHost::tv, QStringLiteral("ip"), {QStringLiteral("-brief"), QStringLiteral("address")});
    EXPECT_EQ(addresses.exitCode, 0);
    EXPECT_TRUE(addresses.standardOutput.contains("10.203.0.2/24")) << addresses.standardOutput.toStdString();
    EXPECT_TRUE(addresses.standardOutput.contains("fe80::2/64")) << addresses.standardOutput.toStdString();
    EXPECT_FALSE(addresses.standardOutput.contains("tentative"));

    // curl in the TV host fetches from a thread that serves inside the server host.
    std::future<QByteArray> served = rig->startInside(NetHost::server, [] {
        const int fd = boundSocket(AF_INET, SOCK_STREAM, 8765);
        QByteArray head;
        if (readable(fd, 10000)) {
            const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            char buffer[2048];
            while (!head.contains("\r\n\r\n") && readable(client, 5000)) {
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                head.append(buffer, n);
            }
            const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
            ::send(client, answer, sizeof answer - 1, MSG_NOSIGNAL);
            ::close(client);
        }
        ::close(fd);
        return head;
    });
    const ProcessResult fetched = rig->run(NetHost::tv, QStringLiteral("curl"),
                                           {QStringLiteral("-sS"), QStringLiteral("--max-time"), QStringLiteral("10"),
                                            QStringLiteral("http://10.203.0.1:8765/media/x")});
    EXPECT_EQ(fetched.exitCode, 0) << fetched.standardError.toStdString();
    EXPECT_EQ(fetched.standardOutput, QByteArray("hello"));
    EXPECT_TRUE(served.get().startsWith("GET /media/x HTTP/1.1\r\nHost: 10.203.0.1:8765\r\n"));
}

TEST_F(NetRigSelfTest, EverythingIsRemovedAfterwardsAndLeftoversAreSwept)
{
    const QString server = QStringLiteral("/run/netns/") + rig->server().namespaceName;
    const QString tv = QStringLiteral("/run/netns/") + rig->tv().namespaceName;
    ASSERT_TRUE(QFileInfo::exists(server));
    std::unique_ptr<QProcess> sleeper = rig->start(NetHost::tv, QStringLiteral("sleep"), {QStringLiteral("60")});

    rig.reset();
    EXPECT_FALSE(QFileInfo::exists(server));
    EXPECT_FALSE(QFileInfo::exists(tv));
    EXPECT_TRUE(sleeper->waitForFinished(5000)) << "a program left running inside the rig";

    // A namespace left by a rig whose process died is removed by the next rig.
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    const QString leftover = QStringLiteral("cvrig-%1-1-server").arg(child);
    ASSERT_EQ(runProcess(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("add"), leftover}).exitCode, 0);
    rig = std::make_unique<NetRig>();
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/run/netns/") + leftover));
}
