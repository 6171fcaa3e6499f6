#include "tests/support/pipewire/PipeWireSession.h"

#include "tests/support/MediaFixtures.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>

namespace corvane::test {

PipeWireSession::PipeWireSession(const QString& busAddress)
{
    if (QStandardPaths::findExecutable(QStringLiteral("pipewire")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("wireplumber")).isEmpty()) {
        m_failure = QStringLiteral("pipewire or wireplumber is not installed");
        return;
    }
    if (!m_runtime.isValid()) {
        m_failure = QStringLiteral("no runtime folder");
        return;
    }
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
    environment.insert(QStringLiteral("HOME"), m_runtime.path());
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_runtime.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_STATE_HOME"), m_runtime.filePath(QStringLiteral("state")));
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
    for (QProcess* process : {&m_daemon, &m_manager, &m_source}) {
        process->setProcessEnvironment(environment);
        dieWithTheTest(*process);
    }
    // The daemons' logs are kept (and shown only when PipeWire does not start); the source's
    // standard output carries its node id.
    m_daemon.setProcessChannelMode(QProcess::MergedChannels);
    m_manager.setProcessChannelMode(QProcess::MergedChannels);
    m_source.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_daemon.start(QStringLiteral("pipewire"), {});
    QDeadlineTimer deadline(std::chrono::seconds(20));
    while (!QFileInfo::exists(socketPath()) && !deadline.hasExpired() && m_daemon.state() != QProcess::NotRunning)
        QThread::msleep(20);
    if (!QFileInfo::exists(socketPath())) {
        m_failure = QStringLiteral("pipewire did not start: ") + QString::fromLocal8Bit(m_daemon.readAll());
        return;
    }
    m_manager.start(QStringLiteral("wireplumber"), {});
    if (!m_manager.waitForStarted(10000))
        m_failure = QStringLiteral("wireplumber did not start");
}

PipeWireSession::~PipeWireSession()
{
    for (QProcess* process : {&m_source, &m_manager, &m_daemon})
        stopProcess(*process);
}

QString PipeWireSession::socketPath() const
{
    return m_runtime.filePath(QStringLiteral("pipewire-0"));
}

quint32 PipeWireSession::startSource(const QString& program, const QStringList& arguments)
{
    stopProcess(m_source);
    m_source.start(program, arguments);
    if (!m_source.waitForStarted(10000))
        return 0;
    QDeadlineTimer deadline(std::chrono::seconds(20));
    while (!m_source.canReadLine() && !deadline.hasExpired() && m_source.state() == QProcess::Running)
        m_source.waitForReadyRead(100);
    return m_source.canReadLine() ? m_source.readLine().trimmed().toUInt() : 0;
}

void PipeWireSession::stopSource()
{
    stopProcess(m_source);
}

} // namespace corvane::test
