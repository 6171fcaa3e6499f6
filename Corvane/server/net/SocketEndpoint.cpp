#include "Corvane/server/net/SocketEndpoint.h"

#include "Corvane/server/net/IPv6Address.h"
#include "Corvane/server/net/SocketSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace corvane {

std::optional<SocketEndpoint> SocketEndpoint::make(const QString& host, std::uint16_t port)
{
    SocketEndpoint endpoint;
    if (const std::optional<sockaddr_in> v4 = SocketSupport::address(host, port)) {
        std::memcpy(&endpoint.storage, &*v4, sizeof *v4);
        return endpoint;
    }
    const std::optional<IPv6Address> v6 = IPv6Address::parse(host);
    if (!v6 || (v6->scope && v6->scopeIndex == 0))
        return std::nullopt;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_scope_id = v6->scopeIndex;
    if (::inet_pton(AF_INET6, v6->literal.toLatin1().constData(), &address.sin6_addr) != 1)
        return std::nullopt;
    std::memcpy(&endpoint.storage, &address, sizeof address);
    return endpoint;
}

socklen_t SocketEndpoint::length() const
{
    return storage.ss_family == AF_INET6 ? socklen_t(sizeof(sockaddr_in6)) : socklen_t(sizeof(sockaddr_in));
}

} // namespace corvane
