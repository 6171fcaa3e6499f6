// A real capture end to end, as the application model runs it: the X11 backend on a private
// Xvfb display (openbox, the clock window), or the Wayland backend through a mocked desktop
// portal that grants a node of a private PipeWire (a source drawing the clock code); the system
// sound from a PulseAudio null sink playing a tone, and the model's steps (session, capture,
// start, publish) with the server in the rig's server host. The TV host reads the broadcast
// with ffprobe and ffmpeg, VLC (as an ordinary user) and headless Chromium through the code.

#include "Corvane/library/MediaLibrary.h"
#include "Corvane/media-tools/tests/ProcessHygiene.h"
#include "Corvane/mirroring/MirrorBrowserStream.h"
#include "Corvane/mirroring/MirrorEncodingPipeline.h"
#include "Corvane/mirroring/MirrorScreenEndpoints.h"
#include "Corvane/mirroring/MirrorSession.h"
#include "Corvane/mirroring/MirrorSource.h"
#include "Corvane/mirroring/ScreenMirrorCapture.h"
#include "Corvane/mirroring/X11MirrorCapture.h"
#include "Corvane/mirroring/tests/MirrorCaptureTesting.h"
#include "Corvane/mirroring/tests/MirrorPulseSink.h"
#include "Corvane/mirroring/tests/MirrorRigTesting.h"
#include "Corvane/server/MediaServer.h"

#include "tests/support/ClockCode.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/netrig/NetRig.h"
#include "tests/support/xvfb/XvfbSession.h"
#ifdef CORVANE_PIPEWIRE_SOURCE
#include "Corvane/mirroring/PortalMirrorCapture.h"
#include "tests/support/dbusmock/DBusMockBuses.h"
#include "tests/support/pipewire/PipeWireSession.h"
#include <QDBusMessage>
#endif

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include <unistd.h>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

// Compile-time definitions supply these paths; expectChromiumPlays() hands all three to node as
// arguments.
const QString playerScript = QStringLiteral(CORVANE_SOURCE_DIR "/Corvane/mirroring/tests/browser_player.cjs");
const QString browserModules = QStringLiteral(CORVANE_SOURCE_DIR "/tests/support/browser/node_modules");
const QString screenshotFolder = QStringLiteral(CORVANE_SCREENSHOT_DIR);

// The rig, the server and the model's steps over the backend a fixture below sets.
class MirrorCaptureRig : public NetRigTest {
protected:
    void SetUp() override
    {
        NetRigTest::SetUp();
        // A skip or fatal failure in the base set-up leaves only that function, so this one must
        // look for the rig before using it.
        if (!rig)
            return;
        ASSERT_TRUE(m_sound.start()) << m_sound.error().toStdString();
        const QString address = rig->server().ipv4;
        // The server is made and started inside the server host, and TearDown() destroys it there
        // too. The tests take the URL from publishLiveMirror() instead of composing one, so the
        // port argument can stay 0.
        rig->inside(NetHost::server, [&] {
            m_server = std::make_unique<MediaServer>(m_library, u"Corvane — Test"_s,
                                                     u"8e3a1f52-6c0d-4b7e-9d21-3f5a7c9e0b17"_s, false, false);
            m_server->start(address, 0);
        });
        m_server->setLiveScreenEndpoints(std::make_shared<MirrorScreenEndpoints>());
    }

    void TearDown() override
    {
        // GoogleTest calls TearDown() even after a failed SetUp(), so each step copes with what
        // was never made: endBroadcast() returns without a capture, and a missing server is
        // skipped. The broadcast ends first because that still needs the server, and the server
        // goes before the rig it runs in.
        endBroadcast();
        if (m_server)
            rig->inside(NetHost::server, [&] { m_server.reset(); });
        NetRigTest::TearDown();
    }

    // The model's steps: a session, the capture, its start, and publication once a viewer can join.
    void broadcast(const MirrorSource& source, bool browser)
    {
        // A test may broadcast twice; the second call ends the first broadcast before its session
        // and capture are replaced.
        endBroadcast();
        // Taken before the capture exists, so helpers already running, such as the clock window,
        // count as known and anything the broadcast starts does not.
        const QList<int> before = childProcesses();
        m_before = std::set<int>(before.begin(), before.end());
        // A browser broadcast names no receiver, and its viewer joins with the session's code;
        // otherwise the session gets the TV host's address.
        m_session = MirrorSession::create(u"Test Computer"_s, browser ? std::nullopt : std::optional(rig->tv().ipv4),
                                          false, browser);
        MirrorOptions options;
        options.browser = browser;
        // The lock, which failures() takes too, lets the callback report from a thread other than
        // the test's.
        m_capture = ScreenMirrorCapture::create(source, options, m_session, [this](const QString& text) {
            std::lock_guard lock(m_mutex);
            m_failures.append(text);
        }, m_backend);
        waitRethrowing(m_capture->lifecycle->start());
        std::optional<QUrl> url;
        // The same call polls and publishes: it is repeated between turns of the event loop until
        // it returns a URL.
        ASSERT_TRUE(pumpUntil([&] { return (url = m_server->publishLiveMirror(m_session)).has_value(); }, 60s))
            << "the broadcast never became ready";
        m_url = url->toString();
    }

    void endBroadcast()
    {
        // broadcast() and TearDown() both call this without knowing whether anything runs. The
        // reset below empties m_capture, so a second call does nothing.
        if (!m_capture)
            return;
        waitRethrowing(m_capture->lifecycle->stop());
        m_server->removeLiveMirror();
        m_capture.reset();
        // Nothing the broadcast started is left (the remuxer's ffmpeg above all).
        EXPECT_TRUE(pumpUntil([&] {
            const QList<int> now = childProcesses();
            // Only processes that were not there before count. With {10, 11} before, {10} passes,
            // as a helper may have ended meanwhile, while {10, 12} keeps waiting until 12 is gone
            // or ten seconds are over.
            return std::all_of(now.begin(), now.end(), [&](int child) { return m_before.count(child) > 0; });
        }, 10s));
    }

    QStringList failures()
    {
        std::lock_guard lock(m_mutex);
        return m_failures;
    }

    // The broadcast ends once, with the source-gone sentence, after `act`.
    void expectEndsOnce()
    {
        EXPECT_TRUE(pumpUntil([&] { return !failures().isEmpty(); }, 20s));
        // The list is compared only after a further second, so a second report arriving in that
        // time makes it two entries long and fails the comparison.
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(failures(), QStringList {MirrorEncodingPipeline::sourceGoneText});
        // The accessors ending in Locked are read with the session's mutex held by the caller.
        std::lock_guard lock(m_session->mutex());
        EXPECT_TRUE(m_session->closedLocked());
        EXPECT_EQ(m_session->failureLocked(), MirrorEncodingPipeline::sourceGoneText);
    }

    // ffprobe finds H.264 and AAC; ffmpeg hears the tone; VLC as an ordinary user plays it.
    void expectTheTVReadsTheStream()
    {
        // The csv output has one line per stream without a section name, for example
        // "h264,1280,720" for the picture, so looking for the codec names is enough.
        const ProcessResult probe = rig->run(
            NetHost::tv, ffprobePath(),
            {u"-v"_s, u"error"_s, u"-show_entries"_s, u"stream=codec_name,width,height"_s, u"-of"_s, u"csv=p=0"_s, m_url},
            60000);
        EXPECT_EQ(probe.exitCode, 0) << probe.standardError.toStdString();
        const QString streams = QString::fromUtf8(probe.standardOutput);
        EXPECT_TRUE(streams.contains(u"h264"_s) && streams.contains(u"aac"_s)) << streams;

        // volumedetect measures three seconds of sound and the null muxer discards the output. The
        // result is logged to standard error at ffmpeg's normal log level, so the level must not
        // be lowered here as it is for ffprobe.
        const ProcessResult sound = rig->run(NetHost::tv, ffmpegPath(),
                                             {u"-hide_banner"_s, u"-nostdin"_s, u"-i"_s, m_url, u"-t"_s, u"3"_s,
                                              u"-vn"_s, u"-af"_s, u"volumedetect"_s, u"-f"_s, u"null"_s, u"-"_s},
                                             60000);
        const QString report = QString::fromUtf8(sound.standardError);
        const auto mean = QRegularExpression(u"mean_volume: (-?[0-9.]+) dB"_s).match(report);
        // Without any decoded sound volumedetect prints no mean at all, so the match is required
        // before its number is read.
        ASSERT_TRUE(mean.hasMatch()) << report.right(2000);
        // A line "mean_volume: -21.3 dB" gives -21.3 and passes; digital silence measures around
        // -91 dB and fails.
        EXPECT_GT(mean.captured(1).toDouble(), -40.0) << "the tone is heard";

        expectVLCPlays(*rig, m_url, m_folder);
    }

    // Chromium on the TV host joins with the code and plays the live screen.
    void expectChromiumPlays()
    {
        QDir().mkpath(screenshotFolder);
        // The player gets the part of the URL before "/watch/" and the join code separately, so it
        // has to go through the join step instead of opening the stream directly.
        const QString base = m_url.left(m_url.indexOf(u"/watch/"_s));
        const ProcessResult run = rig->run(
            NetHost::tv, u"node"_s,
            {playerScript, browserModules, base, m_session->browser()->code(), u"framed"_s, screenshotFolder}, 120000);
        // The script's report is the last line it prints. Trimming removes the final line break,
        // which would otherwise make that last piece empty.
        const QJsonObject report = QJsonDocument::fromJson(run.standardOutput.trimmed().split('\n').last()).object();
        EXPECT_EQ(run.exitCode, 0) << run.standardOutput.toStdString() << run.standardError.toStdString();
        // Output that is not JSON gives an empty object, whose "advanced" reads as 0 and fails
        // here; the exit code above then comes with both output streams for the diagnosis.
        EXPECT_GT(report[u"advanced"_s].toDouble(), 1.5) << QJsonDocument(report).toJson().toStdString();
    }

    PulseNullSink m_sound;
    // Set in the derived fixture's constructor, so it is ready before SetUp() and the first
    // broadcast().
    std::shared_ptr<MirrorCaptureBackend> m_backend;
    TemporaryFolder m_folder;
    MediaLibrary m_library;
    std::unique_ptr<MediaServer> m_server;
    std::shared_ptr<MirrorSession> m_session;
    std::unique_ptr<ScreenMirrorCapture> m_capture;
    // The child processes alive when the current broadcast began; endBroadcast() compares against
    // them.
    std::set<int> m_before;
    QString m_url;
    // Guards m_failures. The list is not emptied between two broadcasts of one test, so a late
    // report from the first would still show up in the checks on the second.
    std::mutex m_mutex;
    QStringList m_failures;
};

class MirrorCaptureRigTest : public MirrorCaptureRig {
protected:
    // The backend is assigned in the body because it belongs to the base class, and because m_xvfb
    // must already be constructed to name its display.
    MirrorCaptureRigTest() { m_backend = std::make_shared<X11MirrorCapture>(m_xvfb.display()); }
    void SetUp() override
    {
        // Checked before the base set-up, so a display that did not come up is reported without
        // building the rig and the server.
        ASSERT_TRUE(m_xvfb.isUp()) << m_xvfb.error().toStdString();
        MirrorCaptureRig::SetUp();
    }

    quint32 clockWindow(const QString& title)
    {
        QProcess* process = m_xvfb.start(QStringLiteral(CORVANE_CLOCK_WINDOW),
                                         {u"--title"_s, title, u"--size"_s, u"640x360"_s, u"--fps"_s, u"30"_s});
        // The title is escaped and anchored at its end: "Clock" finds "Clock" but not "Clock 2".
        const auto window = m_xvfb.waitForWindow(QRegularExpression::escape(title) + u"$"_s);
        EXPECT_TRUE(window) << process->readAllStandardError().toStdString();
        // Kept by title so that a test can kill the process and thereby close its window.
        m_windows[title] = process;
        // 0 stands for a window that never appeared; the failed expectation above has already
        // reported it.
        return window.value_or(0);
    }

    MirrorSource source(const QString& suffix)
    {
        // Listed window titles read "application – title", so a suffix such as " – Clock" finds
        // the window without knowing its application's name.
        for (const MirrorSource& source : waitRethrowing(MirrorSource::available(m_backend)))
            if (source.title.endsWith(suffix))
                return source;
        // ASSERT macros cannot be used in a function that returns a value, so this records the
        // failure and returns an empty source.
        ADD_FAILURE() << "no source " << suffix.toStdString();
        return {};
    }
    // Displays are listed before windows, so the first entry is a display; an empty list gives a
    // default-made source.
    MirrorSource display() { return waitRethrowing(MirrorSource::available(m_backend)).value(0); }

    XvfbSession m_xvfb;
    std::map<QString, QProcess*> m_windows;
};

TEST_F(MirrorCaptureRigTest, AWindowReachesVLCAndEndsOnceWhenMinimized)
{
    const quint32 window = clockWindow(u"Clock"_s);
    broadcast(source(u" – Clock"_s), false);
    expectTheTVReadsTheStream();
    // A minimized window still exists, yet the broadcast has to end with the same source-gone
    // sentence as for a closed one.
    ASSERT_TRUE(m_xvfb.xdotool({u"windowminimize"_s, QString::number(window)}).ok());
    expectEndsOnce();
}

TEST_F(MirrorCaptureRigTest, ADisplayReachesVLC)
{
    clockWindow(u"Clock"_s);
    broadcast(display(), false);
    expectTheTVReadsTheStream();
    EXPECT_TRUE(failures().isEmpty()) << failures().join(u'\n').toStdString();
}

TEST_F(MirrorCaptureRigTest, ADisplayAndAWindowPlayInChromiumAndClosingTheWindowEndsItOnce)
{
    clockWindow(u"Clock"_s);
    broadcast(display(), true);
    expectChromiumPlays();
    EXPECT_TRUE(failures().isEmpty()) << failures().join(u'\n').toStdString();

    // This replaces the display broadcast, so its teardown and the check for leftover processes
    // run here, in the middle of the test.
    broadcast(source(u" – Clock"_s), true);
    expectChromiumPlays();
    // The X server destroys a client's windows when its connection ends, so killing the process
    // closes the window.
    m_windows[u"Clock"_s]->kill();
    expectEndsOnce();
}

#ifdef CORVANE_PIPEWIRE_SOURCE
// The Wayland backend: the mocked portal grants every start at once, naming a 1280 x 720 node of
// a private PipeWire that shows the clock code.
class MirrorPortalRigTest : public MirrorCaptureRig {
protected:
    MirrorPortalRigTest() { m_backend = std::make_shared<PortalMirrorCapture>(m_buses.session()); }
    void SetUp() override
    {
        ASSERT_TRUE(m_buses.failure().isEmpty()) << m_buses.failure().toStdString();
        ASSERT_TRUE(m_pipewire.failure().isEmpty()) << m_pipewire.failure().toStdString();
        // The node must exist before the portal mock is told about it; 0 means that the source did
        // not start.
        const quint32 node = m_pipewire.startSource(QStringLiteral(CORVANE_PIPEWIRE_SOURCE),
                                                    {u"1280"_s, u"720"_s, u"30"_s, u"305070"_s});
        ASSERT_NE(node, 0u);
        // The mock has to know the node and the private PipeWire's socket before the first start,
        // or it would have nothing to grant. A D-Bus error comes back as a message of another
        // type, which the comparison catches.
        ASSERT_EQ(m_buses.callPortalMock(u"UseRemote"_s, {node, m_pipewire.socketPath()}).type(),
                  QDBusMessage::ReplyMessage);
        // 0 is the portal interface's response code for a granted request.
        ASSERT_EQ(m_buses.callPortalMock(u"AnswerEveryStart"_s, {0u}).type(), QDBusMessage::ReplyMessage);
        MirrorCaptureRig::SetUp();
    }

    // Declared before m_pipewire, whose initializer needs the session bus address; members are
    // constructed in this order and destroyed in reverse.
    DBusMockBuses m_buses {DBusMockBuses::Portal::screenCast};
    PipeWireSession m_pipewire {m_buses.sessionAddress()};
};

TEST_F(MirrorPortalRigTest, TheScreenReachesVLCAndChromium)
{
    const QList<MirrorSource> sources = waitRethrowing(MirrorSource::available(m_backend));
    ASSERT_FALSE(sources.isEmpty());
    EXPECT_EQ(sources[0].title, PortalMirrorCapture::screenTitle);
    broadcast(sources[0], false);
    expectTheTVReadsTheStream();
    // The picture is the PipeWire node's: the clock code of a decoded frame is recent.
    const ProcessResult frame = rig->run(NetHost::tv, ffmpegPath(),
                                         {u"-hide_banner"_s, u"-nostdin"_s, u"-i"_s, m_url, u"-frames:v"_s, u"1"_s,
                                          u"-f"_s, u"rawvideo"_s, u"-pix_fmt"_s, u"gray"_s, u"-"_s},
                                         60000);
    // Gray raw video has one byte per pixel, so a full frame is 1280 x 720 = 921600 bytes. A
    // shorter output must stop the test before readLuma() reads from the buffer.
    ASSERT_GE(frame.standardOutput.size(), 1280 * 720) << frame.standardError.toStdString();
    const std::optional<quint32> shown =
        clockcode::readLuma(reinterpret_cast<const uchar*>(frame.standardOutput.constData()), 1280);
    ASSERT_TRUE(shown.has_value());
    // Both times are widened to signed 64 bits, so a code ahead of the clock gives a negative age,
    // such as 1000 - 1005 = -5, instead of a huge unsigned number that would hide the cause.
    const qint64 age = qint64(clockcode::nowMilliseconds()) - qint64(*shown);
    EXPECT_GE(age, 0);
    // Ten seconds leave room for buffering and for ffmpeg's start, while a picture left over from
    // much earlier still fails.
    EXPECT_LT(age, 10000);
    EXPECT_TRUE(failures().isEmpty()) << failures().join(u'\n').toStdString();

    broadcast(sources[0], true);
    expectChromiumPlays();
    EXPECT_TRUE(failures().isEmpty()) << failures().join(u'\n').toStdString();
}
#endif

} // namespace
} // namespace corvane::test
