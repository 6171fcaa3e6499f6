#include "tests/support/atspi/AccessibleDesktop.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>

namespace corvane::test {
namespace {

const QString launcher = QStringLiteral("/usr/libexec/at-spi-bus-launcher");
const QString driverScript = QStringLiteral(CORVANE_SOURCE_DIR "/tests/support/atspi/atspi_driver.py");

bool accessibilityBusUp(const XvfbSession& session)
{
    const XvfbSession::Result answer = session.run(
        QStringLiteral("dbus-send"),
        {QStringLiteral("--session"), QStringLiteral("--print-reply"), QStringLiteral("--dest=org.a11y.Bus"),
         QStringLiteral("/org/a11y/bus"), QStringLiteral("org.a11y.Bus.GetAddress")},
        std::chrono::seconds(10));
    return answer.ok() && answer.standardOutput.contains("unix:path=");
}

AccessibleControl control(const QJsonObject& entry)
{
    AccessibleControl found;
    found.name = entry.value(QStringLiteral("name")).toString();
    found.role = entry.value(QStringLiteral("role")).toString();
    found.window = entry.value(QStringLiteral("window")).toString();
    found.text = entry.value(QStringLiteral("text")).toString();
    found.rect = QRect(entry.value(QStringLiteral("x")).toInt(), entry.value(QStringLiteral("y")).toInt(),
                       entry.value(QStringLiteral("width")).toInt(), entry.value(QStringLiteral("height")).toInt());
    found.enabled = entry.value(QStringLiteral("enabled")).toBool();
    found.focused = entry.value(QStringLiteral("focused")).toBool();
    found.checked = entry.value(QStringLiteral("checked")).toBool();
    found.selected = entry.value(QStringLiteral("selected")).toBool();
    return found;
}

} // namespace

AccessibleDesktop::AccessibleDesktop(XvfbSession& session, QString application)
    : m_session(session), m_application(std::move(application))
{
    if (!QFileInfo(launcher).isExecutable()) {
        m_error = QStringLiteral("at-spi-bus-launcher is not installed (scripts/setup.sh installs at-spi2-core)");
        return;
    }
    // The bus lives as long as the session's bus; its socket is a path in the session's runtime
    // folder, so programs inside the network rig's hosts reach it too.
    QProcess* bus = m_session.start(launcher, {QStringLiteral("--launch-immediately"), QStringLiteral("--a11y=1")});
    const QDeadlineTimer deadline(std::chrono::seconds(30));
    while (!accessibilityBusUp(m_session) && !deadline.hasExpired() && bus->state() == QProcess::Running)
        QThread::msleep(100);
    if (!accessibilityBusUp(m_session)) {
        m_error = QStringLiteral("the accessibility bus did not start: ") + QString::fromLocal8Bit(bus->readAllStandardError());
        return;
    }
    m_session.setVariable(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    m_driver = m_session.start(QStringLiteral("/usr/bin/python3"), {driverScript});
    const QByteArray answer = ask(R"({"cmd":"find","app":"^$"})");
    if (!answer.contains("\"found\"")) {
        m_error = QStringLiteral("the AT-SPI reader did not answer (is python3-pyatspi installed?): ")
                  + QString::fromLocal8Bit(answer + m_driver->readAllStandardError());
        m_driver = nullptr;
    }
}

AccessibleDesktop::~AccessibleDesktop() = default; // the session stops what it started

QByteArray AccessibleDesktop::ask(const QByteArray& line) const
{
    if (!m_driver || m_driver->state() != QProcess::Running)
        return {};
    m_driver->write(line + '\n');
    m_driver->waitForBytesWritten(5000);
    const QDeadlineTimer deadline(std::chrono::seconds(60));
    while (!m_driver->canReadLine()) {
        if (m_driver->state() != QProcess::Running || deadline.hasExpired())
            return {};
        m_driver->waitForReadyRead(100);
    }
    return m_driver->readLine().trimmed();
}

QList<AccessibleControl> AccessibleDesktop::find(const ControlQuery& query) const
{
    QJsonObject request{{QStringLiteral("cmd"), QStringLiteral("find")}, {QStringLiteral("app"), m_application}};
    if (!query.window.isEmpty())
        request.insert(QStringLiteral("window"), query.window);
    if (!query.role.isEmpty())
        request.insert(QStringLiteral("role"), query.role);
    if (!query.name.isEmpty())
        request.insert(QStringLiteral("name"), query.name);
    const QJsonObject answer = QJsonDocument::fromJson(ask(QJsonDocument(request).toJson(QJsonDocument::Compact))).object();
    QList<AccessibleControl> found;
    for (const QJsonValue& entry : answer.value(QStringLiteral("found")).toArray())
        found.append(control(entry.toObject()));
    return found;
}

std::optional<AccessibleControl> AccessibleDesktop::waitFor(const ControlQuery& query,
                                                            const std::function<bool(const AccessibleControl&)>& condition,
                                                            std::chrono::milliseconds deadline) const
{
    const QDeadlineTimer timer(deadline);
    do {
        for (const AccessibleControl& found : find(query))
            if (!condition || condition(found))
                return found;
        QThread::msleep(100);
    } while (!timer.hasExpired());
    return std::nullopt;
}

bool AccessibleDesktop::waitUntilGone(const ControlQuery& query, std::chrono::milliseconds deadline) const
{
    const QDeadlineTimer timer(deadline);
    do {
        if (find(query).isEmpty())
            return true;
        QThread::msleep(100);
    } while (!timer.hasExpired());
    return false;
}

QString AccessibleDesktop::tree() const
{
    const QJsonObject request{{QStringLiteral("cmd"), QStringLiteral("tree")}, {QStringLiteral("app"), m_application}};
    const QJsonObject answer = QJsonDocument::fromJson(ask(QJsonDocument(request).toJson(QJsonDocument::Compact))).object();
    return answer.contains(QStringLiteral("tree")) ? answer.value(QStringLiteral("tree")).toString()
                                                    : answer.value(QStringLiteral("error")).toString();
}

} // namespace corvane::test
