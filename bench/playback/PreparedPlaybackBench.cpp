// Prepare and Play of a 1 GB MP4 whose index is at the end: the time from the action (the
// model's beginPreparation with play-when-ready) to the fake TV reading the "/play" request
// of the copy, beside a plain `ffmpeg -c copy -movflags +faststart` of the same file, taking
// turns. The model runs in the rig's server host, the fake TV in its TV host; the times are
// read from the one monotonic clock both hosts share. Prints figures; never fails on a number.
//
// Run (as root): build/ci/bench/playback/bench_prepared_playback [rounds] [file]
// Each round prepares a new hard link of the file (a new library item, the same bytes), so no
// copy is reused.

#include "BenchModelRig.h"

#include "Corvane/library/MediaLibrary.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cstdio>

#include <unistd.h>

using namespace corvane;
using namespace corvane::bench;
using namespace corvane::test;

namespace {

bool ffmpeg(const QStringList& arguments)
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tool.start(QStringLiteral("ffmpeg"),
               QStringList{QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-y")}
                   + arguments);
    return tool.waitForFinished(3600 * 1000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

// About 1 GB of 720p H.264 and AAC with the index at the end: a ten-second clip looped by
// stream copy.
bool makeLargeFile(const QString& folder, const QString& output)
{
    const QString clip = folder + QStringLiteral("/clip.mp4");
    if (!ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                 QStringLiteral("testsrc2=size=1280x720:rate=25:duration=10"), QStringLiteral("-f"), QStringLiteral("lavfi"),
                 QStringLiteral("-i"), QStringLiteral("sine=frequency=440:duration=10"), QStringLiteral("-c:v"),
                 QStringLiteral("libx264"), QStringLiteral("-preset"), QStringLiteral("ultrafast"), QStringLiteral("-g"),
                 QStringLiteral("50"), QStringLiteral("-c:a"), QStringLiteral("aac"), clip}))
        return false;
    const qint64 loops = std::max<qint64>(0, (qint64(1) << 30) / std::max<qint64>(1, QFileInfo(clip).size()) - 1);
    const bool made = ffmpeg({QStringLiteral("-stream_loop"), QString::number(loops), QStringLiteral("-i"), clip,
                              QStringLiteral("-c"), QStringLiteral("copy"), output});
    QFile::remove(clip);
    return made;
}

void line(const char* what, const std::vector<double>& times)
{
    if (times.empty()) {
        std::printf("%-44s no rounds\n", what);
        return;
    }
    const Summary s = summarize(times);
    std::printf("%-44s median %9.1f ms   min %9.1f ms   mean %9.1f ms   (%zu rounds)\n", what, s.median,
                *std::min_element(times.begin(), times.end()), s.mean, times.size());
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!BenchModelRig::available())
        return 0;

    BenchModelRig bench;
    AppModel& model = *bench.model;
    const QString folder = bench.homePath(QStringLiteral("Movies"));
    QDir().mkpath(folder);
    const QString original = folder + QStringLiteral("/Movie.mp4");
    if (argc > 2) {
        if (::link(QFile::encodeName(QString::fromLocal8Bit(argv[2])).constData(), QFile::encodeName(original).constData()) != 0
            && !QFile::copy(QString::fromLocal8Bit(argv[2]), original)) {
            std::printf("cannot use %s\n", argv[2]);
            return 1;
        }
    } else {
        std::printf("== making a 1 GB 720p MP4 with its index at the end ...\n");
        if (!makeLargeFile(bench.homePath({}), original)) {
            std::printf("the file could not be made\n");
            return 1;
        }
    }
    const qint64 size = QFileInfo(original).size();
    for (int round = 0; round < rounds; ++round) {
        const QString name = folder + QStringLiteral("/Movie %1.mp4").arg(round);
        if (::link(QFile::encodeName(original).constData(), QFile::encodeName(name).constData()) != 0) {
            std::printf("cannot link %s\n", qPrintable(name));
            return 1;
        }
    }
    if (!bench.share(folder, QStringLiteral("Movies"), rounds + 1))
        return 1;
    bench.pair();
    const QString output = bench.homePath(QStringLiteral("faststart.mp4"));

    std::vector<double> viaModel, viaFFmpeg;
    for (int round = 0; round < rounds; ++round) {
        const QString name = QStringLiteral("Movie %1.mp4").arg(round);
        const QString id = MediaLibrary::itemID(bench.sourceID, {name});
        model.setSelectedIDs({id});
        bench.tv.clearLog();
        if (!model.canPrepareAndPlaySelection()) {
            std::printf("round %d: Prepare and Play is not offered\n", round);
            return 1;
        }
        const auto start = Clock::now();
        model.beginPreparation(true);
        while (lastPlay(bench.tv).second.isEmpty() && (model.preparationStatus() == QLatin1String("working")
                                                       || model.playWhenPreparationFinishes()))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const auto [sentAt, path] = lastPlay(bench.tv);
        if (path.isEmpty() || !path.contains(QStringLiteral("prepared"))) {
            std::printf("round %d: the copy was not sent (%s)\n", round,
                        qPrintable(model.notice().value_or(model.preparationMessage())));
            return 1;
        }
        viaModel.push_back((sentAt - seconds(start)) * 1000);
        // The request ends (its last step clears the play wish) before the next round.
        while (model.preparationStatus() == QLatin1String("working") || model.playWhenPreparationFinishes())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);

        // The same remux by hand, from the same file, with the page cache as warm.
        const auto ffmpegStart = Clock::now();
        if (!ffmpeg({QStringLiteral("-i"), folder + QLatin1Char('/') + name, QStringLiteral("-map"), QStringLiteral("0"),
                     QStringLiteral("-c"), QStringLiteral("copy"), QStringLiteral("-movflags"), QStringLiteral("+faststart"),
                     output})) {
            std::printf("round %d: ffmpeg failed\n", round);
            return 1;
        }
        viaFFmpeg.push_back(millisecondsSince(ffmpegStart));
        QFile::remove(output);
    }

    std::printf("Prepare and Play of a %.2f GB MP4 (index at the end), action to the fake TV's \"/play\"; "
                "aim: at most 0.3 s more than ffmpeg alone\n",
                double(size) / 1e9);
    line("AppModel::beginPreparation(playWhenReady)", viaModel);
    line("ffmpeg -c copy -movflags +faststart", viaFFmpeg);
    std::vector<double> extra;
    for (std::size_t i = 0; i < viaModel.size(); ++i)
        extra.push_back(viaModel[i] - viaFFmpeg[i]);
    line("difference (model minus ffmpeg), per round", extra);
    return 0;
}
