// Prints how long a preview of a 1080p H.264 file takes (a frame at a remembered position,
// made from scratch) next to a plain `ffmpeg -ss T -i FILE -frames:v 1` run on the same file,
// how long a preview served from memory takes, and the resident memory once the preview
// cache is full (256 previews). Never fails on a number.
//
//   bench_thumbnails [runs] [existing 1080p H.264 file]
//
// Without a file it makes a 90-second 1920x1080 H.264 MP4 (24 fps, a key frame every 5 s)
// in a temporary folder.
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/media-tools/ThumbnailService.h"
#include "bench/BenchTiming.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <unistd.h>

using namespace corvane;
using namespace corvane::bench;

namespace {

void print(const char* label, const std::vector<double>& times)
{
    const Summary s = summarize(times);
    std::printf("%-44s runs %4zu  median %8.1f ms  p95 %8.1f ms  mean %8.1f ms\n", label, times.size(), s.median, s.p95,
                s.mean);
}

// Resident memory of this process in KiB (VmRSS).
long residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

bool run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    process.closeWriteChannel();
    return process.waitForFinished(600000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int runs = args.size() > 1 ? std::max(1, args[1].toInt()) : 10;
    const MediaHelpers tools;

    QTemporaryDir work;
    const QString shared = work.filePath(QStringLiteral("shared"));
    QDir().mkpath(shared);
    const QString movie = shared + QStringLiteral("/movie.mp4");
    if (args.size() > 2) {
        if (::link(QFile::encodeName(args[2]).constData(), QFile::encodeName(movie).constData()) != 0
            && !QFile::copy(args[2], movie)) {
            std::fprintf(stderr, "cannot use %s\n", qPrintable(args[2]));
            return 1;
        }
    } else {
        std::printf("making a 90 s 1080p H.264 file...\n");
        std::fflush(stdout);
        if (!run(tools.ffmpeg(), {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                  "testsrc2=size=1920x1080:rate=24:duration=90", "-c:v", "libx264", "-preset", "veryfast",
                                  "-g", "120", "-pix_fmt", "yuv420p", movie})) {
            std::fprintf(stderr, "ffmpeg could not make the file\n");
            return 1;
        }
    }
    // Hard links: sixteen items (sixteen preview keys per position) with one file's bytes.
    constexpr int items = 16;
    for (int i = 1; i < items; ++i)
        ::link(QFile::encodeName(movie).constData(), QFile::encodeName(shared + QStringLiteral("/movie-%1.mp4").arg(i)).constData());

    MediaLibrary library;
    const QString sourceID = QUuid::createUuid().toString(QUuid::WithoutBraces);
    library.add(QUrl::fromLocalFile(QFileInfo(shared).canonicalFilePath()), sourceID);
    QStringList ids;
    ids.append(library.restore(MediaLocator{sourceID, {QStringLiteral("movie.mp4")}}).id);
    for (int i = 1; i < items; ++i)
        ids.append(library.restore(MediaLocator{sourceID, {QStringLiteral("movie-%1.mp4").arg(i)}}).id);

    auto defaults = vossik::UserDefaults(std::make_shared<vossik::PreferenceDomain>(
        QStringLiteral("com.vossikhq.Corvane"), vossik::PreferenceDomain::InMemory{}));
    ThumbnailService service(library, nullptr, defaults, work.filePath(QStringLiteral("scratch")));
    const long residentBefore = residentKiB();

    // Cold previews at remembered positions (each a new key, so each a full pipeline: the
    // file's header read in process and one frame grab), against ffmpeg alone grabbing the
    // same frame as a JPEG.
    std::vector<double> previews;
    std::vector<double> plain;
    qint64 previewBytes = 0;
    for (int i = 0; i < runs; ++i) {
        const double position = 7 + 8 * (i % 10) + i / 10;
        service.rememberPlayback(ids[0], position);
        const ResolvedMedia media = library.resolveFile(ids[0]);
        const auto start = Clock::now();
        const std::optional<ThumbnailResult> result = service.thumbnail(media).result();
        previews.push_back(millisecondsSince(start));
        if (!result) {
            std::fprintf(stderr, "no preview at %.0f s\n", position);
            return 1;
        }
        previewBytes += result->data.size();

        const auto peerStart = Clock::now();
        run(tools.ffmpeg(), {"-nostdin", "-loglevel", "error", "-y", "-ss", QString::number(position), "-i", movie,
                             "-frames:v", "1", work.filePath(QStringLiteral("plain.jpg"))});
        plain.push_back(millisecondsSince(peerStart));
    }
    print("preview at a position (header + frame)", previews);
    print("plain ffmpeg -ss T -i FILE -frames:v 1", plain);
    std::printf("%-44s %.2f (median preview / median plain ffmpeg); preview size %lld bytes on average\n", "ratio",
                summarize(previews).median / summarize(plain).median, previewBytes / runs);

    std::vector<double> hits;
    const ResolvedMedia media = library.resolveFile(ids[0]);
    for (int i = 0; i < 200; ++i) {
        const auto start = Clock::now();
        service.thumbnail(media).waitForFinished();
        hits.push_back(millisecondsSince(start));
    }
    print("preview from memory (request, checks, hit)", hits);

    // Fill the cache: sixteen rounds of sixteen items at a new position each round (on key
    // frames, so the fill is quick; the memory does not depend on which frame is shown).
    const auto fillStart = Clock::now();
    qint64 cached = 0;
    int made = 0;
    for (int round = 0; round < 16; ++round) {
        std::vector<QFuture<std::optional<ThumbnailResult>>> batch;
        for (const QString& id : ids) {
            service.rememberPlayback(id, 5 + round * 5);
            batch.push_back(service.thumbnail(library.resolveFile(id)));
        }
        for (auto& future : batch)
            if (const std::optional<ThumbnailResult> result = future.result()) {
                cached += result->data.size();
                ++made;
            }
    }
    const double fillSeconds = millisecondsSince(fillStart) / 1000;
    const long residentFull = residentKiB();
    std::printf("%-44s %d previews in %.1f s (%.1f previews/s with %d workers)\n", "filling the cache", made, fillSeconds,
                made / fillSeconds, ThumbnailService::workerCount);
    std::printf("%-44s %lld KiB of images held (cap %lld KiB)\n", "cache contents", cached / 1024,
                ThumbnailService::maximumCachedBytes / 1024);
    std::printf("%-44s %ld KiB before, %ld KiB with a full cache (+%ld KiB)\n", "resident memory", residentBefore,
                residentFull, residentFull - residentBefore);
    return 0;
}
