#include "tests/support/dbusmock/DBusMockBuses.h"

#include "tests/support/MediaFixtures.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#include <optional>

using namespace std::chrono_literals;

namespace corvane::test {

namespace {

// The address a private bus prints, or empty. The bus listens on a socket file in `folder`,
// never on an abstract socket: those belong to one network namespace, and the model's threads
// of a rig test connect from the server host's.
QString startBus(QProcess& bus, const QString& folder)
{
    dieWithTheTest(bus);
    bus.start(QStringLiteral("dbus-daemon"),
              {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1"),
               QStringLiteral("--address=unix:dir=") + folder});
    if (!bus.waitForStarted(5000) || !bus.waitForReadyRead(10000))
        return {};
    return QString::fromUtf8(bus.readLine()).trimmed();
}

bool waitForName(const QDBusConnection& bus, const QString& name)
{
    QDeadlineTimer deadline(20s);
    while (!deadline.hasExpired()) {
        if (bus.interface()->isServiceRegistered(name).value())
            return true;
        QThread::msleep(50);
    }
    return false;
}

// The array a mock's ListInhibitors answers, or none.
std::optional<QDBusArgument> listInhibitors(const QDBusConnection& bus, const QString& service, const QString& path, const QString& interface)
{
    const QDBusMessage reply = bus.call(QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("ListInhibitors")));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    return reply.arguments().constFirst().value<QDBusArgument>();
}

} // namespace

struct DBusMockBuses::Processes {
    QTemporaryDir sockets; // removed with the object, after the buses ended
    QProcess systemBus, sessionBus, logind, portal;
};

DBusMockBuses::DBusMockBuses(bool withPortal) : DBusMockBuses(withPortal ? Portal::inhibit : Portal::none) {}

DBusMockBuses::DBusMockBuses(Portal portal) : m_processes(std::make_unique<Processes>())
{
    const QString python = QStringLiteral("/usr/bin/python3");
    {
        QProcess probe;
        probe.start(python, {QStringLiteral("-c"), QStringLiteral("import dbusmock")});
        if (!probe.waitForFinished(20000) || probe.exitCode() != 0) {
            m_failure = QStringLiteral("python3-dbusmock is not installed");
            return;
        }
    }
    if (!m_processes->sockets.isValid()) {
        m_failure = QStringLiteral("no folder for the buses' sockets");
        return;
    }
    m_systemAddress = startBus(m_processes->systemBus, m_processes->sockets.path());
    m_sessionAddress = startBus(m_processes->sessionBus, m_processes->sockets.path());
    if (m_systemAddress.isEmpty() || m_sessionAddress.isEmpty()) {
        m_failure = QStringLiteral("dbus-daemon did not start");
        return;
    }
    const QString suffix = QUuid::createUuid().toString(QUuid::Id128);
    m_systemName = QStringLiteral("mock-system-") + suffix;
    m_sessionName = QStringLiteral("mock-session-") + suffix;
    QDBusConnection::connectToBus(m_systemAddress, m_systemName);
    QDBusConnection::connectToBus(m_sessionAddress, m_sessionName);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), m_systemAddress);
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_sessionAddress);
    for (QProcess* mock : {&m_processes->logind, &m_processes->portal}) {
        mock->setProcessEnvironment(environment);
        mock->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        dieWithTheTest(*mock);
    }
    m_processes->logind.start(python, {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--system"),
                                       QStringLiteral("--template"), QStringLiteral("logind")});
    if (!waitForName(system(), QStringLiteral("org.freedesktop.login1"))) {
        m_failure = QStringLiteral("the logind mock did not appear");
        return;
    }
    if (portal == Portal::none)
        return;
    m_processes->portal.start(python, {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--session"),
                                       QStringLiteral("--template"),
                                       QString::fromUtf8(portal == Portal::inhibit ? CORVANE_PORTAL_MOCK : CORVANE_SCREENCAST_MOCK)});
    if (!waitForName(session(), QStringLiteral("org.freedesktop.portal.Desktop")))
        m_failure = QStringLiteral("the portal mock did not appear");
}

DBusMockBuses::~DBusMockBuses()
{
    if (!m_systemName.isEmpty()) {
        QDBusConnection::disconnectFromBus(m_systemName);
        QDBusConnection::disconnectFromBus(m_sessionName);
    }
    for (QProcess* process : {&m_processes->portal, &m_processes->logind, &m_processes->sessionBus, &m_processes->systemBus})
        stopProcess(*process);
}

QDBusConnection DBusMockBuses::system() const
{
    return QDBusConnection(m_systemName);
}

QDBusConnection DBusMockBuses::session() const
{
    return QDBusConnection(m_sessionName);
}

QString DBusMockBuses::emitPrepareForSleep(bool sleeping) const
{
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
                                                       QStringLiteral("/org/freedesktop/login1"),
                                                       QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("EmitSignal"));
    call << QStringLiteral("org.freedesktop.login1.Manager") << QStringLiteral("PrepareForSleep") << QStringLiteral("b")
         << QVariant::fromValue(QVariantList{sleeping});
    const QDBusMessage reply = system().call(call);
    return reply.type() == QDBusMessage::ErrorMessage ? reply.errorName() + QStringLiteral(": ") + reply.errorMessage() : QString();
}

QDBusMessage DBusMockBuses::callPortalMock(const QString& method, const QVariantList& arguments) const
{
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
                                                       QStringLiteral("/org/freedesktop/portal/desktop"),
                                                       QStringLiteral("org.freedesktop.DBus.Mock"), method);
    call.setArguments(arguments);
    return session().call(call);
}

QList<DBusMockBuses::Inhibitor> DBusMockBuses::logindInhibitors() const
{
    QList<Inhibitor> result;
    const auto answer = listInhibitors(system(), QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                                       QStringLiteral("org.freedesktop.login1.Manager"));
    if (!answer)
        return result;
    const QDBusArgument& list = *answer;
    list.beginArray();
    while (!list.atEnd()) {
        Inhibitor entry;
        uint uid = 0, pid = 0;
        list.beginStructure();
        list >> entry.what >> entry.who >> entry.why >> entry.mode >> uid >> pid;
        list.endStructure();
        result.append(entry);
    }
    list.endArray();
    return result;
}

QList<DBusMockBuses::Inhibitor> DBusMockBuses::portalInhibitors() const
{
    QList<Inhibitor> result;
    const auto answer = listInhibitors(session(), QStringLiteral("org.freedesktop.portal.Desktop"),
                                       QStringLiteral("/org/freedesktop/portal/desktop"), QStringLiteral("org.freedesktop.DBus.Mock"));
    if (!answer)
        return result;
    const QDBusArgument& list = *answer;
    list.beginArray();
    while (!list.atEnd()) {
        Inhibitor entry;
        uint flags = 0;
        QString handle;
        list.beginStructure();
        list >> flags >> entry.why >> handle;
        list.endStructure();
        entry.what = QString::number(flags);
        entry.mode = handle;
        result.append(entry);
    }
    list.endArray();
    return result;
}

} // namespace corvane::test
