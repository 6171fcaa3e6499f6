// Prints what the VLC route costs at 6 Mb/s: the delay from a segment's submit to its first
// and last MPEG-TS bytes in the broadcast, the time to the first stream byte after a GET, the
// remuxer ffmpeg's CPU, and 8 readers on the rig's TV host at full rate. Never fails on a
// number.
//
//   bench_mirror_transport [seconds]
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/media-tools/MediaHelpers.h"
#include "Corvane/mirroring/MirrorScreenEndpoints.h"
#include "Corvane/mirroring/MirrorSession.h"
#include "Corvane/mirroring/MirrorTransportRemuxer.h"
#include "Corvane/server/MediaServer.h"
#include "bench/BenchTiming.h"
#include "tests/support/netrig/NetRig.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <list>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace corvane;
using namespace corvane::bench;
using namespace std::chrono_literals;

namespace {

// Runs a live mirror session at real-time pace from a file encoded beforehand. makeSource() cuts a
// fragmented MP4 into an initialization part and fragments. main() submits these to the remuxer
// and reads the session's output back to time each one. Once the session accepts a reader, curl
// processes pull the same stream while further submits and timing requests take turns on the main
// thread. The initialization part has to go in before the first fragment, and the server is both
// created and destroyed inside the rig's server host.
struct Fragments {
    QByteArray initialization;
    // Each entry runs from one moof box up to the next, so it carries its media data too; the last
    // also takes any boxes that follow it.
    QList<QByteArray> fragments;
};

// 6 Mb/s H.264 (constant rate with filler) and AAC, one fragment per half second.
Fragments makeSource(const QString& path, int seconds)
{
    QProcess ffmpeg;
    // At 30 frames a second, -g 15 with scene cuts off gives a keyframe every 0.5 s, and
    // frag_keyframe starts a fragment at each: 20 s make about 40. The 500 ms pace and the 0.5 in
    // main()'s rate depend on this, so change them together.
    ffmpeg.start(MediaHelpers().ffmpeg(),
                 {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                  QStringLiteral("testsrc2=size=1280x720:rate=30:duration=%1").arg(seconds), "-f", "lavfi", "-i",
                  QStringLiteral("sine=frequency=440:sample_rate=48000:duration=%1").arg(seconds), "-c:v", "libx264",
                  "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-g", "15", "-keyint_min", "15",
                  "-sc_threshold", "0", "-bf", "0", "-b:v", "6M", "-minrate", "6M", "-maxrate", "6M", "-bufsize", "1M",
                  "-x264-params", "nal-hrd=cbr", "-c:a", "aac", "-b:a", "160k", "-movflags",
                  "frag_keyframe+empty_moov+default_base_moof", "-f", "mp4", path});
    // QProcess waits only 30 s by default; a long source may take more to encode, hence ten
    // minutes.
    ffmpeg.waitForFinished(600000);
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    const QByteArray all = file.readAll();
    Fragments result;
    qsizetype position = 0, start = -1;
    // Walks the top-level MP4 boxes: a 32-bit big-endian size that counts its own 8-byte header,
    // then a four-letter type.
    while (position + 8 <= all.size()) {
        const quint32 size = qFromBigEndian<quint32>(all.constData() + position);
        // Sizes 0 and 1 have special meanings in MP4 and are not lengths to skip by; a 0 would
        // also keep the walk in place forever.
        if (size < 8)
            break;
        const QByteArray type = all.mid(position + 4, 4);
        if (type == "moof") {
            // With moof boxes at 1000 and 400000, the first sets the initialization to bytes
            // 0-999, and the second closes a fragment of bytes 1000-399999.
            if (start < 0)
                result.initialization = all.first(position);
            else
                result.fragments.append(all.mid(start, position - start));
            start = position;
        }
        position += size;
    }
    // No later moof closes the last fragment, so it is added here.
    if (start >= 0)
        result.fragments.append(all.mid(start, position - start));
    return result;
}

double cpuSeconds(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    // The command name may itself hold spaces or parentheses, so the split begins after the last
    // ')'. The state, field 3 of the line, then has index 0, which puts field 14 at index 11.
    const QList<QByteArray> fields = stat.readAll().split(')').last().trimmed().split(' ');
    // utime and stime: fields 14 and 15 of the whole line, 12 and 13 after the command.
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
}

void printPercentiles(const char* label, std::vector<double> values, const char* aim)
{
    if (values.empty()) {
        std::printf("%s: no samples\n", label);
        return;
    }
    std::sort(values.begin(), values.end());
    // Takes a measured value without interpolating: for 35 samples p50 is index 17 and p95 index
    // 33.
    auto at = [&](double q) { return values[std::min(values.size() - 1, size_t(q * double(values.size())))]; };
    std::printf("%s: n=%zu p50 %.2f ms, p95 %.2f ms, max %.2f ms (%s)\n", label, values.size(), at(0.5), at(0.95),
                values.back(), aim);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Must be above 4, since the readers run for seconds - 4 and their rate is divided by it.
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    QTemporaryDir folder;
    const Fragments source = makeSource(folder.filePath("source.mp4"), seconds);
    qint64 total = 0;
    for (const QByteArray& fragment : source.fragments)
        total += fragment.size();
    std::printf("source: %lld fragments, %.2f Mb/s\n", (long long)source.fragments.size(),
                double(total) * 8 / 1e6 / (double(source.fragments.size()) * 0.5));

    if (!test::NetRig::unavailableReason().isEmpty()) {
        std::printf("no network rig here: %s\n", qPrintable(test::NetRig::unavailableReason()));
        return 0;
    }
    test::NetRig rig;
    MediaLibrary library;
    std::unique_ptr<MediaServer> server;
    rig.inside(test::NetHost::server, [&] {
        server = std::make_unique<MediaServer>(library, QStringLiteral("Bench"), QStringLiteral("7a3c1f52-6c0d-4b7e-9d21-3f5a7c9e0b17"), false, false);
        server->start(rig.server().ipv4, 0);
    });
    server->setLiveScreenEndpoints(std::make_shared<MirrorScreenEndpoints>());
    const auto session = MirrorSession::create(QStringLiteral("Bench"), std::nullopt, true, false);
    const auto remuxer = MirrorTransportRemuxer::create(session, MediaHelpers().ffmpeg(), [](const QString& text) {
        std::printf("failure: %s\n", qPrintable(text));
    });
    remuxer->start();
    const pid_t tool = remuxer->processID();

    std::vector<double> firstBytes, lastBytes, getDelays;
    std::optional<QString> url;
    std::list<std::unique_ptr<QProcess>> readers;
    const auto started = Clock::now();
    const double cpuBefore = cpuSeconds(tool);
    remuxer->submit(source.initialization);
    for (qsizetype i = 0; i < source.fragments.size(); ++i) {
        // Due times count from the common start, so time spent draining output or running curl
        // does not add up; a late round submits at once.
        const auto due = started + std::chrono::milliseconds(500 * i);
        std::this_thread::sleep_until(due);
        qint64 before = 0;
        {
            // Taken before the submit, so the reads below start where this fragment's output will
            // begin. The lock is released before submitting.
            std::lock_guard guard(session->mutex());
            before = session->endOffsetLocked();
        }
        const auto submitted = Clock::now();
        if (!remuxer->submit(source.fragments[i]))
            std::printf("submit %lld refused\n", (long long)i);
        // Follow the appends until the stream goes quiet for 100 ms (this fragment's output).
        qint64 offset = before;
        std::optional<Clock::time_point> first, last;
        for (;;) {
            // Allows 0.5 s for the first bytes, then 0.1 s between appends. The closing silence is
            // not counted, as the last time is set only when data arrives.
            const auto read = session->read(offset, first ? 0.1 : 0.5);
            if (read.kind != MirrorSession::ReadResult::Kind::data)
                break;
            last = Clock::now();
            if (!first)
                first = last;
            offset = read.next;
        }
        if (i > 4 && first) { // after ffmpeg's start-up
            firstBytes.push_back(std::chrono::duration<double, std::milli>(*first - submitted).count());
            lastBytes.push_back(std::chrono::duration<double, std::milli>(*last - submitted).count());
        }
        // Tried again after each fragment until the session accepts a reader; the set URL then
        // keeps this from running twice.
        if (!url && session->openReader(rig.tv().ipv4)) {
            url = server->publishLiveMirror(session).value().toString();
            // 8 viewers on the TV host for the rest of the run.
            for (int r = 0; r < 8; ++r)
                readers.push_back(rig.start(test::NetHost::tv, QStringLiteral("curl"),
                                            {"-s", "-o", "/dev/null", "-w", "%{size_download}", "--max-time",
                                             QString::number(seconds - 4), *url}));
        }
        if (url && i % 4 == 2) {
            // One GET on a fresh connection: time to the first byte of the stream.
            const test::ProcessResult timing = rig.run(test::NetHost::tv, QStringLiteral("curl"),
                                                 {"-s", "-o", "/dev/null", "-r", "0-0", "--max-filesize", "1", "-w",
                                                  "%{time_starttransfer} %{time_connect}", "--max-time", "2", *url});
            const QList<QByteArray> parts = timing.standardOutput.split(' ');
            // Subtracting the connect time leaves the wait after the connection is up: 0.050 s and
            // 0.002 s give 48 ms.
            if (parts.size() == 2)
                getDelays.push_back((parts[0].toDouble() - parts[1].toDouble()) * 1000);
        }
    }
    // Wall and CPU time are both read before waiting for the readers, so the percentage compares
    // the same stretch.
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();
    const double cpu = cpuSeconds(tool) - cpuBefore;
    int behind = 0;
    for (auto& reader : readers) {
        reader->waitForFinished(30000);
        const double bytes = reader->readAllStandardOutput().toDouble();
        // For a 20 s run, 12,000,000 bytes over 16 s are 6 Mb/s.
        const double rate = bytes * 8 / 1e6 / (seconds - 4);
        std::printf("reader: %.2f Mb/s\n", rate);
        if (rate < 5)
            ++behind;
    }
    printPercentiles("submit -> first TS bytes in the broadcast", firstBytes, "aim p95 <= 20 ms");
    printPercentiles("submit -> last TS bytes of the fragment", lastBytes, "the fragment's whole output");
    printPercentiles("GET -> first stream byte (TV host)", getDelays, "aim <= 150 ms");
    std::printf("remuxer ffmpeg CPU: %.2f %% of a core over %.1f s (aim <= 3 %%)\n", 100 * cpu / wall, wall);
    std::printf("8 readers on the TV host at full rate: %d below 5 Mb/s\n", behind);
    remuxer->stopOnce();
    rig.inside(test::NetHost::server, [&] { server.reset(); });
    return 0;
}
