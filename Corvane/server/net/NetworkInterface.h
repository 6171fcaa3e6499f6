#pragma once

#include <QString>

namespace corvane {

// One interface address the media server may listen on.
struct NetworkInterface {
    QString name;    // the kernel's interface name, e.g. "eth0", "enp3s0", "wlp2s0"
    // Numeric text: a private dotted IPv4 address, or a canonical IPv6 address; a
    // link-local IPv6 address carries "%" and the interface name (fe80::1c2b:3ff:fe4d:5e6f%wlan0).
    QString address;

    QString id() const { return name + u':' + address; }
    QString label() const { return name + QStringLiteral(" \u2014 ") + address; }
    bool isIPv6() const { return address.contains(u':'); }

    bool operator==(const NetworkInterface&) const = default;
};

} // namespace corvane
