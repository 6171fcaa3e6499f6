// Prints how long a tool run costs (spawn, wait, reap) and how long the seek-index check
// takes on a large file whose index lies at its end. Never fails on a number.
//
//   bench_media_tools [runs] [existing large .mp4/.mkv files...]
//
// Without files it makes a one-hour 720p MP4 (index at the end) and the same as Matroska
// (cues at the end) in a temporary folder, by looping a short clip with stream copy.
#include "Corvane/media-tools/MediaHelpers.h"
#include "Corvane/media-tools/MediaIndexInspector.h"
#include "bench/BenchTiming.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace corvane;
using namespace corvane::bench;

namespace {

void timeRuns(MediaHelpers& helpers, const char* label, const QString& tool, const QStringList& arguments, int runs)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        helpers.run(tool, arguments, -1, 10, 1 << 20, helpers.currentGeneration(), true);
        times.push_back(millisecondsSince(start));
    }
    const Summary s = summarize(times);
    std::printf("%-34s runs %4d  median %7.3f ms  p95 %7.3f ms  mean %7.3f ms\n", label, runs, s.median, s.p95, s.mean);
}

// The floor: a bare posix_spawn and waitpid, without pipes, pidfd, poll or time-outs.
void timeBareSpawn(int runs)
{
    std::vector<double> times;
    char program[] = "/usr/bin/true";
    char* argv[] = {program, nullptr};
    char* environment[] = {nullptr};
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        pid_t pid = -1;
        if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environment) == 0)
            ::waitpid(pid, nullptr, 0);
        times.push_back(millisecondsSince(start));
    }
    const Summary s = summarize(times);
    std::printf("%-34s runs %4d  median %7.3f ms  p95 %7.3f ms  mean %7.3f ms\n", "bare posix_spawn + waitpid", runs,
                s.median, s.p95, s.mean);
}

bool ffmpeg(const QStringList& arguments)
{
    MediaHelpers helpers;
    try {
        helpers.run(helpers.ffmpeg(), QStringList{QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                                                  QStringLiteral("-y")} + arguments,
                    -1, 1800, 0, helpers.currentGeneration(), false);
        return true;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", error.what());
        return false;
    }
}

void timeInspection(const QString& path, int runs)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "cannot open %s\n", qPrintable(path));
        return;
    }
    struct stat status {};
    ::fstat(fd, &status);
    const QString name = QFileInfo(path).fileName();
    for (const bool cold : {true, false}) {
        std::vector<double> times;
        SeekReadiness verdict;
        for (int i = 0; i < runs; ++i) {
            if (cold)
                ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); // this file's pages only
            const auto start = Clock::now();
            verdict = MediaIndexInspector::inspect(fd, status.st_size, name, QStringLiteral("video/x-bench"));
            times.push_back(millisecondsSince(start));
        }
        const Summary s = summarize(times);
        std::printf("inspect %-12s %7.1f MiB %-5s median %8.3f ms  p95 %8.3f ms  -> %s\n", qPrintable(name),
                    double(status.st_size) / (1 << 20), cold ? "cold" : "warm", s.median, s.p95,
                    qPrintable(rawValue(verdict.status)));
        if (!cold)
            std::printf("    \"%s\"\n", qPrintable(verdict.message));
    }
    ::close(fd);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const int runs = args.isEmpty() ? 200 : std::max(1, args.first().toInt());

    MediaHelpers helpers;
    std::printf("== tool runner (posix_spawn + pidfd, pipe, poll, reap)\n");
    timeBareSpawn(runs);
    timeRuns(helpers, "MediaHelpers::run /usr/bin/true", QStringLiteral("/usr/bin/true"), {}, runs);
    timeRuns(helpers, "ffprobe -version", helpers.ffprobe(), {QStringLiteral("-version")}, std::max(1, runs / 10));
    timeRuns(helpers, "ffmpeg -version", helpers.ffmpeg(), {QStringLiteral("-version")}, std::max(1, runs / 10));

    QStringList files = args.mid(1);
    QTemporaryDir folder;
    if (files.isEmpty()) {
        std::printf("== making a one-hour 720p file (index at the end) ...\n");
        std::fflush(stdout);
        const QString clip = folder.filePath(QStringLiteral("clip.mp4"));
        const QString mp4 = folder.filePath(QStringLiteral("large.mp4"));
        const QString mkv = folder.filePath(QStringLiteral("large.mkv"));
        const auto start = Clock::now();
        if (!ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"), QStringLiteral("testsrc2=size=1280x720:rate=25:duration=10"),
                     QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"), QStringLiteral("sine=frequency=440:duration=10"),
                     QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-preset"), QStringLiteral("ultrafast"),
                     QStringLiteral("-g"), QStringLiteral("50"), QStringLiteral("-c:a"), QStringLiteral("aac"), clip})
            || !ffmpeg({QStringLiteral("-stream_loop"), QStringLiteral("359"), QStringLiteral("-i"), clip, QStringLiteral("-c"),
                        QStringLiteral("copy"), mp4})
            || !ffmpeg({QStringLiteral("-i"), mp4, QStringLiteral("-c"), QStringLiteral("copy"), mkv}))
            return 1;
        std::printf("   made in %.1f s\n", millisecondsSince(start) / 1000);
        files = {mp4, mkv};
    }
    std::printf("== seek-index inspection (cold: the file's cached pages dropped before each run)\n");
    for (const QString& file : files)
        timeInspection(file, std::max(1, runs / 10));
    return 0;
}
