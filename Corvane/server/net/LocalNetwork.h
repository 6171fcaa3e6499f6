#pragma once

#include "Corvane/server/net/NetworkInterface.h"

#include <QList>
#include <QString>

#include <cstdint>

namespace corvane {

// What "local" means: which interfaces may carry the media server and in which order they
// are offered, which peers count as local, when two address texts name the same peer, and
// how an address is written into a URL. Stateless; operations that need the interface list
// read it anew on every call (in the calling thread's network namespace), so a changed
// network is seen at once. Safe on any thread.
namespace LocalNetwork {

// The usable interface addresses in preferred order (the first is the default choice).
// Interfaces that are down, not running, loopback or virtual (names beginning "lo", "utun",
// "tun", "tap", "awdl", "llw", "p2p", "ipsec", "docker", "veth", "virbr") are skipped, and so
// are public IPv4 addresses and IPv6 addresses that are neither link-local, unique local
// nor global unicast. An address on several interfaces is listed once, under the first one
// the system reports; a link-local address is listed once per interface (its zone differs).
QList<NetworkInterface> interfaces();

// Stable sort into the preferred order: Ethernet and Wi-Fi names first ("en…", "eth…",
// "wl…"), then IPv4 before IPv6, link-local last, then names in natural order (eth2 before
// eth10), then address text.
QList<NetworkInterface> preferredInterfaces(QList<NetworkInterface> interfaces);

// True for 10/8, 172.16/12 and 192.168/16 written in strict dotted decimal (no leading
// zeros, four parts); with `allowLoopback` also for exactly "127.0.0.1".
bool isPrivateIPv4(const QString& address, bool allowLoopback);

// Whether a peer address counts as being on the local network: a private IPv4 address,
// a link-local IPv6 address (without a zone, or with one that names an existing interface),
// a unique-local IPv6 address without a zone, ::1 without a zone when loopback is allowed,
// or a global unicast IPv6 address inside the prefix of one of this computer's interfaces.
bool isLocalAddress(const QString& address, bool allowLoopback);

// Whether two address texts name the same peer. Non-IPv6 texts must be equal; IPv6
// addresses compare by bytes, and link-local ones by zone too unless either has none.
bool samePeer(const QString& a, const QString& b);

// Whether two host texts name the same host: IPv6 addresses by their 16 bytes (zones not
// compared), any other texts when equal.
bool sameHost(const QString& a, const QString& b);

// The host part of a URL: IPv6 as "[literal]" (with "%25zone" inside when `includeScope`
// and a zone was given); any other text unchanged.
QString urlHost(const QString& address, bool includeScope);

// The interface index to use for an address: the zone's index when it names an interface,
// otherwise the index of the first interface that carries the address; 0 when none does.
std::uint32_t interfaceIndex(const QString& address);

} // namespace LocalNetwork
} // namespace corvane
