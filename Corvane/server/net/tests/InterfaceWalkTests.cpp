// The interface walk and the address rules that read the system's interface list, proven on
// the two-host rig: the "server" host gets interfaces of many kinds and addresses of many
// kinds, and the walk runs inside it.
#include "Corvane/server/net/IPv6Address.h"
#include "Corvane/server/net/LocalNetwork.h"
#include "Corvane/server/net/SocketEndpoint.h"
#include "Corvane/server/net/SocketSupport.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/netrig/NetRig.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

using namespace corvane;
using namespace corvane::test;

namespace corvane {
void PrintTo(const NetworkInterface& value, std::ostream* os)
{
    *os << value.label().toStdString();
}
} // namespace corvane

namespace {

class InterfaceWalk : public NetRigTest {
protected:
    void SetUp() override
    {
        NetRigTest::SetUp();
        if (!rig)
            return;
        const NetHost host = NetHost::server;
        rig->addLinkPair(host, "wlp2s0", "veth9");
        rig->addLinkPair(host, "docker0", "enp3s0");
        rig->addLinkPair(host, "virbr0", "tun0");
        rig->addLinkPair(host, "br0", "wlan0");
        rig->addLinkPair(host, "eth9", "eth10");
        rig->ipBatch(host, {
            // The rig's Ethernet link already has 10.203.0.1/24, fd63:7276::1/64 and fe80::1/64.
            "address add 203.0.113.5/24 dev eth1",         // public IPv4: never listed
            "address add 2001:db8:1::1/64 dev eth1 nodad", // global unicast: listed
            "address add fec0::1/64 dev eth1 nodad",       // old site-local: never listed
            // Wi-Fi named as Linux names it, its peer a "veth…" that the walk skips. It
            // repeats eth1's IPv4, ULA and link-local addresses.
            "address add 192.168.50.2/24 dev wlp2s0",
            "address add 10.203.0.1/24 dev wlp2s0",
            "address add fd63:7276::1/64 dev wlp2s0 nodad",
            "address add fe80::1/64 dev wlp2s0 nodad",
            "address add 192.168.60.1/24 dev veth9",
            // Container and virtual-machine bridges and tunnels are skipped by name.
            "address add 172.17.0.1/16 dev docker0",
            "address add 172.18.0.2/16 dev enp3s0",
            "address add fd00:18::2/64 dev enp3s0 nodad",
            "address add 192.168.122.1/24 dev virbr0",
            "address add 192.168.123.1/24 dev tun0",
            // Another bridge (not Ethernet or Wi-Fi by name: listed last) and a Wi-Fi with
            // only a link-local address.
            "address add 192.168.2.1/24 dev br0",
            "address add fe80::5/64 dev wlan0 nodad",
            // An Ethernet without carrier (its peer is down) is not running: skipped.
            "address add 192.168.70.1/24 dev eth9",
            "link set eth10 down",
        });
        rig->waitForAddresses(host);
    }
};

} // namespace

TEST_F(InterfaceWalk, ListsUsableAddressesInPreferredOrder)
{
    const QList<NetworkInterface> listed = rig->inside(NetHost::server, [] { return LocalNetwork::interfaces(); });
    EXPECT_EQ(listed, (QList<NetworkInterface>{
                          {"enp3s0", "172.18.0.2"},
                          {"eth1", "10.203.0.1"},
                          {"wlp2s0", "192.168.50.2"},
                          {"enp3s0", "fd00:18::2"},
                          {"eth1", "2001:db8:1::1"},
                          {"eth1", "fd63:7276::1"},
                          {"eth1", "fe80::1%eth1"},
                          {"wlan0", "fe80::5%wlan0"},
                          {"wlp2s0", "fe80::1%wlp2s0"},
                          {"br0", "192.168.2.1"},
                      }));

    // The TV host has only its side of the link.
    const QList<NetworkInterface> tv = rig->inside(NetHost::tv, [] { return LocalNetwork::interfaces(); });
    EXPECT_EQ(tv, (QList<NetworkInterface>{{"eth1", "10.203.0.2"}, {"eth1", "fd63:7276::2"}, {"eth1", "fe80::2%eth1"}}));
}

TEST_F(InterfaceWalk, GlobalPeersAreLocalInsideAnInterfacePrefix)
{
    const auto local = [&](const char* address) {
        return rig->inside(NetHost::server, [address] { return LocalNetwork::isLocalAddress(QString::fromLatin1(address), false); });
    };
    EXPECT_TRUE(local("2001:db8:1::99"));
    EXPECT_TRUE(local("2001:db8:1:0:ffff:ffff:ffff:ffff"));
    EXPECT_FALSE(local("2001:db8:1:1::1"));
    EXPECT_FALSE(local("2001:db8:2::1"));
    EXPECT_FALSE(local("2001:db8:1::99%eth1"));
    EXPECT_TRUE(local("fe80::77%wlp2s0"));
    // The TV host has no such prefix and no such interface.
    EXPECT_FALSE(rig->inside(NetHost::tv, [] { return LocalNetwork::isLocalAddress(QStringLiteral("2001:db8:1::99"), false); }));
    EXPECT_FALSE(rig->inside(NetHost::tv, [] { return LocalNetwork::isLocalAddress(QStringLiteral("fe80::77%wlp2s0"), false); }));
}

TEST_F(InterfaceWalk, FindsTheInterfaceOfAnAddress)
{
    rig->inside(NetHost::server, [] {
        const std::uint32_t eth1 = if_nametoindex("eth1");
        const std::uint32_t wifi = if_nametoindex("wlp2s0");
        ASSERT_NE(eth1, 0u);
        ASSERT_NE(wifi, 0u);
        const std::pair<const char*, std::uint32_t> cases[] = {
            {"10.203.0.1", eth1},       // on two interfaces: the first one reported
            {"192.168.50.2", wifi},
            {"FD63:7276:0::1", eth1},   // IPv6 compares by bytes
            {"2001:db8:1::1", eth1},
            {"fe80::1", eth1},          // no zone: the first interface with those bytes
            {"fe80::1%wlp2s0", wifi},   // a zone decides by itself
            {"fe80::9%wlp2s0", wifi},
            {"192.168.60.1", 0},        // only on a skipped interface
            {"192.168.70.1", 0},        // only on an interface without carrier
            {"203.0.113.5", 0},         // public: never a record
            {"8.8.8.8", 0},
            {"tv.local", 0},
        };
        for (const auto& [address, index] : cases)
            EXPECT_EQ(LocalNetwork::interfaceIndex(QString::fromLatin1(address)), index) << address;

        // Zones of two different existing interfaces name different peers.
        EXPECT_FALSE(LocalNetwork::samePeer(QStringLiteral("fe80::1%eth1"), QStringLiteral("fe80::1%wlp2s0")));
        EXPECT_TRUE(LocalNetwork::samePeer(QStringLiteral("fe80::1%eth1"), QStringLiteral("fe80::1%") + QString::number(eth1)));
        EXPECT_EQ(IPv6Address::parse(QStringLiteral("[fe80::1%eth1]"))->scopeIndex, eth1);
    });
}

TEST_F(InterfaceWalk, ScopedEndpointsCarryTrafficBetweenTheHosts)
{
    // The server listens on its link-local address, the TV connects to it through a zone:
    // both endpoints come from SocketEndpoint, the peer's text from SocketSupport.
    const int listener = rig->inside(NetHost::server, [] {
        const std::optional<SocketEndpoint> endpoint = SocketEndpoint::make(QStringLiteral("fe80::1%eth1"), 8765);
        EXPECT_TRUE(endpoint);
        const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::bind(fd, endpoint->address(), endpoint->length()), 0) << std::strerror(errno);
        EXPECT_EQ(::listen(fd, 1), 0);
        return fd;
    });
    const bool connected = rig->inside(NetHost::tv, [] {
        const std::optional<SocketEndpoint> endpoint = SocketEndpoint::make(QStringLiteral("[fe80::1%eth1]"), 8765);
        if (!endpoint)
            return false;
        const int fd = ::socket(endpoint->family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool ok = ::connect(fd, endpoint->address(), endpoint->length()) == 0;
        ::close(fd);
        return ok;
    });
    EXPECT_TRUE(connected);
    pollfd ready{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 2000), 1);
    sockaddr_in6 peer{};
    socklen_t length = sizeof peer;
    const int client = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    ASSERT_GE(client, 0);
    // Interface names resolve in the namespace of the thread that asks.
    const QString text = rig->inside(NetHost::server, [&] { return SocketSupport::host(peer); });
    EXPECT_EQ(text, "fe80::2%eth1");
    EXPECT_TRUE(rig->inside(NetHost::server, [&] { return LocalNetwork::isLocalAddress(text, false); }));
    ::close(client);
    ::close(listener);
}
