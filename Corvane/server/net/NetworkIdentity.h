#pragma once

#include <QString>
#include <QVariantMap>

namespace corvane {

// The product and version texts this program sends on the wire. Each is computed once, on
// first use (thread-safe), and stays fixed for the life of the process.
namespace NetworkIdentity {

// The "CFBundleShortVersionString" entry of an information dictionary when it is a string
// of 1 to 64 bytes of ASCII letters, digits, "+", "-", "." and "_"; "unknown" otherwise.
QString bundleVersion(const QVariantMap& info);

// The operating-system token for a kernel release text as uname(2) gives it: "Linux/" and
// the release's major, minor and patch numbers ("6.1.0-28-amd64" gives "Linux/6.1.0";
// missing numbers are written as 0).
QString systemToken(const QString& release);

// This build's version, checked like a bundle version.
const QString& appVersion();
// "Corvane/" + appVersion(): the User-Agent of the HTTPS client that talks to the TV.
const QString& product();
// systemToken(running kernel) + " UPnP/1.0 " + product(): the "Server" field of every
// response head and the SERVER / USER-AGENT line of SSDP and DIAL messages.
const QString& upnpServer();

} // namespace NetworkIdentity
} // namespace corvane
