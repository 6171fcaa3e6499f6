// The Fire TV panel in the network rig, on the real model made in the server host: Start and
// Stop Sharing open and close the port (an M-SEARCH from the TV host is answered between), the
// TV that fetches a library item is named; and against the fake TV reached through the
// client's connect: the trust sheet, a Remote Access code typed before its challenge, a new
// code request that drops it, the Wi-Fi sharing PIN, Forget TV and the Secret Service item,
// a code stranded while the mirroring sheet was open; and the TV picker finding the fake TV
// through a DIAL responder, the pairing that follows, and the playback controls for what VLC
// plays.
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/library/SourceAccess.h"
#include "Corvane/model/AppModel.h"
#include "Corvane/model/tests/ModelTesting.h"
#include "Corvane/server/MediaServer.h"
#include "Corvane/ui/inspector/FireTVInspector.h"
#include "Corvane/ui/tests/FireTVInspectorControls.h"
#include "Corvane/ui/inspector/TVTrustSheet.h"
#include "Corvane/ui/kit/SymbolLabel.h"
#include "Corvane/ui/kit/Typography.h"
#include "Corvane/ui/playback/NativeActionStrip.h"
#include "Corvane/ui/playback/PlaybackControlsView.h"
#include "Corvane/ui/shell/ViewTasks.h"
#include "Corvane/ui/tests/DialResponder.h"
#include "Corvane/ui/tv/FireTVPicker.h"
#include "Corvane/vlc/VlcRemote.h"
#include "maker-framework/VossikSecurity.h"

#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/fake-tv/FakeTV.h"
#include "tests/support/gui/GuiTestSupport.h"
#include "tests/support/netrig/NetRig.h"
#include "tests/support/secret-service/SecretServiceSession.h"

#include <QCoro/QCoroFuture>
#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <iostream>

namespace corvane::ui {
namespace {

using namespace inspector_controls;

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using test::NetHost;
using test::processEvents;
using test::waitUntil;

const QStringList keychainItem{u"service"_s, VlcRemote::keychainService, u"account"_s, VlcRemote::keychainAccount};

template <typename T>
QCoro::Task<T> awaited(QFuture<T> future)
{
    co_return co_await future;
}

class FireTVInspectorRigTest : public test::NetRigTest {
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
        panel.reset();
        if (model && model->isSharing())
            test::runFileWork(*model, [server = &model->server()] { server->stop(); });
        model.reset();
        if (tv) {
            EXPECT_EQ(tv->violations(), QStringList());
        }
        tv.reset();
        inside.reset();
        NetRigTest::TearDown();
    }

    // The test's thread stays in the server host: the model's queues, its server and the TV
    // client's request workers all start there.
    void makeModel(AppModel::Environment environment = {})
    {
        if (!inside)
            inside.emplace(*rig, NetHost::server);
        panel.reset();
        model.reset();
        model = home.makeModel(std::move(environment));
        panel = std::make_unique<FireTVInspector>(*model, model->remote(), false);
        panel->resize(300, 900);
        panel->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
    }
    // A model whose client keeps its pairing in the test's Secret Service.
    void makeModelWithKeychain()
    {
        AppModel::Environment environment;
        environment.openPairingStore = [] {
            return std::make_unique<vossik::VossikKeychainSecretStore>(VlcRemote::keychainService,
                                                                       vossik::VossikKeychainSecretStore::Storage::legacyMacOS);
        };
        makeModel(std::move(environment));
        ASSERT_TRUE(waitUntil([&] { return !model->remote().isReadingSavedPairing(); }));
    }
    VlcRemote& remote() const { return model->remote(); }
    // The address as the user types it: the TV's host (Remote Access names its secure address
    // on its plain port), or the secure address itself (Wi-Fi sharing has no plain port).
    void connectToTV(bool secure = false)
    {
        spawn(panel.get(), [remote = &remote(), host = secure ? tv->httpsOrigin() : tv->host()](std::stop_token) -> QCoro::Task<void> {
            co_await remote->connect(host, false);
        });
    }
    QByteArray savedPairing() const
    {
        QByteArray saved;
        test::SecretServiceSession::secretTool(QStringList{u"lookup"_s} + keychainItem, {}, &saved);
        return saved;
    }
    // The code entry while a delayed challenge is on its way: the code the TV shows is typed
    // and Return pressed.
    void typeCodeBeforeTheChallenge(const QString& code)
    {
        ASSERT_TRUE(waitUntil([&] { return remote().waitingForPairingChallenge() && codeEntry(*panel)->isVisible(); }));
        EXPECT_EQ(pairButton(*panel)->text(), u"Pair When Ready"_s);
        QTest::keyClicks(codeField(*panel), code);
        QTest::keyClick(codeField(*panel), Qt::Key_Return);
        processEvents();
        EXPECT_TRUE(showsQueuedCode(*panel));
    }
    // The trust sheet of the identified TV, answered with "Trust and Continue".
    void trustTheTV()
    {
        ASSERT_TRUE(waitUntil([&] { return trustDialog(*panel) != nullptr; }));
        TVTrustSheet* sheet = trustDialog(*panel)->sheet();
        EXPECT_EQ(sheet->fingerprintLabel()->text().remove(u' ').remove(u'\n'), tv->certificate().fingerprint); // openssl's
        QTest::mouseClick(sheet->trustButton(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return !remote().trustRequest() && trustDialog(*panel) == nullptr; }));
    }
    void delayCodeRequests(double seconds) const
    {
        tv->inject(u"/code"_s, seconds > 0 ? QJsonObject{{u"delay"_s, seconds}} : QJsonObject{});
    }

    test::ModelHome home;
    std::optional<test::NetRig::ScopedHost> inside;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<FireTVInspector> panel;
    test::TemporaryFolder tvFolder;
    std::unique_ptr<test::FakeTV> tv;
};

TEST_F(FireTVInspectorRigTest, StartAndStopSharingOpenAndCloseThePortAndTheFetchingTVIsNamed)
{
    // A saved source with one file, as an earlier run left it.
    const QString shared = home.folder().mkdir(u"Shared"_s);
    {
        QFile movie(shared + u"/movie.mkv"_s);
        ASSERT_TRUE(movie.open(QIODevice::WriteOnly));
        ASSERT_TRUE(movie.resize(4 * 1024 * 1024));
    }
    makeModel();
    test::run(awaited(model->sourceAccess().load()));
    const QList<SourceBookmark> added = test::run(awaited(model->sourceAccess().add({QUrl::fromLocalFile(shared)}, false)));
    ASSERT_EQ(added.size(), 1);
    makeModel();
    test::run(awaited(model->sourceAccess().load()));

    const auto description = [&] {
        return rig->run(NetHost::tv, u"curl"_s, {u"-sS"_s, u"--max-time"_s, u"10"_s, u"http://10.203.0.1:8765/description.xml"_s});
    };
    EXPECT_EQ(sharingStatus(*panel)->text(), u"Not sharing"_s);
    ASSERT_TRUE(startSharingButton(*panel)->isVisible());
    EXPECT_FALSE(description().ok());
    QTest::mouseClick(startSharingButton(*panel), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return model->isSharing() && !model->isBusy(); }));
    processEvents();
    EXPECT_EQ(sharingStatus(*panel)->text(), u"Media library shared"_s);
    EXPECT_EQ(sharingDetail(*panel)->text(),
              u"In VLC on your TV, open Browse \u2192 Local Network \u2192 "_s + model->server().name() + u"."_s);
    EXPECT_TRUE(stopSharingButton(*panel)->isVisible());
    EXPECT_FALSE(startSharingButton(*panel)->isVisible());
    EXPECT_FALSE(retryNetworkButton(*panel)->isVisible());
    const test::ProcessResult served = description();
    EXPECT_TRUE(served.ok()) << served.standardError.toStdString();

    // A control point in the TV host searches and is answered with the server's description.
    std::unique_ptr<QProcess> search = rig->start(NetHost::tv, u"python3"_s,
        {QStringLiteral(CORVANE_SOURCE_DIR "/Corvane/server/tests/ssdp_peer.py"), u"search"_s, u"239.255.255.250"_s,
         rig->tv().interfaceName, u"3"_s});
    search->write("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: upnp:rootdevice\r\n\r\n");
    search->waitForBytesWritten(5000);
    search->closeWriteChannel();
    ASSERT_TRUE(search->waitForFinished(20000));
    QStringList answers;
    for (const QByteArray& line : search->readAllStandardOutput().split('\n')) {
        const QJsonObject event = QJsonDocument::fromJson(line).object();
        if (event[u"event"_s].toString() == u"answer"_s)
            answers += event[u"text"_s].toString();
    }
    ASSERT_FALSE(answers.isEmpty()) << search->readAllStandardError().toStdString();
    EXPECT_TRUE(answers.first().contains(u"LOCATION: http://10.203.0.1:8765/description.xml"_s, Qt::CaseInsensitive))
        << answers.first().toStdString();

    // The TV that fetches a library item holds the share; the panel names it.
    // The item as a Browse of its folder lists it.
    model->library().browse(added.first().id, 0, 0, false, {});
    const QString id = MediaLibrary::itemID(added.first().id, {u"movie.mkv"_s});
    const QString url = model->server().mediaURL(id).toString();
    const test::ProcessResult fetched = rig->run(NetHost::tv, u"curl"_s, {u"-sS"_s, u"-o"_s, u"/dev/null"_s, u"--max-time"_s, u"20"_s, url});
    EXPECT_TRUE(fetched.ok()) << url.toStdString() << " " << fetched.standardError.toStdString();
    ASSERT_TRUE(waitUntil([&] {
        panel->render();
        return sharingStatus(*panel)->text() == u"Sharing with 10.203.0.2"_s;
    }));
    EXPECT_TRUE(sharingStatus(*panel)->isSelectable());
    EXPECT_EQ(sharingDetail(*panel)->text(), u"Stop Sharing to switch TVs."_s);
    test::saveGrab(panel.get(), u"FireTVInspector.sharingWith"_s);

    QTest::mouseClick(stopSharingButton(*panel), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !model->isSharing() && !model->stoppingSharing() && !model->isBusy(); }));
    processEvents();
    EXPECT_TRUE(startSharingButton(*panel)->isVisible());
    EXPECT_FALSE(stopSharingButton(*panel)->isVisible());
    EXPECT_EQ(sharingStatus(*panel)->text(), u"Not sharing"_s);
    EXPECT_FALSE(description().ok());
}

TEST_F(FireTVInspectorRigTest, RetryNetworkBringsSharingBackOnceTheAddressIsThere)
{
    // The automatic retries wait ten minutes after the first: only the button can bring
    // sharing back within the test.
    AppModel::Environment environment;
    environment.networkRetryPauses = {0ms, 600s};
    const QString link = rig->server().interfaceName;
    rig->ip(NetHost::server, {u"address"_s, u"flush"_s, u"dev"_s, link});
    makeModel(std::move(environment));

    QTest::mouseClick(startSharingButton(*panel), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] {
        processEvents();
        return model->statusMessage() == u"Waiting for the local network. Sharing will retry automatically."_s
               && !model->isBusy() && retryNetworkButton(*panel)->isVisible();
    })) << model->statusMessage().toStdString();
    processEvents(); // the panel's pass for the gate freed
    EXPECT_TRUE(model->sharingRequested());
    EXPECT_FALSE(model->isSharing());
    EXPECT_TRUE(retryNetworkButton(*panel)->isEnabled());

    rig->ip(NetHost::server, {u"address"_s, u"add"_s, rig->server().ipv4 + u"/24"_s, u"dev"_s, link});
    QTest::mouseClick(retryNetworkButton(*panel), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return model->isSharing() && !model->isBusy(); }));
    processEvents();
    EXPECT_EQ(model->selectedAddress(), rig->server().ipv4);
    EXPECT_FALSE(retryNetworkButton(*panel)->isVisible());
    EXPECT_TRUE(stopSharingButton(*panel)->isVisible());
    const test::ProcessResult served = rig->run(NetHost::tv, u"curl"_s,
        {u"-sS"_s, u"--max-time"_s, u"10"_s, u"http://"_s + rig->server().ipv4 + u":8765/description.xml"_s});
    EXPECT_TRUE(served.ok()) << served.standardError.toStdString();
}

// Run by the test below in a process whose session bus has no Secret Service: the pairing
// works, and the panel says it lasts for this run only, and why.
TEST_F(FireTVInspectorRigTest, PairingWithoutASecretServiceSaysItLastsForThisRunChild)
{
    if (!qEnvironmentVariableIsSet("CORVANE_NO_SECRET_SERVICE_CHILD"))
        GTEST_SKIP() << "run by PairingWithoutASecretServiceSaysItLastsForThisRun with no Secret Service";
    tv = std::make_unique<test::FakeTV>(*rig, tvFolder.path());
    makeModelWithKeychain();
    const QString code = tv->showNewCode();
    connectToTV();
    trustTheTV();
    ASSERT_TRUE(waitUntil([&] { return remote().canSubmitPairingCode() && codeEntry(*panel)->isVisible(); }));
    processEvents();
    test::saveGrab(panel.get(), u"FireTVInspector.pairing"_s);
    QTest::keyClicks(codeField(*panel), code);
    QTest::keyClick(codeField(*panel), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return remote().connectionState() == VlcConnectionState::connected; }));
    processEvents();
    EXPECT_TRUE(remote().isPaired());
    auto* status = panel->findChild<QLabel*>(u"vlcStatusLine"_s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->isVisible());
    EXPECT_EQ(status->text(), u"Paired for this session. Keychain could not save the TV pairing. The device\u2019s secure "
                              u"storage is unavailable. Try again or contact Vossik support with security error -25291."_s);
    EXPECT_TRUE(test::closeColours(test::inkColour(status), problemColor())) << test::inkColour(status).name().toStdString();
    test::saveGrab(panel.get(), u"FireTVInspector.noSecretService"_s);
}

TEST(FireTVInspectorNoSecretService, PairingWithoutASecretServiceSaysItLastsForThisRun)
{
    if (const QString reason = test::NetRig::unavailableReason(); !reason.isEmpty())
        GTEST_SKIP() << reason.toStdString();
    test::TemporaryFolder folder;
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"CORVANE_NO_SECRET_SERVICE_CHILD"_s, u"1"_s);
    // A session bus nobody listens on: no Secret Service answers.
    environment.insert(u"DBUS_SESSION_BUS_ADDRESS"_s, u"unix:path="_s + folder.path() + u"/no-bus"_s);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {u"--gtest_filter=FireTVInspectorRigTest.PairingWithoutASecretServiceSaysItLastsForThisRunChild"_s});
    ASSERT_TRUE(child.waitForFinished(240000));
    const QByteArray output = child.readAll();
    EXPECT_EQ(child.exitCode(), 0) << output.constData();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.constData();
}

class FireTVPairingRigTest : public FireTVInspectorRigTest {
protected:
    void SetUp() override
    {
        FireTVInspectorRigTest::SetUp();
        if (IsSkipped())
            return;
        if (const QString why = test::SecretServiceSession::start(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        test::SecretServiceSession::secretTool(QStringList{u"clear"_s} + keychainItem);
    }
    // The fake TV started, a model with the Secret Service, and the pairing begun: the TV
    // trusted and the code it shows typed before its slow challenge arrives. Returns the code.
    QString startPairingWithTheTV()
    {
        tv = std::make_unique<test::FakeTV>(*rig, tvFolder.path());
        makeModelWithKeychain();
        delayCodeRequests(3);
        const QString code = tv->showNewCode();
        connectToTV();
        trustTheTV();
        typeCodeBeforeTheChallenge(code);
        return code;
    }
};

// VLC's Remote Access switched off, then on again with its data cleared: Reconnect is offered
// and reaches VLC at once each time; VLC no longer knows the saved pairing, and the panel asks
// for pairing with that one line, not with a reconnecting or offline line beside the form.
TEST_F(FireTVPairingRigTest, ReconnectToAVLCThatForgotThePairingAsksForPairingWithOneLine)
{
    startPairingWithTheTV();
    auto* status = panel->findChild<QLabel*>(u"vlcStatusLine"_s);
    auto* reconnectControl = panel->findChild<QPushButton*>(u"reconnectButton"_s);
    ASSERT_TRUE(status && reconnectControl);
    // The panel shows the paired TV once it has rendered the connection (once per turn of the
    // event loop, after the client's change).
    ASSERT_TRUE(waitUntil([&] {
        return remote().connectionState() == VlcConnectionState::connected && reconnectControl->isVisible();
    }));

    tv->stopServer();
    // Reconnect once the panel offers it (the client may be busy noticing the stopped server),
    // until the client ends in `state` and the panel has rendered that.
    // The click's reconnect starts from the event loop: the wait is for the client to have
    // been busy with it and to be done.
    int busyTurns = 0;
    QObject::connect(&remote(), &VlcRemote::isBusyChanged, panel.get(), [&] { busyTurns += remote().isBusy(); });
    const auto reconnect = [&](VlcConnectionState state) {
        tv->clearLog();
        ASSERT_TRUE(waitUntil([&] { return reconnectControl->isVisible() && reconnectControl->isEnabled() && !remote().isBusy(); }));
        const int before = busyTurns;
        QTest::mouseClick(reconnectControl, Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return busyTurns > before && remote().connectionState() == state && !remote().isBusy(); }));
        processEvents();
    };
    reconnect(VlcConnectionState::unavailable);
    EXPECT_EQ(status->text(), u"On the TV, open VLC \u2192 Settings \u2192 Remote Access and enable it. Then choose Reconnect."_s);
    test::saveGrab(panel.get(), u"FireTVInspector.vlcServerOff"_s);

    tv->expireSessions();
    tv->startServer();
    reconnect(VlcConnectionState::pairingRequired);
    EXPECT_EQ(tv->requests(u"/longpolling"_s).size(), 1);
    EXPECT_TRUE(codeEntry(*panel)->isVisible());
    EXPECT_FALSE(pairedBlock(*panel)->isVisible());
    EXPECT_TRUE(status->isVisible());
    EXPECT_EQ(status->text(), u"VLC\u2019s saved pairing expired."_s);
    test::saveGrab(panel.get(), u"FireTVInspector.pairingForgottenByVLC"_s);
}

TEST_F(FireTVPairingRigTest, TrustSheetThenACodeTypedBeforeItsChallengeIsVerifiedOnceThenForgetTV)
{
    tv = std::make_unique<test::FakeTV>(*rig, tvFolder.path());
    makeModelWithKeychain();

    // The identified TV asks for trust; Escape cancels it.
    connectToTV();
    ASSERT_TRUE(waitUntil([&] { return trustDialog(*panel) != nullptr; }));
    TVTrustSheet* sheet = trustDialog(*panel)->sheet();
    EXPECT_EQ(sheet->fingerprintLabel()->text().remove(u' ').remove(u'\n'), tv->certificate().fingerprint);
    EXPECT_EQ(sheet->hostLabel()->text(), tv->httpsOrigin() + u'/');
    processEvents();
    QTest::keyClick(sheet->cancelButton(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return trustDialog(*panel) == nullptr; }));
    EXPECT_FALSE(remote().trustRequest());
    EXPECT_EQ(remote().connectionState(), VlcConnectionState::unpaired);
    EXPECT_EQ(tv->requests(u"/code"_s).size(), 0);

    // Trusted; the challenge is slow, the code the TV already shows is typed and queued.
    delayCodeRequests(3);
    const QString code = tv->showNewCode();
    connectToTV();
    trustTheTV();
    typeCodeBeforeTheChallenge(code);
    EXPECT_TRUE(tv->requests(u"/verify-code"_s).isEmpty());
    ASSERT_TRUE(waitUntil([&] { return remote().connectionState() == VlcConnectionState::connected; }));
    EXPECT_EQ(tv->requests(u"/verify-code"_s).size(), 1);
    processEvents();
    EXPECT_TRUE(pairedBlock(*panel)->isVisible());
    EXPECT_EQ(pairedState(*panel)->text(), u"Connected to VLC"_s);
    EXPECT_FALSE(savedPairing().isEmpty());
    test::saveGrab(panel.get(), u"FireTVInspector.paired"_s);

    // Forget TV empties the Secret Service item.
    QTest::mouseClick(forgetButton(*panel), Qt::LeftButton);
    processEvents();
    EXPECT_FALSE(remote().isPaired());
    EXPECT_TRUE(savedPairing().isEmpty());

    // A code queued for one request is dropped when a new request starts; the new challenge
    // does not send it.
    tv->clearLog();
    tv->showNewCode();
    connectToTV();
    trustTheTV();
    typeCodeBeforeTheChallenge(u"9999"_s);
    remote().cancelPairingCodeRequest();
    processEvents();
    EXPECT_FALSE(showsQueuedCode(*panel));
    delayCodeRequests(0);
    ASSERT_TRUE(waitUntil([&] { return requestCodeButton(*panel)->isVisible() && requestCodeButton(*panel)->isEnabled(); }));
    QTest::mouseClick(requestCodeButton(*panel), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return remote().canSubmitPairingCode(); }));
    processEvents();
    EXPECT_TRUE(tv->requests(u"/verify-code"_s).isEmpty());
    EXPECT_TRUE(codeField(*panel)->text().isEmpty());
}

TEST_F(FireTVPairingRigTest, ACodeStrandedWhileTheMirroringSheetWasOpenIsSentOnceItCloses)
{
    startPairingWithTheTV();
    model->setShowMirroring(true);
    // The challenge arrives while the panel is passive: the code stays queued, unsent.
    ASSERT_TRUE(waitUntil([&] { return remote().canSubmitPairingCode(); }));
    processEvents();
    EXPECT_TRUE(tv->requests(u"/verify-code"_s).isEmpty());
    model->setShowMirroring(false);
    // The kept code is the one the TV shows: VLC verifies it and connects.
    ASSERT_TRUE(waitUntil([&] { return remote().connectionState() == VlcConnectionState::connected; }));
    EXPECT_EQ(tv->requests(u"/verify-code"_s).size(), 1);
}

TEST_F(FireTVPairingRigTest, WiFiSharingPINPairsThroughThePanel)
{
    tv = std::make_unique<test::FakeTV>(*rig, tvFolder.path(), test::FakeTV::Mode::vega);
    makeModelWithKeychain();
    connectToTV(true);
    trustTheTV();
    ASSERT_TRUE(waitUntil([&] { return remote().canSubmitPairingCode(); }));
    processEvents();
    EXPECT_EQ(codeField(*panel)->placeholderText(), u"Six-digit PIN"_s);
    EXPECT_FALSE(requestCodeButton(*panel)->isVisible());
    const QString pin = tv->shownCode();
    QTest::keyClicks(codeField(*panel), pin.left(5));
    processEvents();
    EXPECT_FALSE(pairButton(*panel)->isEnabled()); // five digits are no Wi-Fi sharing PIN
    QTest::keyClicks(codeField(*panel), pin.mid(5));
    processEvents();
    ASSERT_TRUE(pairButton(*panel)->isEnabled());
    QTest::mouseClick(pairButton(*panel), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return remote().connectionState() == VlcConnectionState::connected; }));
    const QJsonArray auths = tv->requests(u"/auth"_s);
    ASSERT_FALSE(auths.isEmpty());
    EXPECT_EQ(auths.last()[u"body"_s].toString(), u"pin="_s + pin);
    EXPECT_FALSE(savedPairing().isEmpty());
    processEvents();
    EXPECT_FALSE(controlExplanationLabel(*panel)->isVisible()); // never for Wi-Fi sharing here
}

TEST_F(FireTVPairingRigTest, ThePickerFindsTheTVToPairAndThePlaybackControlsFollowVLC)
{
    tv = std::make_unique<test::FakeTV>(*rig, tvFolder.path());
    test::DialResponder dial;
    dial.start(*rig, u"Living Room"_s);
    ASSERT_FALSE(HasFailure());
    makeModelWithKeychain();
    model->setSelectedAddress(rig->server().ipv4);

    // No pairing: the picker in its place searches the network and selects the one TV found.
    const auto picker = [&] { return receiverPicker(*panel); };
    ASSERT_TRUE(waitUntil([&] { return picker() && picker()->finished() == picker()->currentSearchKey(); }, 60s));
    processEvents();
    ASSERT_EQ(picker()->currentDevices().size(), 1) << picker()->searchError().value_or(QString()).toStdString();
    EXPECT_EQ(picker()->popUp()->currentText(), u"Living Room — "_s + rig->tv().ipv4);
    ASSERT_TRUE(picker()->connectButton()->isEnabled());
    EXPECT_EQ(playbackControls(*panel), nullptr);
    test::saveGrab(panel.get(), u"FireTVInspector.pickerFoundTheTV"_s);

    // Connect, trust the TV, and the code it shows: the code entry takes the picker's place.
    const QString code = tv->showNewCode();
    QTest::mouseClick(picker()->connectButton(), Qt::LeftButton);
    trustTheTV();
    ASSERT_TRUE(waitUntil([&] { return remote().canSubmitPairingCode() && codeEntry(*panel)->isVisible(); }));
    EXPECT_EQ(picker(), nullptr);
    QTest::keyClicks(codeField(*panel), code);
    QTest::keyClick(codeField(*panel), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return remote().connectionState() == VlcConnectionState::connected; }));
    processEvents();
    EXPECT_EQ(picker(), nullptr);
    EXPECT_EQ(playbackControls(*panel), nullptr); // connected, but nothing sent or playing

    // VLC plays an item: the controls show under the divider and pause reaches the TV.
    tv->set({{u"longPollHold"_s, 0.0},
             {u"player"_s, QJsonObject{{u"uri"_s, u"http://10.203.0.1:8765/library/a/Movie.mkv"_s}, {u"playing"_s, true},
                                       {u"progress"_s, 12000}, {u"duration"_s, 110000}}}});
    test::run(remote().playbackState());
    ASSERT_TRUE(remote().nowPlaying().has_value());
    processEvents();
    PlaybackControlsView* controls = playbackControls(*panel);
    ASSERT_NE(controls, nullptr);
    EXPECT_TRUE(playbackArea(*panel)->isVisible());
    EXPECT_TRUE(controls->isVisible());
    EXPECT_EQ(controls->subtitle(), u"Playing on Fire TV"_s);
    ASSERT_EQ(controls->strip()->segmentCount(), 3);
    EXPECT_TRUE(controls->timeline()->isVisible());
    test::saveGrab(panel.get(), u"FireTVInspector.playing"_s);
    const auto pauses = [&] {
        qsizetype count = 0;
        for (const QJsonValue& entry : tv->state()[u"played"_s].toArray())
            count += entry[u"message"_s].toString() == u"pause"_s;
        return count;
    };
    ASSERT_TRUE(controls->strip()->segment(1)->isEnabled());
    QTest::mouseClick(controls->strip()->segment(1), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return pauses() == 1; }, 20s));
    ASSERT_TRUE(waitUntil([&] { return !remote().isBusy(); }));

    // Forget TV: the controls go, and a new picker searches again.
    QTest::mouseClick(forgetButton(*panel), Qt::LeftButton);
    processEvents();
    EXPECT_EQ(playbackControls(*panel), nullptr);
    EXPECT_FALSE(playbackArea(*panel)->isVisible());
    ASSERT_NE(picker(), nullptr);
    EXPECT_TRUE(picker()->isVisible());
}

} // namespace
} // namespace corvane::ui
