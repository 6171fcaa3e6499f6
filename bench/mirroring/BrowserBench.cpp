// Prints how the live screen plays in the TV's browser, in one run of the network rig: the
// broadcast (the encoding pipeline fed 720p30 frames of the clock code, the server's browser
// endpoints) watched by headless Chromium on the TV host through the join page, on the framed
// stream and on batches; and, beside it, plain `ffmpeg -f hls` (1 s fMP4 segments) of the same
// frames served as files and played by the same Chromium's own HLS. For each: join (or source)
// to first frame, the player's lag (buffer end minus playhead, and now minus the clock read from
// the picture), batch requests a second and reconnects over the run; again under 50 ± 30 ms of
// netem jitter on the TV's link where the kernel has netem. Never fails on a number.
//
//   bench_mirror_browser [seconds per run (60)]
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/media-tools/ChildProcess.h"
#include "Corvane/media-tools/MediaHelpers.h"
#include "Corvane/mirroring/MirrorBrowserStream.h"
#include "Corvane/mirroring/MirrorEncodingPipeline.h"
#include "Corvane/mirroring/MirrorScreenEndpoints.h"
#include "Corvane/mirroring/MirrorSession.h"
#include "Corvane/server/MediaServer.h"
#include "tests/support/ClockCode.h"
#include "tests/support/netrig/NetRig.h"

#include "Corvane/common/SigpipeBlock.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

using namespace corvane;
using namespace corvane::test;
using namespace std::chrono_literals;
using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int width = 1280;
constexpr int height = 720;
constexpr int fps = 30;

// NV12 frames of the clock code over a moving bar, one every 1/fps s, handed to `deliver` as
// they are drawn (their time is the monotonic clock's, as a capture's is).
class ClockFrames {
public:
    explicit ClockFrames(std::function<void(MirrorVideoFrame)> deliver) : m_deliver(std::move(deliver))
    {
        m_thread = std::thread([this] { run(); });
    }
    ~ClockFrames()
    {
        m_stopping = true;
        m_thread.join();
    }

private:
    void run()
    {
        const auto interval = std::chrono::nanoseconds(1000000000LL / fps);
        auto next = std::chrono::steady_clock::now();
        for (qint64 index = 0; !m_stopping; ++index) {
            std::this_thread::sleep_until(next);
            next += interval;
            QByteArray planes(qsizetype(width) * height * 3 / 2, char(128));
            auto* luma = reinterpret_cast<uchar*>(planes.data());
            std::memset(luma, 96, size_t(width) * height);
            const int bar = int(index * 8 % width);
            for (int y = 2 * clockcode::blockSize; y < height; ++y)
                std::memset(luma + qsizetype(y) * width + bar, 200, size_t(std::min(32, width - bar)));
            clockcode::paintLuma(luma, width, clockcode::nowMilliseconds());
            MirrorVideoFrame frame;
            frame.width = width;
            frame.height = height;
            frame.stride = width;
            frame.planes = std::move(planes);
            frame.time = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
            frame.status = int(MirrorFrameStatus::complete);
            m_deliver(std::move(frame));
        }
    }

    const std::function<void(MirrorVideoFrame)> m_deliver;
    std::atomic<bool> m_stopping {false};
    std::thread m_thread;
};

QJsonObject runChromium(const NetRig& rig, const QString& mode, const QString& base, const QString& codeOrPlaylist,
                        int seconds)
{
    const ProcessResult run =
        rig.run(NetHost::tv, u"node"_s,
                {QStringLiteral(CORVANE_BROWSER_BENCH_SCRIPT), QStringLiteral(CORVANE_BROWSER_MODULES), mode, base,
                 codeOrPlaylist, QString::number(seconds)},
                (seconds + 120) * 1000);
    const QJsonObject report = QJsonDocument::fromJson(run.standardOutput.trimmed().split('\n').last()).object();
    if (report.isEmpty())
        std::printf("  %s: no report (%s)\n", qPrintable(mode), run.standardError.right(400).constData());
    return report;
}

void print(const char* label, const QJsonObject& report)
{
    if (report.contains(u"error"_s)) {
        std::printf("  %-22s failed: %s\n", label, qPrintable(report[u"error"_s].toString().left(300)));
        return;
    }
    if (report.isEmpty())
        return;
    auto number = [&](const char* key, double scale = 1.0) {
        const QJsonValue value = report[QLatin1String(key)];
        return value.isDouble() ? QString::number(value.toDouble() * scale, 'f', 0) : u"?"_s;
    };
    std::printf("  %-22s first frame %5s ms | lag p50/p95 %4s/%4s ms | clock p50/p95 %4s/%4s ms (%d readings) | "
                "%.2f batches/s | %d reconnects\n",
                label, qPrintable(number("firstFrameMs")), qPrintable(number("lagP50", 1000)),
                qPrintable(number("lagP95", 1000)), qPrintable(number("clockP50", 1000)),
                qPrintable(number("clockP95", 1000)), report[u"clockSamples"_s].toInt(),
                report[u"batchesPerSecond"_s].toDouble(), report[u"reconnects"_s].toInt());
    if (report[u"reconnects"_s].toInt() > 0)
        std::printf("    texts: %s\n    failed requests: %s\n",
                    QJsonDocument(report[u"messages"_s].toArray()).toJson(QJsonDocument::Compact).constData(),
                    QJsonDocument(report[u"failedRequests"_s].toArray()).toJson(QJsonDocument::Compact).constData());
}

// The three runs on the rig as it is now.
void runAll(const NetRig& rig, MediaServer& server, const QString& address, int seconds, const char* link)
{
    std::printf("%s\n", link);
    MirrorOptions options;
    options.quality = MirrorQuality::hd;
    options.fps = fps;
    options.browser = true;
    options.audio = false; // the same picture-only source as plain ffmpeg's
    for (const QString mode : {u"framed"_s, u"batches"_s}) {
        auto session = MirrorSession::create(u"Bench Computer"_s, std::nullopt, false, true);
        std::shared_ptr<MirrorEncodingPipeline> pipeline;
        try {
            pipeline = MirrorEncodingPipeline::create(session, width, height, options,
                                                      [](const QString& text) { std::printf("  failure: %s\n", qPrintable(text)); });
        } catch (const std::exception& error) {
            std::printf("  no pipeline: %s\n", error.what());
            return;
        }
        QString base;
        {
            ClockFrames frames([&](MirrorVideoFrame frame) { pipeline->enqueueSample(std::move(frame)); });
            std::optional<QUrl> url;
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (!(url = server.publishLiveMirror(session)) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(50ms);
            if (url) {
                const QString text = url->toString();
                base = text.left(text.indexOf(u"/watch/"_s));
                print(qPrintable(u"ours, "_s + mode), runChromium(rig, mode, base, session->browser()->code(), seconds));
            } else {
                std::printf("  ours, %s: the broadcast never became ready\n", qPrintable(mode));
            }
        }
        pipeline->cancel();
        server.removeLiveMirror();
    }

    // Plain ffmpeg: the same frames, 1 s fMP4 segments written as files, served as they are.
    QTemporaryDir folder;
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0)
        return;
    const QString rate = QString::number(MirrorEncodingPipeline::bitRate(options));
    const QList<QByteArray> arguments {
        "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "nv12", "-video_size",
        QByteArray::number(width) + "x" + QByteArray::number(height), "-framerate", QByteArray::number(fps), "-i",
        "pipe:0", "-c:v", "libx264", "-preset", MirrorEncodingPipeline::preset(options).toUtf8(), "-tune",
        "zerolatency", "-profile:v", "high", "-bf", "0", "-g", QByteArray::number(fps), "-keyint_min",
        QByteArray::number(fps), "-sc_threshold", "0", "-b:v", rate.toUtf8(), "-maxrate", rate.toUtf8(), "-bufsize",
        rate.toUtf8(), "-f", "hls", "-hls_time", "1", "-hls_segment_type", "fmp4", "-hls_list_size", "6",
        "-hls_flags", "delete_segments+independent_segments", QFile::encodeName(folder.filePath(u"index.m3u8"_s))};
    ChildProcess encoder = ChildProcess::spawn(MediaHelpers().ffmpeg().toLocal8Bit(), arguments, input[0], -1);
    ::close(input[0]);
    const int port = 18999;
    std::unique_ptr<QProcess> files = rig.start(
        NetHost::server, u"python3"_s,
        {u"-m"_s, u"http.server"_s, QString::number(port), u"--bind"_s, address, u"--directory"_s, folder.path()});
    {
        const SigpipeBlock quiet;
        ClockFrames frames([&](MirrorVideoFrame frame) {
            for (qsizetype written = 0; written < frame.planes.size();) {
                const ssize_t wrote =
                    ::write(input[1], frame.planes.constData() + written, size_t(frame.planes.size() - written));
                if (wrote <= 0 && errno != EINTR)
                    return;
                written += std::max<ssize_t>(0, wrote);
            }
        });
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!QFileInfo::exists(folder.filePath(u"index.m3u8"_s)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(100ms);
        print("plain ffmpeg HLS",
              runChromium(rig, u"plain"_s, u"http://%1:%2"_s.arg(address).arg(port), u"index.m3u8"_s, seconds));
        ::close(input[1]);
    }
    encoder.signal(SIGTERM);
    encoder.reap(5s);
    files->kill();
    files->waitForFinished(5000);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(5, QString::fromLocal8Bit(argv[1]).toInt()) : 60;
    if (const QString why = NetRig::unavailableReason(); !why.isEmpty()) {
        std::printf("bench_mirror_browser: no network rig (%s)\n", qPrintable(why));
        return 0;
    }
    if (!QFileInfo::exists(u"/usr/bin/chromium"_s) || !QFileInfo::exists(QStringLiteral(CORVANE_BROWSER_MODULES))) {
        std::printf("bench_mirror_browser: Chromium or playwright-core is not installed (scripts/setup.sh)\n");
        return 0;
    }
    NetRig rig;
    MediaLibrary library;
    std::unique_ptr<MediaServer> server;
    const QString address = rig.server().ipv4;
    rig.inside(NetHost::server, [&] {
        server = std::make_unique<MediaServer>(library, u"Corvane — Bench"_s, u"8e3a1f52-6c0d-4b7e-9d21-3f5a7c9e0b19"_s,
                                               false, false);
        server->start(address, 0);
    });
    server->setLiveScreenEndpoints(std::make_shared<MirrorScreenEndpoints>());
    std::printf("bench_mirror_browser: %d s a run, %dx%d at %d fps (clock code), Chromium on the TV host\n", seconds,
                width, height, fps);

    runAll(rig, *server, address, seconds, "plain rig link");
    const ProcessResult jitter = rig.run(NetHost::tv, u"tc"_s,
                                         {u"qdisc"_s, u"add"_s, u"dev"_s, rig.tv().interfaceName, u"root"_s, u"netem"_s,
                                          u"delay"_s, u"50ms"_s, u"30ms"_s},
                                         10000);
    if (jitter.exitCode == 0)
        runAll(rig, *server, address, seconds, "50 ± 30 ms netem jitter on the TV's link");
    else
        std::printf("netem jitter: not run (%s)\n", jitter.standardError.trimmed().constData());
    rig.inside(NetHost::server, [&] { server.reset(); });
    return 0;
}
