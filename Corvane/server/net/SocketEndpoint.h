#pragma once

#include <QString>

#include <sys/socket.h>

#include <cstdint>
#include <optional>

namespace corvane {

// An IPv4 or scoped IPv6 socket address made from a numeric host text and a port, ready
// for bind, connect and sendto.
struct SocketEndpoint {
    // A dotted IPv4 text gives an IPv4 address; an IPv6 literal (brackets and zone allowed)
    // gives an IPv6 address whose scope id is the zone's interface index. Nothing for host
    // names, for other text and for a zone that names no interface.
    static std::optional<SocketEndpoint> make(const QString& host, std::uint16_t port);

    int family() const { return storage.ss_family; }
    const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&storage); }
    // 28 for IPv6, 16 otherwise: the length to pass with address().
    socklen_t length() const;

    sockaddr_storage storage{};
};

} // namespace corvane
