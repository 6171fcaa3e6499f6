// Figures of the preparation service. Never fails on a number.
//
//   bench_preparation index [runs]   the front-index check on a two-hour MP4 and Matroska copy:
//                                    time per check and positioned reads per check
//   bench_preparation remux [file] [rounds]
//                                    preparation jobs against a plain
//                                    `ffmpeg -c copy -movflags +faststart` of the same file
//                                    (by default a 1 GB 720p MP4 with its index at the end),
//                                    taking turns for `rounds` rounds (default 5); also the
//                                    job's time outside its remux (checks before, verification
//                                    and registration after)
//
// The files are made in a temporary folder by looping a short clip with stream copy.
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/media-tools/MediaHelpers.h"
#include "Corvane/preparation/MediaPreparation.h"
#include "Corvane/preparation/PreparedIndex.h"
#include "Corvane/server/MediaServer.h"
#include "bench/BenchTiming.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace corvane;
using namespace corvane::bench;

namespace {

// Runs one ffmpeg command to its end through the media helpers. The helpers report a failed run by
// throwing; that becomes a line on stderr and false here, so callers chain steps with && and stop
// at the first failure. -nostdin keeps ffmpeg from reading the terminal, and -y lets it replace an
// output left from an earlier round.
bool ffmpeg(const QStringList& arguments)
{
    MediaHelpers helpers;
    try {
        helpers.run(helpers.ffmpeg(),
                    QStringList{QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                                QStringLiteral("-y")} + arguments,
                    -1, 3600, 0, helpers.currentGeneration(), false);
        return true;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", error.what());
        return false;
    }
}

// A ten-second clip at `size`, made once in `folder`.
QString makeClip(const QString& folder, const QString& size)
{
    const QString clip = folder + QStringLiteral("/clip-") + size + QStringLiteral(".mp4");
    // An existing clip is taken as it is, so the file's presence decides whether ffmpeg runs. With
    // -g 50 at 25 frames a second, a keyframe comes at least every 2 seconds of the clip's 10. An
    // empty return tells makeLooped that encoding failed.
    if (!QFile::exists(clip) &&
        !ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                 QStringLiteral("testsrc2=size=%1:rate=25:duration=10").arg(size), QStringLiteral("-f"),
                 QStringLiteral("lavfi"), QStringLiteral("-i"), QStringLiteral("sine=frequency=440:duration=10"),
                 QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-preset"), QStringLiteral("ultrafast"),
                 QStringLiteral("-g"), QStringLiteral("50"), QStringLiteral("-c:a"), QStringLiteral("aac"), clip}))
        return {};
    return clip;
}

// The clip at `size` looped `loops` more times by stream copy into `output`; a negative count
// loops until the output holds about -loops bytes.
bool makeLooped(const QString& folder, const QString& size, qint64 loops, const QStringList& outputOptions,
                const QString& output)
{
    const QString clip = makeClip(folder, size);
    if (clip.isEmpty())
        return false;
    // -stream_loop counts the passes after the first, hence the - 1. For a clip of 4,000,000 bytes
    // and loops = -1000000000, the division gives 250 and loops becomes 249, so the clip plays 250
    // times. The inner max avoids a division by zero for an empty clip, the outer one keeps a
    // single pass when the clip is already larger than the target.
    if (loops < 0)
        loops = std::max<qint64>(0, -loops / std::max<qint64>(1, QFileInfo(clip).size()) - 1);
    // The order counts: -stream_loop applies to the input that follows it, while the copy and the
    // caller's options must stand between the input and the output they shape.
    return ffmpeg(QStringList{QStringLiteral("-stream_loop"), QString::number(loops), QStringLiteral("-i"), clip,
                              QStringLiteral("-c"), QStringLiteral("copy")} +
                  outputOptions + QStringList{output});
}

// read(2)-family calls this process has made so far.
qint64 readCalls()
{
    // The counter covers the whole process, so reads by other threads and of this very file are in
    // it too. Only the difference between two calls is of use. Without the file both calls give
    // -1, and timeCheck then prints -1 reads.
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : io.readAll().split('\n')) {
        if (line.startsWith("syscr:"))
            return line.mid(6).trimmed().toLongLong();
    }
    return -1;
}

// Times hasFrontIndex on one open descriptor, which also gives the size and takes the cache
// advice. The times of all runs are summarized, but the read count and the verdict printed are
// those of the last run.
void timeCheck(const QString& path, bool mp4, int runs)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0) {
        std::fprintf(stderr, "cannot open %s\n", qPrintable(path));
        return;
    }
    // Cold goes first: its last check leaves the pages it read in the page cache, so the warm runs
    // start with them there.
    for (const bool cold : {true, false}) {
        std::vector<double> times;
        qint64 reads = 0;
        bool verdict = false;
        for (int i = 0; i < runs; ++i) {
            // Offset 0 and length 0 cover the whole file. The advice is given before every cold
            // run, as each check brings pages back, and before the clock starts.
            if (cold)
                ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            // Both looks at the counter stay outside the timed span: this one comes before the
            // clock starts, the second after the time is stored.
            const qint64 before = readCalls();
            const auto start = Clock::now();
            verdict = PreparedIndex::hasFrontIndex(fd, std::uint64_t(status.st_size), mp4);
            times.push_back(millisecondsSince(start));
            reads = readCalls() - before - 1; // the second look at /proc/self/io is one read
        }
        const Summary s = summarize(times);
        std::printf("front index %-4s %8.1f MiB %-5s median %8.3f ms  p95 %8.3f ms  reads %lld  -> %s\n",
                    mp4 ? "mp4" : "mkv", double(status.st_size) / (1 << 20), cold ? "cold" : "warm", s.median, s.p95,
                    static_cast<long long>(reads), verdict ? "front" : "not front");
    }
    ::close(fd);
}

// Makes both files in a temporary folder, which is deleted on return, and times the check on each.
// The Matroska file is a stream copy of the MP4, so both hold the same pictures and sound and
// differ in container and index.
int indexBench(int runs)
{
    QTemporaryDir folder;
    std::printf("== making a two-hour 360p copy (index in front) ...\n");
    // Making the files takes a while, and stdout may be fully buffered when it is not a terminal,
    // so the message is pushed out first.
    std::fflush(stdout);
    const QString mp4 = folder.filePath(QStringLiteral("two-hours.mp4"));
    const QString mkv = folder.filePath(QStringLiteral("two-hours.mkv"));
    const auto start = Clock::now();
    // 719 further passes make 720 in all, and 720 times 10 seconds is 7200 seconds, the two hours.
    if (!makeLooped(folder.path(), QStringLiteral("640x360"), 719,
                    {QStringLiteral("-movflags"), QStringLiteral("+faststart")}, mp4) ||
        !ffmpeg({QStringLiteral("-i"), mp4, QStringLiteral("-c"), QStringLiteral("copy"),
                 QStringLiteral("-reserve_index_space"), QStringLiteral("1048576"), QStringLiteral("-cues_to_front"),
                 QStringLiteral("1"), QStringLiteral("-cluster_time_limit"), QStringLiteral("1000"), mkv}))
        return 1;
    std::printf("   made in %.1f s\n", millisecondsSince(start) / 1000);
    timeCheck(mp4, true, runs);
    timeCheck(mkv, false, runs);
    return 0;
}

// Each round times a plain ffmpeg remux, then a preparation job on the same original, in seconds.
// An empty path makes the program build its own file. A failed remux or job ends the run with 1,
// before any summary is printed.
int remuxBench(QString original, int rounds)
{
    QTemporaryDir folder;
    if (original.isEmpty()) {
        std::printf("== making a 1 GB 720p MP4 (index at the end) ...\n");
        std::fflush(stdout);
        // The library below shares the folder that holds the original. A subfolder of its own
        // keeps the clip, the plain output and the cache out of that share.
        original = folder.filePath(QStringLiteral("Shared/large.mp4"));
        QDir().mkpath(folder.filePath(QStringLiteral("Shared")));
        if (!makeLooped(folder.path(), QStringLiteral("1280x720"), -1000000000, {}, original))
            return 1;
    }
    const qint64 size = QFileInfo(original).size();
    std::printf("   original %.1f MiB\n", double(size) / (1 << 20));

    // The plain remux, as a user would type it.
    const QString plain = folder.filePath(QStringLiteral("plain.mp4"));
    std::vector<double> plainTimes;
    std::vector<double> jobTimes;

    MediaLibrary library;
    const QString sourceID = QStringLiteral("bench-root");
    library.add(QUrl::fromLocalFile(QFileInfo(original).absolutePath()), sourceID);
    library.browse(sourceID, 0, 0, false, {});
    // The id is computed from the source id and the file name within the share, so it must use the
    // same sourceID that was passed to add.
    const QString id = MediaLibrary::itemID(sourceID, {QFileInfo(original).fileName()});
    MediaServer server(library, QStringLiteral("Corvane — Bench"), QStringLiteral("5d1c7a4e-0b8e-4f7e-9f59-2a4b8e7c1d04"),
                       true, false);
    // The server and every round's service get this same folder. It exists, open to its owner
    // only, before either of them sees it.
    const QString cache = folder.filePath(QStringLiteral("Cache"));
    QDir().mkpath(cache);
    ::chmod(QFile::encodeName(cache).constData(), 0700);
    server.setPreparedStorageBase(cache);
    server.start(QStringLiteral("127.0.0.1"), 0);
    MediaHelpers helpers;

    std::vector<double> outsideTimes;
    for (int round = 0; round < rounds; ++round) {
        {
            const auto start = Clock::now();
            if (!ffmpeg({QStringLiteral("-i"), original, QStringLiteral("-map"), QStringLiteral("0"),
                         QStringLiteral("-c"), QStringLiteral("copy"), QStringLiteral("-movflags"),
                         QStringLiteral("+faststart"), plain}))
                return 1;
            plainTimes.push_back(millisecondsSince(start) / 1000);
            // Removed after its time is stored, so the deletion is not counted and the job does
            // not run with a second full copy on the disk.
            QFile::remove(plain);
        }
        {
            // A new service each round, together with the deletion at the end of the block, makes
            // every job remux again instead of finding the last round's copy.
            MediaPreparation service(library, server, helpers, cache, qint64(1) << 40);
            // When each announced message first appeared: where the job's time goes.
            std::vector<std::pair<QString, double>> phases;
            std::mutex phasesLock;
            const auto start = Clock::now();
            service.setOnStateChange([&](const PreparationState& state) {
                std::lock_guard guard(phasesLock);
                // Only a change of message adds an entry, so repeated states with the same text
                // keep the first time. The messages A, A, B, A leave three entries: A, B, A.
                if (phases.empty() || phases.back().first != state.message)
                    phases.emplace_back(state.message, millisecondsSince(start) / 1000);
            });
            try {
                // This thread blocks until the job ends. An exception from the job is kept in the
                // future and thrown again here, which is how a failed preparation reaches the
                // catch.
                QFuture<PreparedMedia> job = service.prepare(id);
                job.waitForFinished();
                (void)job.result();
            } catch (const std::exception& error) {
                std::fprintf(stderr, "preparation failed: %s\n", error.what());
                return 1;
            }
            jobTimes.push_back(millisecondsSince(start) / 1000);
            std::lock_guard guard(phasesLock);
            for (const auto& [message, at] : phases)
                std::printf("   %6.2f s  %s\n", at, qPrintable(message));
            // Before the remux began, and after ffmpeg reported its end.
            const auto at = [&](const QString& prefix) {
                // Gives the first time a message with this prefix appeared, or -1 if none did.
                for (const auto& [message, when] : phases) {
                    if (message.startsWith(prefix))
                        return when;
                }
                return -1.0;
            };
            // These prefixes must match the service's message texts; if either is not found, the
            // round is left out of this figure. With Preparing at 0.2 s, Finishing at 3.0 s and
            // the job done at 3.4 s, the time outside the remux is 0.2 + 0.4 = 0.6 s.
            const double remuxStart = at(QStringLiteral("Preparing"));
            const double remuxEnd = at(QStringLiteral("Finishing"));
            if (remuxStart >= 0 && remuxEnd >= 0)
                outsideTimes.push_back(remuxStart + (jobTimes.back() - remuxEnd));
        } // the service deletes its copy
    }
    const Summary p = summarize(plainTimes);
    const Summary j = summarize(jobTimes);
    std::printf("plain ffmpeg -c copy +faststart   median %7.2f s  mean %7.2f s\n", p.median, p.mean);
    std::printf("preparation job (remux + verify)  median %7.2f s  mean %7.2f s\n", j.median, j.mean);
    // A ratio of the two medians, not a median of per-round ratios: 3.3 s against 3.0 s prints
    // 1.100.
    std::printf("job / plain (median)              %7.3f\n", j.median / p.median);
    if (!outsideTimes.empty())
        std::printf("job outside its remux             median %7.3f s\n", summarize(outsideTimes).median);
    server.stop();
    return 0;
}

} // namespace

// Picks the mode, index when none is given. Counts that are not numbers read as 0 and are raised
// to 1, so "index abc" does one run, not 20. Rounds for remux are the third argument, so setting
// them needs a file argument before them; an empty one still selects the generated file. An
// unknown mode prints the usage and returns 64.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QString mode = args.value(0, QStringLiteral("index"));
    if (mode == QStringLiteral("index"))
        return indexBench(std::max(1, args.value(1, QStringLiteral("20")).toInt()));
    if (mode == QStringLiteral("remux"))
        return remuxBench(args.value(1), std::max(1, args.value(2, QStringLiteral("5")).toInt()));
    std::fprintf(stderr, "usage: bench_preparation index [runs] | remux [file] [rounds]\n");
    return 64;
}
