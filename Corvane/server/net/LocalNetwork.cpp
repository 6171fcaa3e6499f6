#include "Corvane/server/net/LocalNetwork.h"

#include "Corvane/platform/TextServices.h"
#include "Corvane/server/net/IPv6Address.h"
#include "Corvane/server/net/SocketSupport.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace corvane::LocalNetwork {
namespace {

// One usable address found by the interface walk.
struct InterfaceRecord {
    QString name;
    QString address;
    std::optional<std::array<std::uint8_t, 16>> netmask; // IPv6 prefix mask only
};

// Names of virtual, tunnel, container and loopback interfaces that never carry the server.
constexpr const char16_t* skippedPrefixes[] = {
    u"lo", u"utun", u"tun", u"tap", u"awdl", u"llw", u"p2p", u"ipsec", u"docker", u"veth", u"virbr",
};

// Ethernet ("eth0", "enp3s0", "eno1", "ens33", "enx…") and Wi-Fi ("wlan0", "wlp2s0") names.
constexpr const char16_t* preferredPrefixes[] = {u"en", u"eth", u"wl"};

template <size_t N>
bool hasAnyPrefix(const QString& name, const char16_t* const (&prefixes)[N])
{
    return std::any_of(std::begin(prefixes), std::end(prefixes),
                       [&](const char16_t* prefix) { return name.startsWith(QStringView(prefix)); });
}

std::vector<InterfaceRecord> interfaceRecords()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return {};
    const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> release(list, ::freeifaddrs);

    std::vector<InterfaceRecord> records;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || !entry->ifa_name)
            continue;
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6)
            continue;
        if ((entry->ifa_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING) || (entry->ifa_flags & IFF_LOOPBACK))
            continue;
        const QString name = QString::fromUtf8(entry->ifa_name);
        if (hasAnyPrefix(name, skippedPrefixes))
            continue;

        InterfaceRecord record{name, {}, std::nullopt};
        if (family == AF_INET) {
            record.address = SocketSupport::host(*reinterpret_cast<const sockaddr_in*>(entry->ifa_addr));
            if (!isPrivateIPv4(record.address, false))
                continue;
        } else {
            const std::optional<IPv6Address> address =
                IPv6Address::parse(SocketSupport::host(*reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)));
            if (!address)
                continue;
            if (address->isLinkLocal())
                record.address = address->literal + u'%' + name;
            else if (address->isUniqueLocal() || address->isGlobalUnicast())
                record.address = address->literal;
            else
                continue;
            if (entry->ifa_netmask && entry->ifa_netmask->sa_family == AF_INET6) {
                const auto* mask = reinterpret_cast<const sockaddr_in6*>(entry->ifa_netmask);
                std::array<std::uint8_t, 16> bytes{};
                std::copy(std::begin(mask->sin6_addr.s6_addr), std::end(mask->sin6_addr.s6_addr), bytes.begin());
                record.netmask = bytes;
            }
        }
        const bool known = std::any_of(records.begin(), records.end(),
                                       [&](const InterfaceRecord& other) { return other.address == record.address; });
        if (!known)
            records.push_back(std::move(record));
    }
    return records;
}

bool isLinkLocalText(const QString& address)
{
    const std::optional<IPv6Address> parsed = IPv6Address::parse(address);
    return parsed && parsed->isLinkLocal();
}

// Whether `a` comes before `b` in the preferred order.
bool comesBefore(const NetworkInterface& a, const NetworkInterface& b)
{
    const bool aPreferred = hasAnyPrefix(a.name, preferredPrefixes);
    if (aPreferred != hasAnyPrefix(b.name, preferredPrefixes))
        return aPreferred;
    if (a.isIPv6() != b.isIPv6())
        return !a.isIPv6();
    const bool aLinkLocal = isLinkLocalText(a.address);
    if (aLinkLocal != isLinkLocalText(b.address))
        return !aLinkLocal;
    if (a.name != b.name) {
        const int order = platform::compareNumericCaseInsensitive(a.name, b.name);
        // Names that differ only in case still need a fixed order for the sort to be sound.
        return order != 0 ? order < 0 : a.name < b.name;
    }
    return a.address < b.address;
}

// A private IPv4 part: 1 to 3 ASCII digits, no leading zero, at most 255.
std::optional<int> ipv4Part(QStringView part)
{
    if (part.isEmpty() || part.size() > 3 || (part.size() > 1 && part[0] == u'0'))
        return std::nullopt;
    int value = 0;
    for (const QChar c : part) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c.unicode() - u'0');
    }
    return value <= 255 ? std::optional<int>(value) : std::nullopt;
}

} // namespace

QList<NetworkInterface> interfaces()
{
    QList<NetworkInterface> list;
    for (InterfaceRecord& record : interfaceRecords())
        list.append(NetworkInterface{std::move(record.name), std::move(record.address)});
    return preferredInterfaces(std::move(list));
}

QList<NetworkInterface> preferredInterfaces(QList<NetworkInterface> interfaces)
{
    std::stable_sort(interfaces.begin(), interfaces.end(), comesBefore);
    return interfaces;
}

bool isPrivateIPv4(const QString& address, bool allowLoopback)
{
    const QList<QStringView> parts = QStringView(address).split(u'.');
    if (parts.size() != 4)
        return false;
    int numbers[4];
    for (int i = 0; i < 4; ++i) {
        const std::optional<int> value = ipv4Part(parts[i]);
        if (!value)
            return false;
        numbers[i] = *value;
    }
    if (numbers[0] == 10 || (numbers[0] == 192 && numbers[1] == 168)
        || (numbers[0] == 172 && numbers[1] >= 16 && numbers[1] <= 31))
        return true;
    return allowLoopback && address == QLatin1String("127.0.0.1");
}

bool isLocalAddress(const QString& address, bool allowLoopback)
{
    if (isPrivateIPv4(address, allowLoopback))
        return true;
    const std::optional<IPv6Address> parsed = IPv6Address::parse(address);
    if (!parsed)
        return false;
    if (parsed->isLoopback())
        return allowLoopback && !parsed->scope;
    if (parsed->isLinkLocal())
        return !parsed->scope || parsed->scopeIndex != 0;
    if (parsed->scope)
        return false;
    if (parsed->isUniqueLocal())
        return true;
    if (!parsed->isGlobalUnicast())
        return false;
    for (const InterfaceRecord& record : interfaceRecords()) {
        const std::optional<IPv6Address> own = IPv6Address::parse(record.address);
        if (!own || !record.netmask)
            continue;
        const std::array<std::uint8_t, 16>& mask = *record.netmask;
        if (std::all_of(mask.begin(), mask.end(), [](std::uint8_t b) { return b == 0; }))
            continue;
        bool inside = true;
        for (size_t i = 0; i < 16 && inside; ++i)
            inside = ((parsed->bytes[i] ^ own->bytes[i]) & mask[i]) == 0;
        if (inside)
            return true;
    }
    return false;
}

bool samePeer(const QString& a, const QString& b)
{
    const std::optional<IPv6Address> first = IPv6Address::parse(a);
    const std::optional<IPv6Address> second = IPv6Address::parse(b);
    if (!first || !second)
        return a == b;
    if (first->bytes != second->bytes)
        return false;
    if (!first->isLinkLocal())
        return true;
    if (!first->scope || !second->scope || *first->scope == *second->scope)
        return true;
    return first->scopeIndex != 0 && first->scopeIndex == second->scopeIndex;
}

bool sameHost(const QString& a, const QString& b)
{
    const std::optional<IPv6Address> first = IPv6Address::parse(a);
    const std::optional<IPv6Address> second = IPv6Address::parse(b);
    if (first && second)
        return first->bytes == second->bytes;
    return a == b;
}

QString urlHost(const QString& address, bool includeScope)
{
    const std::optional<IPv6Address> parsed = IPv6Address::parse(address);
    if (!parsed)
        return address;
    if (includeScope && parsed->scope)
        return u'[' + parsed->literal + QStringLiteral("%25") + *parsed->scope + u']';
    return u'[' + parsed->literal + u']';
}

std::uint32_t interfaceIndex(const QString& address)
{
    const std::optional<IPv6Address> parsed = IPv6Address::parse(address);
    if (parsed && parsed->scopeIndex != 0)
        return parsed->scopeIndex;
    for (const InterfaceRecord& record : interfaceRecords()) {
        const std::optional<IPv6Address> own = parsed ? IPv6Address::parse(record.address) : std::nullopt;
        const bool matches = own ? own->bytes == parsed->bytes : record.address == address;
        if (matches)
            return ::if_nametoindex(record.name.toUtf8().constData());
    }
    return 0;
}

} // namespace corvane::LocalNetwork
