// The poll of what VLC plays, in the network rig: one round (VLC's playback state from the
// fake TV, then the check of the playing files) while 1000 items were sent as a queue and VLC
// reports nothing fresh, so every one of them is resolved; beside a bare open/fstat/close of
// the same 1000 files. Then the loop's CPU over a stretch of idle rounds (nothing sent, and
// with the 1000 sent items), beside the process without the loop. The fake TV answers every
// poll at once, where VLC holds a long poll until something changes. Prints figures; never
// fails on a number.
//
// Run (as root): build/ci/bench/playback/bench_playback_poll [rounds] [idle seconds]

#include "BenchModelRig.h"

#include "Corvane/library/MediaLibrary.h"
#include "Corvane/vlc/VlcRemote.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

using namespace corvane;
using namespace corvane::bench;

namespace {

double processCPUSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The share of one core the process used while the event loop ran for `seconds`.
double idleCPUPercent(int seconds)
{
    const double cpuStart = processCPUSeconds();
    const auto start = Clock::now();
    // The loop sleeps between events, as the program's own does.
    QEventLoop loop;
    QTimer::singleShot(std::chrono::seconds(seconds), &loop, &QEventLoop::quit);
    loop.exec();
    return 100.0 * (processCPUSeconds() - cpuStart) / (millisecondsSince(start) / 1000.0);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    const int idleSeconds = argc > 2 ? std::max(2, std::atoi(argv[2])) : 20;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!BenchModelRig::available())
        return 0;

    BenchModelRig bench;
    AppModel& model = *bench.model;
    const QString folder = bench.homePath(QStringLiteral("Season 01"));
    QDir().mkpath(folder);
    QStringList names;
    for (int i = 0; i < 1000; ++i) {
        names.append(QStringLiteral("A Long Running Series - S01E%1 - The Episode Title.mkv").arg(i, 4, 10, QLatin1Char('0')));
        QFile file(folder + QLatin1Char('/') + names.constLast());
        file.open(QIODevice::WriteOnly);
        file.write("x");
    }
    if (!bench.share(folder, QStringLiteral("Season 01"), 1000))
        return 1;
    bench.pair();
    QSet<QString> ids;
    for (const QString& name : std::as_const(names))
        ids.insert(MediaLibrary::itemID(bench.sourceID, {name}));

    // The rounds are run here, one after the other, instead of every 2 seconds.
    AppModelTestAccess::stopPlaybackPolling(model);
    AppModelTestAccess::sentQueueIDs(model) = ids;
    std::vector<double> polls, checks, bare;
    for (int round = -1; round < rounds; ++round) {
        const auto start = Clock::now();
        QCoro::waitFor(model.remote().playbackState());
        const auto checkStart = Clock::now();
        const bool handled = QCoro::waitFor(model.checkPlaybackFiles(false));
        const double checkTime = millisecondsSince(checkStart);
        const double pollTime = millisecondsSince(start);
        if (handled || model.remote().hasFreshPlayback()) {
            std::printf("round %d: the poll found something (%s)\n", round, qPrintable(model.notice().value_or(QString())));
            return 1;
        }

        const auto bareStart = Clock::now();
        for (const QString& name : std::as_const(names)) {
            const int fd = ::open(QFile::encodeName(folder + QLatin1Char('/') + name).constData(), O_RDONLY | O_CLOEXEC);
            struct stat info {};
            if (fd >= 0) {
                (void)::fstat(fd, &info);
                ::close(fd);
            }
        }
        const double bareTime = millisecondsSince(bareStart);
        if (round >= 0) {
            polls.push_back(pollTime);
            checks.push_back(checkTime);
            bare.push_back(bareTime);
        }
    }

    std::printf("The playback poll with 1000 sent items and no fresh report from VLC\n");
    std::printf("One round; aim: under 100 ms\n");
    printTimes("poll round (VLC's state, then the file check)", polls, 44);
    printTimes("of it: checkPlaybackFiles", checks, 44);
    printTimes("bare open/fstat/close of the 1000 files", bare, 44);

    // The process without the loop (the server, discovery, the TV client), then the loop as it
    // runs, every 2 seconds.
    AppModelTestAccess::sentQueueIDs(model).clear();
    const double without = idleCPUPercent(idleSeconds);
    AppModelTestAccess::startPlaybackPolling(model);
    const double idle = idleCPUPercent(idleSeconds);
    AppModelTestAccess::sentQueueIDs(model) = ids;
    const double busy = idleCPUPercent(idleSeconds);
    std::printf("The poll loop's CPU over %d s (the whole process, one core = 100 %%); aim: under 1 %%\n", idleSeconds);
    std::printf("%-44s %8.2f %%\n", "no poll loop", without);
    std::printf("%-44s %8.2f %%\n", "nothing sent", idle);
    std::printf("%-44s %8.2f %%\n", "1000 sent items, nothing fresh", busy);
    return 0;
}
