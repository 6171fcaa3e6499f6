// The application model's sharing start-up and shutdown in a two-host network rig. For 0, 64
// and 256 saved sources (folders of four small videos each): from the call of startup() to the
// TV host's first 200 answer for /description.xml, beside corvane_server_launcher serving the
// same folders (from its launch to the same first 200); then the model's shutdown with no TV
// connected (the idle shutdown). The TV host polls with a plain HTTP request every 2 ms; both
// clocks are the system's monotonic clock. Needs root. Prints figures; never fails on a number.
//
//   bench_sharing [--runs N]

#include "Corvane/library/SourceAccess.h"
#include "Corvane/model/AppModel.h"
#include "Corvane/server/MediaServer.h"

#include "bench/BenchTiming.h"
#include "bench/ModelBenchHome.h"
#include "bench/DescriptionPoller.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/netrig/NetRig.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include <cstdio>
#include <ctime>

#include <csignal>
#include <unistd.h>

using namespace corvane;
using namespace corvane::bench;
using namespace corvane::test;
using namespace Qt::Literals::StringLiterals;

namespace {

const int sourceCounts[] = {0, 64, 256};
constexpr int filesPerSource = 4;

class Poller {
public:
    explicit Poller(const NetRig& rig)
        : m_process(rig.start(NetHost::tv, u"/usr/bin/python3"_s, {u"-c"_s, descriptionPollerScript, rig.server().ipv4, u"1"_s}))
    {
        waitForPollerReady(*m_process);
    }
    ~Poller()
    {
        if (m_process->state() != QProcess::NotRunning) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
    }
    // The monotonic time of the first 200, or a negative number when none came in time.
    double answered()
    {
        while (!m_process->canReadLine()) {
            if (!m_process->waitForReadyRead(60000))
                return -1;
        }
        return m_process->readLine().trimmed().toDouble();
    }

private:
    std::unique_ptr<QProcess> m_process;
};

void printRow(const char* what, int sources, const std::vector<double>& values)
{
    if (values.empty()) {
        std::printf("%-40s %4d sources: no answer\n", what, sources);
        return;
    }
    const Summary summary = summarize(values);
    std::printf("%-40s %4d sources: median %8.1f ms  p95 %8.1f ms  mean %8.1f ms  (%zu runs)\n", what, sources,
                summary.median, summary.p95, summary.mean, values.size());
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (skippedWithoutRig())
        return 0;
    const int runs = runsOption(argc, argv, 5);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    QTemporaryDir scratch(QDir::tempPath() + u"/corvane-sharing-bench-XXXXXX"_s);
    const QString media = scratch.filePath(u"media"_s);
    QDir().mkpath(media);
    const QString clip = scratch.filePath(u"clip.mp4"_s);
    makeMediaFixture(MediaFixture::mp4IndexAtFront, clip, {0.4, 64, 36});
    QStringList folders;
    for (int i = 0; i < 256; ++i) {
        const QString folder = media + u"/Source %1"_s.arg(i, 3, 10, QChar(u'0'));
        QDir().mkpath(folder);
        for (int f = 0; f < filesPerSource; ++f)
            (void)::link(QFile::encodeName(clip).constData(),
                         QFile::encodeName(folder + u"/clip %1.mp4"_s.arg(f)).constData());
        folders.append(folder);
    }

    usePrivateHome(scratch);
    const QString bookmarks = scratch.filePath(u"home/.local/share/com.vossikhq.Corvane/SourceBookmarks.json"_s);

    NetRig rig;
    // The rig's IPv4 address only, so the model chooses it.
    rig.ip(NetHost::server, {u"-6"_s, u"address"_s, u"flush"_s, u"dev"_s, rig.server().interfaceName});
    std::printf("start-up to the TV's first 200 for /description.xml; %d runs each\n", runs);

    for (const int count : sourceCounts) {
        // The saved sources, as an earlier run left them.
        QFile::remove(bookmarks);
        if (count > 0) {
            std::unique_ptr<AppModel> saver = benchModel();
            settle(saver->sourceAccess().load());
            QList<QUrl> urls;
            for (int i = 0; i < count; ++i)
                urls.append(QUrl::fromLocalFile(folders.at(i)));
            settle(saver->sourceAccess().add(urls, false));
        }

        std::vector<double> modelFirst200, modelStartup, modelShutdown, launcherFirst200, launcherStop;
        for (int run = 0; run < runs; ++run) {
            std::unique_ptr<AppModel> model;
            {
                const NetRig::ScopedHost inside(rig, NetHost::server);
                model = benchModel();
            }
            Poller poller(rig);
            const double began = monotonicSeconds();
            const Clock::time_point startupBegan = Clock::now();
            QCoro::waitFor(model->startup());
            modelStartup.push_back(millisecondsSince(startupBegan));
            const double at = poller.answered();
            if (at > 0 && model->isSharing())
                modelFirst200.push_back((at - began) * 1000);
            else
                std::printf("  model run %d: no first 200 (answer at %.3f s, began %.3f s, sharing %d, %s)\n", run, at,
                            began, int(model->isSharing()), qPrintable(model->server().runningURL().value_or(QUrl()).toString()));
            const Clock::time_point shutdownBegan = Clock::now();
            QCoro::waitFor(model->shutdown());
            modelShutdown.push_back(millisecondsSince(shutdownBegan));
            model.reset();

            // The server alone, as the launcher runs it over the same folders.
            Poller launcherPoller(rig);
            QStringList arguments{u"--address"_s, rig.server().ipv4, u"--name"_s, u"Corvane — Bench"_s};
            arguments += folders.mid(0, count);
            const double launched = monotonicSeconds();
            std::unique_ptr<QProcess> launcher = rig.start(NetHost::server, QStringLiteral(CORVANE_SERVER_LAUNCHER), arguments);
            if (const double at = launcherPoller.answered(); at > 0)
                launcherFirst200.push_back((at - launched) * 1000);
            else
                std::printf("  launcher run %d: no first 200: %s\n", run, launcher->readAllStandardError().constData());
            const Clock::time_point stopBegan = Clock::now();
            ::kill(pid_t(launcher->processId()), SIGTERM);
            if (launcher->waitForFinished(20000))
                launcherStop.push_back(millisecondsSince(stopBegan));
        }
        printRow("model: startup() to first 200", count, modelFirst200);
        printRow("model: startup() call, whole", count, modelStartup);
        printRow("launcher: launch to first 200", count, launcherFirst200);
        printRow("model: idle shutdown()", count, modelShutdown);
        printRow("launcher: SIGTERM to exit", count, launcherStop);
    }
    std::printf("aims: idle shutdown under 1 s (goal 0.5 s)\n");
    return 0;
}
