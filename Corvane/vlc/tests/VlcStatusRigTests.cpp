// Following playback on the fake TV: one long poll in flight at a time (holds of 2 and 9 s),
// answers made stale by a command or a reset dropped, the answers that change what the panels
// may offer (control switched off, the live mirror, unknown length, no long polling), session
// expiry and unreadable answers, and the shown state expiring 20 s after the last news.

#include "Corvane/vlc/tests/FakeTVRigTest.h"

#include "tests/support/QtPrinting.h"

#include <QElapsedTimer>
#include <QJsonArray>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace corvane::test {
namespace {

const QString film = u"http://10.203.0.1:8765/library/item-1/film.mkv"_s;

QJsonObject player(const QString& uri, int progressMs, int durationMs)
{
    return {{u"uri"_s, uri}, {u"playing"_s, true}, {u"progress"_s, progressMs}, {u"duration"_s, durationMs}};
}

class VlcStatusRigTest : public FakeTVRigTest {
protected:
    void startTV(double hold)
    {
        tv = std::make_unique<FakeTV>(*rig, folder.path());
        tv->addSession(QString::fromLatin1(androidToken));
        tv->set({{u"longPollHold"_s, hold}, {u"player"_s, player(film, 5000, 600000)}});
    }

    // Connects the client to the saved TV, as the panel does, and forgets the requests so far.
    QCoro::Task<void> connectSaved(VlcRemote& remote) const
    {
        const VlcSession saved{QUrl(tv->httpsOrigin() + u'/'), tv->certificate().fingerprint, VlcKind::android,
                               QString::fromLatin1(androidToken)};
        VlcRemoteTestAccess::setSession(remote, saved);
        const QString address = tv->host();
        co_await remote.connect(address, false);
        EXPECT_EQ(remote.connectionState(), VlcConnectionState::connected);
        tv->clearLog();
    }

    qsizetype polls() const { return tv->requests(u"/longpolling"_s).size(); }
};

TEST_F(VlcStatusRigTest, OnePollInFlightAndStaleAnswersAreDropped)
{
    startTV(2.0);
    withRemote([&](VlcRemote& remote, ClockOffset&) -> QCoro::Task<void> {
        co_await connectSaved(remote);
        VlcRemoteTestAccess::clearPlayback(remote);

        // The model's timer fires again while VLC holds the poll: nothing more is sent.
        auto first = remote.playbackState();
        EXPECT_TRUE(VlcRemoteTestAccess::pollInFlight(remote));
        const std::optional<VlcPlaybackState> skipped = co_await remote.playbackState();
        EXPECT_EQ(skipped, std::nullopt);
        const std::optional<VlcPlaybackState> state = co_await std::move(first);
        EXPECT_EQ(polls(), 1);
        EXPECT_TRUE(state);
        if (!state)
            co_return;
        EXPECT_EQ(state->uri, QUrl(film));
        EXPECT_EQ(state->positionSeconds, 5);
        EXPECT_EQ(state->durationSeconds, 600);
        EXPECT_EQ(remote.nowPlaying(), state);
        EXPECT_TRUE(remote.hasFreshPlayback());
        EXPECT_TRUE(remote.canControl());
        EXPECT_TRUE(remote.canSeek());
        EXPECT_FALSE(VlcRemoteTestAccess::pollInFlight(remote));

        // A command begins while the poll is held: its 200 answer may predate the command.
        VlcRemoteTestAccess::clearPlayback(remote);
        tv->set({{u"player"_s, player(film, 9000, 600000)}});
        auto overtaken = remote.playbackState();
        co_await sleepFor(300ms, {});
        VlcRemoteTestAccess::beginCommand(remote);
        EXPECT_EQ(co_await std::move(overtaken), std::nullopt);
        EXPECT_EQ(remote.nowPlaying(), std::nullopt);
        EXPECT_EQ(tv->state()[u"closes"_s].toArray().size(), 0); // it was answered, then dropped

        // Every request dropped while the poll is held: it ends at once, and the next one works.
        auto dropped = remote.playbackState();
        co_await sleepFor(300ms, {});
        VlcRemoteTestAccess::invalidateRequests(remote);
        EXPECT_EQ(co_await std::move(dropped), std::nullopt);
        EXPECT_FALSE(VlcRemoteTestAccess::pollInFlight(remote));
        const std::optional<VlcPlaybackState> next = co_await remote.playbackState();
        EXPECT_TRUE(next && next->positionSeconds == 9);
        EXPECT_EQ(remote.errorMessage(), std::nullopt);

        // VLC holds the poll for 9 s: the timer's calls every 2 s send nothing, and the one
        // poll gives up after its 8 s (before VLC's answer, which would show a state) as a TV
        // that cannot be reached.
        tv->set({{u"longPollHold"_s, 9.0}});
        tv->clearLog();
        QElapsedTimer timer;
        timer.start();
        auto held = remote.playbackState();
        for (int i = 0; i < 3; ++i) {
            co_await sleepFor(2s, {});
            EXPECT_EQ(co_await remote.playbackState(), std::nullopt);
        }
        EXPECT_EQ(polls(), 1);
        EXPECT_EQ(co_await std::move(held), std::nullopt);
        EXPECT_GE(timer.elapsed(), 7'500);
        // A TV that cannot be reached: the shown state goes and the background reconnect begins.
        EXPECT_EQ(remote.connectionState(), VlcConnectionState::connecting);
        EXPECT_EQ(remote.errorMessage(), sentence(VlcProtocolError::unavailable));
        EXPECT_EQ(remote.nowPlaying(), std::nullopt);
        EXPECT_FALSE(remote.canObservePlayback());
        EXPECT_EQ(co_await remote.playbackState(), std::nullopt);
        remote.suspend(false);
    });
}

TEST_F(VlcStatusRigTest, AnswersDecideWhatThePanelsMayOffer)
{
    startTV(0.2);
    withRemote([&](VlcRemote& remote, ClockOffset& clock) -> QCoro::Task<void> {
        co_await connectSaved(remote);
        EXPECT_TRUE(co_await remote.playbackState());

        // VLC says remote control is switched off, then says nothing about it, then allows it.
        const auto forbidden = [](bool value) {
            return QJsonObject{{u"type"_s, u"playback-control-forbidden"_s}, {u"forbidden"_s, value}};
        };
        const std::optional<VlcPlaybackState> shown = remote.nowPlaying();
        tv->queueMessage(forbidden(true));
        EXPECT_EQ(co_await remote.playbackState(), std::nullopt); // no state in that answer
        EXPECT_TRUE(remote.playbackControlForbidden());
        EXPECT_FALSE(remote.canControl());
        EXPECT_FALSE(remote.canSeek());
        EXPECT_EQ(remote.nowPlaying(), shown);
        tv->queueMessage({{u"type"_s, u"volume"_s}, {u"volume"_s, 40}});
        co_await remote.playbackState();
        EXPECT_TRUE(remote.playbackControlForbidden());
        tv->queueMessage(forbidden(false));
        co_await remote.playbackState();
        EXPECT_FALSE(remote.playbackControlForbidden());
        EXPECT_TRUE(remote.canControl());

        // Seeking needs a known length, something other than the live mirror, and news at
        // most 20 s old.
        tv->set({{u"player"_s, player(u"http://10.203.0.1:8765/mirror/4f2a/live.ts"_s, 1000, 600000)}});
        co_await remote.playbackState();
        EXPECT_TRUE(remote.canControl());
        EXPECT_FALSE(remote.canSeek());
        tv->set({{u"player"_s, player(film, 1000, 0)}});
        co_await remote.playbackState();
        EXPECT_FALSE(remote.canSeek());
        tv->set({{u"player"_s, player(film, 1000, 600000)}});
        co_await remote.playbackState();
        EXPECT_TRUE(remote.canSeek());
        clock += 19s;
        EXPECT_TRUE(remote.hasFreshPlayback());
        clock += 2s;
        EXPECT_FALSE(remote.hasFreshPlayback());
        EXPECT_FALSE(remote.canSeek());
        clock = {};

        // A status read inside a command is applied like a poll answer.
        tv->set({{u"player"_s, player(film, 7000, 600000)}});
        const VlcPlaybackPacket packet = co_await VlcRemoteTestAccess::playbackDuringCommand(remote);
        EXPECT_TRUE(std::holds_alternative<VlcPlaybackState>(packet.update));
        EXPECT_TRUE(remote.nowPlaying() && remote.nowPlaying()->positionSeconds == 7);

        // Nothing plays any more.
        tv->set({{u"player"_s, QJsonValue::Null}});
        EXPECT_EQ(co_await remote.playbackState(), std::nullopt);
        EXPECT_EQ(remote.nowPlaying(), std::nullopt);

        // A VLC without long polling: nothing more is asked, and there are no controls.
        tv->inject(u"/longpolling"_s, {{u"status"_s, 404}});
        tv->clearLog();
        co_await remote.playbackState();
        EXPECT_TRUE(VlcRemoteTestAccess::pollingUnavailable(remote));
        EXPECT_FALSE(remote.canObservePlayback());
        EXPECT_FALSE(remote.canControl());
        EXPECT_EQ(co_await remote.playbackState(), std::nullopt);
        EXPECT_EQ(polls(), 1);
        EXPECT_EQ(remote.connectionState(), VlcConnectionState::connected);
    });
}

TEST_F(VlcStatusRigTest, FailedPollsClearTheStateAndAnExpiredSessionAsksForPairing)
{
    startTV(0.2);
    withRemote([&](VlcRemote& remote, ClockOffset&) -> QCoro::Task<void> {
        co_await connectSaved(remote);
        struct Case {
            QJsonObject answer;
            QString error;
        };
        const std::vector<Case> cases{
            {{{u"status"_s, 500}}, sentence(VlcProtocolError::invalidResponse)},
            {{{u"status"_s, 200}, {u"body"_s, u"[{\"type\":\"now-playing\",\"uri\":\"\"}]"_s}},
             sentence(VlcProtocolError::invalidState)},
            {{{u"status"_s, 200}, {u"body"_s, u"<html>busy</html>"_s}}, unreadableData},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.answer[u"status"_s].toInt());
            tv->inject(u"/longpolling"_s, {});
            EXPECT_TRUE(co_await remote.playbackState());
            tv->inject(u"/longpolling"_s, c.answer);
            EXPECT_EQ(co_await remote.playbackState(), std::nullopt);
            EXPECT_EQ(remote.nowPlaying(), std::nullopt);
            EXPECT_EQ(remote.errorMessage(), c.error);
        }

        tv->inject(u"/longpolling"_s, {});
        tv->expireSessions();
        co_await remote.playbackState();
        EXPECT_EQ(remote.connectionState(), VlcConnectionState::pairingRequired);
        EXPECT_EQ(remote.errorMessage(), sentence(VlcProtocolError::pairingRequired));
        EXPECT_FALSE(remote.session());
        EXPECT_FALSE(remote.canObservePlayback());
    });
}

TEST_F(VlcStatusRigTest, TheShownStateLastsTwentySecondsWithoutNews)
{
    startTV(2.0);
    withRemote([&](VlcRemote& remote, ClockOffset&) -> QCoro::Task<void> {
        co_await connectSaved(remote);
        EXPECT_TRUE(co_await remote.playbackState());
        const auto shownAt = remote.nowPlayingUpdatedAt();
        QElapsedTimer timer;
        timer.start();
        // VLC keeps answering, but with nothing about the item.
        tv->inject(u"/longpolling"_s, {{u"status"_s, 200}, {u"body"_s, u"[{\"type\":\"volume\",\"volume\":5}]"_s}, {u"delay"_s, 2.0}});
        while (timer.elapsed() < 14'000) {
            EXPECT_EQ(co_await remote.playbackState(), std::nullopt);
            EXPECT_TRUE(remote.nowPlaying());
            EXPECT_EQ(remote.nowPlayingUpdatedAt(), shownAt);
        }
        while (timer.elapsed() < 25'000)
            co_await remote.playbackState();
        EXPECT_EQ(remote.nowPlaying(), std::nullopt);
        EXPECT_FALSE(remote.hasFreshPlayback());
        EXPECT_EQ(remote.connectionState(), VlcConnectionState::connected);
        EXPECT_EQ(remote.errorMessage(), std::nullopt);
    });
}

} // namespace
} // namespace corvane::test
