/*
 * Asks systemd-hostnamed for the pretty host name and falls back to the kernel's host name when
 * that gives nothing. A failed connection, an error reply and a blank name all end as an empty
 * string, so computerName needs only one check.
 */
#include "Corvane/platform/ComputerName.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QSysInfo>
#include <QUuid>

namespace corvane::platform {
namespace {

constexpr int hostnamedTimeoutMs = 1000;

// hostnamed's PrettyHostname, read over a private connection to the system bus: the shared
// system-bus connection would keep the first address it saw for the whole process.
QString prettyHostname()
{
    QString address = qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS");
    if (address.isEmpty())
        address = QStringLiteral("unix:path=/run/dbus/system_bus_socket");
    // A fresh UUID keeps calls from sharing a connection by name, so each one uses the address
    // read just above.
    const QString name = QStringLiteral("corvane-hostname-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QString pretty;
    {
        // The inner scope destroys this handle before disconnectFromBus; Qt closes a named
        // connection only once no QDBusConnection object still refers to it.
        QDBusConnection bus = QDBusConnection::connectToBus(address, name);
        if (bus.isConnected()) {
            QDBusMessage call = QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.hostname1"), QStringLiteral("/org/freedesktop/hostname1"),
                QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
            call << QStringLiteral("org.freedesktop.hostname1") << QStringLiteral("PrettyHostname");
            const QDBusMessage reply = bus.call(call, QDBus::Block, hostnamedTimeoutMs);
            if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
                pretty = qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant().toString();
        }
    }
    QDBusConnection::disconnectFromBus(name);
    return pretty.trimmed();
}

} // namespace

QString computerName()
{
    const QString pretty = prettyHostname();
    if (!pretty.isEmpty())
        return pretty;
    return QSysInfo::machineHostName().trimmed();
}

} // namespace corvane::platform
