// Screen mirroring through the model in the network rig: the model shares from the server host
// and mirrors a private Xvfb display (openbox, the clock window, a PulseAudio null sink playing a
// tone) to the fake TV with a real VLC, to VLC's Browse and to the TV's browser; a scripted
// capture that never yields a picture shows the refusals, the stop during the first-video wait,
// the wait for the last teardown and the 15 s limit.

#include "Corvane/model/tests/ModelTesting.h"

#include "Corvane/media-tools/tests/ProcessHygiene.h"
#include "Corvane/mirroring/MirrorCaptureBackend.h"
#include "Corvane/mirroring/MirrorEncodingPipeline.h"
#include "Corvane/mirroring/X11MirrorCapture.h"
#include "Corvane/mirroring/tests/MirrorPulseSink.h"
#include "Corvane/model/ModelError.h"
#include "Corvane/platform/ComputerName.h"
#include "Corvane/platform/KeepAwake.h"
#include "Corvane/server/MediaServer.h"
#include "Corvane/server/tests/MediaServerTesting.h"
#include "Corvane/server/tests/RigVlc.h"
#include "Corvane/vlc/tests/VlcRemoteTestAccess.h"

#include "tests/support/MediaFixtures.h"
#include "tests/support/dbusmock/DBusMockBuses.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/fake-tv/FakeTV.h"
#include "tests/support/netrig/NetRig.h"
#include "tests/support/xvfb/XvfbSession.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QUrlQuery>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <set>
#include <condition_variable>
#include <thread>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr char token[] = "0123456789abcdef0123456789abcdef";
constexpr char otherToken[] = "fedcba9876543210fedcba9876543210";

const QString startingText = u"Starting live screen capture\u2026"_s;
const QString waitingLine = u"Waiting for a receiver to request video."_s;
const QString sendingLine = u"Sending video to the receiver."_s;
const QString disconnectedLine = u"Receiver disconnected. Reopen the broadcast on your TV."_s;
const QString mirrorActivity = u"Live screen mirroring"_s; // the keep-awake lock's reason
const QString pairingChangedText = u"VLC pairing changed. Pair the TV and start mirroring again."_s;

// A capture that never yields a picture; it records what it is asked, and its stream's stop
// can be made slow so a teardown is seen running.
class FramelessBackend final : public MirrorCaptureBackend {
public:
    std::optional<QString> captureRefusal() override { return refusal; }
    MirrorShareableContent content() override { return {}; }
    std::optional<QSizeF> pixelSize(const MirrorSource&) override { return QSizeF(1280, 720); }
    std::unique_ptr<MirrorCaptureStream> createStream(const MirrorSource&, const MirrorStreamConfiguration&,
                                                      MirrorCaptureOutput) override
    {
        record(u"create"_s);
        // Held, as a display or sound server that does not answer would hold it, until released.
        std::unique_lock lock(m_mutex);
        m_released.wait(lock, [this] { return !m_holdCreate; });
        return std::make_unique<Stream>(*this);
    }
    void holdCreate(bool held)
    {
        {
            std::lock_guard lock(m_mutex);
            m_holdCreate = held;
        }
        m_released.notify_all();
    }

    QStringList events()
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    int count(const QString& event) { return int(events().count(event)); }

    std::optional<QString> refusal;
    std::chrono::milliseconds stopDelay {0};

private:
    class Stream final : public MirrorCaptureStream {
    public:
        explicit Stream(FramelessBackend& backend) : m_backend(backend) {}
        void start() override { m_backend.record(u"start"_s); }
        void stop() override
        {
            m_backend.record(u"stop"_s);
            std::this_thread::sleep_for(m_backend.stopDelay);
            m_backend.record(u"stopped"_s);
        }

    private:
        FramelessBackend& m_backend;
    };
    void record(const QString& event)
    {
        std::lock_guard lock(m_mutex);
        m_events.append(event);
    }
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_holdCreate = false;
    QStringList m_events;
};

// Hands the model a capture and counts the captures whose teardown is not over: those being
// made, and those started whose stop has not returned.
class TeardownWatch final : public MirrorCaptureBackend {
public:
    explicit TeardownWatch(std::shared_ptr<MirrorCaptureBackend> inner) : m_inner(std::move(inner)) {}
    int underWay() const { return *m_underWay; }

    std::optional<QString> captureRefusal() override { return m_inner->captureRefusal(); }
    MirrorShareableContent content() override { return m_inner->content(); }
    QList<MirrorSource> list(const MirrorShareableContent& content, qint64 ownProcess) const override
    {
        return m_inner->list(content, ownProcess);
    }
    std::optional<QSizeF> pixelSize(const MirrorSource& source) override { return m_inner->pixelSize(source); }
    bool sizeKnownOnOpen() const override { return m_inner->sizeKnownOnOpen(); }
    std::unique_ptr<MirrorCaptureStream> createStream(const MirrorSource& source,
                                                      const MirrorStreamConfiguration& configuration,
                                                      MirrorCaptureOutput output) override
    {
        ++*m_underWay;
        const std::shared_ptr<std::atomic<int>> underWay = m_underWay;
        const auto made = qScopeGuard([underWay] { --*underWay; });
        return std::make_unique<Stream>(m_inner->createStream(source, configuration, std::move(output)), m_underWay);
    }

private:
    class Stream final : public MirrorCaptureStream {
    public:
        Stream(std::unique_ptr<MirrorCaptureStream> inner, std::shared_ptr<std::atomic<int>> underWay)
            : m_inner(std::move(inner)), m_underWay(std::move(underWay))
        {
        }
        std::optional<QSizeF> open() override { return m_inner->open(); }
        void setFrameSize(int width, int height) override { m_inner->setFrameSize(width, height); }
        void start() override
        {
            ++*m_underWay;
            m_started = true;
            try {
                m_inner->start();
            } catch (...) {
                m_started = false;
                --*m_underWay;
                throw;
            }
        }
        void stop() override
        {
            m_inner->stop();
            if (m_started.exchange(false))
                --*m_underWay;
        }
        void abandonStart() override { m_inner->abandonStart(); }
        Statistics statistics() const override { return m_inner->statistics(); }

    private:
        std::unique_ptr<MirrorCaptureStream> m_inner;
        std::shared_ptr<std::atomic<int>> m_underWay;
        std::atomic<bool> m_started = false;
    };

    std::shared_ptr<MirrorCaptureBackend> m_inner;
    std::shared_ptr<std::atomic<int>> m_underWay = std::make_shared<std::atomic<int>>(0);
};

MirrorSource screenSource()
{
    MirrorSource source;
    source.id = u"display-1"_s;
    source.title = u"Display 1"_s;
    source.kind = MirrorSource::Kind::display;
    return source;
}

MirrorOptions optionsFor(bool browse, bool browser)
{
    MirrorOptions options;
    options.browse = browse;
    options.browser = browser;
    return options;
}

class ModelMirroringRigTest : public NetRigTest {
protected:
    void SetUp() override
    {
        NetRigTest::SetUp();
        if (IsSkipped())
            return;
        // Only the rig's IPv4 address, so the address sharing picks is known.
        rig->ip(NetHost::server, {u"-6"_s, u"address"_s, u"flush"_s, u"dev"_s, rig->server().interfaceName});
    }
    void TearDown() override
    {
        if (tv) {
            if (HasFailure())
                std::cerr << tv->vlcLog().right(4000).toStdString();
            EXPECT_EQ(tv->violations(), QStringList());
        }
        if (model && !model->shuttingDown()) {
            run(model->shutdown());
            EXPECT_EQ(captures->underWay(), 0) << "shutdown returns once every capture is torn down";
        }
        model.reset();
        tv.reset();
        inside.reset();
        NetRigTest::TearDown();
    }

    // The model in the server host with this capture, sharing on the rig's address.
    void makeModel(std::shared_ptr<MirrorCaptureBackend> backend, bool share = true)
    {
        inside.emplace(*rig, NetHost::server);
        AppModel::Environment environment;
        captures = std::make_shared<TeardownWatch>(std::move(backend));
        environment.mirrorBackend = captures;
        environment.makeKeepAwake = [this](const QString& reason) {
            activityReasons << reason;
            auto lock = std::make_unique<platform::KeepAwake>(u"Corvane"_s, reason);
            heldActivities << reason;
            QObject::connect(lock.get(), &QObject::destroyed, [this, reason] { heldActivities.removeOne(reason); });
            return lock;
        };
        environment.systemBus = systemBus;
        model = home.makeModel(environment);
        QObject::connect(model.get(), &AppModel::mirrorMessageChanged, [this] { messages << model->mirrorMessage(); });
        QObject::connect(model.get(), &AppModel::mirrorReceiverStatusChanged,
                         [this] { lines << model->mirrorReceiverStatus(); });
        if (!share)
            return;
        if (!startUp) {
            run(model->startSharing());
            ASSERT_TRUE(model->isSharing());
            return;
        }
        // As the program does: start-up shares and starts the network recovery monitor, whose
        // first report (handled here) only confirms the network start-up shared on.
        const NetworkRevisions revisions(*model);
        run(model->startup());
        ASSERT_TRUE(model->isSharing());
        ASSERT_TRUE(waitUntil([&] { return revisions.count() >= 1 && AppModelTestAccess::networkSettled(*model); }, 20s));
    }
    void makeModelWithFrameless()
    {
        frameless = std::make_shared<FramelessBackend>();
        makeModel(frameless);
    }
    // A real screen: Xvfb with openbox and the clock window, and a tone on the null sink.
    void makeModelWithScreen()
    {
        xvfb.emplace();
        ASSERT_TRUE(xvfb->isUp()) << xvfb->error().toStdString();
        ASSERT_TRUE(sound.start()) << sound.error().toStdString();
        clock = xvfb->start(QStringLiteral(CORVANE_CLOCK_WINDOW),
                            {u"--title"_s, u"Clock"_s, u"--size"_s, u"640x360"_s, u"--fps"_s, u"30"_s});
        ASSERT_TRUE(xvfb->waitForWindow(u"Clock$"_s));
        backend = std::make_shared<X11MirrorCapture>(xvfb->display());
        makeModel(backend);
    }
    MirrorSource source(const QString& suffix = {})
    {
        const QList<MirrorSource> sources = run(MirrorSource::available(backend));
        for (const MirrorSource& source : sources)
            if (suffix.isEmpty() || source.title.endsWith(suffix))
                return source;
        ADD_FAILURE() << "no source " << suffix.toStdString();
        return {};
    }

    void startTV(FakeTV::Player player = FakeTV::Player::simulated)
    {
        tv = std::make_unique<FakeTV>(*rig, tvFolder.path(), FakeTV::Mode::android, player);
        tv->addSession(QString::fromLatin1(token));
        tv->addSession(QString::fromLatin1(otherToken));
        tv->set({{u"longPollHold"_s, 0.0}});
    }
    void pair(const char* sessionToken = token)
    {
        VlcRemoteTestAccess::setSession(model->remote(), VlcSession{QUrl(tv->httpsOrigin()), tv->certificate().fingerprint,
                                                                     VlcKind::android, QString::fromLatin1(sessionToken)});
        VlcRemoteTestAccess::setConnectionState(model->remote(), VlcConnectionState::connected);
    }

    // Starts mirroring; the start runs on while the test goes on.
    void start(MirrorSource chosen, MirrorOptions options, bool sendToTV)
    {
        const QList<int> children = childProcesses();
        before = std::set<int>(children.begin(), children.end());
        starting.emplace(model->startMirroring(std::move(chosen), options, sendToTV));
    }
    // Lets the start end and tells whether the broadcast is live.
    bool finishStart()
    {
        if (starting)
            run(std::move(*starting));
        starting.reset();
        return model->mirrorActive();
    }
    bool goLive(MirrorSource chosen, MirrorOptions options, bool sendToTV)
    {
        start(std::move(chosen), options, sendToTV);
        return finishStart();
    }

    QString baseURL() const
    {
        QString base = model->server().advertisedBaseURL().value().toString();
        while (base.endsWith(u'/'))
            base.chop(1);
        return base;
    }
    std::shared_ptr<LiveMirrorSession> published() const { return model->server().liveMirror(); }
    QStringList playedURLs() const { return tv->playedURLs(); }

    // The broadcast is gone: nothing published, the capture torn down and no program it
    // started (the transport's ffmpeg above all) still running.
    void expectNothingRunning()
    {
        EXPECT_FALSE(model->mirrorActive());
        EXPECT_FALSE(model->mirrorStarting());
        EXPECT_FALSE(heldActivities.contains(mirrorActivity));
        EXPECT_FALSE(published());
        EXPECT_TRUE(waitUntil([&] { return captures->underWay() == 0; }, 20s));
        EXPECT_TRUE(waitUntil([&] {
            const QList<int> now = childProcesses();
            return std::all_of(now.begin(), now.end(), [&](int child) { return before.count(child) > 0; });
        }, 20s));
    }

    ModelHome home;
    TemporaryFolder tvFolder;
    std::optional<XvfbSession> xvfb;
    PulseNullSink sound;
    QProcess* clock = nullptr;
    std::shared_ptr<MirrorCaptureBackend> backend;
    std::shared_ptr<FramelessBackend> frameless;
    std::optional<NetRig::ScopedHost> inside;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<FakeTV> tv;
    std::optional<QCoro::Task<void>> starting;
    std::set<int> before;
    QStringList messages;
    QStringList lines;
    QStringList activityReasons;
    QStringList heldActivities; // the keep-awake locks made and not yet released, by reason
    std::shared_ptr<TeardownWatch> captures;
    // Set before making the model: it runs start-up (and with it the network recovery
    // monitor) instead of the user's Start Sharing, with this system bus for logind.
    bool startUp = false;
    std::optional<QDBusConnection> systemBus;
};

TEST_F(ModelMirroringRigTest, ToVLCTheLiveScreenPlaysTheReceiverLineFollowsVLCAndStopSharingEndsIt)
{
    startTV(FakeTV::Player::realVLC);
    makeModelWithScreen();
    ASSERT_FALSE(HasFailure());
    pair();
    model->requestMirroring();
    EXPECT_TRUE(model->showMirroring());
    messages.clear();
    QSignalSpy lineSignals(model.get(), &AppModel::mirrorReceiverStatusChanged);

    ASSERT_TRUE(goLive(source(u" – Clock"_s), optionsFor(false, false), true)) << model->mirrorMessage().toStdString();
    EXPECT_EQ(messages, QStringList({startingText, u"Live stream ready. Sending to VLC\u2026"_s, u"Live screen sent to VLC."_s}));
    EXPECT_FALSE(model->showMirroring());
    EXPECT_TRUE(model->showTVInspector());
    EXPECT_TRUE(heldActivities.contains(mirrorActivity));
    EXPECT_EQ(activityReasons, QStringList{mirrorActivity});
    ASSERT_TRUE(published());
    const QString liveURL = baseURL() + published()->route();
    EXPECT_EQ(playedURLs(), QStringList{liveURL});
    EXPECT_EQ(published()->receiverAddress(), rig->tv().ipv4);

    // cvlc on the TV plays it; the receiver line turns to sending, and to disconnected soon
    // after cvlc dies. The line is assigned only when it changes.
    EXPECT_TRUE(waitUntil([&] {
        const QJsonObject player = tv->player();
        return player[u"uri"_s].toString() == liveURL && player[u"playing"_s].toBool();
    }, 60s)) << QJsonDocument(tv->player()).toJson().toStdString();
    ASSERT_TRUE(waitUntil([&] { return model->mirrorReceiverStatus() == sendingLine; }, 30s));
    spin(2500ms);
    tv->killPlayer();
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil([&] { return model->mirrorReceiverStatus() == disconnectedLine; }, 10s));
    const auto noticed = std::chrono::steady_clock::now() - killed;
    // Two seconds at most, with a second's slack for a loaded machine.
    EXPECT_LT(noticed, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(noticed).count() << " ms";
    spin(2500ms);
    EXPECT_EQ(lines, QStringList({waitingLine, sendingLine, disconnectedLine}));
    EXPECT_EQ(lineSignals.count(), 3);
    EXPECT_TRUE(model->mirrorActive()) << "a receiver that left does not end the broadcast";

    // Stop Sharing revokes the broadcast and its teardown leaves nothing running.
    run(model->stopSharing());
    EXPECT_EQ(model->mirrorMessage(), QString());
    EXPECT_EQ(model->mirrorReceiverStatus(), QString());
    expectNothingRunning();
}

TEST_F(ModelMirroringRigTest, BrowseListsTheLiveItemVLCRefusingKeepsItLiveAndOnlyASendToVLCEndsOnANewPairing)
{
    startTV();
    makeModelWithScreen();
    ASSERT_FALSE(HasFailure());
    pair();

    // Browse only: VLC on the TV finds the item by its title, and a new pairing leaves it live.
    ASSERT_TRUE(goLive(source(), optionsFor(true, false), false)) << model->mirrorMessage().toStdString();
    ASSERT_TRUE(published());
    const QString title = published()->title();
    EXPECT_TRUE(title.startsWith(u"Linux \u2013 "_s)) << title;
    EXPECT_EQ(model->mirrorMessage(), u"Live in VLC\u2019s Browse tab as "_s + title + u'.');
    EXPECT_TRUE(playedURLs().isEmpty());
    {
        RigVlcConsole vlc(*rig, NetHost::tv, tvFolder.mkdir(u"browse-home"_s));
        ASSERT_TRUE(vlc.playServer(AppModel::friendlyName(platform::computerName()))) << vlc.console.toStdString();
        vlc.console.clear();
        vlc.ask("playlist", 2s);
        vlc.quit();
        EXPECT_THAT(vlc.console.toStdString(), HasSubstr(title.toStdString()));
    }
    pair(otherToken);
    model->receiverPairingChanged();
    spin(2500ms);
    EXPECT_TRUE(model->mirrorActive());
    run(model->stopMirroring());
    EXPECT_EQ(model->mirrorMessage(), QString());
    expectNothingRunning();

    // Sent to VLC with Browse on: VLC refuses, the broadcast stays live in Browse; a new
    // pairing then ends it with its own sentence.
    tv->inject(u"/play"_s, {{u"status"_s, 403}});
    messages.clear();
    ASSERT_TRUE(goLive(source(), optionsFor(true, false), true)) << model->mirrorMessage().toStdString();
    EXPECT_EQ(playedURLs().size(), 1);
    EXPECT_EQ(model->mirrorMessage(), u"Could not send to VLC. Open "_s + title + u" from Browse."_s);
    spin(1500ms);
    EXPECT_TRUE(model->mirrorActive());
    pair();
    model->receiverPairingChanged();
    EXPECT_TRUE(waitUntil([&] { return !model->mirrorActive(); }, 10s));
    EXPECT_EQ(model->mirrorMessage(), pairingChangedText);
    expectNothingRunning();

    // Sent to VLC without Browse: a refusal ends the broadcast.
    ASSERT_FALSE(goLive(source(), optionsFor(false, false), true));
    EXPECT_EQ(model->mirrorMessage(), u"Could not send to VLC. Enable sharing in VLC on the TV and choose Reconnect."_s);
    expectNothingRunning();
    tv->inject(u"/play"_s, {});
}

TEST_F(ModelMirroringRigTest, TheTVBrowserIsToldTheAddressAndCodeAndIsSeenSendingForSixSeconds)
{
    makeModelWithScreen();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(goLive(source(), optionsFor(false, true), false)) << model->mirrorMessage().toStdString();
    ASSERT_TRUE(published() && published()->browserStream());
    const QString code = published()->browserStream()->code();
    const QString base = model->server().advertisedBaseURL().value().toString();
    EXPECT_EQ(model->mirrorMessage(), u"On Fire TV, open Internet (Silk). Enter "_s + base
                                          + u" in the address bar, enter code "_s + code + u", then select Watch live."_s);
    EXPECT_THAT(model->mirrorMessage().toStdString(), HasSubstr(rig->server().ipv4.toStdString()));
    EXPECT_EQ(model->mirrorReceiverStatus(), waitingLine);

    // The TV joins with the code, and its HLS plays.
    const ProcessResult join = rig->run(NetHost::tv, u"curl"_s,
                                        {u"-s"_s, u"-o"_s, u"/dev/null"_s, u"-w"_s, u"%{http_code}"_s,
                                         baseURL() + u"/watch/"_s + code},
                                        30000);
    EXPECT_EQ(join.standardOutput, "200");
    const QString playlist = baseURL() + u"/screen/"_s + published()->token() + u"/index.m3u8"_s;
    const ProcessResult probe = rig->run(
        NetHost::tv, ffprobePath(),
        {u"-v"_s, u"error"_s, u"-show_entries"_s, u"stream=codec_name"_s, u"-of"_s, u"csv=p=0"_s, playlist}, 60000);
    EXPECT_EQ(probe.exitCode, 0) << probe.standardError.toStdString();
    EXPECT_THAT(probe.standardOutput.toStdString(), HasSubstr("h264"));
    const auto lastFetch = std::chrono::steady_clock::now();

    // A browser receiver that stops fetching counts as sending for 6 s after its last delivery.
    ASSERT_TRUE(waitUntil([&] { return model->mirrorReceiverStatus() == sendingLine; }, 10s));
    spin(3500ms - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lastFetch));
    EXPECT_EQ(model->mirrorReceiverStatus(), sendingLine);
    ASSERT_TRUE(waitUntil([&] { return model->mirrorReceiverStatus() == disconnectedLine; }, 15s));
    EXPECT_GE(std::chrono::steady_clock::now() - lastFetch, 5s);
    EXPECT_EQ(lines, QStringList({waitingLine, sendingLine, disconnectedLine}));
    EXPECT_TRUE(model->mirrorActive());
}

TEST_F(ModelMirroringRigTest, AClosedWindowEndsTheBroadcastOnceWithTheEnginesSentenceAndQuitEndsALiveOne)
{
    makeModelWithScreen();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(goLive(source(u" – Clock"_s), optionsFor(true, false), false)) << model->mirrorMessage().toStdString();
    messages.clear();
    clock->kill();
    ASSERT_TRUE(waitUntil([&] { return !model->mirrorActive(); }, 30s));
    spin(2s);
    EXPECT_EQ(messages, QStringList({QString(), MirrorEncodingPipeline::sourceGoneText}));
    expectNothingRunning();

    // Quit while live: the teardown ends before shutdown returns.
    ASSERT_TRUE(goLive(source(), optionsFor(true, false), false)) << model->mirrorMessage().toStdString();
    run(model->shutdown());
    EXPECT_EQ(captures->underWay(), 0);
    expectNothingRunning();
}

TEST_F(ModelMirroringRigTest, RefusalsShowTheirSentenceAndStartNothing)
{
    startTV();
    makeModelWithFrameless();
    ASSERT_FALSE(HasFailure());
    const QString vlcNeeded = u"Connect to VLC on your Fire TV or choose a different receiver."_s;
    const QString sharingOff =
        u"Local sharing is waiting for a network connection. Reconnect your computer and Fire TV, then try again."_s;
    std::optional<QCoro::Task<void>> reconnecting;
    struct Row {
        const char* name;
        std::function<void()> arrange;
        MirrorOptions options;
        bool sendToTV;
        std::optional<QString> message; // none: unchanged
        std::function<void()> undo;
    };
    const std::vector<Row> rows = {
        {"no destination", [] {}, optionsFor(false, false), false, std::nullopt, [] {}},
        {"busy", [&] { ASSERT_TRUE(model->beginOperation()); }, optionsFor(true, false), false, std::nullopt,
         [&] { model->endOperation(false); }},
        {"window hidden", [&] { model->setMainWindowVisible(false); }, optionsFor(true, false), false, std::nullopt,
         [&] { model->setMainWindowVisible(true); }},
        {"sharing off", [&] { run(model->stopSharing()); }, optionsFor(true, false), false, sharingOff,
         [&] { run(model->startSharing()); }},
        {"VLC not paired", [] {}, optionsFor(false, false), true, vlcNeeded, [] {}},
        {"VLC busy",
         [&] {
             pair();
             // A reconnect that the TV answers slowly is a user operation of the TV client.
             tv->inject(u"/longpolling"_s, {{u"delay"_s, 3.0}});
             reconnecting = model->remote().reconnect();
             ASSERT_TRUE(model->remote().isBusy());
         },
         optionsFor(false, false), true, vlcNeeded,
         [&] {
             run(std::move(*reconnecting));
             reconnecting.reset();
             tv->inject(u"/longpolling"_s, {});
         }},
        {"another TV holds the library",
         [&] {
             pair();
             MediaServerTestAccess::setSharingReceiver(model->server(), rig->secondTV().ipv4);
             frameless->refusal = u"capture refused"_s; // checked only after the receiver
         },
         optionsFor(false, false), true, sentence(MirrorStartError::receiverInUse),
         [&] {
             MediaServerTestAccess::setSharingReceiver(model->server(), std::nullopt);
             frameless->refusal.reset();
         }},
        {"capture refused", [&] { frameless->refusal = u"capture refused"_s; }, optionsFor(true, false), false,
         u"capture refused"_s, [&] { frameless->refusal.reset(); }},
    };
    rig->addSecondTV();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.arrange();
        model->setMirrorMessage(u"before"_s);
        run(model->startMirroring(screenSource(), row.options, row.sendToTV));
        EXPECT_EQ(model->mirrorMessage(), row.message.value_or(u"before"_s));
        EXPECT_FALSE(model->mirrorStarting());
        EXPECT_FALSE(model->mirrorActive());
        EXPECT_EQ(frameless->count(u"create"_s), 0);
        row.undo();
    }

    // While a start waits for its first video: a second start changes nothing, and the
    // mirroring command only opens the TV panel.
    start(screenSource(), optionsFor(true, false), false);
    ASSERT_TRUE(waitUntil([&] { return frameless->count(u"start"_s) == 1; }, 20s));
    EXPECT_TRUE(model->mirrorStarting());
    run(model->startMirroring(screenSource(), optionsFor(false, true), false));
    EXPECT_EQ(model->mirrorMessage(), startingText);
    model->setShowTVInspector(false);
    model->requestMirroring();
    EXPECT_TRUE(model->showTVInspector());
    EXPECT_FALSE(model->showMirroring());
    run(model->stopMirroring());
    EXPECT_FALSE(finishStart());
    EXPECT_EQ(frameless->count(u"create"_s), 1);

    // The mirroring command: busy does nothing, sharing off shows the panel, else the sheet.
    ASSERT_TRUE(model->beginOperation());
    model->setShowTVInspector(false);
    model->requestMirroring();
    EXPECT_FALSE(model->showTVInspector());
    EXPECT_FALSE(model->showMirroring());
    model->endOperation(false);
    model->setMirrorMessage(u"before"_s);
    model->requestMirroring();
    EXPECT_TRUE(model->showMirroring());
    EXPECT_EQ(model->mirrorMessage(), QString());
    run(model->stopSharing());
    EXPECT_FALSE(model->showMirroring());
    model->setShowTVInspector(false);
    model->requestMirroring();
    EXPECT_TRUE(model->showTVInspector());
    EXPECT_FALSE(model->showMirroring());
}

// The capture is made off the GUI thread: while its making waits (on a display or sound server),
// the model answers, and a stop then leaves a capture that never starts. That capture is the
// model's teardown's: the stop returns, and a new start begins, only once it is torn down.
TEST_F(ModelMirroringRigTest, AStopWhileTheCaptureIsBeingMadeLeavesItUnstarted)
{
    makeModelWithFrameless();
    ASSERT_FALSE(HasFailure());
    frameless->holdCreate(true);
    start(screenSource(), optionsFor(true, false), false);
    ASSERT_TRUE(waitUntil([&] { return frameless->count(u"create"_s) == 1; }, 20s)); // the GUI thread turns
    EXPECT_TRUE(model->mirrorStarting());

    QCoro::Task<void> stopping = model->stopMirroring();
    EXPECT_FALSE(model->mirrorStarting());
    processEvents();
    EXPECT_FALSE(stopping.isReady()) << "the stop waits for the capture being made";
    EXPECT_EQ(captures->underWay(), 1);
    frameless->holdCreate(false);
    run(std::move(stopping));
    EXPECT_EQ(captures->underWay(), 0);
    EXPECT_FALSE(finishStart());
    expectNothingRunning();
    EXPECT_EQ(frameless->events(), QStringList {u"create"_s}) << "never started, so never stopped";
    EXPECT_EQ(model->mirrorMessage(), QString());
}

TEST_F(ModelMirroringRigTest, AStopDuringTheFirstVideoWaitEndsTheStartSilentlyAndTheNextStartWaitsForItsTeardown)
{
    makeModelWithFrameless();
    ASSERT_FALSE(HasFailure());
    frameless->stopDelay = 1500ms;
    start(screenSource(), optionsFor(true, false), false);
    ASSERT_TRUE(waitUntil([&] { return frameless->count(u"start"_s) == 1; }, 20s));
    ASSERT_TRUE(model->mirrorStarting());
    messages.clear();

    // The stop returns once the capture is torn down; the start then ends without a word.
    QCoro::Task<void> stopping = model->stopMirroring();
    EXPECT_FALSE(stopping.isReady());
    EXPECT_EQ(captures->underWay(), 1);
    EXPECT_FALSE(model->mirrorStarting());
    // A new start right away waits for that teardown before it builds its capture.
    QCoro::Task<void> next = model->startMirroring(screenSource(), optionsFor(true, false), false);
    EXPECT_TRUE(model->mirrorStarting());
    run(std::move(stopping));
    EXPECT_FALSE(finishStart());
    ASSERT_TRUE(waitUntil([&] { return frameless->count(u"start"_s) == 2; }, 20s));
    EXPECT_EQ(frameless->events(), QStringList({u"create"_s, u"start"_s, u"stop"_s, u"stopped"_s, u"create"_s, u"start"_s}));
    EXPECT_EQ(messages, QStringList({QString(), startingText}));

    frameless->stopDelay = 0ms;
    run(model->stopMirroring());
    run(std::move(next));
    EXPECT_EQ(model->mirrorMessage(), QString());
    expectNothingRunning();
}

TEST_F(ModelMirroringRigTest, ASourceWithoutPicturesEndsAfterFifteenSecondsWithTheNoVideoSentence)
{
    makeModelWithFrameless();
    ASSERT_FALSE(HasFailure());
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(goLive(screenSource(), optionsFor(true, false), false));
    const auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_GE(waited, 15s);
    EXPECT_LT(waited, 45s);
    EXPECT_EQ(model->mirrorMessage(), sentence(MirrorStartError::noVideo));
    EXPECT_EQ(frameless->events(), QStringList({u"create"_s, u"start"_s, u"stop"_s, u"stopped"_s}));
    expectNothingRunning();
}

const QString networkChangedText =
    u"Mirroring stopped because the network changed. Start mirroring again when the TV is reachable."_s;
const QString asleepText = u"Mirroring stopped when this computer went to sleep."_s;

TEST_F(ModelMirroringRigTest, EveryNetworkEventButTheFirstAvailableOneEndsAStartWithItsSentence)
{
    makeModelWithFrameless();
    ASSERT_FALSE(HasFailure());
    using Event = NetworkRecoveryMonitor::Event;
    struct Row {
        const char* name;
        Event event;
        std::optional<QString> message; // none: the start goes on
    };
    const std::vector<Row> rows = {
        {"the first network available after launch", Event::networkAvailable, std::nullopt},
        {"network available again", Event::networkAvailable, networkChangedText},
        {"network lost", Event::networkUnavailable, networkChangedText},
        {"sleep", Event::willSleep, asleepText},
        {"wake", Event::didWake, networkChangedText},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        start(screenSource(), optionsFor(true, false), false);
        ASSERT_TRUE(waitUntil([&] { return model->mirrorStarting() && frameless->count(u"start"_s) > 0; }, 20s));
        const int starts = frameless->count(u"start"_s);
        AppModelTestAccess::networkChanged(*model, row.event);
        EXPECT_EQ(model->mirrorStarting(), !row.message);
        if (row.message) {
            EXPECT_EQ(model->mirrorMessage(), *row.message);
            EXPECT_TRUE(waitUntil([&] { return frameless->count(u"stopped"_s) == starts; }, 20s)) << "torn down";
        }
        run(model->stopMirroring());
        EXPECT_FALSE(finishStart());
        // A loss stopped sharing: a wake brings it back for the next row.
        if (row.event == Event::networkUnavailable || row.event == Event::willSleep)
            AppModelTestAccess::networkChanged(*model, Event::didWake);
        ASSERT_TRUE(waitUntil([&] { return model->isSharing() && !model->isBusy(); }, 60s));
    }
}

TEST_F(ModelMirroringRigTest, ALinkGoingDownOrLogindsSleepEndsALiveBroadcastAndSharingComesBack)
{
    DBusMockBuses buses(false);
    if (!buses.failure().isEmpty())
        GTEST_SKIP() << buses.failure().toStdString();
    systemBus = buses.system();
    startUp = true;
    makeModelWithScreen();
    ASSERT_FALSE(HasFailure());
    const QString link = rig->server().interfaceName;

    // Live in Browse; the link goes down.
    ASSERT_TRUE(goLive(source(), optionsFor(true, false), false)) << model->mirrorMessage().toStdString();
    rig->ip(NetHost::server, {u"link"_s, u"set"_s, link, u"down"_s});
    ASSERT_TRUE(waitUntil([&] { return !model->mirrorActive(); }, 30s));
    EXPECT_EQ(model->mirrorMessage(), networkChangedText);
    expectNothingRunning();
    EXPECT_TRUE(waitUntil([&] { return !model->server().isRunning() && !model->isBusy(); }, 30s));
    rig->ip(NetHost::server, {u"link"_s, u"set"_s, link, u"up"_s});
    ASSERT_TRUE(waitUntil([&] { return model->isSharing() && !model->isBusy(); }, 60s));
    EXPECT_EQ(model->mirrorMessage(), networkChangedText) << "a returning network leaves the sentence";

    // Live again; logind announces a sleep on the private system bus.
    ASSERT_TRUE(goLive(source(), optionsFor(true, false), false)) << model->mirrorMessage().toStdString();
    const auto emitFromLogind = [&](bool sleeping) {
        const QString error = buses.emitPrepareForSleep(sleeping);
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    };
    emitFromLogind(true);
    ASSERT_TRUE(waitUntil([&] { return !model->mirrorActive(); }, 30s));
    EXPECT_EQ(model->mirrorMessage(), asleepText);
    expectNothingRunning();
    EXPECT_TRUE(waitUntil([&] { return !model->server().isRunning() && !model->isBusy(); }, 30s));
    emitFromLogind(false);
    EXPECT_TRUE(waitUntil([&] { return model->isSharing() && !model->isBusy(); }, 60s));
    EXPECT_FALSE(model->mirrorActive()) << "a wake does not start mirroring again";
}

} // namespace
} // namespace corvane::test
