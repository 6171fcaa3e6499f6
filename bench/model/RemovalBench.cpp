// Removing a saved source with the model's removeSources() while the library is shared in a
// two-host network rig: the whole operation (VLC step, the library and the server's
// connections, the bookmark file, the saved state, the rows and the announcements) for a
// source nothing streams from, and for one the TV host is streaming from at 1 MB/s (its
// connection is cut and awaited; the server waits at most 3 s). 16 other sources stay shared
// throughout. Needs root. Prints figures; never fails on a number.
//
//   bench_source_removal [--runs N]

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

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include <cstdio>

using namespace corvane;
using namespace corvane::bench;
using namespace corvane::test;
using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int otherSources = 16;
constexpr qint64 fileBytes = 256LL * 1024 * 1024;

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (skippedWithoutRig())
        return 0;
    const int runs = runsOption(argc, argv, 10);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    QTemporaryDir scratch(QDir::tempPath() + u"/corvane-removal-bench-XXXXXX"_s);
    // The program's home inside the scratch folder.
    usePrivateHome(scratch);

    // Folders of one large (sparse) file each: two per run, then the ones that stay.
    QList<QUrl> urls;
    for (int i = 0; i < 2 * runs + otherSources; ++i) {
        const QString folder = scratch.filePath(u"media/Source %1"_s.arg(i, 3, 10, QChar(u'0')));
        QDir().mkpath(folder);
        QFile file(folder + u"/movie.mkv"_s);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(fileBytes)) {
            std::printf("cannot make %s\n", qPrintable(file.fileName()));
            return 1;
        }
        urls.append(QUrl::fromLocalFile(folder));
    }
    NetRig rig;
    const std::unique_ptr<AppModel> model = startSharingModel(rig, urls);
    if (!model)
        return 1;
    const QList<SourceBookmark> records = model->sourceAccess().records();
    std::printf("removeSources() of one of %lld shared sources, %d runs each\n", qlonglong(records.size()), runs);

    std::vector<double> idle, streamed;
    int cut = 0;
    for (int run = 0; run < runs; ++run) {
        const QString quiet = records.at(2 * run).id;
        Clock::time_point began = Clock::now();
        QCoro::waitFor(model->removeSources({quiet}));
        idle.push_back(millisecondsSince(began));

        const QString busy = records.at(2 * run + 1).id;
        const QString itemID = MediaLibrary::itemID(busy, {u"movie.mkv"_s});
        model->library().browse(busy, 0, 0, false, {});
        const QString url = model->server().mediaURL(itemID).toString();
        std::unique_ptr<QProcess> stream =
            rig.start(NetHost::tv, u"curl"_s, {u"-s"_s, u"-o"_s, u"/dev/null"_s, u"--limit-rate"_s, u"1M"_s, url});
        if (!waitUntil([&] { return model->activeStreams() == 1; })) {
            std::printf("  run %d: the TV's stream did not start\n", run);
            continue;
        }
        began = Clock::now();
        QCoro::waitFor(model->removeSources({busy}));
        streamed.push_back(millisecondsSince(began));
        // The TV's transfer ends early (curl reports the cut connection), not after the file.
        if (stream->state() != QProcess::NotRunning)
            stream->waitForFinished(20000);
        if (stream->state() == QProcess::NotRunning && stream->exitCode() != 0)
            ++cut;
        if (model->notice())
            std::printf("  run %d: %s\n", run, qPrintable(*model->notice()));
    }
    printTimings("no stream from the source", idle, 44);
    printTimings("the TV host streaming from it", streamed, 44);
    std::printf("streams cut short: %d of %zu\n", cut, streamed.size());
    std::printf("aims: under 300 ms; with a stream, bounded by the server's 3 s wait\n");
    QCoro::waitFor(model->shutdown());
    return 0;
}
