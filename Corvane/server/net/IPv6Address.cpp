#include "Corvane/server/net/IPv6Address.h"

#include <QByteArray>
#include <QList>

#include <arpa/inet.h>
#include <net/if.h>

namespace corvane {
namespace {

bool isZoneCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
        || c == '_';
}

// The zone as an unsigned 32-bit decimal number, if it is one.
std::optional<std::uint32_t> decimalZone(const QByteArray& zone)
{
    std::uint64_t value = 0;
    for (const char c : zone) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + std::uint64_t(c - '0');
        if (value > 0xFFFFFFFFull)
            return std::nullopt;
    }
    return std::uint32_t(value);
}

std::uint32_t indexOfZone(const QByteArray& zone)
{
    if (const std::optional<std::uint32_t> number = decimalZone(zone)) {
        if (*number == 0)
            return 0;
        char name[IF_NAMESIZE] = {};
        return ::if_indextoname(*number, name) ? *number : 0;
    }
    return ::if_nametoindex(zone.constData());
}

} // namespace

std::optional<IPv6Address> IPv6Address::parse(const QString& text)
{
    QByteArray utf8 = text.toUtf8();
    if (utf8.size() >= 2 && utf8.front() == '[' && utf8.back() == ']')
        utf8 = utf8.mid(1, utf8.size() - 2);
    if (utf8.contains('[') || utf8.contains(']') || utf8.size() > 128)
        return std::nullopt;

    const QList<QByteArray> pieces = utf8.split('%');
    if (pieces.isEmpty() || pieces.size() > 2)
        return std::nullopt;

    IPv6Address address;
    // inet_pton wants a terminated string; QByteArray keeps one, and an embedded NUL would
    // only make it read less, so reject that outright.
    if (pieces[0].contains('\0') || ::inet_pton(AF_INET6, pieces[0].constData(), address.bytes.data()) != 1)
        return std::nullopt;

    if (pieces.size() == 2) {
        const QByteArray& zone = pieces[1];
        if (zone.isEmpty() || zone.size() > 63)
            return std::nullopt;
        for (const char c : zone) {
            if (!isZoneCharacter(c))
                return std::nullopt;
        }
        address.scope = QString::fromLatin1(zone);
        address.scopeIndex = indexOfZone(zone);
    }

    char buffer[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET6, address.bytes.data(), buffer, sizeof buffer))
        return std::nullopt;
    address.literal = QString::fromLatin1(buffer);
    return address;
}

bool IPv6Address::isLoopback() const
{
    for (size_t i = 0; i < 15; ++i) {
        if (bytes[i] != 0)
            return false;
    }
    return bytes[15] == 1;
}

bool IPv6Address::isLinkLocal() const
{
    return bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;
}

bool IPv6Address::isUniqueLocal() const
{
    return (bytes[0] & 0xFE) == 0xFC;
}

bool IPv6Address::isGlobalUnicast() const
{
    return (bytes[0] & 0xE0) == 0x20;
}

} // namespace corvane
