// Capture on a Wayland session: the backend's choice, the desktop portal's ScreenCast client
// against a mocked portal on a private session bus (grant, refusal, restore token, an answer
// forged by another bus client), and a start without any ScreenCast portal.

#include "Corvane/common/Cancellation.h"
#include "Corvane/mirroring/MirrorCaptureBackend.h"
#include "Corvane/mirroring/MirrorCaptureError.h"
#include "Corvane/mirroring/MirrorCaptureLifecycle.h"
#include "Corvane/mirroring/MirrorScreenCastPortal.h"
#include "Corvane/mirroring/MirrorSession.h"
#include "Corvane/mirroring/MirrorSource.h"
#include "Corvane/mirroring/MirrorSystemAudio.h"
#include "Corvane/mirroring/PortalMirrorCapture.h"
#include "Corvane/mirroring/ScreenMirrorCapture.h"
#include "Corvane/mirroring/X11MirrorCapture.h"
#include "Corvane/mirroring/tests/MirrorCaptureTesting.h"

#include "tests/support/MediaFixtures.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/SilentSoundServer.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/ClockCode.h"
#include "tests/support/dbusmock/DBusMockBuses.h"
#ifdef CORVANE_PIPEWIRE_SOURCE
#include "tests/support/pipewire/PipeWireSession.h"
#endif

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

#include <unistd.h>

namespace corvane {
namespace {

using namespace Qt::Literals::StringLiterals;
using test::DBusMockBuses;
using test::pumpUntil;
using test::ffmpegPath;
using test::ffprobePath;
using test::ProcessResult;
using test::runProcess;
using test::TemporaryFolder;

TEST(MirrorCaptureBackendTest, AWaylandSessionNeverGetsTheX11Backend)
{
    struct Case {
        const char* waylandDisplay;
        const char* sessionType;
        bool wayland;
    };
    const Case cases[] = {
        {nullptr, nullptr, false}, {nullptr, "x11", false},        {"wayland-0", nullptr, true},
        {"", "wayland", true},     {"wayland-1", "x11", true},     {"", "tty", false},
    };
    for (const Case& c : cases) {
        QProcessEnvironment environment;
        environment.insert(u"DISPLAY"_s, u":0"_s);
        if (c.waylandDisplay)
            environment.insert(u"WAYLAND_DISPLAY"_s, QString::fromLatin1(c.waylandDisplay));
        if (c.sessionType)
            environment.insert(u"XDG_SESSION_TYPE"_s, QString::fromLatin1(c.sessionType));
        EXPECT_EQ(MirrorCaptureBackend::isWaylandSession(environment), c.wayland)
            << (c.waylandDisplay ? c.waylandDisplay : "-") << " " << (c.sessionType ? c.sessionType : "-");
    }

    const QByteArray kept = qgetenv("WAYLAND_DISPLAY");
    qputenv("WAYLAND_DISPLAY", "wayland-9");
    EXPECT_NE(dynamic_cast<PortalMirrorCapture*>(MirrorCaptureBackend::system().get()), nullptr);
    qunsetenv("WAYLAND_DISPLAY");
    if (qEnvironmentVariable("XDG_SESSION_TYPE") != u"wayland"_s) {
        EXPECT_NE(dynamic_cast<X11MirrorCapture*>(MirrorCaptureBackend::system().get()), nullptr);
    }
    if (!kept.isNull())
        qputenv("WAYLAND_DISPLAY", kept);
}

// Calls a method of the mocked portal's mock interface.
QDBusMessage mock(const DBusMockBuses& buses, const QString& method, const QVariantList& arguments = {})
{
    return buses.callPortalMock(method, arguments);
}

// What the portal was asked, as "method" or "method:detail".
QStringList calls(const DBusMockBuses& buses)
{
    QStringList result;
    const QDBusMessage reply = mock(buses, u"Calls"_s);
    if (reply.arguments().isEmpty())
        return result;
    const QDBusArgument list = reply.arguments().constFirst().value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd()) {
        QString method, detail;
        list.beginStructure();
        list >> method >> detail;
        list.endStructure();
        result.append(detail.isEmpty() ? method : method + u':' + detail);
    }
    list.endArray();
    return result;
}

class MirrorScreenCastPortalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!m_buses.failure().isEmpty())
            GTEST_SKIP() << m_buses.failure().toStdString();
    }

    // The path of the Start request the portal has not answered yet, or empty.
    QString pendingStart()
    {
        const QDBusMessage reply = mock(m_buses, u"PendingRequest"_s);
        return reply.arguments().isEmpty() ? QString() : reply.arguments().constFirst().toString();
    }
    // Waits until the portal has been asked to start, then answers with `code`.
    void answerStart(uint code)
    {
        ASSERT_TRUE(pumpUntil([&] { return !pendingStart().isEmpty(); }));
        const QDBusMessage reply = mock(m_buses, u"AnswerStart"_s, {code});
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        ASSERT_TRUE(reply.arguments().value(0).toBool());
    }

    // Runs the portal's start on another thread, as the capture does; its outcome or its error.
    struct Outcome {
        std::optional<MirrorScreenCastPortal::Started> started;
        QString error;
        int remote = -1;
    };
    QFuture<Outcome> startOffThread(MirrorScreenCastPortal& portal, MirrorScreenCastPortal::Selection selection)
    {
        return QtConcurrent::run([&portal, selection] {
            Outcome outcome;
            try {
                outcome.started = portal.start(selection);
                outcome.remote = portal.openPipeWireRemote();
            } catch (const MirrorCaptureError& error) {
                outcome.error = error.message();
            }
            return outcome;
        });
    }
    Outcome result(QFuture<Outcome> future)
    {
        EXPECT_TRUE(pumpUntil([&] { return future.isFinished(); }));
        return future.isFinished() ? future.result() : Outcome {};
    }

    DBusMockBuses m_buses {DBusMockBuses::Portal::screenCast};
};

TEST_F(MirrorScreenCastPortalTest, AGrantedStartNamesTheStreamAndItsTokenOpensTheNextWithoutAsking)
{
    MirrorScreenCastPortal first(m_buses.session());
    const MirrorScreenCastPortal::Capabilities offered = first.capabilities();
    EXPECT_EQ(offered.sourceTypes, 3u);
    auto running = startOffThread(first, {MirrorScreenCastPortal::monitor, true, {}});
    answerStart(0);
    const Outcome granted = result(running);
    ASSERT_TRUE(granted.started) << granted.error.toStdString();
    ASSERT_EQ(granted.started->streams.size(), 1);
    EXPECT_EQ(granted.started->streams[0].node, 42u);
    EXPECT_EQ(granted.started->streams[0].size, QSize(1920, 1080));
    EXPECT_EQ(granted.started->restoreToken, u"token-1"_s);
    EXPECT_GE(granted.remote, 0);
    if (granted.remote >= 0)
        ::close(granted.remote);

    // The token restores the user's choice: the portal starts without showing its chooser.
    MirrorScreenCastPortal second(m_buses.session());
    running = startOffThread(second, {MirrorScreenCastPortal::window, false, granted.started->restoreToken});
    const Outcome restored = result(running);
    EXPECT_TRUE(restored.started) << restored.error.toStdString();
    if (restored.remote >= 0)
        ::close(restored.remote);
    // Types, cursor mode (2 drawn in, 1 hidden) and the restore token each start handed over.
    EXPECT_EQ(calls(m_buses).filter(u"SelectSources"_s),
              (QStringList {u"SelectSources:1/2/"_s, u"SelectSources:2/1/token-1"_s}));

    // The backend hands each kind's token to its next start.
    const auto backend = std::make_shared<PortalMirrorCapture>(m_buses.session());
    MirrorSource screen;
    screen.id = u"display-0"_s;
    MirrorStreamConfiguration configuration;
    configuration.audio = false;
    for (int start = 0; start < 2; ++start) {
        auto stream = backend->createStream(screen, configuration, {});
        QFuture<void> started = QtConcurrent::run([&stream] {
            try {
                stream->start();
            } catch (const MirrorCaptureError&) {
            }
            stream->stop();
        });
        if (start == 0) // the second start is restored without the chooser
            answerStart(0);
        ASSERT_TRUE(pumpUntil([&] { return started.isFinished(); }));
    }
    EXPECT_EQ(calls(m_buses).filter(u"SelectSources"_s).mid(2),
              (QStringList {u"SelectSources:1/2/"_s, u"SelectSources:1/2/token-3"_s}));
    EXPECT_EQ(calls(m_buses).filter(u"Start"_s),
              (QStringList {u"Start"_s, u"Start:restored"_s, u"Start"_s, u"Start:restored"_s}));
}

TEST_F(MirrorScreenCastPortalTest, ASessionHandleIsReadAsAnObjectPathOrAString)
{
    for (const QString& type : {u"o"_s, u"s"_s}) {
        SCOPED_TRACE(type.toStdString());
        ASSERT_EQ(mock(m_buses, u"SessionHandleAs"_s, {type}).type(), QDBusMessage::ReplyMessage);
        MirrorScreenCastPortal portal(m_buses.session());
        auto running = startOffThread(portal, {});
        answerStart(0);
        const Outcome granted = result(running);
        EXPECT_TRUE(granted.started) << granted.error.toStdString();
        if (granted.remote >= 0)
            ::close(granted.remote);
    }
}

TEST_F(MirrorScreenCastPortalTest, OnlyThePortalAnswersAndARefusalOrAFailureEndsTheStartWithItsSentence)
{
    MirrorScreenCastPortal portal(m_buses.session());
    auto running = startOffThread(portal, {});
    ASSERT_TRUE(pumpUntil([&] { return !pendingStart().isEmpty(); }));

    // Another client of the bus answers first, on the very request path, with a refusal.
    QDBusConnection forger = QDBusConnection::connectToBus(m_buses.sessionAddress(), u"forger"_s);
    QDBusMessage forged = QDBusMessage::createSignal(pendingStart(),
                                                     u"org.freedesktop.portal.Request"_s, u"Response"_s);
    forged << uint(1) << QVariantMap();
    ASSERT_TRUE(forger.send(forged));
    // A round trip on the forger's connection: the bus has passed its signal on before the
    // portal's own answer is asked for.
    forger.call(QDBusMessage::createMethodCall(u"org.freedesktop.DBus"_s, u"/org/freedesktop/DBus"_s,
                                               u"org.freedesktop.DBus"_s, u"GetId"_s));
    answerStart(0);
    const Outcome granted = result(running);
    QDBusConnection::disconnectFromBus(u"forger"_s);
    EXPECT_TRUE(granted.started) << granted.error.toStdString();
    if (granted.remote >= 0)
        ::close(granted.remote);

    // The user cancels the chooser (1), or the portal's backend cannot cast (2).
    const std::pair<uint, QString> endings[] = {{1, MirrorScreenCastPortal::refusedText},
                                                {2, MirrorScreenCastPortal::failedText}};
    int closedSessions = 0;
    for (const auto& [code, sentence] : endings) {
        MirrorScreenCastPortal refusing(m_buses.session());
        running = startOffThread(refusing, {});
        answerStart(code);
        const Outcome refused = result(running);
        EXPECT_FALSE(refused.started);
        EXPECT_EQ(refused.error, sentence);
        refusing.close();
        ++closedSessions;
        EXPECT_TRUE(pumpUntil([&] {
            const QDBusMessage closed = mock(m_buses, u"ClosedSessions"_s);
            return !closed.arguments().isEmpty()
                && closed.arguments().constFirst().toStringList().size() == closedSessions;
        }));
    }
}

TEST_F(MirrorScreenCastPortalTest, AStopWhileTheChooserIsOpenEndsTheStartAtOnce)
{
    const auto backend = std::make_shared<PortalMirrorCapture>(m_buses.session());
    const auto session = MirrorSession::create(u"Test"_s, std::nullopt, false, true);
    MirrorSource screen;
    screen.id = u"display-0"_s;
    MirrorOptions options;
    options.audio = false;
    auto capture = ScreenMirrorCapture::create(screen, options, session, [](const QString&) {}, backend);

    auto outcome = std::make_shared<std::optional<QString>>();
    auto launch = [](QCoro::Task<void> start, std::shared_ptr<std::optional<QString>> result) -> QCoro::Task<void> {
        try {
            co_await std::move(start);
            *result = u"started"_s;
        } catch (const OperationCancelled&) {
            *result = u"cancelled"_s;
        } catch (const MirrorCaptureError& error) {
            *result = error.message();
        }
    };
    launch(capture->lifecycle->start(), outcome);
    ASSERT_TRUE(pumpUntil([&] { return !pendingStart().isEmpty(); })); // the chooser is open

    // The user gives up before answering the chooser: the stop does not wait for it.
    test::waitRethrowing(capture->lifecycle->stop());
    ASSERT_TRUE(pumpUntil([&] { return outcome->has_value(); }));
    EXPECT_EQ(**outcome, u"cancelled"_s);
    EXPECT_TRUE(pumpUntil([&] {
        const QDBusMessage closed = mock(m_buses, u"ClosedSessions"_s);
        return !closed.arguments().isEmpty() && closed.arguments().constFirst().toStringList().size() == 1;
    }));
}

#ifdef CORVANE_PIPEWIRE_SOURCE
// This process's threads of the given name.
int threadsNamed(const QByteArray& name)
{
    int count = 0;
    QDir tasks(u"/proc/self/task"_s);
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(tasks.filePath(task + u"/comm"_s));
        if (file.open(QIODevice::ReadOnly) && file.readAll().trimmed() == name)
            ++count;
    }
    return count;
}

TEST_F(MirrorScreenCastPortalTest, AGrantedStartReadsThePipeWireNodeUntilItGoes)
{
    test::PipeWireSession pipewire(m_buses.sessionAddress());
    if (!pipewire.failure().isEmpty())
        GTEST_SKIP() << pipewire.failure().toStdString();
    // A 640 x 360 screen of one colour (R cc, G 20, B 20) with the clock code on top.
    const quint32 node = pipewire.startSource(QStringLiteral(CORVANE_PIPEWIRE_SOURCE),
                                              {u"640"_s, u"360"_s, u"30"_s, u"cc2020"_s});
    ASSERT_NE(node, 0u);
    ASSERT_EQ(mock(m_buses, u"UseRemote"_s, {node, pipewire.socketPath()}).type(), QDBusMessage::ReplyMessage);

    const auto backend = std::make_shared<PortalMirrorCapture>(m_buses.session());
    MirrorSource screen;
    screen.id = u"display-0"_s;
    MirrorStreamConfiguration configuration;
    configuration.width = 640;
    configuration.height = 360;
    configuration.audio = false;
    test::CollectedFrames frames;
    std::shared_ptr<MirrorCaptureStream> stream = backend->createStream(screen, configuration, frames.output());
    QFuture<QString> started = QtConcurrent::run([stream] {
        try {
            stream->start();
            return QString();
        } catch (const MirrorCaptureError& error) {
            return error.message();
        }
    });
    answerStart(0);
    ASSERT_TRUE(pumpUntil([&] { return started.isFinished(); }));
    ASSERT_EQ(started.result(), QString());

    // Live pictures: the source's colour, and a clock code at most a few seconds old.
    std::optional<quint32> shown;
    ASSERT_TRUE(pumpUntil([&] {
        const std::optional<MirrorVideoFrame> picture = frames.latestPicture();
        if (!picture)
            return false;
        shown = test::clockcode::readLuma(reinterpret_cast<const uchar*>(picture->planes.constData()),
                                          picture->stride);
        return shown.has_value();
    }));
    const qint64 age = qint64(test::clockcode::nowMilliseconds()) - qint64(*shown);
    EXPECT_GE(age, 0);
    EXPECT_LT(age, 5000);
    const MirrorVideoFrame picture = *frames.latestPicture();
    EXPECT_EQ(picture.width, 640);
    EXPECT_EQ(picture.height, 360);
    const int centre = uchar(picture.planes[qsizetype(180) * picture.stride + 320]);
    EXPECT_NEAR(centre, 75, 4); // BT.709 video-range luma of that red
    EXPECT_GT(stream->statistics().pictures, 0);
    EXPECT_EQ(threadsNamed("pw-cast"), 1);

    // The node goes away: the capture ends with a stopped frame.
    pipewire.stopSource();
    EXPECT_TRUE(pumpUntil([&] { return frames.count(MirrorFrameStatus::stopped) > 0; }));
    stream->stop();
}

// The pictures flow, then the sound server takes the connection and never answers: the start
// gives up after the answer wait with its sentence, and the portal's session and the PipeWire
// stream close at once, not when the capture goes.
TEST_F(MirrorScreenCastPortalTest, ASoundServerThatNeverAnswersEndsTheStartAndClosesThePortalAtOnce)
{
    test::PipeWireSession pipewire(m_buses.sessionAddress());
    if (!pipewire.failure().isEmpty())
        GTEST_SKIP() << pipewire.failure().toStdString();
    const quint32 node = pipewire.startSource(QStringLiteral(CORVANE_PIPEWIRE_SOURCE),
                                              {u"640"_s, u"360"_s, u"30"_s, u"cc2020"_s});
    ASSERT_NE(node, 0u);
    ASSERT_EQ(mock(m_buses, u"UseRemote"_s, {node, pipewire.socketPath()}).type(), QDBusMessage::ReplyMessage);
    ASSERT_EQ(mock(m_buses, u"AnswerEveryStart"_s, {0u}).type(), QDBusMessage::ReplyMessage);
    test::SilentSoundServer silent;
    ASSERT_TRUE(silent.listening());

    MirrorSource screen;
    screen.id = u"display-0"_s;
    MirrorStreamConfiguration configuration;
    configuration.width = 640;
    configuration.height = 360;
    test::CollectedFrames frames;
    std::shared_ptr<MirrorCaptureStream> stream =
        std::make_shared<PortalMirrorCapture>(m_buses.session())->createStream(screen, configuration, frames.output());
    QFuture<QString> started = QtConcurrent::run([stream] {
        try {
            stream->start();
            return QString();
        } catch (const MirrorCaptureError& error) {
            return error.message();
        }
    });
    ASSERT_TRUE(pumpUntil([&] { return started.isFinished(); }));
    EXPECT_EQ(started.result(), MirrorSystemAudio::noAnswerText);
    EXPECT_EQ(threadsNamed("pw-cast"), 0) << "the PipeWire stream still runs";
    EXPECT_TRUE(pumpUntil([&] {
        const QDBusMessage closed = mock(m_buses, u"ClosedSessions"_s);
        return !closed.arguments().isEmpty() && closed.arguments().constFirst().toStringList().size() == 1;
    }));
    EXPECT_FALSE(frames.latestPicture()) << "no picture went out of a start that failed";
}

// What a broadcast to VLC hands its transport, kept: the fragmented MP4 as a file would hold it.
struct KeptBroadcast {
    std::mutex mutex;
    QByteArray bytes;
    int segments = 0;

    MirrorEncoderEnvironment environment(const std::shared_ptr<KeptBroadcast>& self)
    {
        class Transport final : public MirrorSegmentTransport {
        public:
            explicit Transport(std::shared_ptr<KeptBroadcast> kept) : m_kept(std::move(kept)) {}
            void start() override {}
            bool submit(const QByteArray& segment) override
            {
                std::lock_guard lock(m_kept->mutex);
                m_kept->bytes += segment;
                ++m_kept->segments;
                return true;
            }
            void stop() override {}

        private:
            const std::shared_ptr<KeptBroadcast> m_kept;
        };
        MirrorEncoderEnvironment environment;
        environment.ffmpeg = ffmpegPath();
        environment.transport = [self](const std::shared_ptr<MirrorSession>&, const QString&,
                                       const std::function<void(const QString&)>&) {
            return std::make_unique<Transport>(self);
        };
        return environment;
    }
    int segmentCount()
    {
        std::lock_guard lock(mutex);
        return segments;
    }
};

// A node of the size and rate mirrored at 30 pictures a second: encoded at the node's own size
// fitted into the quality's box (never enlarged, never letterboxed), at no more than the chosen
// rate whatever the node sends, and with no more than one key frame each chosen interval (1/15 s).
TEST_F(MirrorScreenCastPortalTest, TheBroadcastHasTheSourcesOwnFittedSizeAndAtMostTheChosenRate)
{
    struct Case {
        QStringList node; // width, height, pictures a second
        MirrorQuality quality;
        QSize encoded;
    };
    const Case cases[] = {
        {{u"1366"_s, u"768"_s, u"60"_s}, MirrorQuality::ultraHD, QSize(1366, 768)},
        {{u"1080"_s, u"1920"_s, u"30"_s}, MirrorQuality::fullHD, QSize(606, 1080)},
    };
    ASSERT_EQ(mock(m_buses, u"AnswerEveryStart"_s, {0u}).type(), QDBusMessage::ReplyMessage);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.node.join(u' ').toStdString());
        test::PipeWireSession pipewire(m_buses.sessionAddress());
        if (!pipewire.failure().isEmpty())
            GTEST_SKIP() << pipewire.failure().toStdString();
        const quint32 node = pipewire.startSource(QStringLiteral(CORVANE_PIPEWIRE_SOURCE), c.node + QStringList {u"2060a0"_s});
        ASSERT_NE(node, 0u);
        ASSERT_EQ(mock(m_buses, u"UseRemote"_s, {node, pipewire.socketPath()}).type(), QDBusMessage::ReplyMessage);

        const auto kept = std::make_shared<KeptBroadcast>();
        const auto session = MirrorSession::create(u"Test"_s, std::nullopt, false, false);
        MirrorSource screen;
        screen.id = u"display-0"_s;
        MirrorOptions options;
        options.quality = c.quality;
        options.fps = 30;
        options.audio = false;
        QStringList failures;
        auto capture = ScreenMirrorCapture::create(screen, options, session,
                                                   [&](const QString& text) { failures.append(text); },
                                                   std::make_shared<PortalMirrorCapture>(m_buses.session()),
                                                   kept->environment(kept));
        test::waitRethrowing(capture->lifecycle->start());
        // Three seconds from the first fragment, whatever number of pictures they bring: a
        // count of fragments would stop a too fast capture early, its pictures filling the
        // window below at any rate.
        ASSERT_TRUE(pumpUntil([&] { return kept->segmentCount() > 0; }));
        const auto captured = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        pumpUntil([&] { return std::chrono::steady_clock::now() >= captured; }, std::chrono::seconds(10));
        test::waitRethrowing(capture->lifecycle->stop());
        EXPECT_TRUE(failures.isEmpty()) << failures.join(u'\n').toStdString();

        TemporaryFolder folder;
        const QString file = folder.path() + u"/broadcast.mp4"_s;
        {
            QFile out(file);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            std::lock_guard lock(kept->mutex);
            out.write(kept->bytes);
        }
        const ProcessResult probe =
            runProcess(ffprobePath(), {u"-v"_s, u"error"_s, u"-select_streams"_s, u"v:0"_s, u"-show_entries"_s,
                                       u"stream=width,height:packet=pts_time,flags"_s, u"-of"_s, u"csv=p=0"_s, file});
        ASSERT_EQ(probe.exitCode, 0) << probe.standardError.constData();
        QSize size;
        QList<double> pictures;
        QList<double> keys;
        for (const QString& line : QString::fromUtf8(probe.standardOutput).split(u'\n', Qt::SkipEmptyParts)) {
            const QStringList fields = line.split(u',');
            if (fields.size() < 2)
                continue;
            if (fields[1].contains(u'_') || fields[1].contains(u'K')) {
                pictures.append(fields[0].toDouble());
                if (fields[1].startsWith(u'K'))
                    keys.append(fields[0].toDouble());
            } else {
                size = QSize(fields[0].toInt(), fields[1].toInt());
            }
        }
        EXPECT_EQ(size, c.encoded);
        ASSERT_FALSE(pictures.isEmpty());
        EXPECT_GE(pictures.constLast(), 2.5) << "the capture ran past the window counted";
        // Two whole seconds after the first half: at most 30 (+1) pictures and 15 (+1) key frames a
        // second. Fewer is right when the machine is too busy to encode every picture (the capture
        // drops what the encoder has no room for); bench/mirroring measures the rate an idle machine
        // reaches.
        const auto within = [](const QList<double>& times) {
            return std::count_if(times.begin(), times.end(), [](double t) { return t >= 0.5 && t < 2.5; });
        };
        EXPECT_GT(within(pictures), 0) << pictures.size() << " pictures in all";
        EXPECT_LE(double(within(pictures)) / 2, 31) << pictures.size() << " pictures in all";
        EXPECT_LE(double(within(keys)) / 2, 16) << keys.size() << " key frames in all";
    }
}
#endif

// The processes this test process has started that still run.
QStringList children()
{
    QStringList result;
    QDir tasks(u"/proc/self/task"_s);
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(tasks.filePath(task + u"/children"_s));
        if (file.open(QIODevice::ReadOnly))
            result += QString::fromLatin1(file.readAll()).split(u' ', Qt::SkipEmptyParts);
    }
    return result;
}

TEST(PortalMirrorCaptureTest, WithoutTheScreenCastPortalListingAndStartFailAndNothingRuns)
{
    for (const DBusMockBuses::Portal portal : {DBusMockBuses::Portal::none, DBusMockBuses::Portal::inhibit}) {
        DBusMockBuses buses(portal);
        if (!buses.failure().isEmpty())
            GTEST_SKIP() << buses.failure().toStdString();
        const auto backend = std::make_shared<PortalMirrorCapture>(buses.session());
        try {
            test::waitRethrowing(MirrorSource::available(backend));
            ADD_FAILURE() << "listed without a ScreenCast portal";
        } catch (const MirrorCaptureError& error) {
            EXPECT_EQ(error.message(), MirrorScreenCastPortal::unavailableText);
        }

        const QStringList before = children(); // the buses and their mocks
        // A broadcast to VLC: its remuxer runs ffmpeg from the pipeline's creation on.
        const auto session = MirrorSession::create(u"Test"_s, std::nullopt, false, false);
        MirrorSource screen;
        screen.id = u"display-0"_s;
        MirrorOptions options;
        options.audio = false;
        QStringList failures;
        auto capture = ScreenMirrorCapture::create(screen, options, session,
                                                   [&](const QString& text) { failures.append(text); }, backend);
        try {
            test::waitRethrowing(capture->lifecycle->start());
            ADD_FAILURE() << "started without a ScreenCast portal";
        } catch (const MirrorCaptureError& error) {
            EXPECT_EQ(error.message(), MirrorScreenCastPortal::unavailableText);
        }
        {
            std::lock_guard lock(session->mutex());
            EXPECT_TRUE(session->closedLocked());
        }
        EXPECT_TRUE(failures.isEmpty()) << failures.join(u'\n').toStdString();
        EXPECT_TRUE(pumpUntil([&] { return children() == before; })) << children().join(u' ').toStdString();
    }
}

} // namespace
} // namespace corvane
