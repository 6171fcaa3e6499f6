// The application model's network recovery in a two-host network rig, the model's threads in
// the server host. Each run takes the server's link down and times it to the server stopped;
// then brings the link back with another address (10.203.0.1 and 10.203.0.7 in turn) and times
// it to the TV host's first 200 answer for /description.xml at the new address (the 500 ms
// confirmation of a returned network included). Beside both, `ip -ts monitor link address` in
// the server host gives the floor: when the kernel's first message about the change reached a
// listener. The TV host polls with a plain HTTP request every 2 ms. Needs root. Prints figures;
// never fails on a number.
//
//   bench_network_recovery [--runs N]

#include "Corvane/model/AppModel.h"
#include "Corvane/server/MediaServer.h"

#include "bench/BenchTiming.h"
#include "bench/ModelBenchHome.h"
#include "bench/DescriptionPoller.h"
#include "tests/support/netrig/NetRig.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <cstdio>
#include <ctime>
#include <functional>

using namespace corvane;
using namespace corvane::bench;
using namespace corvane::test;
using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace {

// Seconds since midnight, local time, as `ip -ts` prints its stamps.
double timeOfDay()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    return local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec + double(now.tv_nsec) / 1e9;
}

// Runs the event loop until `condition` holds (checked every millisecond) or 60 s pass;
// returns the monotonic time it was first seen to hold, or a negative number.
double waitFor(const std::function<bool()>& condition)
{
    const double deadline = monotonicSeconds() + 60;
    QEventLoop loop;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    double seen = -1;
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (condition()) {
            seen = monotonicSeconds();
            loop.quit();
        } else if (monotonicSeconds() > deadline) {
            loop.quit();
        }
    });
    tick.start(1);
    if (condition())
        return monotonicSeconds();
    loop.exec();
    return seen;
}

// `ip -ts monitor link address` in a host: the stamp of the first message after a moment.
class IpMonitor {
public:
    explicit IpMonitor(const NetRig& rig)
        : m_process(rig.start(NetHost::server, u"ip"_s, {u"-ts"_s, u"monitor"_s, u"link"_s, u"address"_s}))
    {
        m_process->waitForStarted(10000);
        QObject::connect(m_process.get(), &QProcess::readyReadStandardOutput, [this] { read(); });
    }
    ~IpMonitor()
    {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
    // Forgets what was seen; the next message counts.
    void arm() { m_first = -1; }
    // Seconds of the day of the first message since arm(), or a negative number; waits up to 5 s.
    double first()
    {
        waitFor([this] { return m_first >= 0; });
        return m_first;
    }

private:
    void read()
    {
        while (m_process->canReadLine()) {
            // "[2026-12-16T20:55:01.123456] 2: eth1: <...>"
            const QByteArray line = m_process->readLine();
            const qsizetype t = line.indexOf('T');
            const qsizetype end = line.indexOf(']');
            if (!line.startsWith('[') || t < 0 || end < t)
                continue;
            const QList<QByteArray> parts = line.mid(t + 1, end - t - 1).split(':');
            if (parts.size() != 3)
                continue;
            const double stamp = parts[0].toDouble() * 3600 + parts[1].toDouble() * 60 + parts[2].toDouble();
            if (m_first < 0)
                m_first = stamp;
        }
    }

    std::unique_ptr<QProcess> m_process;
    double m_first = -1;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (skippedWithoutRig())
        return 0;
    const int runs = runsOption(argc, argv, 5);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    QTemporaryDir scratch(QDir::tempPath() + u"/corvane-network-bench-XXXXXX"_s);
    usePrivateHome(scratch);

    NetRig rig;
    const QString link = rig.server().interfaceName;
    // The rig's IPv4 address only, so the model chooses it.
    rig.ip(NetHost::server, {u"-6"_s, u"address"_s, u"flush"_s, u"dev"_s, link});
    std::unique_ptr<AppModel> model;
    {
        const NetRig::ScopedHost inside(rig, NetHost::server);
        model = benchModel();
    }
    QCoro::waitFor(model->startup());
    if (!model->isSharing()) {
        std::printf("the model did not share at start-up\n");
        return 0;
    }
    // The monitor's first report is confirmed 500 ms after start-up.
    waitFor([&, until = monotonicSeconds() + 1.5] { return monotonicSeconds() > until && !model->isBusy(); });
    IpMonitor monitor(rig);
    std::printf("link down and back with another address; %d runs\n", runs);

    std::vector<double> downModel, downFloor, returnModel, returnFloor;
    const QString addresses[] = {u"10.203.0.7"_s, rig.server().ipv4};
    for (int run = 0; run < runs; ++run) {
        monitor.arm();
        const double downAt = monotonicSeconds();
        const double downDay = timeOfDay();
        rig.ip(NetHost::server, {u"link"_s, u"set"_s, link, u"down"_s});
        const double stopped = waitFor([&] { return !model->server().isRunning(); });
        if (stopped > 0)
            downModel.push_back((stopped - downAt) * 1000);
        if (const double seen = monitor.first(); seen >= 0)
            downFloor.push_back((seen - downDay) * 1000);
        waitFor([&] { return !model->isBusy(); });

        const QString address = addresses[run % 2];
        std::unique_ptr<QProcess> poller = rig.start(NetHost::tv, u"/usr/bin/python3"_s, {u"-c"_s, descriptionPollerScript, address, u"0.1"_s});
        if (!waitForPollerReady(*poller))
            std::printf("  run %d: the TV host's poller did not start\n", run);
        monitor.arm();
        const double upAt = monotonicSeconds();
        const double upDay = timeOfDay();
        rig.ipBatch(NetHost::server, {u"address flush dev "_s + link, u"address add "_s + address + u"/24 dev "_s + link,
                                      u"link set "_s + link + u" up"_s});
        if (const double seen = monitor.first(); seen >= 0)
            returnFloor.push_back((seen - upDay) * 1000);
        // The model recovers on this thread's event loop: wait in it.
        double answered = -1;
        QByteArray line;
        if (waitFor([&] { return poller->canReadLine(); }) > 0)
            line = poller->readLine().trimmed();
        answered = line.toDouble();
        if (answered > 0)
            returnModel.push_back((answered - upAt) * 1000);
        else
            std::printf("  run %d: no first 200 at %s after %.1f s (read \"%s\"; sharing %d, %s, status \"%s\")\n", run,
                        qPrintable(address), monotonicSeconds() - upAt, line.constData(), int(model->isSharing()),
                        qPrintable(model->server().runningURL().value_or(QUrl()).toString()), qPrintable(model->statusMessage()));
        poller->kill();
        poller->waitForFinished(5000);
        waitFor([&] { return model->isSharing() && !model->isBusy(); });
    }
    printTimings("link down to server stopped (model)", downModel, 46, "no answer");
    printTimings("link down to first message (ip monitor)", downFloor, 46, "no answer");
    printTimings("address return to TV's first 200 (model)", returnModel, 46, "no answer");
    printTimings("address return to first message (ip monitor)", returnFloor, 46, "no answer");
    std::printf("aims: link down to stopped under 0.2 s; address return to first 200 about 1.5 s "
                "(includes the 500 ms confirmation)\n");
    QCoro::waitFor(model->shutdown());
    return 0;
}
