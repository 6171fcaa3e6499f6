// SSDP discovery under search storms from the TV host of a two-host network rig: how many
// searchers are answered per second, what the discovery thread spends, whether its queue
// stays responsive, and whether memory or threads grow. Needs root (network namespaces).
#include "Corvane/server/SSDPDiscovery.h"

#include "tests/support/netrig/NetRig.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <cstdio>
#include <thread>

#include <unistd.h>

using namespace corvane;
using namespace corvane::test;
using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace {

// The discovery queue's thread (named "discovery"), found among this process's threads.
QString discoveryThread()
{
    for (const QString& task : QDir(u"/proc/self/task"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(u"/proc/self/task/"_s + task + u"/comm"_s);
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "discovery")
            return task;
    }
    return {};
}

// User plus system CPU seconds of one thread.
double threadCPU(const QString& task)
{
    QFile stat(u"/proc/self/task/"_s + task + u"/stat"_s);
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // After the name: state is field 3, utime 14 and stime 15 (1-based, counting pid and name).
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(::sysconf(_SC_CLK_TCK));
}

long residentKiB()
{
    QFile status(u"/proc/self/status"_s);
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return 0;
}

qsizetype threadCount()
{
    return QDir(u"/proc/self/task"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

} // namespace

int main()
{
    if (const QString why = NetRig::unavailableReason(); !why.isEmpty()) {
        std::printf("skipped: %s\n", qPrintable(why));
        return 0;
    }
    NetRig rig;
    auto discovery = rig.inside(NetHost::server, [] {
        return std::make_unique<SSDPDiscovery>(u"6f9619ff-8b86-d011-b42d-00cf4fc964ff"_s, u"Bench"_s);
    });
    discovery->start(rig.server().ipv4, 8765, QUrl(u"http://"_s + rig.server().ipv4 + u":8765/description.xml"_s));
    std::this_thread::sleep_for(200ms);
    const QString thread = discoveryThread();

    struct Storm {
        const char* what;
        int count;
        double seconds;
        int sockets;
    };
    const Storm storms[] = {
        {"5000 searches / 3 s / 500 ports", 5000, 3, 500},
        {"5000 searches / 3 s / 1 port", 5000, 3, 1},
        {"20000 searches / 4 s / 900 ports", 20000, 4, 900},
    };
    std::printf("%-36s %6s %8s %10s %12s %10s %10s %9s %9s\n", "storm", "sent", "answers", "searchers/s",
                "thread CPU s", "CPU %", "max sync ms", "RSS KiB", "threads");
    for (const Storm& storm : storms) {
        std::this_thread::sleep_for(1200ms); // forget the searchers of the previous storm
        const qsizetype threadsBefore = threadCount();
        const long rssBefore = residentKiB();
        const double cpuBefore = threadCPU(thread);
        const auto began = std::chrono::steady_clock::now();

        auto peer = rig.start(NetHost::tv, u"/usr/bin/python3"_s,
                              {QStringLiteral(CORVANE_SOURCE_DIR "/Corvane/server/tests/ssdp_peer.py"), u"storm"_s,
                               u"239.255.255.250"_s, rig.tv().interfaceName, QString::number(storm.count),
                               QString::number(storm.seconds), QString::number(storm.sockets)});
        // Meanwhile, how long a round trip through the discovery queue takes.
        double maxSyncMs = 0;
        while (peer->state() != QProcess::NotRunning) {
            const auto asked = std::chrono::steady_clock::now();
            (void)discovery->errorMessage();
            maxSyncMs = std::max(maxSyncMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
            peer->waitForFinished(20);
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        const double cpu = threadCPU(thread) - cpuBefore;

        QJsonObject result;
        for (const QByteArray& line : peer->readAllStandardOutput().split('\n')) {
            const QJsonObject object = QJsonDocument::fromJson(line).object();
            if (object[u"event"].toString() == u"storm")
                result = object;
        }
        std::printf("%-36s %6d %8d %10.0f %12.3f %10.1f %10.2f %9ld %9lld\n", storm.what, result[u"sent"].toInt(),
                    result[u"answers"].toInt(), result[u"answers"].toInt() / 5 / storm.seconds, cpu, 100 * cpu / wall,
                    maxSyncMs, residentKiB() - rssBefore, static_cast<long long>(threadCount() - threadsBefore));
    }
    std::printf("(answers: unicast datagrams, five per answered searcher; RSS KiB and threads: growth over the storm)\n");
    discovery.reset();
    return 0;
}
