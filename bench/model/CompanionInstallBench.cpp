// Installing a movie's companion folder with the model's installCompanionFolder() while the
// library is shared in a two-host network rig: for a movie nothing streams (the bookmark, its
// access, the library's check and registration, the saved map), and for a movie the TV host
// streams at 1 MB/s while its saved folder is another one (the TV's connection is cut and
// awaited first; the server waits at most 3 s). Needs root. Prints figures; never fails on a
// number.
//
//   bench_companion_install [--runs N]

#include "Corvane/library/SourceAccess.h"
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
#include <exception>

using namespace corvane;
using namespace corvane::bench;
using namespace corvane::test;
using namespace Qt::Literals::StringLiterals;

namespace {

constexpr qint64 fileBytes = 256LL * 1024 * 1024;

// The install awaited; its failure's sentence, if any.
QString install(AppModel& model, const QUrl& folder, const QString& movie)
{
    QString failure;
    QCoro::waitFor([](AppModel* model, QUrl folder, QString movie, QString* failure) -> QCoro::Task<void> {
        try {
            co_await model->installCompanionFolder(folder, movie);
        } catch (...) {
            *failure = u"failed"_s;
        }
    }(&model, folder, movie, &failure));
    return failure;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (skippedWithoutRig())
        return 0;
    const int runs = runsOption(argc, argv, 10);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    QTemporaryDir scratch(QDir::tempPath() + u"/corvane-companion-bench-XXXXXX"_s);
    usePrivateHome(scratch);

    // One movie (a large sparse file) per folder, two per run, shared on its own.
    QList<QUrl> movies;
    for (int i = 0; i < 2 * runs; ++i) {
        const QString folder = scratch.filePath(u"media/Movie %1"_s.arg(i, 3, 10, QChar(u'0')));
        QDir().mkpath(folder);
        QDir().mkpath(scratch.filePath(u"media/Earlier %1"_s.arg(i, 3, 10, QChar(u'0'))));
        QFile file(folder + u"/movie.mkv"_s);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(fileBytes)) {
            std::printf("cannot make %s\n", qPrintable(file.fileName()));
            return 1;
        }
        movies.append(QUrl::fromLocalFile(file.fileName()));
    }
    NetRig rig;
    const std::unique_ptr<AppModel> model = startSharingModel(rig, movies);
    if (!model)
        return 1;
    settle(model->companionAccess().load());
    model->loadCompanionFolders();
    const QList<SourceBookmark> records = model->sourceAccess().records();
    std::printf("installCompanionFolder() for one of %lld movies shared on their own, %d runs each\n",
                qlonglong(records.size()), runs);

    std::vector<double> idle, streamed;
    int cut = 0;
    int failed = 0;
    for (int run = 0; run < runs; ++run) {
        const QString quiet = records.at(2 * run).id;
        const QUrl quietFolder = QUrl::fromLocalFile(scratch.filePath(u"media/Movie %1"_s.arg(2 * run, 3, 10, QChar(u'0'))));
        Clock::time_point began = Clock::now();
        failed += !install(*model, quietFolder, quiet).isEmpty();
        idle.push_back(millisecondsSince(began));

        // The streamed movie's saved folder is another one, so the install moves it.
        const int index = 2 * run + 1;
        const QString busy = records.at(index).id;
        const SourceBookmark earlier = settle(model->companionAccess().addOrReuse(
            QUrl::fromLocalFile(scratch.filePath(u"media/Earlier %1"_s.arg(index, 3, 10, QChar(u'0'))))));
        QMap<QString, QString> map = model->companionFolderIDs();
        map.insert(busy, earlier.id);
        model->saveCompanionFolders(map);
        const QString url = model->server().mediaURL(busy).toString();
        std::unique_ptr<QProcess> stream =
            rig.start(NetHost::tv, u"curl"_s, {u"-s"_s, u"-o"_s, u"/dev/null"_s, u"--limit-rate"_s, u"1M"_s, url});
        if (!waitUntil([&] { return model->activeStreams() == 1; })) {
            std::printf("  run %d: the TV's stream did not start\n", run);
            continue;
        }
        began = Clock::now();
        failed += !install(*model, QUrl::fromLocalFile(scratch.filePath(u"media/Movie %1"_s.arg(index, 3, 10, QChar(u'0')))), busy)
                       .isEmpty();
        streamed.push_back(millisecondsSince(began));
        if (stream->state() != QProcess::NotRunning)
            stream->waitForFinished(20000);
        if (stream->state() == QProcess::NotRunning && stream->exitCode() != 0)
            ++cut;
    }
    printTimings("no stream from the movie", idle, 44);
    printTimings("the TV host streaming it (folder moved)", streamed, 44);
    std::printf("streams cut short: %d of %zu; installs failed: %d\n", cut, streamed.size(), failed);
    std::printf("aims: under 100 ms; with a stream, bounded by the server's 3 s wait\n");
    QCoro::waitFor(model->shutdown());
    return 0;
}
