#pragma once

// A private PulseAudio server with one null sink (the default output) that plays a 1 kHz
// tone, for tests of the system sound. The server listens on a path socket in a folder of its
// own, and this process's PULSE_SERVER points at it while the sink lives; everything it
// started is stopped when it goes away (and dies with a crashed test).

#include "tests/support/MediaFixtures.h"
#include "tests/support/TemporaryFolder.h"

#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <chrono>
#include <csignal>
#include <memory>

#include <sys/prctl.h>

namespace corvane::test {

class PulseNullSink {
public:
    PulseNullSink() = default;
    ~PulseNullSink() { stop(); }
    PulseNullSink(const PulseNullSink&) = delete;
    PulseNullSink& operator=(const PulseNullSink&) = delete;

    // Starts the server and the tone; false (see error()) when either fails.
    bool start(bool tone = true)
    {
        const QString socket = m_folder.path() + QStringLiteral("/native");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), m_folder.path());
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_folder.path());
        environment.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + socket);
        environment.remove(QStringLiteral("DISPLAY"));
        m_server = launch(QStringLiteral("pulseaudio"),
                          {QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--system=no"),
                           QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--use-pid-file=no"),
                           QStringLiteral("-F"), QStringLiteral("/dev/null"),
                           QStringLiteral("--load=module-null-sink sink_name=corvane_test rate=48000"),
                           QStringLiteral("--load=module-native-protocol-unix socket=") + socket
                               + QStringLiteral(" auth-anonymous=1")},
                          environment);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!QFileInfo::exists(socket) && std::chrono::steady_clock::now() < deadline
               && m_server->state() != QProcess::NotRunning)
            QThread::msleep(50);
        if (!QFileInfo::exists(socket)) {
            m_error = QStringLiteral("pulseaudio did not start: ") + QString::fromLocal8Bit(m_server->readAllStandardError());
            return false;
        }
        qputenv("PULSE_SERVER", (QStringLiteral("unix:") + socket).toLocal8Bit());
        if (tone) {
            m_tone = launch(ffmpegPath(),
                            {QStringLiteral("-hide_banner"), QStringLiteral("-nostdin"), QStringLiteral("-loglevel"),
                             QStringLiteral("error"), QStringLiteral("-re"), QStringLiteral("-f"), QStringLiteral("lavfi"),
                             QStringLiteral("-i"), QStringLiteral("sine=frequency=1000:sample_rate=48000"),
                             QStringLiteral("-f"), QStringLiteral("pulse"), QStringLiteral("tone")},
                            environment);
            if (!m_tone->waitForStarted(10000)) {
                m_error = QStringLiteral("the tone did not start");
                return false;
            }
        }
        return true;
    }

    void stop()
    {
        for (auto* process : {&m_tone, &m_server}) {
            if (!*process)
                continue;
            (*process)->terminate();
            if (!(*process)->waitForFinished(5000)) {
                (*process)->kill();
                (*process)->waitForFinished(5000);
            }
            process->reset();
        }
        qunsetenv("PULSE_SERVER");
    }

    const QString& error() const { return m_error; }

private:
    static std::unique_ptr<QProcess> launch(const QString& program, const QStringList& arguments,
                                            const QProcessEnvironment& environment)
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment);
        // Dies with the test process, should that crash.
        process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        process->start(program, arguments);
        return process;
    }

    TemporaryFolder m_folder;
    std::unique_ptr<QProcess> m_server;
    std::unique_ptr<QProcess> m_tone;
    QString m_error;
};

} // namespace corvane::test
