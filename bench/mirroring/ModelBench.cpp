// Screen mirroring through the application model, in one run of the network rig with a private
// Xvfb display (openbox, the clock window) and a PulseAudio null sink playing a tone: the model
// shares from the server host and mirrors the display to VLC's Browse list. Each round prints
// the model's start to live, start to the first frame ffprobe decodes on the TV host, the loss
// of a reader (curl on the TV host, killed) to the receiver line saying so, and stop to the
// end of the capture's teardown. Beside it, plain `ffmpeg -f x11grab ... -f mpegts` serving
// HTTP from the server host: from its start to the first frame ffprobe decodes on the TV host.
// Then starts with a sound server that takes the connection and never answers: how late the
// GUI thread's turns come (a 5 ms timer's largest gap beyond its period) from the start until
// it ends with its sentence.
// Never fails on a number.
//
//   bench_mirror_model [rounds]   (as root; default 5 rounds)

#include "bench/BenchTiming.h"

#include "Corvane/media-tools/MediaHelpers.h"
#include "Corvane/mirroring/MirrorEncodingPipeline.h"
#include "Corvane/mirroring/MirrorSource.h"
#include "Corvane/mirroring/X11MirrorCapture.h"
#include "Corvane/mirroring/tests/MirrorPulseSink.h"
#include "Corvane/model/AppModel.h"
#include "Corvane/server/LiveMirrorSession.h"
#include "Corvane/server/MediaServer.h"
#include "maker-framework/VossikSecurity.h"

#include "tests/support/SilentSoundServer.h"
#include "tests/support/netrig/NetRig.h"
#include "tests/support/xvfb/XvfbSession.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <stdexcept>

using namespace corvane;
using namespace corvane::bench;
using namespace corvane::test;
using namespace std::chrono_literals;

namespace {

// Runs the event loop until the condition holds; false when `limit` passed first.
bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(500);
    }
    return true;
}

// ffprobe on the TV host until it decodes one video frame of `url`; the time from `since`
// to its success, or none when it never succeeds within a minute.
std::optional<double> firstFrame(const NetRig& rig, const QString& url, Clock::time_point since)
{
    const auto end = Clock::now() + 60s;
    while (Clock::now() < end) {
        const ProcessResult probe = rig.run(
            NetHost::tv, MediaHelpers().ffprobe(),
            // A short probe, the same for both sides: the first picture, not the stream's analysis.
            {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-probesize"), QStringLiteral("65536"),
             QStringLiteral("-analyzeduration"), QStringLiteral("200000"), QStringLiteral("-select_streams"), QStringLiteral("v:0"),
             QStringLiteral("-read_intervals"), QStringLiteral("%+#1"), QStringLiteral("-show_entries"),
             QStringLiteral("frame=width"), QStringLiteral("-of"), QStringLiteral("csv=p=0"), url},
            30000);
        if (probe.ok() && !probe.standardOutput.trimmed().isEmpty())
            return millisecondsSince(since);
        QThread::msleep(20);
    }
    return std::nullopt;
}

void line(const char* what, const std::vector<double>& times, const char* aim)
{
    if (times.empty()) {
        std::printf("%-44s no rounds\n", what);
        return;
    }
    const Summary s = summarize(times);
    std::printf("%-44s median %8.1f ms   p95 %8.1f ms   (%zu rounds)   aim %s\n", what, s.median, s.p95,
                times.size(), aim);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (const QString why = NetRig::unavailableReason(); !why.isEmpty()) {
        std::printf("no network rig here: %s\n", qPrintable(why));
        return 0;
    }

    XvfbSession xvfb;
    if (!xvfb.isUp()) {
        std::printf("no Xvfb: %s\n", qPrintable(xvfb.error()));
        return 0;
    }
    PulseNullSink sound;
    if (!sound.start()) {
        std::printf("no PulseAudio: %s\n", qPrintable(sound.error()));
        return 0;
    }
    xvfb.start(QStringLiteral(CORVANE_CLOCK_WINDOW),
               {QStringLiteral("--title"), QStringLiteral("Clock"), QStringLiteral("--size"), QStringLiteral("640x360"),
                QStringLiteral("--fps"), QStringLiteral("30")});
    xvfb.waitForWindow(QStringLiteral("Clock$"));

    NetRig rig;
    rig.ip(NetHost::server, {QStringLiteral("-6"), QStringLiteral("address"), QStringLiteral("flush"), QStringLiteral("dev"),
                             rig.server().interfaceName});
    QTemporaryDir home;
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        qputenv(name, (home.path() + QLatin1Char('/') + QLatin1String(name)).toUtf8());
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");

    std::vector<double> toLive, toFrame, lossToLine, stopToTeardown, plainToFrame, silentLateness;
    {
        // This thread stays in the server host: the model's queues and workers start there.
        const NetRig::ScopedHost inside(rig, NetHost::server);
        const auto backend = std::make_shared<X11MirrorCapture>(xvfb.display());
        AppModel::Environment environment;
        environment.openPairingStore = []() -> std::unique_ptr<vossik::VossikSecretStore> {
            throw std::runtime_error("no keychain in the bench");
        };
        environment.mirrorBackend = backend;
        AppModel model(environment);
        QCoro::waitFor(model.startSharing());
        if (!model.isSharing()) {
            std::printf("sharing did not start\n");
            return 0;
        }
        const QList<MirrorSource> sources = QCoro::waitFor(MirrorSource::available(backend));
        MirrorOptions options;
        options.browse = true;

        for (int round = 0; round < rounds; ++round) {
            const auto started = Clock::now();
            QCoro::Task<void> starting = model.startMirroring(sources.value(0), options, false);
            if (!pumpUntil([&] { return model.mirrorActive() || !model.mirrorStarting(); }, 60s) || !model.mirrorActive()) {
                std::printf("round %d: not live: %s\n", round, qPrintable(model.mirrorMessage()));
                QCoro::waitFor(std::move(starting));
                continue;
            }
            toLive.push_back(millisecondsSince(started));
            QCoro::waitFor(std::move(starting));
            QString base = model.server().advertisedBaseURL().value().toString();
            while (base.endsWith(QLatin1Char('/')))
                base.chop(1);
            const QString url = base + model.server().liveMirror()->route();
            if (const std::optional<double> frame = firstFrame(rig, url, started))
                toFrame.push_back(*frame);

            // A reader on the TV host that dies.
            std::unique_ptr<QProcess> reader =
                rig.start(NetHost::tv, QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"), url});
            const QString sending = QStringLiteral("Sending video to the receiver.");
            const QString gone = QStringLiteral("Receiver disconnected. Reopen the broadcast on your TV.");
            if (pumpUntil([&] { return model.mirrorReceiverStatus() == sending; }, 20s)) {
                pumpUntil([] { return false; }, 1500ms);
                reader->kill();
                const auto lost = Clock::now();
                if (pumpUntil([&] { return model.mirrorReceiverStatus() == gone; }, 20s))
                    lossToLine.push_back(millisecondsSince(lost));
            }
            reader->waitForFinished(5000);

            const auto stopping = Clock::now();
            QCoro::waitFor(model.stopMirroring());
            stopToTeardown.push_back(millisecondsSince(stopping));
        }

        // A sound server that never answers: the start waits for it off the GUI thread, whose
        // turns a 5 ms timer measures until the start has ended.
        for (int round = 0; round < rounds; ++round) {
            const SilentSoundServer silent;
            if (!silent.listening()) {
                std::printf("no silent sound server\n");
                break;
            }
            constexpr double period = 5;
            auto lastTurn = Clock::now();
            double largestGap = 0;
            QTimer ticking;
            QObject::connect(&ticking, &QTimer::timeout, [&] {
                largestGap = std::max(largestGap, millisecondsSince(lastTurn));
                lastTurn = Clock::now();
            });
            ticking.start(int(period));
            lastTurn = Clock::now();
            QCoro::Task<void> starting = model.startMirroring(sources.value(0), options, false);
            const bool ended = pumpUntil([&] { return !model.mirrorStarting(); }, 60s);
            ticking.stop();
            if (!ended || model.mirrorActive()) {
                std::printf("silent round %d: %s\n", round, model.mirrorActive() ? "live" : "did not end");
                QCoro::waitFor(model.stopMirroring());
            } else {
                silentLateness.push_back(std::max(0.0, largestGap - period));
            }
            QCoro::waitFor(std::move(starting));
        }
        QCoro::waitFor(model.shutdown());
    }

    // Plain ffmpeg at the broadcast's settings, serving MPEG-TS over HTTP from the server host.
    MirrorOptions plainOptions;
    const QString rate = QString::number(MirrorEncodingPipeline::bitRate(plainOptions));
    const QString gop = QString::number(MirrorEncodingPipeline::segmentFrames(plainOptions));
    for (int round = 0; round < rounds; ++round) {
        const QString url = QStringLiteral("http://%1:%2/plain.ts").arg(rig.server().ipv4).arg(18870 + round);
        qputenv("DISPLAY", xvfb.display().toLocal8Bit());
        const auto started = Clock::now();
        std::unique_ptr<QProcess> plain = rig.start(
            NetHost::server, MediaHelpers().ffmpeg(),
            {"-hide_banner", "-loglevel", "error", "-nostdin", "-thread_queue_size", "64", "-f", "x11grab", "-framerate",
             "30", "-draw_mouse", "1", "-i", xvfb.display(), "-thread_queue_size", "64", "-f", "pulse", "-i", "default",
             "-vf", "scale=1280:-2", "-c:v", "libx264", "-preset", MirrorEncodingPipeline::preset(plainOptions), "-tune",
             "zerolatency", "-bf", "0", "-g", gop, "-keyint_min", gop, "-sc_threshold", "0", "-b:v", rate, "-maxrate",
             rate, "-bufsize", rate, "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "160k", "-f", "mpegts", "-listen",
             "1", url});
        qunsetenv("DISPLAY");
        if (const std::optional<double> frame = firstFrame(rig, url, started))
            plainToFrame.push_back(*frame);
        plain->kill();
        plain->waitForFinished(5000);
    }

    std::printf("screen mirroring through the model, 720p30 display with sound, to Browse (%d rounds)\n", rounds);
    line("start to live", toLive, "< 3000 ms");
    line("start to first frame decoded on the TV host", toFrame, "-");
    line("reader loss to the receiver line", lossToLine, "<= 2000 ms");
    line("stop to the end of the teardown", stopToTeardown, "< 2000 ms");
    line("plain ffmpeg: start to first frame decoded", plainToFrame, "-");
    line("GUI thread late, sound server never answers", silentLateness, "<= 100 ms");
    return 0;
}
