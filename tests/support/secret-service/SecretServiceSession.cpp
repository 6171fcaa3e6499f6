#include "tests/support/secret-service/SecretServiceSession.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <sys/prctl.h>

#include <csignal>
#include <cstdlib>
#include <mutex>

using namespace std::chrono_literals;

namespace corvane::test {
namespace {

struct Session {
    QString failure;
    QString address;
    std::unique_ptr<QTemporaryDir> home;
    std::unique_ptr<QProcess> bus;
    std::unique_ptr<QProcess> keyring;

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
        env.insert(QStringLiteral("XDG_DATA_HOME"), home->filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home->filePath(QStringLiteral("runtime")));
        env.insert(QStringLiteral("HOME"), home->path());
        return env;
    }

    ~Session()
    {
        for (QProcess* process : {keyring.get(), bus.get()}) {
            if (process && process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(3000);
            }
        }
    }
};

// The daemons die with the test process, even when it crashes or aborts: static destruction
// comes too late to stop them reliably. (Parent death is the death of the starting thread;
// sessions are started from the test's main thread.)
void dieWithTheTest(QProcess& process)
{
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

Session& session()
{
    static Session instance;
    return instance;
}

} // namespace

QStringList keyringArguments()
{
    return {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")};
}

void unlockKeyring(QProcess& keyring)
{
    keyring.write("\n"); // the login collection's password: empty
    keyring.waitForBytesWritten(5000);
    keyring.closeWriteChannel();
}

bool secretServiceAnswers(const QProcessEnvironment& environment)
{
    QProcess probe;
    probe.setProcessEnvironment(environment);
    probe.start(QStringLiteral("dbus-send"),
                {QStringLiteral("--session"), QStringLiteral("--print-reply"), QStringLiteral("--dest=org.freedesktop.DBus"),
                 QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus.NameHasOwner"),
                 QStringLiteral("string:org.freedesktop.secrets")});
    return probe.waitForFinished(5000) && probe.readAllStandardOutput().contains("boolean true");
}

namespace {

void startSession()
{
    Session& s = session();
    s.home = std::make_unique<QTemporaryDir>();
    QDir(s.home->path()).mkpath(QStringLiteral("data"));
    QDir(s.home->path()).mkpath(QStringLiteral("runtime"));
    QFile::setPermissions(s.home->filePath(QStringLiteral("runtime")), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    for (const char* program : {"dbus-daemon", "gnome-keyring-daemon", "secret-tool"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty()) {
            s.failure = QStringLiteral("%1 is not installed").arg(QString::fromLatin1(program));
            return;
        }
    s.bus = std::make_unique<QProcess>();
    dieWithTheTest(*s.bus);
    s.bus->start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                 QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
    if (!s.bus->waitForStarted(5000) || !s.bus->waitForReadyRead(10000)) {
        s.failure = QStringLiteral("dbus-daemon did not start");
        return;
    }
    s.address = QString::fromUtf8(s.bus->readLine()).trimmed();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", s.address.toUtf8().constData(), 1);

    s.keyring = std::make_unique<QProcess>();
    dieWithTheTest(*s.keyring);
    s.keyring->setProcessEnvironment(s.environment());
    s.keyring->start(QStringLiteral("gnome-keyring-daemon"), keyringArguments());
    if (!s.keyring->waitForStarted(5000)) {
        s.failure = QStringLiteral("gnome-keyring-daemon did not start");
        return;
    }
    unlockKeyring(*s.keyring);
    QDeadlineTimer deadline(20s);
    while (!secretServiceAnswers(s.environment()) && !deadline.hasExpired())
        QThread::msleep(100);
    if (!secretServiceAnswers(s.environment()))
        s.failure = QStringLiteral("the Secret Service did not appear on the test bus: ")
            + QString::fromUtf8(s.keyring->readAllStandardError()).simplified();
}

} // namespace

QString SecretServiceSession::start()
{
    static std::once_flag once;
    std::call_once(once, startSession);
    return session().failure;
}

QString SecretServiceSession::busAddress()
{
    return session().address;
}

int SecretServiceSession::secretTool(const QStringList& arguments, const QByteArray& input, QByteArray* output)
{
    QProcess tool;
    tool.setProcessEnvironment(session().environment());
    tool.start(QStringLiteral("secret-tool"), arguments);
    if (!tool.waitForStarted(5000))
        return -1;
    tool.write(input);
    tool.waitForBytesWritten(5000);
    tool.closeWriteChannel();
    if (!tool.waitForFinished(20000))
        return -1;
    if (output)
        *output = tool.readAllStandardOutput();
    return tool.exitCode();
}

} // namespace corvane::test
