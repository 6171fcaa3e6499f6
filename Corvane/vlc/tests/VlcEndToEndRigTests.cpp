// The whole road to the TV in the rig: the TV host advertises DIAL through a real SSDP stack
// and runs the fake TV with a real VLC (cvlc as an ordinary user); the server host runs our
// media server and the TV client. The client finds the TV, connects, is trusted, pairs, sends
// a file that VLC really fetches and plays, follows and controls it, resumes at a saved
// position, takes VLC off media being removed, and reconnects on its schedule after the TV
// goes away and comes back.

#include "Corvane/vlc/FireTVDiscovery.h"
#include "Corvane/vlc/tests/FakeTVRigTest.h"
#include "Corvane/vlc/tests/RigMediaServer.h"

#include "tests/support/QtPrinting.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <iostream>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace corvane::test {
namespace {

double monotonicSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class VlcEndToEndRigTest : public FakeTVRigTest {
protected:
    void TearDown() override
    {
        if (dial && dial->state() != QProcess::NotRunning) {
            dial->kill();
            dial->waitForFinished(5000);
        }
        if (HasFailure() && tv)
            std::cerr << tv->vlcLog().right(4000).toStdString();
        FakeTVRigTest::TearDown();
    }

    // The TV's DIAL service, advertised by GSSDP, with a Fire TV's device description.
    void advertiseDIAL()
    {
        const QString tvAddress = rig->tv().ipv4;
        descriptions.write(u"dd.xml"_s, u"<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
                                        u"<specVersion><major>1</major><minor>0</minor></specVersion><device>"
                                        u"<deviceType>urn:dial-multiscreen-org:device:dial:1</deviceType>"
                                        u"<friendlyName>Living Room</friendlyName><manufacturer>Amazon</manufacturer>"
                                        u"<modelName>AFTMM</modelName><UDN>uuid:ignored</UDN></device></root>\n"_s.toUtf8());
        dial = rig->start(NetHost::tv, u"/usr/bin/python3"_s,
                          {QStringLiteral(VLC_TESTS_DIR "/dial_tv.py"), u"--http"_s, u"8008"_s, u"--root"_s, descriptions.path(),
                           u"--gssdp"_s, rig->tv().interfaceName, tvAddress, u"http://"_s + tvAddress + u":8008/dd.xml"_s,
                           u"uuid:3a9f2c1e-0000-4000-8000-f1ae7e1e0001::urn:dial-multiscreen-org:service:dial:1"_s});
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        QByteArray output;
        while (!output.contains("\"ready\"") && std::chrono::steady_clock::now() < deadline
               && dial->state() != QProcess::NotRunning) {
            dial->waitForReadyRead(500);
            output += dial->readAllStandardOutput();
        }
        ASSERT_TRUE(output.contains("\"ready\"")) << dial->readAllStandardError().toStdString();
    }

    // Polls as the model does (its 2-second poll, made quicker here) until `wanted` holds for
    // what VLC reports, or `limit` passed; returns the last state seen.
    static QCoro::Task<std::optional<VlcPlaybackState>> follow(VlcRemote& remote,
                                                                std::function<bool(const VlcPlaybackState&)> wanted,
                                                                std::chrono::seconds limit = 30s)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            co_await remote.playbackState();
            if (remote.nowPlaying() && wanted(*remote.nowPlaying()))
                break;
            co_await sleepFor(500ms, {});
        }
        const std::optional<VlcPlaybackState> shown = remote.nowPlaying();
        co_return shown;
    }

    TemporaryFolder descriptions;
    std::unique_ptr<QProcess> dial;
};

TEST_F(VlcEndToEndRigTest, FindPairPlayFollowControlResumeRemoveAndReconnect)
{
    const MediaFixtureOptions clip{.seconds = 90, .width = 160, .height = 90};
    makeMediaFixture(MediaFixture::mp4IndexAtEnd, folder.filePath(u"media/Evening Film.mp4"_s), clip);
    makeMediaFixture(MediaFixture::matroskaCuesAtEnd, folder.filePath(u"media/Second Part.mkv"_s), clip);
    RigMediaServer server(*rig, folder.filePath(u"media"_s));
    const QUrl film = server.url(u"Evening Film.mp4"_s);
    const QUrl second = server.url(u"Second Part.mkv"_s);
    tv = std::make_unique<FakeTV>(*rig, folder.path(), FakeTV::Mode::android, FakeTV::Player::realVLC);
    tv->set({{u"longPollHold"_s, 1.0}});
    advertiseDIAL();
    ASSERT_FALSE(HasFailure());

    struct Seen {
        QList<NearbyFireTV> found;
        bool trustAsked = false;
        VlcConnectionState paired{};
        bool sent = false;
        QList<double> followed;
        std::optional<VlcPlaybackState> started, paused, skipped, sought, resumed;
        double pausedLater = -1;
        double resumeConfirmedAfter = -1;
        bool resumePendingAfter = true, canRecordAfter = false;
        VlcRemovalOutcome notShowing{}, pausedAndBack{}, mayStillBeShowing{}, superseded{};
        QJsonObject playerAfterBack;
        double wentAway = 0;
        VlcConnectionState whileAway{}, back{};
        bool recoveringWhileAway = false;
        bool recoveryLeft = true;
        std::optional<QString> errorAfterReturn;
    };
    const Seen seen = withRemote([&](VlcRemote& remote, ClockOffset& clock) -> QCoro::Task<Seen> {
        Seen seen;
        // Discover, connect, trust, pair.
        const QString localAddress = rig->server().ipv4;
        seen.found = co_await FireTVDiscovery::search(localAddress);
        if (seen.found.size() != 1)
            co_return seen;
        const QString address = seen.found[0].address;
        co_await remote.connect(address, true);
        seen.trustAsked = remote.trustRequest().has_value();
        if (!seen.trustAsked)
            co_return seen;
        const QUuid trustID = remote.trustRequest()->id;
        co_await remote.trustAndContinue(trustID);
        const QString code = tv->shownCode();
        const QUuid promptRevision = remote.pairingChallengeRevision();
        co_await remote.pair(code, promptRevision);
        seen.paired = remote.connectionState();

        // Play a file of our server: VLC fetches and plays it, and its position advances.
        const std::optional<QUuid> revision = remote.pairingRevision();
        const std::optional<double> fromStart;
        seen.sent = co_await remote.play(film, fromStart, revision);
        seen.started = co_await follow(remote, [&](const VlcPlaybackState& s) {
            return VlcProtocol::sameMediaURL(s.uri, film) && s.playing && s.positionSeconds >= 2 && s.durationSeconds > 0;
        });
        for (int i = 0; i < 3; ++i) {
            co_await sleepFor(1s, {});
            co_await remote.playbackState();
            if (remote.nowPlaying())
                seen.followed << remote.nowPlaying()->positionSeconds;
        }

        // Pause: VLC holds its position.
        co_await remote.pause();
        seen.paused = co_await follow(remote, [](const VlcPlaybackState& s) { return !s.playing; });
        co_await sleepFor(2s, {});
        co_await remote.playbackState();
        if (remote.nowPlaying())
            seen.pausedLater = remote.nowPlaying()->positionSeconds;
        // Skip ten seconds on, then seek.
        const double before = seen.paused ? seen.paused->positionSeconds : 0;
        co_await remote.skip(10);
        seen.skipped = co_await follow(remote, [&](const VlcPlaybackState& s) { return s.positionSeconds >= before + 9; }, 15s);
        co_await remote.seek(60);
        seen.sought = co_await follow(remote, [](const VlcPlaybackState& s) { return s.positionSeconds >= 59; }, 15s);
        co_await remote.resume();
        co_await follow(remote, [](const VlcPlaybackState& s) { return s.playing; }, 15s);

        // Continue the second file at a saved position: one seek, confirmed within 5 s of it.
        const std::optional<double> resumeAt = 30.0;
        const double resumeSent = monotonicSeconds();
        co_await remote.play(second, resumeAt, revision);
        for (auto waited = 0s; waited < 30s && VlcRemoteTestAccess::pendingResume(remote); waited += 1s) {
            co_await remote.playbackState();
            co_await sleepFor(500ms, {});
        }
        seen.resumeConfirmedAfter = monotonicSeconds() - resumeSent;
        seen.resumePendingAfter = VlcRemoteTestAccess::pendingResume(remote).has_value();
        seen.canRecordAfter = remote.canRecordCurrentPosition();
        seen.resumed = remote.nowPlaying();

        // Taking VLC off media being removed: each outcome.
        const QUuid sentUnder = remote.pairingRevision();
        co_await follow(remote, [&](const VlcPlaybackState& s) { return VlcProtocol::sameMediaURL(s.uri, second) && s.playing; });
        seen.notShowing = co_await remote.prepareForRemoval(film, sentUnder);
        const QUuid otherRevision = QUuid::createUuid();
        seen.superseded = co_await remote.prepareForRemoval(second, otherRevision);
        clock += 21s; // the last report is too old to act on
        seen.mayStillBeShowing = co_await remote.prepareForRemoval(second, sentUnder);
        clock = {};
        co_await follow(remote, [&](const VlcPlaybackState& s) { return VlcProtocol::sameMediaURL(s.uri, second); });
        seen.pausedAndBack = co_await remote.prepareForRemoval(second, sentUnder);
        for (int i = 0; i < 20 && !tv->player().isEmpty(); ++i)
            co_await sleepFor(250ms, {});
        seen.playerAfterBack = tv->player();

        // The TV goes away: the next poll fails and the reconnect schedule starts; the TV comes
        // back after the third attempt, and the fourth finds it.
        co_await remote.play(film, fromStart, revision);
        tv->set({{u"away"_s, true}});
        tv->clearLog();
        seen.wentAway = monotonicSeconds();
        co_await remote.playbackState();
        co_await sleepFor(1s, {});
        seen.whileAway = remote.connectionState();
        seen.recoveringWhileAway = VlcRemoteTestAccess::recoveryRunning(remote);
        for (int i = 0; i < 400; ++i) {
            int attempts = 0;
            for (const QJsonValue& entry : tv->log())
                attempts += entry[u"away"_s].toBool() ? 1 : 0;
            if (attempts >= 4) // the failed poll and three attempts
                break;
            co_await sleepFor(50ms, {});
        }
        tv->set({{u"away"_s, false}});
        for (int i = 0; i < 300 && remote.connectionState() != VlcConnectionState::connected; ++i)
            co_await sleepFor(100ms, {});
        seen.back = remote.connectionState();
        seen.recoveryLeft = VlcRemoteTestAccess::recoveryRunning(remote);
        seen.errorAfterReturn = remote.errorMessage();
        co_return seen;
    });

    ASSERT_EQ(seen.found.size(), 1);
    EXPECT_EQ(seen.found[0].name, u"Living Room"_s);
    EXPECT_EQ(seen.found[0].address, rig->tv().ipv4);
    ASSERT_TRUE(seen.trustAsked);
    EXPECT_EQ(seen.paired, VlcConnectionState::connected);

    EXPECT_TRUE(seen.sent);
    ASSERT_TRUE(seen.started);
    EXPECT_NEAR(seen.started->durationSeconds, 90, 1.5);
    ASSERT_EQ(seen.followed.size(), 3);
    EXPECT_GT(seen.followed[2], seen.followed[0]);

    ASSERT_TRUE(seen.paused);
    EXPECT_FALSE(seen.paused->playing);
    EXPECT_NEAR(seen.pausedLater, seen.paused->positionSeconds, 1.0);
    ASSERT_TRUE(seen.skipped);
    EXPECT_NEAR(seen.skipped->positionSeconds, seen.paused->positionSeconds + 10, 1.5);
    ASSERT_TRUE(seen.sought);
    EXPECT_NEAR(seen.sought->positionSeconds, 60, 1.5);

    EXPECT_FALSE(seen.resumePendingAfter);
    EXPECT_TRUE(seen.canRecordAfter);
    ASSERT_TRUE(seen.resumed);
    EXPECT_TRUE(VlcProtocol::sameMediaURL(seen.resumed->uri, second));
    EXPECT_NEAR(seen.resumed->positionSeconds, 30, 5);
    // Confirmed well before the request's 30 s expiry (the time is printed for the record).
    EXPECT_LT(seen.resumeConfirmedAfter, 25);
    std::cout << "resume confirmed " << seen.resumeConfirmedAfter << " s after the send\n";

    EXPECT_EQ(seen.notShowing, VlcRemovalOutcome::notShowing);
    EXPECT_EQ(seen.superseded, VlcRemovalOutcome::superseded);
    EXPECT_EQ(seen.mayStillBeShowing, VlcRemovalOutcome::mayStillBeShowing);
    EXPECT_EQ(seen.pausedAndBack, VlcRemovalOutcome::pausedAndBack);
    EXPECT_TRUE(seen.playerAfterBack.isEmpty()) << QJsonDocument(seen.playerAfterBack).toJson().toStdString();

    EXPECT_EQ(seen.whileAway, VlcConnectionState::unavailable);
    EXPECT_TRUE(seen.recoveringWhileAway);
    EXPECT_EQ(seen.back, VlcConnectionState::connected);
    EXPECT_FALSE(seen.recoveryLeft);
    EXPECT_EQ(seen.errorAfterReturn, std::nullopt);

    // What VLC received: one resume seek, the Back key; what the away TV saw: the failed poll,
    // then attempts at once, 2 s and 5 s after the previous one; the fourth, 10 s later, met
    // the TV again.
    QStringList seeks;
    for (const QJsonValue& entry : tv->state()[u"played"_s].toArray())
        if (entry[u"message"_s].toString() == u"set-progress"_s)
            seeks << entry[u"id"_s].toString();
    EXPECT_EQ(seeks, (QStringList{u"60000"_s, u"30000"_s}));
    QList<double> away;
    double returned = 0;
    for (const QJsonValue& entry : tv->log()) {
        if (entry[u"away"_s].toBool())
            away << entry[u"time"_s].toDouble();
        else if (!returned && entry[u"path"_s].toString() == u"/longpolling"_s)
            returned = entry[u"time"_s].toDouble();
    }
    ASSERT_EQ(away.size(), 4);
    const double delays[] = {0, 2, 5};
    for (int i = 0; i < 3; ++i) {
        const double gap = away[i + 1] - away[i];
        EXPECT_GE(gap, delays[i] - 0.05) << i;
        EXPECT_LT(gap, delays[i] + 4) << i;
    }
    EXPECT_GE(returned - away[3], 9.95);
    EXPECT_LT(returned - away[3], 14);
}

} // namespace
} // namespace corvane::test
