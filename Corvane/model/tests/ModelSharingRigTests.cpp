// Sharing in the network rig: start-up, the user's start and stop, the advice without an
// address, the choice of the address, keep-awake and quitting, with curl as the TV.

#include "Corvane/model/tests/ModelTesting.h"

#include "Corvane/library/MediaLibrary.h"
#include "Corvane/library/SourceAccess.h"
#include "Corvane/platform/KeepAwake.h"
#include "Corvane/server/MediaServer.h"
#include "Corvane/server/tests/SSDPRigTesting.h"

#include "tests/support/MediaFixtures.h"
#include "tests/support/dbusmock/DBusMockBuses.h"
#include "tests/support/netrig/NetRig.h"

#include <QCoro/QCoroFuture>
#include <QDBusMessage>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

const QString advice = u"Connect your computer and Fire TV to the same Wi-Fi network, then try again."_s;

class ModelSharingRigTest : public NetRigTest {
protected:
    void SetUp() override
    {
        NetRigTest::SetUp();
        if (IsSkipped())
            return;
        // Only the rig's IPv4 address: the choice of address is then known.
        rig->ip(NetHost::server, {u"-6"_s, u"address"_s, u"flush"_s, u"dev"_s, rig->server().interfaceName});
    }
    void TearDown() override
    {
        model.reset();
        NetRigTest::TearDown();
    }
    void makeModel(AppModel::Environment environment = {})
    {
        const NetRig::ScopedHost inside(*rig, NetHost::server);
        model = home.makeModel(std::move(environment));
    }
    // Saves folders of the home as the user's sources (as an earlier run would have), then
    // makes the model of this run. Returns the sources' ids in order.
    QStringList makeModelWithSources(const QStringList& folders, const AppModel::Environment& environment = {})
    {
        makeModel();
        run(awaited(model->sourceAccess().load()));
        QList<QUrl> urls;
        for (const QString& folder : folders)
            urls.append(QUrl::fromLocalFile(home.path(folder)));
        const QList<SourceBookmark> added = run(awaited(model->sourceAccess().add(urls, false)));
        model.reset();
        makeModel(environment);
        QStringList ids;
        for (const SourceBookmark& bookmark : added)
            ids.append(bookmark.id);
        return ids;
    }
    template <typename T>
    static QCoro::Task<T> awaited(QFuture<T> future)
    {
        co_return co_await future;
    }
    // What curl in the TV host gets for a path of the running server.
    ProcessResult fetch(const QString& path)
    {
        const std::optional<QUrl> base = model->server().advertisedBaseURL();
        if (!base)
            return {};
        return rig->run(NetHost::tv, u"curl"_s, {u"-sS"_s, u"-g"_s, u"--max-time"_s, u"20"_s, base->resolved(QUrl(path)).toString()});
    }
    ProcessResult fetchAt(const QUrl& base, const QString& path)
    {
        return rig->run(NetHost::tv, u"curl"_s, {u"-sS"_s, u"-g"_s, u"--max-time"_s, u"5"_s, base.resolved(QUrl(path)).toString()});
    }

    // A model shares from start-up and has handled the monitor's first report.
    void startAndSettle()
    {
        makeModel();
        const NetworkRevisions revisions(*model);
        run(model->startup());
        ASSERT_TRUE(model->isSharing());
        ASSERT_TRUE(waitUntil([&] { return revisions.count() >= 1 && AppModelTestAccess::networkSettled(*model); }));
    }
    // Another caller of the gate: parks until it is free, then holds it for 300 ms.
    static QCoro::Task<void> otherCaller(AppModel* model, bool* ran)
    {
        co_await model->waitUntilIdle();
        if (!model->beginOperation())
            co_return;
        *ran = true;
        co_await sleepFor(300ms, {});
        model->endOperation(false);
    }

    ModelHome home;
    std::unique_ptr<AppModel> model;
};

TEST_F(ModelSharingRigTest, StartUpSharesOnceAndTheTVSeesTheServer)
{
    home.folder().mkdir(u"Movies"_s);
    makeMediaFixture(MediaFixture::mp4IndexAtFront, home.path(u"Movies/clip.mp4"_s));
    const QStringList sources = makeModelWithSources({u"Movies"_s});
    ASSERT_EQ(sources.size(), 1);
    // A control point's SSDP stack in the TV host, listening before the server starts.
    ssdp::Peer browser(rig->start(NetHost::tv, u"/usr/bin/python3"_s,
                                  {ssdp::peerScript, u"gssdp"_s, rig->tv().interfaceName, rig->tv().ipv4, u"30"_s,
                                   u"urn:schemas-upnp-org:device:MediaServer:1"_s}));
    ASSERT_FALSE(browser.until(u"ready"_s, 15s).empty());

    run(model->startup());
    EXPECT_TRUE(model->isSharing());
    EXPECT_TRUE(model->sharingRequested());
    EXPECT_FALSE(model->isBusy());
    EXPECT_EQ(model->selectedAddress(), rig->server().ipv4);
    EXPECT_EQ(model->statusMessage(), u"Media sharing started."_s);
    EXPECT_FALSE(model->notice().has_value());
    EXPECT_TRUE(model->sharingSummary() == u"Media library shared"_s || model->sharingSummary() == u"Media sharing started"_s);
    // The saved source is restored and listed.
    ASSERT_EQ(model->rows().size(), 1);
    EXPECT_EQ(model->rows().constFirst().id, sources.constFirst());

    // The control point finds the server and its description names the computer.
    const std::vector<QJsonObject> found = browser.until(u"available"_s, 20s);
    ASSERT_FALSE(found.empty());
    const QString location = found.back()[u"locations"].toArray().first().toString();
    EXPECT_EQ(QUrl(location), model->server().advertisedBaseURL()->resolved(QUrl(u"/description.xml"_s)));
    const ProcessResult description = rig->run(NetHost::tv, u"curl"_s, {u"-sS"_s, u"-g"_s, u"--max-time"_s, u"20"_s, location});
    ASSERT_TRUE(description.ok()) << description.standardError.toStdString();
    EXPECT_TRUE(QString::fromUtf8(description.standardOutput).contains(model->server().name().toHtmlEscaped()));

    // VLC in the TV host plays the library's file.
    model->library().browse(sources.constFirst(), 0, 0, false, {});
    const QUrl media = model->server().mediaURL(MediaLibrary::itemID(sources.constFirst(), {u"clip.mp4"_s}));
    const QString vlcHome = home.folder().mkdir(u"vlc-home"_s);
    // VLC refuses to run as root; it runs as "nobody" with a home of its own.
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(::chown(QFile::encodeName(vlcHome).constData(), nobody->pw_uid, nobody->pw_gid), 0);
    const ProcessResult vlc = rig->run(NetHost::tv, u"runuser"_s,
        {u"-u"_s, u"nobody"_s, u"--"_s, u"env"_s, u"HOME="_s + vlcHome, u"cvlc"_s, u"--intf"_s, u"dummy"_s,
         u"--play-and-exit"_s, u"--vout"_s, u"dummy"_s, u"--aout"_s, u"dummy"_s, u"--no-metadata-network-access"_s,
         u"-vv"_s, media.toString()},
        90000);
    const QString log = QString::fromUtf8(vlc.standardOutput + vlc.standardError);
    EXPECT_EQ(vlc.exitCode, 0) << log.right(3000).toStdString();
    EXPECT_TRUE(log.contains(u"successfully opened"_s) && log.contains(u"using demux module"_s)) << log.right(3000).toStdString();
    EXPECT_TRUE(waitUntil([&] { return model->bytesSent() > 0; }));

    // A second start-up (the window shown again) changes nothing.
    const std::optional<QUrl> before = model->server().advertisedBaseURL();
    model->setStatusMessage(u"unchanged"_s);
    run(model->startup());
    EXPECT_EQ(model->statusMessage(), u"unchanged"_s);
    EXPECT_EQ(model->server().advertisedBaseURL(), before);
    run(model->shutdown());
}

TEST_F(ModelSharingRigTest, StartUpQueuedBehindAnOperationRunsWhenItEnds)
{
    makeModel();
    ASSERT_TRUE(model->beginOperation()); // files opened at launch, say
    auto startup = model->startup();
    spin(300ms);
    EXPECT_FALSE(model->isSharing());
    run(model->startup()); // a second call while the first waits: nothing
    model->endOperation(false);
    run(std::move(startup));
    EXPECT_TRUE(model->isSharing());
    EXPECT_EQ(model->statusMessage(), u"Media sharing started."_s);
    run(model->shutdown());
}

TEST_F(ModelSharingRigTest, StopAndStartSharingUnderALoopOfRequests)
{
    // The monitor's first report has been handled: a user's start never meets its gate.
    ASSERT_NO_FATAL_FAILURE(startAndSettle());
    const QUrl base = *model->server().advertisedBaseURL();
    // The TV asks over and over while the user stops and starts.
    std::unique_ptr<QProcess> loop = rig->start(NetHost::tv, u"sh"_s,
        {u"-c"_s, u"while true; do curl -s -o /dev/null --max-time 2 '%1'; done"_s.arg(base.resolved(QUrl(u"/description.xml"_s)).toString())});

    run(model->stopSharing());
    EXPECT_FALSE(model->isSharing());
    EXPECT_FALSE(model->sharingRequested());
    EXPECT_FALSE(model->stoppingSharing());
    EXPECT_EQ(model->statusMessage(), u"Sharing stopped. Your library is remembered."_s);
    EXPECT_EQ(model->sharingSummary(), u"Not sharing"_s);
    EXPECT_FALSE(fetchAt(base, u"/description.xml"_s).ok());
    run(model->stopSharing()); // nothing left to stop: nothing happens
    EXPECT_EQ(model->statusMessage(), u"Sharing stopped. Your library is remembered."_s);

    // Started again: the address the server and discovery were given is still whole (a
    // compiler fault once released it once too often here, so the restart read freed memory).
    run(model->startSharing());
    EXPECT_TRUE(model->isSharing());
    EXPECT_EQ(model->statusMessage(), u"Media sharing started."_s);
    EXPECT_FALSE(model->notice().has_value());
    EXPECT_EQ(model->selectedAddress(), rig->server().ipv4);
    EXPECT_EQ(model->server().advertisedBaseURL(), base);
    EXPECT_TRUE(fetch(u"/description.xml"_s).ok());
    run(model->stopSharing());
    run(model->startSharing());
    EXPECT_EQ(model->selectedAddress(), rig->server().ipv4);
    EXPECT_TRUE(fetch(u"/description.xml"_s).ok());

    // A stop whose gate another waiter takes first still stops the server.
    ASSERT_TRUE(model->beginOperation());
    bool otherRan = false;
    auto other = otherCaller(model.get(), &otherRan);
    auto stop = model->stopSharing();
    EXPECT_TRUE(model->stoppingSharing());
    EXPECT_EQ(model->sharingSummary(), u"Not sharing"_s);
    model->endOperation(false);
    run(std::move(other));
    run(std::move(stop));
    EXPECT_TRUE(otherRan);
    EXPECT_FALSE(model->isSharing());
    EXPECT_FALSE(model->stoppingSharing());
    EXPECT_FALSE(model->server().isRunning());
    loop->kill();
    loop->waitForFinished(5000);
    run(model->shutdown());
}

TEST_F(ModelSharingRigTest, WithoutAnAddressOnlyAUserStartGivesTheAdvice)
{
    rig->ip(NetHost::server, {u"address"_s, u"flush"_s, u"dev"_s, rig->server().interfaceName});
    makeModel();
    run(model->startup());
    EXPECT_FALSE(model->isSharing());
    EXPECT_TRUE(model->sharingRequested()); // the wish stays
    EXPECT_FALSE(model->notice().has_value());
    EXPECT_TRUE(model->selectedAddress().isEmpty());
    EXPECT_EQ(model->sharingSummary(), u"Waiting to share media"_s);

    run(model->stopSharing());
    run(model->startSharing());
    EXPECT_FALSE(model->isSharing());
    EXPECT_EQ(model->notice(), advice);
    EXPECT_TRUE(model->sharingRequested());
    EXPECT_EQ(model->sharingSummary(), u"Waiting to share media"_s);
    run(model->shutdown());
}

TEST_F(ModelSharingRigTest, TheSelectedAddressIsKeptReplacedWhenGoneAndSavedWhenNotBusy)
{
    makeModel();
    const QString second = u"10.203.0.9"_s;
    rig->addAddress(NetHost::server, rig->server().interfaceName, second + u"/24"_s);
    run(model->refreshInterfaces());
    ASSERT_EQ(model->interfaces().size(), 2);
    model->setSelectedAddress(second);
    run(model->refreshInterfaces());
    EXPECT_EQ(model->selectedAddress(), second) << "kept though it is not the first";

    ASSERT_TRUE(model->beginOperation());
    run(model->networkSelectionChanged()); // busy: not saved
    model->endOperation(false);
    EXPECT_TRUE(model->defaults().string(AppModel::networkAddressKey).isEmpty());
    run(model->networkSelectionChanged());
    EXPECT_EQ(model->defaults().string(AppModel::networkAddressKey), second);

    rig->ip(NetHost::server, {u"address"_s, u"del"_s, second + u"/24"_s, u"dev"_s, rig->server().interfaceName});
    run(model->refreshInterfaces());
    EXPECT_EQ(model->selectedAddress(), rig->server().ipv4) << "gone: replaced by the first";

    // Sharing starts on the selected address and saves it.
    run(model->startup());
    EXPECT_EQ(model->server().advertisedBaseURL()->host(), rig->server().ipv4);
    EXPECT_EQ(model->defaults().string(AppModel::networkAddressKey), rig->server().ipv4);
    run(model->shutdown());
}

TEST_F(ModelSharingRigTest, KeepAwakeHoldsOneLockWhileSharingAndReleasesItOnStop)
{
    DBusMockBuses buses;
    if (!buses.failure().isEmpty())
        GTEST_SKIP() << buses.failure().toStdString();
    AppModel::Environment environment;
    environment.makeKeepAwake = [&](const QString& reason) {
        EXPECT_EQ(reason, u"Sharing media with VLC on your local network"_s);
        return std::make_unique<platform::KeepAwake>(u"Corvane"_s, reason, buses.system(), buses.session());
    };
    makeModel(environment);
    const auto locks = [&] { return std::pair(buses.logindInhibitors().size(), buses.portalInhibitors().size()); };
    model->setKeepMacAwake(true); // not sharing yet: nothing held
    spin(300ms);
    EXPECT_EQ(locks(), std::pair(qsizetype(0), qsizetype(0)));
    EXPECT_EQ(model->defaults().boolValue(AppModel::keepAwakeKey, false), true);

    run(model->startup());
    ASSERT_TRUE(model->isSharing());
    EXPECT_TRUE(waitUntil([&] { return locks() == std::pair(qsizetype(1), qsizetype(1)); }));
    model->setKeepMacAwake(true); // again: never a second lock
    spin(500ms);
    EXPECT_EQ(locks(), std::pair(qsizetype(1), qsizetype(1)));

    run(model->stopSharing());
    EXPECT_TRUE(waitUntil([&] { return locks() == std::pair(qsizetype(0), qsizetype(0)); }));

    run(model->startSharing());
    EXPECT_TRUE(waitUntil([&] { return locks() == std::pair(qsizetype(1), qsizetype(1)); }));
    model->setKeepMacAwake(false); // the setting off while sharing
    EXPECT_TRUE(waitUntil([&] { return locks() == std::pair(qsizetype(0), qsizetype(0)); }));
    model->setKeepMacAwake(true);
    EXPECT_TRUE(waitUntil([&] { return locks() == std::pair(qsizetype(1), qsizetype(1)); }));
    run(model->shutdown());
    EXPECT_TRUE(waitUntil([&] { return locks() == std::pair(qsizetype(0), qsizetype(0)); }));
}

TEST_F(ModelSharingRigTest, QuitEndsADownloadAndAStartUpUnderWay)
{
    home.folder().mkdir(u"Shared"_s);
    home.folder().write(u"Shared/large.mkv"_s, QByteArray(64 * 1024 * 1024, '\x5a'));
    const QStringList sources = makeModelWithSources({u"Shared"_s});
    run(model->startup());
    ASSERT_TRUE(model->isSharing());
    model->library().browse(sources.constFirst(), 0, 0, false, {});
    const QString id = MediaLibrary::itemID(sources.constFirst(), {u"large.mkv"_s});
    const QUrl url = model->server().mediaURL(id);
    std::unique_ptr<QProcess> curl =
        rig->start(NetHost::tv, u"curl"_s, {u"-s"_s, u"-o"_s, u"/dev/null"_s, u"--limit-rate"_s, u"200k"_s, url.toString()});
    ASSERT_TRUE(waitUntil([&] { return model->activeStreams() > 0; }));

    QElapsedTimer clock;
    clock.start();
    run(model->shutdown());
    // The server's stop gives its listener 2 s and its connections 3 s; the rest is slack for
    // a loaded machine.
    EXPECT_LT(clock.elapsed(), 15000);
    EXPECT_FALSE(model->isSharing());
    EXPECT_FALSE(model->server().isRunning());
    // The download ends with the server (waitForFinished is false for a process already ended).
    EXPECT_TRUE(curl->state() == QProcess::NotRunning || curl->waitForFinished(60000));

    // Quit while a start-up is under way: shutdown waits for it, and nothing keeps running,
    // nor is a keep-awake lock left (the setting is on, so sharing would take one).
    model.reset();
    const auto locks = std::make_shared<int>(0); // keep-awake locks made and not yet released
    AppModel::Environment environment;
    environment.makeKeepAwake = [locks](const QString& reason) {
        // Without buses nothing reaches the system; the lock's lifetime is what counts here.
        auto lock = std::make_unique<platform::KeepAwake>(u"Corvane"_s, reason, QDBusConnection(QString()),
                                                          QDBusConnection(QString()));
        ++*locks;
        QObject::connect(lock.get(), &QObject::destroyed, [locks] { --*locks; });
        return lock;
    };
    makeModel(environment);
    model->setKeepMacAwake(true);
    auto startup = model->startup();
    run(model->shutdown());
    run(std::move(startup));
    EXPECT_FALSE(model->isSharing());
    EXPECT_FALSE(model->server().isRunning());
    EXPECT_FALSE(model->isBusy());
    EXPECT_EQ(*locks, 0);
}

// ---- Network changes ---------------------------------------------------------------------

const QString resumeLater = u"Sharing will resume when this computer is awake and connected."_s;

TEST_F(ModelSharingRigTest, ALaunchOnAWorkingNetworkAnnouncesAgainWithoutARestart)
{
    home.folder().mkdir(u"Shared"_s);
    home.folder().write(u"Shared/large.mkv"_s, QByteArray(32 * 1024 * 1024, '\x5a'));
    // The first report is confirmed late enough for the TV to be reading by then.
    AppModel::Environment environment;
    environment.networkDebounce = 10s;
    const QStringList sources = makeModelWithSources({u"Shared"_s}, environment);
    const NetworkRevisions revisions(*model);
    run(model->startup());
    ASSERT_TRUE(model->isSharing());
    // The report confirms the network start-up shared on: it takes no gate, so a user's
    // action at that moment is not turned away as busy.
    QSignalSpy gate(model.get(), &AppModel::isBusyChanged);
    const std::optional<QUrl> before = model->server().runningURL();
    model->library().browse(sources.constFirst(), 0, 0, false, {});
    const QUrl url = model->server().mediaURL(MediaLibrary::itemID(sources.constFirst(), {u"large.mkv"_s}));
    const QString received = home.path(u"received.mkv"_s);
    std::unique_ptr<QProcess> curl =
        rig->start(NetHost::tv, u"curl"_s, {u"-s"_s, u"-o"_s, received, u"--limit-rate"_s, u"1M"_s, url.toString()});
    ASSERT_TRUE(waitUntil([&] { return QFileInfo(received).size() > 0; }));
    ASSERT_EQ(revisions.count(), 0) << "the TV reads before the first event";
    ASSERT_TRUE(waitUntil([&] { return revisions.count() >= 1 && AppModelTestAccess::networkSettled(*model); }));
    spin(300ms);
    EXPECT_EQ(revisions.count(), 1);
    EXPECT_EQ(model->server().runningURL(), before);
    EXPECT_EQ(curl->state(), QProcess::Running) << "the TV's open connection survives";
    EXPECT_EQ(gate.count(), 0);
    curl->kill();
    curl->waitForFinished(5000);
    run(model->shutdown());
}

TEST_F(ModelSharingRigTest, ALinkDownStopsAndAReturnOnASwappedAddressShares)
{
    ASSERT_NO_FATAL_FAILURE(startAndSettle());
    const NetworkRevisions revisions(*model);

    const QString link = rig->server().interfaceName;
    rig->ip(NetHost::server, {u"link"_s, u"set"_s, link, u"down"_s});
    ASSERT_TRUE(waitUntil([&] { return !model->isSharing() && !model->isBusy(); }));
    EXPECT_EQ(model->statusMessage(), resumeLater);
    EXPECT_TRUE(model->sharingRequested());
    EXPECT_FALSE(model->server().isRunning());
    EXPECT_EQ(revisions.count(), 1);

    // Flaps within the confirmation time give only losses: the server stays stopped.
    rig->ipBatch(NetHost::server, {u"link set "_s + link + u" up"_s, u"link set "_s + link + u" down"_s});
    spin(1500ms);
    EXPECT_FALSE(model->isSharing());
    EXPECT_EQ(revisions.withNetwork(), 0) << "only losses";

    // Back with another address: one available event after the changes settle, and the TV
    // reaches the server at the new address.
    const QString swapped = u"10.203.0.7"_s;
    rig->ipBatch(NetHost::server, {u"address flush dev "_s + link, u"address add "_s + swapped + u"/24 dev "_s + link,
                                   u"link set "_s + link + u" up"_s});
    ASSERT_TRUE(waitUntil([&] { return model->isSharing() && !model->isBusy(); }));
    spin(700ms);
    EXPECT_EQ(revisions.withNetwork(), 1);
    EXPECT_EQ(model->selectedAddress(), swapped);
    EXPECT_EQ(model->statusMessage(), u"Media sharing started."_s);
    const ProcessResult description = rig->run(NetHost::tv, u"curl"_s,
        {u"-sS"_s, u"--max-time"_s, u"20"_s, u"http://"_s + swapped + u":8765/description.xml"_s});
    EXPECT_TRUE(description.ok()) << description.standardError.toStdString();

    // Down, the address swapped back and up in one batch: whichever reports the kernel's
    // messages make, sharing ends on the address the link has now.
    rig->ipBatch(NetHost::server, {u"link set "_s + link + u" down"_s, u"address flush dev "_s + link,
                                   u"address add "_s + rig->server().ipv4 + u"/24 dev "_s + link,
                                   u"link set "_s + link + u" up"_s});
    ASSERT_TRUE(waitUntil([&] {
        return model->selectedAddress() == rig->server().ipv4 && model->isSharing() && AppModelTestAccess::networkSettled(*model);
    })) << model->statusMessage().toStdString();
    EXPECT_TRUE(fetch(u"/description.xml"_s).ok());
    run(model->shutdown());
}

TEST_F(ModelSharingRigTest, SleepStopsSharingBeforeTheDelayGoesAndWakeBringsItBack)
{
    DBusMockBuses buses(false);
    if (!buses.failure().isEmpty())
        GTEST_SKIP() << buses.failure().toStdString();
    AppModel::Environment environment;
    environment.systemBus = buses.system();
    makeModel(environment);
    run(model->startup());
    ASSERT_TRUE(model->isSharing());
    const auto delays = [&] {
        int count = 0;
        for (const DBusMockBuses::Inhibitor& lock : buses.logindInhibitors())
            count += lock.what == u"sleep"_s && lock.mode == u"delay"_s;
        return count;
    };
    ASSERT_TRUE(waitUntil([&] { return delays() == 1; }));
    const auto prepareForSleep = [](bool sleeping) {
        QDBusMessage signal = QDBusMessage::createSignal(u"/org/freedesktop/login1"_s, u"org.freedesktop.login1.Manager"_s,
                                                         u"PrepareForSleep"_s);
        signal << sleeping;
        return signal;
    };

    // The same signal from a connection that is not logind: nothing happens.
    ASSERT_TRUE(buses.system().send(prepareForSleep(true)));
    spin(1000ms);
    EXPECT_TRUE(model->isSharing());
    EXPECT_EQ(delays(), 1);

    // logind announces the sleep: the server stops, then the delay lock goes.
    const auto emitFromLogind = [&](bool sleeping) {
        const QString error = buses.emitPrepareForSleep(sleeping);
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    };
    emitFromLogind(true);
    bool sharingWhenReleased = true;
    ASSERT_TRUE(waitUntil([&] {
        if (delays() != 0)
            return false;
        sharingWhenReleased = model->server().isRunning();
        return true;
    }));
    EXPECT_FALSE(sharingWhenReleased);
    EXPECT_FALSE(model->isSharing());
    EXPECT_EQ(model->statusMessage(), resumeLater);

    emitFromLogind(false);
    EXPECT_TRUE(waitUntil([&] { return model->isSharing() && !model->isBusy(); }));
    EXPECT_TRUE(waitUntil([&] { return delays() == 1; }));
    EXPECT_TRUE(fetch(u"/description.xml"_s).ok());
    run(model->shutdown());
    EXPECT_TRUE(waitUntil([&] { return delays() == 0; }));
}

TEST_F(ModelSharingRigTest, RetriesFollowTheScheduleUntilStoppedOrAnAddressAppears)
{
    AppModel::Environment environment;
    // The schedule shortened a hundredfold: 0, 10, 20, 40, 80, 150 and 300 ms.
    environment.networkRetryPauses = {0ms, 10ms, 20ms, 40ms, 80ms, 150ms, 300ms};
    rig->ip(NetHost::server, {u"address"_s, u"flush"_s, u"dev"_s, rig->server().interfaceName});
    makeModel(environment);
    QList<QString> texts;
    QObject::connect(model.get(), &AppModel::statusMessageChanged, [&] { texts.append(model->statusMessage()); });
    // A failed user start arms the retries.
    run(model->startSharing());
    EXPECT_EQ(model->notice(), advice);
    ASSERT_TRUE(waitUntil([&] { return texts.count(u"Waiting for the local network. Corvane will retry automatically."_s) >= 2; }));
    const qsizetype firstLong = texts.indexOf(u"Waiting for the local network. Corvane will retry automatically."_s);
    EXPECT_EQ(firstLong, 6) << "the seventh failure switches the text";
    for (qsizetype i = 0; i < firstLong; ++i)
        EXPECT_EQ(texts.at(i), u"Waiting for the local network. Sharing will retry automatically."_s);
    EXPECT_EQ(model->discoveryWarning(), advice);

    // An address appears: the next attempt shares.
    rig->addAddress(NetHost::server, rig->server().interfaceName, rig->server().ipv4 + u"/24"_s);
    ASSERT_TRUE(waitUntil([&] { return model->isSharing() && !model->isBusy(); }));
    EXPECT_EQ(model->statusMessage(), u"Media sharing started."_s);

    // Stop Sharing ends the retries for good.
    rig->ip(NetHost::server, {u"address"_s, u"flush"_s, u"dev"_s, rig->server().interfaceName});
    auto retrying = model->refreshNetwork(); // fails and retries until stopped
    spin(200ms);
    run(model->stopSharing());
    run(std::move(retrying));
    const qsizetype count = texts.size();
    spin(1000ms);
    EXPECT_EQ(texts.size(), count);
    EXPECT_FALSE(model->server().isRunning());
    run(model->shutdown());
}

TEST_F(ModelSharingRigTest, ANewEventDuringTheRetriesEndsTheOldLoop)
{
    AppModel::Environment environment;
    environment.networkRetryPauses = {0ms, 300ms, 300ms, 300ms, 300ms, 300ms, 300ms};
    rig->ip(NetHost::server, {u"address"_s, u"flush"_s, u"dev"_s, rig->server().interfaceName});
    makeModel(environment);
    run(model->startup()); // no address: nothing shares, the monitor reports the loss
    ASSERT_TRUE(waitUntil([&] { return model->statusMessage() == resumeLater && !model->isBusy(); }));
    QList<QString> texts;
    QObject::connect(model.get(), &AppModel::statusMessageChanged, [&] { texts.append(model->statusMessage()); });
    auto retrying = model->refreshNetwork(); // fails and retries; returns when the loop ended
    const QString waiting = u"Waiting for the local network. Sharing will retry automatically."_s;
    ASSERT_TRUE(waitUntil([&] { return texts.count(waiting) >= 2; })) << texts.join(u" | "_s).toStdString();

    // The link goes: the loss event ends the loop in its pause, and nothing of it follows.
    rig->ip(NetHost::server, {u"link"_s, u"set"_s, rig->server().interfaceName, u"down"_s});
    ASSERT_TRUE(waitUntil([&] { return model->statusMessage() == resumeLater; }));
    run(std::move(retrying));
    const qsizetype count = texts.size();
    spin(1500ms);
    EXPECT_EQ(texts.size(), count) << texts.join(u" | "_s).toStdString();
    EXPECT_EQ(model->statusMessage(), resumeLater);
    EXPECT_TRUE(model->sharingRequested());
    EXPECT_FALSE(model->server().isRunning());
    run(model->shutdown());
}

TEST_F(ModelSharingRigTest, ChoosingAnotherInterfaceMovesSharing)
{
    ASSERT_NO_FATAL_FAILURE(startAndSettle());
    const NetworkRevisions revisions(*model);

    // A second interface appears: the recovery keeps the chosen address.
    rig->addSecondTV();
    const QString other = u"10.203.1.1"_s;
    ASSERT_TRUE(waitUntil([&] {
        return revisions.withNetwork() >= 1 && model->isSharing() && !model->isBusy()
               && model->interfaces().size() >= 2;
    }));
    EXPECT_EQ(model->selectedAddress(), rig->server().ipv4);

    // The user picks the other one: sharing moves there and the TV on that link reaches it.
    model->setSelectedAddress(other);
    run(model->networkSelectionChanged());
    EXPECT_TRUE(model->isSharing());
    ASSERT_TRUE(model->server().advertisedBaseURL().has_value());
    EXPECT_EQ(model->server().advertisedBaseURL()->host(), other);
    const ProcessResult description = rig->run(NetHost::secondTV, u"curl"_s,
        {u"-sS"_s, u"--max-time"_s, u"20"_s, model->server().advertisedBaseURL()->resolved(QUrl(u"/description.xml"_s)).toString()});
    EXPECT_TRUE(description.ok()) << description.standardError.toStdString();
    EXPECT_EQ(model->defaults().string(AppModel::networkAddressKey), other);
    run(model->shutdown());
}

TEST_F(ModelSharingRigTest, ARecoveryWhoseGateAnotherWaiterTakesFirstStillRecovers)
{
    ASSERT_NO_FATAL_FAILURE(startAndSettle());
    const NetworkRevisions revisions(*model);

    // The gate is held, and another caller waits for it before the recovery does.
    ASSERT_TRUE(model->beginOperation());
    bool otherRan = false;
    auto other = otherCaller(model.get(), &otherRan);

    // The address changes (the new one is no secondary of the old, which would go with it):
    // the recovery parks behind the other caller.
    const QString link = rig->server().interfaceName;
    const QString swapped = u"10.203.0.7"_s;
    rig->ipBatch(NetHost::server, {u"address add "_s + swapped + u"/25 dev "_s + link,
                                   u"address del "_s + rig->server().ipv4 + u"/24 dev "_s + link});
    ASSERT_TRUE(waitUntil([&] {
        return revisions.withNetwork() >= 1 && AppModelTestAccess::idleWaiters(*model) == 2;
    }));
    model->endOperation(false);
    run(std::move(other));
    EXPECT_TRUE(otherRan);
    ASSERT_TRUE(waitUntil([&] { return model->selectedAddress() == swapped && model->isSharing() && !model->isBusy(); }));
    EXPECT_EQ(model->statusMessage(), u"Media sharing started."_s);
    const ProcessResult description = rig->run(NetHost::tv, u"curl"_s,
        {u"-sS"_s, u"--max-time"_s, u"20"_s, u"http://"_s + swapped + u":8765/description.xml"_s});
    EXPECT_TRUE(description.ok()) << description.standardError.toStdString();
    run(model->shutdown());
}

} // namespace
} // namespace corvane::test
