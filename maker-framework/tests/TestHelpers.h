#pragma once

// Small helpers shared by the framework's tests: running the event loop until something
// holds, counting diagnostic log lines, a preferences file that refuses our writes, and a
// session bus with nothing on it.

#include "maker-framework/VossikDiagnostics.h"
#include "maker-framework/VossikPreferences.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace vossik::test {

// Runs the event loop until `condition` holds; generous, machines running tests are busy.
inline bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline = std::chrono::seconds(20))
{
    const QDeadlineTimer timer(deadline);
    while (!condition()) {
        if (timer.hasExpired())
            return condition();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

// Lines of the diagnostic log that carry exactly `line` after their time stamp.
inline int logLines(const QString& line)
{
    int count = 0;
    for (const QString& logged : VossikDiagnostics::shared().text().split(QLatin1Char('\n')))
        count += logged.endsWith(QStringLiteral("  ") + line) ? 1 : 0;
    return count;
}

// From now on a writer that ignores the lock puts the file back as it is now after each of
// our writes, so no write reads back. The file must exist.
inline void refuseWrites(VossikPreferences& preferences)
{
    QFile file(preferences.domain()->filePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    const QString path = file.fileName();
    preferences.domain()->setAfterWriteHook([path, before] {
        QFile out(path);
        if (out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            out.write(before);
    });
}

// A private session bus with nothing on it and nothing to start on demand.
class EmptySessionBus {
public:
    EmptySessionBus()
    {
        QFile configuration(m_folder.filePath(QStringLiteral("bus.conf")));
        if (!configuration.open(QIODevice::WriteOnly))
            return;
        configuration.write(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>)");
        configuration.close();
        m_bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + configuration.fileName(), QStringLiteral("--nofork"),
                                                    QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
        if (m_bus.waitForStarted(5000) && m_bus.waitForReadyRead(10000))
            m_address = QString::fromUtf8(m_bus.readLine()).trimmed();
    }
    ~EmptySessionBus()
    {
        m_bus.kill();
        m_bus.waitForFinished(3000);
    }
    EmptySessionBus(const EmptySessionBus&) = delete;
    EmptySessionBus& operator=(const EmptySessionBus&) = delete;

    // Empty when the bus could not be started.
    const QString& address() const { return m_address; }

private:
    QTemporaryDir m_folder;
    QProcess m_bus;
    QString m_address;
};

} // namespace vossik::test
