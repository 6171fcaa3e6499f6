// Removing an attached subtitle with the model's removeSubtitle() while the TV host reads it
// at 256 KB/s in a two-host network rig: the whole operation (the library, the server's cut
// and wait, the saved records, the bookmark, the refreshed details), and, from a 2 ms
// watchdog timer on the GUI thread, the longest stall of that thread meanwhile. Needs root.
// Prints figures; never fails on a number.
//
//   bench_subtitle_removal [--runs N]

#include "Corvane/library/MediaLibrary.h"
#include "Corvane/model/AppModel.h"
#include "Corvane/server/MediaServer.h"

#include "bench/BenchTiming.h"
#include "bench/ModelBenchHome.h"
#include "tests/support/netrig/NetRig.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include <cstdio>

using namespace corvane;
using namespace corvane::bench;
using namespace corvane::test;
using namespace Qt::Literals::StringLiterals;

namespace {

void printRow(const char* what, const std::vector<double>& values)
{
    if (values.empty()) {
        std::printf("%-48s no runs\n", what);
        return;
    }
    const Summary summary = summarize(values);
    std::printf("%-48s median %8.1f ms  p95 %8.1f ms  max %8.1f ms  (%zu runs)\n", what, summary.median, summary.p95,
                *std::max_element(values.begin(), values.end()), values.size());
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (skippedWithoutRig())
        return 0;
    const int runs = runsOption(argc, argv, 5);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    QTemporaryDir scratch(QDir::tempPath() + u"/corvane-subtitle-bench-XXXXXX"_s);
    usePrivateHome(scratch);
    const QString movies = scratch.filePath(u"media/Movies"_s);
    QDir().mkpath(movies);
    {
        QFile video(movies + u"/Film.mp4"_s);
        video.open(QIODevice::WriteOnly);
        video.resize(64 * 1024 * 1024);
    }
    // A subtitle outside the shared folder, padded so a slow reader is still on it.
    const QString subtitlePath = scratch.filePath(u"elsewhere/Film.srt"_s);
    QDir().mkpath(QFileInfo(subtitlePath).path());
    {
        QFile subtitle(subtitlePath);
        subtitle.open(QIODevice::WriteOnly);
        subtitle.write("1\n00:00:01,000 --> 00:00:02,000\nHello\n\n");
        subtitle.write(QByteArray(12 * 1024 * 1024, '\n'));
    }

    NetRig rig;
    const std::unique_ptr<AppModel> model = startSharingModel(rig, {QUrl::fromLocalFile(movies)});
    if (!model)
        return 1;
    // Into the folder, then the video selected.
    const QString sourceID = model->sourceAccess().records().constFirst().id;
    model->setSelectedIDs({sourceID});
    QCoro::waitFor(model->openSelection());
    model->setSelectedIDs({MediaLibrary::itemID(sourceID, {u"Film.mp4"_s})});
    waitUntil([&] { return !model->isBusy(); });

    // The watchdog: the longest gap between two ticks beyond the tick's own 2 ms.
    double longestStall = 0;
    bool watching = false;
    Clock::time_point lastTick = Clock::now();
    QTimer watchdog;
    watchdog.setTimerType(Qt::PreciseTimer);
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        const double gap = millisecondsSince(lastTick);
        lastTick = Clock::now();
        if (watching)
            longestStall = std::max(longestStall, gap - 2.0);
    });
    watchdog.start(2);

    std::printf("removeSubtitle() of an attached 12 MB SRT the TV host reads at 256 KB/s, %d runs\n", runs);
    std::vector<double> removals, stalls;
    int cut = 0;
    for (int run = 0; run < runs; ++run) {
        QCoro::waitFor(model->attachSubtitle(QUrl::fromLocalFile(subtitlePath)));
        waitUntil([&] { return !model->isBusy(); });
        std::optional<MediaSubtitle> subtitle;
        for (const MediaSubtitle& s : model->selectedSubtitles()) {
            if (!s.isAutomatic)
                subtitle = s;
        }
        if (!subtitle) {
            std::printf("  run %d: nothing attached: %s\n", run, qPrintable(model->notice().value_or(QString())));
            continue;
        }
        const QString url = model->server().advertisedBaseURL().value().toString() + subtitle->route();
        std::unique_ptr<QProcess> reader =
            rig.start(NetHost::tv, u"curl"_s, {u"-s"_s, u"-o"_s, u"/dev/null"_s, u"--limit-rate"_s, u"256K"_s, url});
        if (!waitUntil([&] { return model->activeStreams() > 0; })) {
            std::printf("  run %d: the TV's read did not start\n", run);
            continue;
        }
        QCoreApplication::processEvents();
        longestStall = 0;
        watching = true;
        lastTick = Clock::now();
        const Clock::time_point began = Clock::now();
        QCoro::waitFor(model->removeSubtitle(*subtitle));
        removals.push_back(millisecondsSince(began));
        watching = false;
        stalls.push_back(longestStall);
        if (reader->state() != QProcess::NotRunning)
            reader->waitForFinished(20000);
        if (reader->state() == QProcess::NotRunning && reader->exitCode() != 0)
            ++cut;
        if (model->notice())
            std::printf("  run %d: %s\n", run, qPrintable(*model->notice()));
        model->setNotice(std::nullopt);
    }
    printRow("removal with the TV host reading", removals);
    printRow("longest GUI-thread stall meanwhile", stalls);
    std::printf("reads cut short: %d of %zu\n", cut, removals.size());
    std::printf("aims: removal under 3.5 s; stall under 16 ms\n");
    watchdog.stop();
    QCoro::waitFor(model->shutdown());
    return 0;
}
