#include "Corvane/server/net/IPv6Address.h"
#include "Corvane/server/net/LocalNetwork.h"
#include "tests/support/QtPrinting.h"

#include <gtest/gtest.h>

#include <net/if.h>

using namespace corvane;

namespace {

// The index of the loopback interface as zone text: a zone that names an existing interface
// by number, wherever the tests run.
QString loopbackIndexText()
{
    return QString::number(if_nametoindex("lo"));
}

} // namespace

namespace corvane {
void PrintTo(const NetworkInterface& value, std::ostream* os)
{
    *os << value.label().toStdString();
}
} // namespace corvane

TEST(LocalNetwork, PrivateIPv4IsStrictDottedDecimal)
{
    const struct {
        const char* address;
        bool withoutLoopback;
        bool withLoopback;
    } cases[] = {
        {"10.0.0.1", true, true},        {"172.16.0.1", true, true},      {"172.31.255.255", true, true},
        {"192.168.0.1", true, true},     {"10.255.255.255", true, true},  {"172.32.0.1", false, false},
        {"172.15.0.1", false, false},    {"192.169.0.1", false, false},   {"8.8.8.8", false, false},
        {"10.0.0.256", false, false},    {"10.00.0.1", false, false},     {"010.0.0.1", false, false},
        {"10.0.0", false, false},        {"10.0.0.1.", false, false},     {" 10.0.0.1", false, false},
        {"10.0.0.1 ", false, false},     {"10.0.0.+1", false, false},     {"10.0.0.0001", false, false},
        {"10..0.1", false, false},       {"127.0.0.1", false, true},      {"127.0.0.2", false, false},
        {"127.000.0.1", false, false},   {"::ffff:10.0.0.1", false, false}, {"", false, false},
        {"1\u0669.0.0.1", false, false}, // Arabic-Indic digit
    };
    for (const auto& c : cases) {
        const QString address = QString::fromUtf8(c.address);
        EXPECT_EQ(LocalNetwork::isPrivateIPv4(address, false), c.withoutLoopback) << c.address;
        EXPECT_EQ(LocalNetwork::isPrivateIPv4(address, true), c.withLoopback) << c.address;
    }
}

TEST(IPv6Address, ParsesLiteralsWithBracketsAndZones)
{
    const QString zone63(63, u'z');
    const struct {
        QString text;
        const char* literal;            // nullptr: does not parse
        std::optional<QString> scope;
    } cases[] = {
        {QStringLiteral("[fe80::1%en0]"), "fe80::1", QStringLiteral("en0")},
        {QStringLiteral("fe80::1%en0"), "fe80::1", QStringLiteral("en0")},
        {QStringLiteral("FE80:0:0:0:0:0:0:1"), "fe80::1", std::nullopt},
        {QStringLiteral("2001:DB8:0::1"), "2001:db8::1", std::nullopt},
        {QStringLiteral("::ffff:192.168.1.2"), "::ffff:192.168.1.2", std::nullopt},
        {QStringLiteral("::1"), "::1", std::nullopt},
        {QStringLiteral("[::]"), "::", std::nullopt},
        {QStringLiteral("fe80::1%wlp2s0.5_a-b"), "fe80::1", QStringLiteral("wlp2s0.5_a-b")},
        {QStringLiteral("fe80::1%") + zone63, "fe80::1", zone63},
        {QStringLiteral("fe80::1%"), nullptr, std::nullopt},
        {QStringLiteral("fe80::1%en0%en1"), nullptr, std::nullopt},
        {QStringLiteral("[fe80::1"), nullptr, std::nullopt},
        {QStringLiteral("fe80::1]"), nullptr, std::nullopt},
        {QStringLiteral("[[fe80::1]]"), nullptr, std::nullopt},
        {QStringLiteral("fe80::1%") + zone63 + u'z', nullptr, std::nullopt},
        {QStringLiteral("fe80::1%en 0"), nullptr, std::nullopt},
        {QStringLiteral("fe80::1%en/0"), nullptr, std::nullopt},
        {QStringLiteral("fe80::1%\u00e9"), nullptr, std::nullopt},
        {QStringLiteral("fe80::g"), nullptr, std::nullopt},
        {QStringLiteral("192.168.1.2"), nullptr, std::nullopt},
        {QStringLiteral("tv.local"), nullptr, std::nullopt},
        {QString(), nullptr, std::nullopt},
        {QStringLiteral("[]"), nullptr, std::nullopt},
        {QStringLiteral("::1") + QString(126, u' '), nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const std::optional<IPv6Address> address = IPv6Address::parse(c.text);
        if (!c.literal) {
            EXPECT_FALSE(address);
            continue;
        }
        ASSERT_TRUE(address);
        EXPECT_EQ(address->literal, QString::fromLatin1(c.literal));
        EXPECT_EQ(address->scope, c.scope);
    }

    const std::optional<IPv6Address> full = IPv6Address::parse(QStringLiteral("2001:db8::a:1"));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->bytes, (std::array<std::uint8_t, 16>{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0, 1}));
    EXPECT_TRUE(full->isGlobalUnicast());
    EXPECT_TRUE(IPv6Address::parse(QStringLiteral("::1"))->isLoopback());
    EXPECT_FALSE(IPv6Address::parse(QStringLiteral("::2"))->isLoopback());
    EXPECT_FALSE(IPv6Address::parse(QStringLiteral("1::1"))->isLoopback());
    EXPECT_TRUE(IPv6Address::parse(QStringLiteral("febf::1"))->isLinkLocal());
    EXPECT_FALSE(IPv6Address::parse(QStringLiteral("fec0::1"))->isLinkLocal());
    EXPECT_TRUE(IPv6Address::parse(QStringLiteral("fc00::1"))->isUniqueLocal());
    EXPECT_TRUE(IPv6Address::parse(QStringLiteral("fdff::1"))->isUniqueLocal());
    EXPECT_FALSE(IPv6Address::parse(QStringLiteral("fe00::1"))->isUniqueLocal());
    EXPECT_TRUE(IPv6Address::parse(QStringLiteral("3fff::1"))->isGlobalUnicast());
    EXPECT_FALSE(IPv6Address::parse(QStringLiteral("4000::1"))->isGlobalUnicast());
}

TEST(IPv6Address, ZonesResolveToExistingInterfacesOnly)
{
    const std::uint32_t loopback = if_nametoindex("lo");
    ASSERT_NE(loopback, 0u);
    const std::pair<QString, std::uint32_t> cases[] = {
        {QStringLiteral("fe80::1%lo"), loopback},
        {QStringLiteral("fe80::1%") + loopbackIndexText(), loopback},
        {QStringLiteral("fe80::1%00") + loopbackIndexText(), loopback},
        {QStringLiteral("fe80::1%0"), 0},
        {QStringLiteral("fe80::1%99999"), 0},
        {QStringLiteral("fe80::1%4294967296"), 0}, // not 32-bit: taken as a (missing) name
        {QStringLiteral("fe80::1%nosuchif0"), 0},
        {QStringLiteral("fe80::1"), 0},
    };
    for (const auto& [text, index] : cases)
        EXPECT_EQ(IPv6Address::parse(text)->scopeIndex, index) << text.toStdString();
}

TEST(LocalNetwork, LocalPeersAreOnTheLocalNetwork)
{
    const struct {
        QString address;
        bool allowLoopback;
        bool local;
    } cases[] = {
        {QStringLiteral("192.168.1.20"), false, true},
        {QStringLiteral("8.8.8.8"), false, false},
        {QStringLiteral("127.0.0.1"), true, true},
        {QStringLiteral("127.0.0.1"), false, false},
        {QStringLiteral("127.0.0.2"), true, false},
        {QStringLiteral("::1"), true, true},
        {QStringLiteral("[::1]"), true, true},
        {QStringLiteral("::1"), false, false},
        {QStringLiteral("::1%lo"), true, false},
        {QStringLiteral("fe80::1"), false, true},
        {QStringLiteral("fe80::1%lo"), false, true},
        {QStringLiteral("fe80::1%") + loopbackIndexText(), false, true},
        {QStringLiteral("fe80::1%nosuchif0"), false, false},
        {QStringLiteral("fd12::5"), false, true},
        {QStringLiteral("fd12::5%lo"), false, false},
        {QStringLiteral("2001:db8::1%lo"), false, false},
        {QStringLiteral("ff02::1"), false, false},
        {QStringLiteral("ff02::c"), true, false},
        {QStringLiteral("::ffff:192.168.1.2"), false, false},
        {QStringLiteral("::"), true, false},
        {QStringLiteral("fec0::1"), false, false},
        {QStringLiteral("tv.local"), true, false},
        {QString(), true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LocalNetwork::isLocalAddress(c.address, c.allowLoopback), c.local)
            << c.address.toStdString() << (c.allowLoopback ? " (loopback allowed)" : "");
}

TEST(LocalNetwork, SamePeerComparesBytesAndLinkLocalZones)
{
    const struct {
        QString a, b;
        bool same;
    } cases[] = {
        {QStringLiteral("fe80::1%en0"), QStringLiteral("fe80::1"), true},
        {QStringLiteral("fe80::1"), QStringLiteral("[FE80::1%en0]"), true},
        {QStringLiteral("fe80::1%en0"), QStringLiteral("fe80::1%en0"), true},
        {QStringLiteral("fe80::1%lo"), QStringLiteral("fe80::1%") + loopbackIndexText(), true},
        {QStringLiteral("fe80::1%nosuch1"), QStringLiteral("fe80::1%nosuch2"), false},
        {QStringLiteral("fe80::1%lo"), QStringLiteral("fe80::1%nosuch2"), false},
        {QStringLiteral("fe80::1"), QStringLiteral("fe80::2"), false},
        {QStringLiteral("2001:db8::1"), QStringLiteral("2001:DB8:0::1"), true},
        {QStringLiteral("fd12::5%a"), QStringLiteral("fd12::5%b"), true},
        {QStringLiteral("192.168.1.2"), QStringLiteral("192.168.1.2"), true},
        {QStringLiteral("192.168.1.2"), QStringLiteral("192.168.1.3"), false},
        {QStringLiteral("::ffff:192.168.1.2"), QStringLiteral("192.168.1.2"), false},
        {QStringLiteral("192.168.001.2"), QStringLiteral("192.168.1.2"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LocalNetwork::samePeer(c.a, c.b), c.same) << c.a.toStdString() << " / " << c.b.toStdString();
        EXPECT_EQ(LocalNetwork::samePeer(c.b, c.a), c.same) << c.b.toStdString() << " / " << c.a.toStdString();
    }
}

TEST(LocalNetwork, URLHostsBracketIPv6AndEncodeTheZone)
{
    const struct {
        const char* address;
        const char* withScope;
        const char* withoutScope;
    } cases[] = {
        {"fe80::1%en0", "[fe80::1%25en0]", "[fe80::1]"},
        {"[FE80:0::1%wlp2s0]", "[fe80::1%25wlp2s0]", "[fe80::1]"},
        {"FD12:0::5", "[fd12::5]", "[fd12::5]"},
        {"192.168.1.20", "192.168.1.20", "192.168.1.20"},
        {"tv.local", "tv.local", "tv.local"},
        {"fe80::1%", "fe80::1%", "fe80::1%"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LocalNetwork::urlHost(QString::fromLatin1(c.address), true), QString::fromLatin1(c.withScope));
        EXPECT_EQ(LocalNetwork::urlHost(QString::fromLatin1(c.address), false), QString::fromLatin1(c.withoutScope));
    }
}

TEST(LocalNetwork, OrdersInterfacesEthernetAndWiFiFirstThenIPv4ThenByName)
{
    using List = QList<NetworkInterface>;
    const auto sorted = [](List list) { return LocalNetwork::preferredInterfaces(std::move(list)); };

    EXPECT_EQ(sorted({{"bridge0", "192.168.2.1"}, {"en0", "fe80::20%en0"}, {"en0", "fd00::20"}, {"en0", "192.168.1.20"}}),
              (List{{"en0", "192.168.1.20"}, {"en0", "fd00::20"}, {"en0", "fe80::20%en0"}, {"bridge0", "192.168.2.1"}}));

    // Linux names: Ethernet "eth…"/"en…" and Wi-Fi "wl…" share the first class.
    EXPECT_EQ(sorted({{"br0", "10.1.0.1"},
                      {"wlp2s0", "fe80::3%wlp2s0"},
                      {"eth10", "10.0.0.10"},
                      {"wlan0", "fd00::30"},
                      {"eth2", "10.0.0.2"},
                      {"wlp2s0", "192.168.1.30"},
                      {"enp3s0", "172.16.0.3"},
                      {"bond0", "fd00::99"}}),
              (List{{"enp3s0", "172.16.0.3"},
                    {"eth2", "10.0.0.2"},
                    {"eth10", "10.0.0.10"},
                    {"wlp2s0", "192.168.1.30"},
                    {"wlan0", "fd00::30"},
                    {"wlp2s0", "fe80::3%wlp2s0"},
                    {"br0", "10.1.0.1"},
                    {"bond0", "fd00::99"}}));

    // Same name: plain text order of the addresses.
    EXPECT_EQ(sorted({{"eth0", "10.0.0.9"}, {"eth0", "10.0.0.10"}}), (List{{"eth0", "10.0.0.10"}, {"eth0", "10.0.0.9"}}));
    EXPECT_EQ(sorted({}), List{});

    const NetworkInterface wifi{"wlp2s0", "fe80::1c2b:3ff:fe4d:5e6f%wlp2s0"};
    EXPECT_EQ(wifi.id(), "wlp2s0:fe80::1c2b:3ff:fe4d:5e6f%wlp2s0");
    EXPECT_EQ(wifi.label(), QStringLiteral("wlp2s0 \u2014 fe80::1c2b:3ff:fe4d:5e6f%wlp2s0"));
    EXPECT_TRUE(wifi.isIPv6());
    EXPECT_FALSE((NetworkInterface{"eth0", "10.0.0.2"}).isIPv6());
}
