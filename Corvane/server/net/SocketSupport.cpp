#include "Corvane/server/net/SocketSupport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

namespace corvane::SocketSupport {

QString host(const sockaddr_in& address)
{
    char buffer[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &address.sin_addr, buffer, sizeof buffer))
        return {};
    return QString::fromLatin1(buffer);
}

QString host(const sockaddr_in6& address)
{
    char buffer[NI_MAXHOST] = {};
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, buffer, sizeof buffer, nullptr, 0,
                      NI_NUMERICHOST)
        != 0)
        return {};
    return QString::fromUtf8(buffer);
}

std::optional<sockaddr_in> address(const QString& host, std::uint16_t port)
{
    const QByteArray text = host.toUtf8();
    sockaddr_in result{};
    if (text.contains('\0') || ::inet_pton(AF_INET, text.constData(), &result.sin_addr) != 1)
        return std::nullopt;
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    return result;
}

} // namespace corvane::SocketSupport
