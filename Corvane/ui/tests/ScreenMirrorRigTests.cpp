// The screen-mirroring sheet in the network rig, presented by the main window on the real model
// sharing from the server host, capturing a private Xvfb display (openbox and the clock window)
// with X11: the display and the window are listed and a window that closes is noticed at the
// next refresh; each receiver starts after its confirmation and is seen at its peer on the TV
// host (the fake TV's /play and ffprobe reading the live URL, VLC's Browse, the browser's join
// page); a start the model refuses keeps the sheet open with the model's sentence. On a Wayland
// session (a mocked desktop portal handing over a real PipeWire node) the sheet's broadcast
// reaches the TV host at the node's own size.
#include "Corvane/mirroring/MirrorSystemAudio.h"
#include "Corvane/mirroring/X11MirrorCapture.h"
#include "Corvane/mirroring/tests/MirrorPulseSink.h"
#include "Corvane/model/AppModel.h"
#include "Corvane/model/ModelError.h"
#include "Corvane/model/tests/ModelTesting.h"
#include "Corvane/mirroring/MirrorBrowserStream.h"
#include "Corvane/mirroring/MirrorSession.h"
#include "Corvane/server/MediaServer.h"
#include "Corvane/server/tests/MediaServerTesting.h"
#include "Corvane/server/tests/RigVlc.h"
#include "Corvane/ui/mirroring/ScreenMirrorView.h"
#include "Corvane/ui/shell/MainWindow.h"
#include "Corvane/vlc/VlcRemote.h"
#include "Corvane/vlc/tests/VlcRemoteTestAccess.h"

#include "tests/support/MediaFixtures.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/SilentSoundServer.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/fake-tv/FakeTV.h"
#include "tests/support/gui/GuiTestSupport.h"
#include "tests/support/netrig/NetRig.h"
#include "tests/support/xvfb/XvfbSession.h"
#ifdef CORVANE_PIPEWIRE_SOURCE
#include "Corvane/mirroring/PortalMirrorCapture.h"
#include "tests/support/dbusmock/DBusMockBuses.h"
#include <QDBusArgument>
#include "tests/support/pipewire/PipeWireSession.h"
#endif

#include <QComboBox>
#include <QJsonArray>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QUrlQuery>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>

namespace corvane::ui {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using test::NetHost;
using test::processEvents;
using test::waitUntil;
using ::testing::HasSubstr;

constexpr char token[] = "0123456789abcdef0123456789abcdef";
const QString vanished = u"The selected source is no longer available. Choose another screen or window."_s;

class ScreenMirrorRigTest : public test::NetRigTest {
protected:
    void SetUp() override
    {
        NetRigTest::SetUp();
        if (IsSkipped())
            return;
        // Only the rig's IPv4 address, so the address sharing picks is known.
        rig->ip(NetHost::server, {u"-6"_s, u"address"_s, u"flush"_s, u"dev"_s, rig->server().interfaceName});
        xvfb.emplace();
        ASSERT_TRUE(xvfb->isUp()) << xvfb->error().toStdString();
        ASSERT_TRUE(sound.start()) << sound.error().toStdString();
        clock = xvfb->start(QStringLiteral(CORVANE_CLOCK_WINDOW),
                            {u"--title"_s, u"Clock"_s, u"--size"_s, u"640x360"_s, u"--fps"_s, u"30"_s});
        ASSERT_TRUE(xvfb->waitForWindow(u"Clock$"_s));

        tv = std::make_unique<test::FakeTV>(*rig, tvFolder.path(), test::FakeTV::Mode::android, test::FakeTV::Player::simulated);
        tv->addSession(QString::fromLatin1(token));
        tv->set({{u"longPollHold"_s, 0.0}});

        inside.emplace(*rig, NetHost::server);
        AppModel::Environment environment;
        environment.mirrorBackend = std::make_shared<X11MirrorCapture>(xvfb->display());
        model = home.makeModel(environment);
        test::run(model->startSharing());
        ASSERT_TRUE(model->isSharing());
        window = std::make_unique<MainWindow>(*model, [](const QString&) {});
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void TearDown() override
    {
        if (tv) {
            if (HasFailure())
                std::cerr << QJsonDocument(tv->requests(u"/play"_s)).toJson().toStdString();
            EXPECT_EQ(tv->violations(), QStringList());
        }
        window.reset();
        if (model && !model->shuttingDown())
            test::run(model->shutdown());
        model.reset();
        tv.reset();
        inside.reset();
        NetRigTest::TearDown();
    }

    void pair()
    {
        VlcRemoteTestAccess::setSession(model->remote(), VlcSession{QUrl(tv->httpsOrigin()), tv->certificate().fingerprint,
                                                                     VlcKind::android, QString::fromLatin1(token)});
        VlcRemoteTestAccess::setConnectionState(model->remote(), VlcConnectionState::connected);
    }
    // The sheet as the menu opens it, once it has listed the screen and the clock window.
    ScreenMirrorView* openSheet()
    {
        model->requestMirroring();
        if (!waitUntil([&] { return sheet() && sheet()->isVisible(); }))
            return nullptr;
        if (!waitUntil([&] { return sources()->findText(u" \u2013 Clock"_s, Qt::MatchEndsWith) > 0; }, 20s))
            return nullptr;
        return sheet();
    }
    ScreenMirrorView* sheet() const { return window->findChild<ScreenMirrorView*>(); }
    QComboBox* sources() const { return sheet()->findChild<QComboBox*>(u"sourcePicker"_s); }
    QLabel* warning() const { return sheet()->findChild<QLabel*>(u"mirrorWarning"_s); }
    void chooseClock()
    {
        const int index = sources()->findText(u" \u2013 Clock"_s, Qt::MatchEndsWith);
        sources()->setCurrentIndex(index);
        Q_EMIT sources()->activated(index);
        processEvents();
    }
    void chooseReceiver(int index)
    {
        sheet()->findChild<QToolButton*>(u"receiverSegment%1"_s.arg(index))->click();
        processEvents();
    }
    // Start, then "Start Live Broadcast"; true once the broadcast is live (the sheet closed).
    bool startConfirmed(const QString& shot)
    {
        sheet()->findChild<QPushButton*>(u"startButton"_s)->click();
        QMessageBox* confirmation = nullptr;
        if (!waitUntil([&] { return (confirmation = sheet()->findChild<QMessageBox*>(u"broadcastConfirmation"_s)) && confirmation->isVisible(); }))
            return false;
        test::saveGrab(confirmation, shot);
        confirmation->findChild<QPushButton*>(u"startBroadcastButton"_s)->click();
        return waitUntil([&] { return !model->mirrorStarting() && !sheet(); }, 40s) && model->mirrorActive();
    }
    QString liveURL() const
    {
        QString base = model->server().advertisedBaseURL().value().toString();
        while (base.endsWith(u'/'))
            base.chop(1);
        return base + model->server().liveMirror()->route();
    }
    QStringList playedURLs() const { return tv->playedURLs(); }
    void stop()
    {
        // Returns once the capture is torn down; the server no longer serves the broadcast.
        test::run(model->stopMirroring());
        ASSERT_FALSE(model->server().liveMirror());
    }

    test::ModelHome home;
    test::TemporaryFolder tvFolder;
    std::optional<test::XvfbSession> xvfb;
    test::PulseNullSink sound;
    QProcess* clock = nullptr;
    std::optional<test::NetRig::ScopedHost> inside;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<test::FakeTV> tv;
};

TEST_F(ScreenMirrorRigTest, TheDisplayAndAWindowAreListedAndAClosedWindowIsNoticedAtTheNextRefresh)
{
    ASSERT_TRUE(openSheet());
    EXPECT_TRUE(sources()->itemData(1).toString().startsWith(u"display-"_s)) << sources()->itemText(1).toStdString();
    EXPECT_EQ(sources()->currentIndex(), 1) << "the display is chosen first";
    chooseClock();
    test::saveGrab(sheet(), u"mirroring-sheet-x11-sources"_s);

    clock->kill();
    const auto closed = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil([&] { return warning()->isVisible() && warning()->text() == vanished; }, 20s));
    const auto noticed = std::chrono::steady_clock::now();
    // One refresh period, with a second's slack for a loaded machine.
    EXPECT_LT(noticed - closed, 4s) << std::chrono::duration_cast<std::chrono::milliseconds>(noticed - closed).count() << " ms";
    EXPECT_EQ(sources()->currentIndex(), 0);
    EXPECT_EQ(sources()->findText(u" \u2013 Clock"_s, Qt::MatchEndsWith), -1);
    EXPECT_FALSE(sheet()->findChild<QPushButton*>(u"startButton"_s)->isEnabled());
    test::saveGrab(sheet(), u"mirroring-sheet-x11-vanished"_s);

    // The following refresh clears the notice; nothing is chosen again.
    ASSERT_TRUE(waitUntil([&] { return !warning()->isVisible(); }, 20s));
    EXPECT_GE(std::chrono::steady_clock::now() - noticed, 2s);
    EXPECT_EQ(sources()->currentIndex(), 0);
}

TEST_F(ScreenMirrorRigTest, EachReceiverStartsAfterItsConfirmationAndIsSeenOnTheTVHost)
{
    pair();

    // Paired VLC, also shown in Browse: the live URL goes to VLC, and ffprobe on the TV host
    // reads H.264 from it.
    ASSERT_TRUE(openSheet());
    chooseClock();
    sheet()->findChild<QAbstractButton*>(u"browseToggle"_s)->click();
    ASSERT_TRUE(startConfirmed(u"mirroring-rig-confirm-paired"_s)) << model->mirrorMessage().toStdString();
    EXPECT_TRUE(model->showTVInspector());
    // The send to VLC follows the broadcast going live: the fake TV's log shows it.
    EXPECT_TRUE(waitUntil([&] { return playedURLs() == QStringList{liveURL()}; }, 30s)) << playedURLs().join(u' ').toStdString();
    const test::ProcessResult probe = rig->run(
        NetHost::tv, test::ffprobePath(),
        {u"-v"_s, u"error"_s, u"-show_entries"_s, u"stream=codec_name"_s, u"-of"_s, u"csv=p=0"_s, liveURL()}, 60000);
    EXPECT_EQ(probe.exitCode, 0) << probe.standardError.toStdString();
    EXPECT_THAT(probe.standardOutput.toStdString(), HasSubstr("h264"));
    stop();

    // VLC Browse: nothing is sent to VLC; VLC browsing from the TV host lists the live item.
    ASSERT_TRUE(openSheet());
    chooseReceiver(1);
    ASSERT_TRUE(startConfirmed(u"mirroring-rig-confirm-browse"_s)) << model->mirrorMessage().toStdString();
    EXPECT_EQ(playedURLs().size(), 1) << "no second send";
    const QString title = model->server().liveMirror()->title();
    {
        test::RigVlcConsole vlc(*rig, NetHost::tv, tvFolder.mkdir(u"browse-home"_s));
        ASSERT_TRUE(vlc.playServer(model->server().name())) << vlc.console.toStdString();
        vlc.console.clear();
        vlc.ask("playlist", 2s);
        vlc.quit();
        EXPECT_THAT(vlc.console.toStdString(), HasSubstr(title.toStdString()));
    }
    stop();

    // TV Browser: the join page answers the TV host with the broadcast's code.
    ASSERT_TRUE(openSheet());
    chooseReceiver(2);
    ASSERT_TRUE(startConfirmed(u"mirroring-rig-confirm-browser"_s)) << model->mirrorMessage().toStdString();
    ASSERT_TRUE(model->server().liveMirror() && model->server().liveMirror()->browserStream());
    const QString code = model->server().liveMirror()->browserStream()->code();
    QString base = model->server().advertisedBaseURL().value().toString();
    while (base.endsWith(u'/'))
        base.chop(1);
    const test::ProcessResult join = rig->run(
        NetHost::tv, u"curl"_s, {u"-s"_s, u"-o"_s, u"/dev/null"_s, u"-w"_s, u"%{http_code}"_s, base + u"/watch/"_s + code}, 30000);
    EXPECT_EQ(join.standardOutput, "200");
    EXPECT_EQ(playedURLs().size(), 1);
    stop();
}

TEST_F(ScreenMirrorRigTest, AStartTheModelRefusesKeepsTheSheetOpenWithItsSentence)
{
    pair();
    // Another TV holds the library: the paired VLC cannot take the broadcast.
    MediaServerTestAccess::setSharingReceiver(model->server(), u"10.203.0.99"_s);
    ASSERT_TRUE(openSheet());
    auto* current = sheet()->findChild<QLabel*>(u"currentReceiver"_s);
    EXPECT_TRUE(current->isVisible());
    EXPECT_EQ(current->text(), u"10.203.0.99"_s);
    chooseClock();
    sheet()->findChild<QPushButton*>(u"startButton"_s)->click();
    auto* line = sheet()->findChild<QLabel*>(u"mirrorMessage"_s);
    ASSERT_TRUE(waitUntil([&] { return line->isVisible(); }));
    EXPECT_EQ(line->text(), sentence(MirrorStartError::receiverInUse));
    test::spin(500ms);
    EXPECT_TRUE(sheet() && sheet()->isVisible());
    EXPECT_TRUE(model->showMirroring());
    EXPECT_FALSE(model->mirrorStarting() || model->mirrorActive());
    EXPECT_EQ(sources()->currentText().endsWith(u" \u2013 Clock"_s), true) << "every choice stays";
    EXPECT_TRUE(playedURLs().isEmpty());
    test::saveGrab(sheet(), u"mirroring-sheet-refused"_s);
    MediaServerTestAccess::setSharingReceiver(model->server(), std::nullopt);
}

// A sound server that takes the connection and never answers: the start returns to the window
// at once, the window keeps turning while the capture waits for the server, and the broadcast
// ends with the sentence that the system audio could not start.
TEST_F(ScreenMirrorRigTest, ASoundServerThatNeverAnswersLeavesTheWindowTurningAndSaysTheSoundCouldNotStart)
{
    pair();
    test::SilentSoundServer silent;
    ASSERT_TRUE(silent.listening());
    ASSERT_TRUE(openSheet());
    chooseClock();

    // The GUI thread's largest gap between turns of a 5 ms timer, from the click on.
    QElapsedTimer turns;
    qint64 lastTurn = 0;
    qint64 largestGap = 0;
    QTimer ticking;
    QObject::connect(&ticking, &QTimer::timeout, [&] {
        const qint64 now = turns.elapsed();
        largestGap = std::max(largestGap, now - lastTurn);
        lastTurn = now;
    });
    ticking.start(5);
    turns.start();
    sheet()->findChild<QPushButton*>(u"startButton"_s)->click(); // the paired VLC alone: no confirmation
    // The window turns while the capture waits for the sound server.
    EXPECT_TRUE(waitUntil([&] { return model->mirrorStarting(); }));

    QLabel* line = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        for (QLabel* label : window->findChildren<QLabel*>(u"mirrorMessage"_s))
            if (label->isVisible() && label->text() == MirrorSystemAudio::noAnswerText)
                line = label;
        return line != nullptr;
    }, 30s)) << model->mirrorMessage().toStdString();
    ticking.stop();
    std::cout << "largest gap between the GUI thread's turns: " << largestGap << " ms\n";
    RecordProperty("largestGuiGapMs", int(largestGap));
    EXPECT_FALSE(model->mirrorStarting() || model->mirrorActive());
    EXPECT_TRUE(playedURLs().isEmpty());
    test::saveGrab(window.get(), u"mirroring-sound-no-answer"_s);
}

#ifdef CORVANE_PIPEWIRE_SOURCE
// The sheet and the model on a Wayland session: the portal's "Entire Screen" entry, its grant
// (the chooser answered once, restored at the next start without asking), a 1366 x 768 node
// sending 60 pictures a second, mirrored to the paired VLC at the 4K quality: the TV host reads
// H.264 at the node's own size.
TEST(WaylandMirrorRigTest, TheSheetsBroadcastOfThePortalsScreenReachesTheTVHostAtItsOwnSize)
{
    test::DBusMockBuses buses(test::DBusMockBuses::Portal::screenCast);
    if (!buses.failure().isEmpty())
        GTEST_SKIP() << buses.failure().toStdString();
    test::PipeWireSession pipewire(buses.sessionAddress());
    if (!pipewire.failure().isEmpty())
        GTEST_SKIP() << pipewire.failure().toStdString();
    const quint32 node = pipewire.startSource(QStringLiteral(CORVANE_PIPEWIRE_SOURCE),
                                              {u"1366"_s, u"768"_s, u"60"_s, u"2060a0"_s});
    ASSERT_NE(node, 0u);
    ASSERT_EQ(buses.callPortalMock(u"UseRemote"_s, {node, pipewire.socketPath()}).type(), QDBusMessage::ReplyMessage);
    ASSERT_EQ(buses.callPortalMock(u"AnswerEveryStart"_s, {0u}).type(), QDBusMessage::ReplyMessage);

    if (const QString why = test::NetRig::unavailableReason(); !why.isEmpty())
        GTEST_SKIP() << "no network rig: " << why.toStdString();
    auto rig = std::make_unique<test::NetRig>();
    rig->ip(NetHost::server, {u"-6"_s, u"address"_s, u"flush"_s, u"dev"_s, rig->server().interfaceName});
    test::PulseNullSink sound;
    ASSERT_TRUE(sound.start()) << sound.error().toStdString();
    test::TemporaryFolder tvFolder;
    auto tv = std::make_unique<test::FakeTV>(*rig, tvFolder.path(), test::FakeTV::Mode::android,
                                             test::FakeTV::Player::simulated);
    tv->addSession(QString::fromLatin1(token));
    tv->set({{u"longPollHold"_s, 0.0}});

    test::ModelHome home;
    std::optional<test::NetRig::ScopedHost> inside(std::in_place, *rig, NetHost::server);
    AppModel::Environment environment;
    environment.mirrorBackend = std::make_shared<PortalMirrorCapture>(buses.session());
    std::unique_ptr<AppModel> model = home.makeModel(environment);
    test::run(model->startSharing());
    ASSERT_TRUE(model->isSharing());
    auto window = std::make_unique<MainWindow>(*model, [](const QString&) {});
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    VlcRemoteTestAccess::setSession(model->remote(), VlcSession {QUrl(tv->httpsOrigin()), tv->certificate().fingerprint,
                                                                 VlcKind::android, QString::fromLatin1(token)});
    VlcRemoteTestAccess::setConnectionState(model->remote(), VlcConnectionState::connected);

    const auto sheet = [&] { return window->findChild<ScreenMirrorView*>(); };
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        model->requestMirroring();
        ASSERT_TRUE(waitUntil([&] { return sheet() && sheet()->isVisible(); }));
        auto* sources = sheet()->findChild<QComboBox*>(u"sourcePicker"_s);
        ASSERT_TRUE(waitUntil([&] { return sources->findText(PortalMirrorCapture::screenTitle) > 0; }, 20s));
        sources->setCurrentIndex(sources->findText(PortalMirrorCapture::screenTitle));
        Q_EMIT sources->activated(sources->currentIndex());
        auto* quality = sheet()->findChild<QComboBox*>(u"qualityPicker"_s);
        ASSERT_TRUE(quality);
        quality->setCurrentIndex(quality->findText(u"4K"_s, Qt::MatchContains));
        Q_EMIT quality->activated(quality->currentIndex());
        processEvents();
        if (start == 0)
            test::saveGrab(sheet(), u"mirroring-sheet-wayland"_s);
        sheet()->findChild<QPushButton*>(u"startButton"_s)->click(); // the paired VLC alone: no confirmation
        ASSERT_TRUE(waitUntil([&] { return !model->mirrorStarting() && !sheet(); }, 40s) && model->mirrorActive())
            << model->mirrorMessage().toStdString();
        QString base = model->server().advertisedBaseURL().value().toString();
        while (base.endsWith(u'/'))
            base.chop(1);
        const QString live = base + model->server().liveMirror()->route();
        EXPECT_TRUE(waitUntil([&] { return tv->playedURLs().contains(live); }, 30s));
        const test::ProcessResult probe = rig->run(
            NetHost::tv, test::ffprobePath(),
            {u"-v"_s, u"error"_s, u"-select_streams"_s, u"v:0"_s, u"-show_entries"_s, u"stream=codec_name,width,height"_s,
             u"-of"_s, u"csv=p=0"_s, live},
            60000);
        EXPECT_EQ(probe.exitCode, 0) << probe.standardError.toStdString();
        // (The stream is listed once under its program as well.)
        EXPECT_EQ(QString::fromUtf8(probe.standardOutput).section(u'\n', 0, 0), u"h264,1366,768"_s);
        // Returns once the capture is torn down; the server no longer serves the broadcast.
        test::run(model->stopMirroring());
        ASSERT_FALSE(model->server().liveMirror());
    }
    // The first start asked the user; the second was restored from the first's token.
    const QDBusMessage calls = buses.callPortalMock(u"Calls"_s);
    QStringList starts;
    const QDBusArgument list = calls.arguments().value(0).value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd()) {
        QString method, detail;
        list.beginStructure();
        list >> method >> detail;
        list.endStructure();
        if (method == u"Start"_s)
            starts.append(detail);
    }
    list.endArray();
    EXPECT_EQ(starts, (QStringList {QString(), u"restored"_s}));

    window.reset();
    test::run(model->shutdown());
    model.reset();
    tv.reset();
    inside.reset();
}
#endif

} // namespace
} // namespace corvane::ui
