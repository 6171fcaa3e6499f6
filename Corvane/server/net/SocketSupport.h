#pragma once

#include <QString>

#include <netinet/in.h>

#include <cstdint>
#include <optional>

namespace corvane {

// Numeric texts of socket addresses and the IPv4 socket address of a dotted text.
namespace SocketSupport {

// The dotted text of an IPv4 socket address; empty when it cannot be written.
QString host(const sockaddr_in& address);
// The numeric host text of an IPv6 socket address; a scoped address comes out with "%" and
// its interface name (fe80::1%eth0). Empty when it cannot be written.
QString host(const sockaddr_in6& address);

// An IPv4 socket address (port in network order) for a dotted text inet_pton accepts.
std::optional<sockaddr_in> address(const QString& host, std::uint16_t port);

} // namespace SocketSupport
} // namespace corvane
