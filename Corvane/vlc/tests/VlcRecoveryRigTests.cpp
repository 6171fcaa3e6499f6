// Recovery against the fake TV: the background reconnect's schedule (at once, then 2, 5 and
// 10 seconds after the previous attempt), what ends it, the suspension for sleep or a lost
// network, and the user's Reconnect.

#include "Corvane/vlc/tests/FakeTVRigTest.h"

#include "tests/support/QtPrinting.h"

#include <QJsonArray>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace corvane::test {
namespace {

// The text that marks the end of the background schedule. Tests wait for it with an exact
// comparison, so if the remote's wording changes, these waits run to their full limit before an
// expectation fails.
const QString offline = u"TV is offline. Its pairing is saved. Enable VLC sharing on the TV, then choose Reconnect."_s;

// Seconds on the steady clock, which the fake's log times share, so a moment taken here can be
// subtracted from a logged request time. A wall clock could jump in between.
double monotonicSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Tests start the TV first, then run a coroutine against a remote through withRemote and carry
// what they observed out in a Seen struct. The checks come after it because gtest's ASSERT macros
// contain a plain return, which a coroutine body does not accept.
class VlcRecoveryRigTest : public FakeTVRigTest {
protected:
    void startTV(FakeTV::Mode mode = FakeTV::Mode::android)
    {
        tv = std::make_unique<FakeTV>(*rig, folder.path(), mode);
        // With no hold, a session check is answered at once, so an attempt takes next to no time
        // of its own. Tests that need a poll to stay open set a longer hold after this.
        tv->set({{u"longPollHold"_s, 0.0}});
    }
    // Reads the origin and the certificate from the running fake, so startTV has to come first.
    // The token is accepted only once addSession has told the fake about it; a test that leaves
    // this out gets a refused pairing.
    VlcSession saved(VlcKind kind = VlcKind::android) const
    {
        return {QUrl(tv->httpsOrigin()), tv->certificate().fingerprint, kind,
                QString::fromLatin1(kind == VlcKind::android ? androidToken : vegaToken)};
    }
    // Times (fake's monotonic clock, shared with ours) of the session checks VLC received.
    QList<double> attempts() const
    {
        // Holds what was logged since the last clearLog, in the order the fake lists it.
        QList<double> times;
        for (const QJsonValue& entry : tv->requests(u"/longpolling"_s))
            times << entry[u"time"_s].toDouble();
        return times;
    }
    // The condition is held by reference, so the task has to be awaited in the expression that
    // creates it: a lambda passed in is converted to a temporary that lives just until that
    // expression ends.
    static QCoro::Task<void> waitUntil(const std::function<bool()>& done, std::chrono::seconds limit)
    {
        // Returns without a word when the limit passes, so the caller has to check the outcome
        // itself. A condition that already holds returns without sleeping. The limit counts
        // sleeps, not elapsed time: 10 s means 200 rounds of 50 ms, which can take longer on a
        // loaded machine.
        for (auto waited = 0ms; waited < limit && !done(); waited += 50ms)
            co_await sleepFor(50ms, {});
    }
};

TEST_F(VlcRecoveryRigTest, AnUnansweringTVIsTriedAtOnceThenAfter2_5And10Seconds)
{
    startTV();
    // The TV is reachable but answers the session check with an error. Unlike with a closed
    // server, an attempt then still leaves its time in the fake's log.
    tv->inject(u"/longpolling"_s, {{u"status"_s, 500}});
    struct Seen {
        double scheduled = 0;
        VlcConnectionState during{}, after{};
        QString duringStatus, afterStatus;
        // The flags start out as the opposite of what is expected, so one that is never written
        // fails the test.
        bool runningDuring = false, runningAfter = true;
        std::optional<QString> error;
    };
    const Seen seen = withRemote([&](VlcRemote& remote, ClockOffset&) -> QCoro::Task<Seen> {
        Seen seen;
        VlcRemoteTestAccess::setSession(remote, saved());
        // Taken before the call, so the first gap measured below includes all the time the remote
        // needed to start.
        seen.scheduled = monotonicSeconds();
        remote.scheduleReconnect();
        // Nothing is awaited between scheduleReconnect and these three reads, so they show what
        // the call itself sets, before any answer can arrive.
        seen.during = remote.connectionState();
        seen.duringStatus = remote.statusMessage();
        seen.runningDuring = VlcRemoteTestAccess::recoveryRunning(remote);
        // The delays alone add up to 2 + 5 + 10 = 17 s; the rest of the limit is room for the
        // attempts and a slow machine.
        co_await waitUntil([&] { return remote.statusMessage() == offline; }, 60s);
        seen.after = remote.connectionState();
        seen.afterStatus = remote.statusMessage();
        seen.runningAfter = VlcRemoteTestAccess::recoveryRunning(remote);
        seen.error = remote.errorMessage();
        co_return seen;
    });
    EXPECT_EQ(seen.during, VlcConnectionState::connecting);
    EXPECT_EQ(seen.duringStatus, u"Reconnecting to VLC using the saved pairing…"_s);
    EXPECT_TRUE(seen.runningDuring);
    EXPECT_EQ(seen.after, VlcConnectionState::unavailable);
    EXPECT_EQ(seen.afterStatus, offline);
    EXPECT_FALSE(seen.runningAfter);
    // The last attempt's error remains beside the offline line; giving up does not clear it.
    EXPECT_EQ(seen.error, sentence(VlcProtocolError::invalidResponse));
    const QList<double> times = attempts();
    // One attempt at once and one after each of the three delays. It has to be an ASSERT, since
    // the lines below index up to times[3].
    ASSERT_EQ(times.size(), 4);
    EXPECT_LT(times[0] - seen.scheduled, 2.0);
    const double delays[] = {2, 5, 10};
    for (int i = 0; i < 3; ++i) {
        const double gap = times[i + 1] - times[i];
        // For the second delay, 5 s, the gap must lie from 4.95 up to 9 s. The small allowance
        // below covers jitter in when a request is logged, the larger one above the previous
        // attempt's own duration and a busy machine.
        EXPECT_GE(gap, delays[i] - 0.05) << i;
        EXPECT_LT(gap, delays[i] + 4) << i;
    }
}

TEST_F(VlcRecoveryRigTest, SchedulingAgainRestartsTheScheduleAndARefusedPairingEndsIt)
{
    startTV();
    // An error answer keeps the schedule going, whereas a refused pairing would end it; the first
    // half needs it alive.
    tv->inject(u"/longpolling"_s, {{u"status"_s, 500}});
    struct Seen {
        QList<double> restarted;
        VlcConnectionState refused{};
        QString refusedStatus;
        int refusedAttempts = 0;
        bool runningAfterRefusal = true;
    };
    const Seen seen = withRemote([&](VlcRemote& remote, ClockOffset&) -> QCoro::Task<Seen> {
        Seen seen;
        VlcRemoteTestAccess::setSession(remote, saved());
        remote.scheduleReconnect();
        co_await waitUntil([&] { return attempts().size() == 1; }, 10s);
        // Puts the second call halfway into the first schedule's 2 s delay. Attempts are then due
        // at about 0, 1 and 3 s; a first schedule that was still alive would add one at 2 s.
        co_await sleepFor(1s, {});
        // The first schedule's next attempt would come a second from now; the new one tries at
        // once and then 2 seconds after that.
        remote.scheduleReconnect();
        co_await waitUntil([&] { return attempts().size() >= 3; }, 15s);
        // Long enough to catch a leftover attempt and too short for a regular one. If the old
        // schedule lived on, the third attempt would be its own at 2 s and the new schedule's at 3
        // s would fall into this wait, making four. The new schedule's next is due only 5 s after
        // its second.
        co_await sleepFor(1500ms, {});
        seen.restarted = attempts();
        // Stops the first half's schedule, so that none of its attempts gets into the second
        // half's count.
        remote.suspend(false);

        // VLC refuses the saved pairing: the schedule ends at once, with the pairing prompt.
        tv->inject(u"/longpolling"_s, {});
        // The fake answers for itself again, and as this test never adds the token to its
        // sessions, the check is refused. The cleared log lets refusedAttempts count from here.
        tv->clearLog();
        remote.scheduleReconnect();
        co_await waitUntil([&] { return remote.connectionState() == VlcConnectionState::pairingRequired; }, 10s);
        // Longer than the schedule's first delay of 2 s, so a schedule that outlived the refusal
        // would show up as a second attempt.
        co_await sleepFor(3s, {});
        seen.refused = remote.connectionState();
        seen.refusedStatus = remote.statusMessage();
        seen.refusedAttempts = attempts().size();
        seen.runningAfterRefusal = VlcRemoteTestAccess::recoveryRunning(remote);
        co_return seen;
    });
    ASSERT_EQ(seen.restarted.size(), 3);
    // The first gap comes from the 1 s sleep and has to stay clear of 2 s, which the old schedule
    // would have given. The second gap shows that the 2 s delay now counts from the restarted
    // schedule's own first attempt.
    EXPECT_GE(seen.restarted[1] - seen.restarted[0], 0.9);
    EXPECT_LT(seen.restarted[1] - seen.restarted[0], 1.9);
    EXPECT_GE(seen.restarted[2] - seen.restarted[1], 1.95);
    EXPECT_EQ(seen.refused, VlcConnectionState::pairingRequired);
    EXPECT_NE(seen.refusedStatus, offline);
    EXPECT_EQ(seen.refusedAttempts, 1);
    EXPECT_FALSE(seen.runningAfterRefusal);
}

TEST_F(VlcRecoveryRigTest, AReconnectAskedForWhileTheSavedPairingIsReadUsesItOnceRead)
{
    startTV();
    tv->addSession(QString::fromLatin1(androidToken));
    // Stored before withRemote supplies the remote, which has to find the pairing by itself: this
    // test never calls setSession.
    ASSERT_EQ(SecretServiceSession::secretTool(QStringList{u"store"_s, u"--label=TV"_s} + keychainItem, saved().toJSON()), 0);
    // Has to be set before withRemote, because the body checks in its first lines that the read is
    // still running.
    readSavedPairingInBackground = true;
    struct Seen {
        bool readingAtFirst = false, pairedAtFirst = true, waitingToReconnect = false;
        VlcConnectionState after{};
        std::optional<VlcSession> session;
    };
    const Seen seen = withRemote([&](VlcRemote& remote, ClockOffset&) -> QCoro::Task<Seen> {
        Seen seen;
        // The read answers from the event loop at the earliest, so it is still under way here.
        seen.readingAtFirst = remote.isReadingSavedPairing();
        seen.pairedAtFirst = remote.isPaired();
        // There is no session yet, but unlike in the unpaired case of the next test the request is
        // kept: the flag read below remembers it until the stored pairing has arrived.
        remote.scheduleReconnect();
        seen.waitingToReconnect = VlcRemoteTestAccess::reconnectAfterPairingRead(remote);
        co_await waitUntil([&] { return remote.connectionState() == VlcConnectionState::connected; }, 20s);
        seen.after = remote.connectionState();
        seen.session = remote.session();
        co_return seen;
    });
    EXPECT_TRUE(seen.readingAtFirst);
    EXPECT_FALSE(seen.pairedAtFirst);
    EXPECT_TRUE(seen.waitingToReconnect);
    EXPECT_EQ(seen.after, VlcConnectionState::connected);
    EXPECT_EQ(seen.session, saved());
    // The remembered request leads to a single session check, not to one for the request and
    // another for the finished read.
    EXPECT_EQ(attempts().size(), 1);
    // The checks after the store are EXPECTs, so this line is reached and the stored item removed
    // even when one of them fails.
    SecretServiceSession::secretTool(QStringList{u"clear"_s} + keychainItem);
}

TEST_F(VlcRecoveryRigTest, NothingIsScheduledWithoutAPairingOrWhileAPromptIsOpen)
{
    startTV();
    struct Seen {
        VlcConnectionState unpaired{}, prompted{};
        QString unpairedStatus;
        bool anyTask = true;
    };
    const Seen seen = withRemote([&](VlcRemote& remote, ClockOffset&) -> QCoro::Task<Seen> {
        Seen seen;
        // With no pairing there is nothing to reconnect to: the state and the initial status must
        // stay as they were, not change to a reconnecting line.
        remote.scheduleReconnect();
        seen.unpaired = remote.connectionState();
        seen.unpairedStatus = remote.statusMessage();
        seen.anyTask = VlcRemoteTestAccess::recoveryRunning(remote);
        VlcRemoteTestAccess::setSession(remote, saved());
        // A second TV at another address that has no token yet, as when its certificate is still
        // to be accepted. A saved pairing exists by now, so the open prompt is what has to hold
        // the schedule back.
        VlcSession other = saved();
        other.origin = QUrl(u"https://10.203.0.9:8443"_s);
        other.token.reset();
        VlcRemoteTestAccess::raiseTrustRequest(remote, other);
        remote.scheduleReconnect();
        seen.prompted = remote.connectionState();
        // Keeps the finding of the first half, so a task started in either half fails the one
        // check.
        seen.anyTask = seen.anyTask || VlcRemoteTestAccess::recoveryRunning(remote);
        // A first attempt goes out at once, so half a second is enough for one started by mistake
        // to appear in the log.
        co_await sleepFor(500ms, {});
        co_return seen;
    });
    EXPECT_EQ(seen.unpaired, VlcConnectionState::unpaired);
    EXPECT_EQ(seen.unpairedStatus, VlcRemote::initialStatus);
    EXPECT_EQ(seen.prompted, VlcConnectionState::trustRequired);
    EXPECT_FALSE(seen.anyTask);
    EXPECT_EQ(attempts().size(), 0);
}

TEST_F(VlcRecoveryRigTest, SuspensionStopsEverythingAndSaysWhy)
{
    startTV();
    tv->addSession(QString::fromLatin1(androidToken));
    // Overrides the zero hold of startTV: the poll stays open for 20 s, so an operation that ends
    // sooner was ended by the suspension.
    tv->set({{u"longPollHold"_s, 20.0}});
    struct Case {
        const char* name;
        bool paired;
        bool forSleep;
        VlcConnectionState state;
        QString status;
    };
    const QList<Case> cases{
        {"asleep", true, true, VlcConnectionState::sleeping, u"Corvane will reconnect to VLC after the computer wakes."_s},
        {"network gone", true, false, VlcConnectionState::unavailable, u"Waiting for the local network. Your TV pairing is saved."_s},
        {"not paired", false, true, VlcConnectionState::unpaired, VlcRemote::initialStatus},
    };
    struct Seen {
        VlcConnectionState state{};
        QString status;
        // The opposite of the expected values, so a field that is left unset fails.
        bool busy = true, showing = true;
        std::size_t requests = 1;
    };
    const QList<Seen> seen = withRemote([&](VlcRemote& remote, ClockOffset&) -> QCoro::Task<QList<Seen>> {
        QList<Seen> all;
        for (const Case& c : cases) {
            VlcRemoteTestAccess::setSession(remote, c.paired ? std::optional(saved()) : std::nullopt);
            // Gives the remote something to show in every case, the unpaired one included, so its
            // absence afterwards is the work of suspend.
            VlcRemoteTestAccess::setNowPlaying(remote, {QUrl(u"http://10.203.0.1:8765/library/a/b.mp4"_s), 1, 10, true});
            // An operation holds VLC's long poll when the computer sleeps.
            std::optional<QCoro::Task<void>> holding;
            if (c.paired) {
                // Kept instead of awaited. A QCoro task starts running when it is created, so the
                // poll goes out while this body goes on to suspend the remote.
                holding = VlcRemoteTestAccess::perform(remote, true, [&](std::stop_token) -> QCoro::Task<void> {
                    co_await VlcRemoteTestAccess::authenticated(remote, u"/longpolling"_s);
                });
                // Time for the request to reach the TV and be held there; the remote is then truly
                // busy when it is suspended.
                co_await sleepFor(300ms, {});
            }
            // The state is read right after the call with nothing awaited between, so the
            // operation and its request must be gone by the time suspend returns.
            remote.suspend(c.forSleep);
            all << Seen{remote.connectionState(), remote.statusMessage(), remote.isBusy(), remote.nowPlaying().has_value(),
                        VlcRemoteTestAccess::pendingRequests(remote)};
            // The operation finishes once its request has been dropped. It has to be over before
            // the next case uses the same remote.
            if (holding)
                co_await std::move(*holding);
        }
        co_return all;
    });
    ASSERT_EQ(seen.size(), cases.size());
    for (qsizetype i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(seen[i].state, cases[i].state);
        EXPECT_EQ(seen[i].status, cases[i].status);
        EXPECT_FALSE(seen[i].busy);
        EXPECT_FALSE(seen[i].showing);
        EXPECT_EQ(seen[i].requests, 0u);
    }
}

TEST_F(VlcRecoveryRigTest, SuspensionDuringPairingOrAPromptAsksAgainAfterwards)
{
    startTV();
    tv->addSession(QString::fromLatin1(androidToken));
    struct Seen {
        QString android, vega, prompt;
        bool revisionRenewed = false, challengeReady = true;
        VlcConnectionState promptState{};
        bool promptGone = false, recovering = false;
    };
    const Seen seen = withRemote([&](VlcRemote& remote, ClockOffset&) -> QCoro::Task<Seen> {
        Seen seen;
        // An android pairing waiting for its code.
        VlcSession candidate = saved();
        // A candidate without a token is a TV whose pairing has begun but is not complete.
        candidate.token.reset();
        VlcRemoteTestAccess::setCandidate(remote, candidate);
        co_await remote.reconnect(); // no saved pairing: Reconnect starts pairing
        seen.challengeReady = remote.pairingChallengeReady();
        // Read on both sides of suspend with nothing awaited between, so a new value can come only
        // from that call.
        const QUuid revision = remote.pairingChallengeRevision();
        remote.suspend(false);
        seen.android = remote.statusMessage();
        seen.revisionRenewed = revision != remote.pairingChallengeRevision();
        seen.challengeReady = seen.challengeReady && remote.pairingChallengeReady();
        // The same TV with the other kind. The advice differs: an android code has to be requested
        // again, while the PIN is to be read from the TV. Although suspend is told it is for
        // sleep, the pairing text wins over the sleep line.
        VlcSession vega = candidate;
        vega.kind = VlcKind::vega;
        VlcRemoteTestAccess::setCandidate(remote, vega);
        remote.suspend(true);
        seen.vega = remote.statusMessage();

        // A certificate prompt for another TV while a pairing is saved.
        VlcRemoteTestAccess::setSession(remote, saved());
        VlcSession other = saved();
        other.origin = QUrl(u"https://10.203.0.9:8443"_s);
        other.token.reset();
        VlcRemoteTestAccess::raiseTrustRequest(remote, other);
        // The prompt is withdrawn and, as a pairing is saved, the background reconnect begins at
        // once. The remote therefore reports connecting, not the sleeping state that a suspension
        // without a prompt leads to.
        remote.suspend(true);
        seen.prompt = remote.statusMessage();
        seen.promptState = remote.connectionState();
        seen.promptGone = !remote.trustRequest();
        seen.recovering = VlcRemoteTestAccess::recoveryRunning(remote);
        // The token is among the fake's sessions, so the recovery can succeed; waiting here lets
        // it finish before the body ends.
        co_await waitUntil([&] { return remote.connectionState() == VlcConnectionState::connected; }, 10s);
        co_return seen;
    });
    EXPECT_EQ(seen.android, u"The network changed during pairing. Request a new code after reconnecting."_s);
    EXPECT_TRUE(seen.revisionRenewed);
    EXPECT_FALSE(seen.challengeReady);
    EXPECT_EQ(seen.vega, u"The network changed during pairing. Check the current PIN on the TV after reconnecting."_s);
    EXPECT_EQ(seen.prompt, u"The network changed. Connect again to verify the TV."_s);
    EXPECT_EQ(seen.promptState, VlcConnectionState::connecting);
    EXPECT_TRUE(seen.promptGone);
    EXPECT_TRUE(seen.recovering);
    // The one request came from the Reconnect above; suspending did not ask for another code on
    // its own.
    EXPECT_EQ(tv->requests(u"/code"_s).size(), 1);
}

// Remote Access switched off on the TV and on again. VLC keeps its sessions on disk, so the user's
// Reconnect reaches it at once and the saved pairing goes on; a VLC whose data was cleared no
// longer knows the session, and the panel asks for pairing with that one fact, not with the
// reconnect's or the offline line beside it.
TEST_F(VlcRecoveryRigTest, ReconnectAfterVLCsServerRestartedReachesItAtOnce)
{
    startTV();
    tv->addSession(QString::fromLatin1(androidToken));
    struct Case {
        const char* name;
        bool forgotten;   // VLC's data cleared while its server was off
        bool afterOffline; // Reconnect chosen once the background schedule gave up
    };
    const QList<Case> cases{{"sessions kept", false, false}, {"sessions kept, offline first", false, true},
                            {"sessions forgotten", true, false}};
    struct Seen {
        VlcConnectionState before{}, after{};
        QString beforeStatus, afterStatus;
        std::optional<QString> error;
        bool paired = false, pairingRequired = false;
        QList<double> reached; // VLC's session checks while Reconnect ran
    };
    const QList<Seen> seen = withRemote([&](VlcRemote& remote, ClockOffset&) -> QCoro::Task<QList<Seen>> {
        QList<Seen> all;
        for (const Case& c : cases) {
            Seen seen;
            // Each case sets the pairing anew and connects through the ordinary reconnect, so that
            // what an earlier case left behind does not count.
            VlcRemoteTestAccess::setSession(remote, saved());
            remote.scheduleReconnect();
            co_await waitUntil([&] { return remote.connectionState() == VlcConnectionState::connected; }, 10s);
            tv->stopServer();
            // The playback poll meets the closed server: the background reconnect begins.
            while (remote.connectionState() == VlcConnectionState::connected)
                co_await remote.playbackState();
            // Two moments for the user to choose Reconnect: after the schedule has given up, which
            // takes at least its 17 s of delays, or as soon as an error shows, with the schedule
            // still under way.
            if (c.afterOffline)
                co_await waitUntil([&] { return remote.statusMessage() == offline; }, 60s);
            else
                co_await waitUntil([&] { return remote.errorMessage().has_value(); }, 10s);
            // Done while the server is still off, so no attempt can reach a TV that knows the old
            // session.
            if (c.forgotten)
                tv->expireSessions();
            tv->startServer();
            // From here to Reconnect nothing is awaited, so the background schedule gets no turn
            // in between and the log holds just the checks made while Reconnect ran.
            tv->clearLog();
            seen.before = remote.connectionState();
            seen.beforeStatus = remote.statusMessage();
            co_await remote.reconnect();
            seen.reached = attempts();
            seen.after = remote.connectionState();
            seen.afterStatus = remote.statusMessage();
            seen.error = remote.errorMessage();
            seen.paired = remote.isPaired();
            seen.pairingRequired = remote.pairingRequired();
            all << seen;
            remote.suspend(false);
            // Gives the token back after a case that forgot it; otherwise the order of the cases
            // would matter, as each begins by connecting with it.
            tv->addSession(QString::fromLatin1(androidToken));
        }
        co_return all;
    });
    ASSERT_EQ(seen.size(), cases.size());
    for (qsizetype i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const Seen& s = seen[i];
        EXPECT_NE(s.before, VlcConnectionState::connected);
        // Reconnect takes over from the schedule rather than running beside it, which would show
        // as a second check.
        EXPECT_EQ(s.reached.size(), 1);
        if (!cases[i].forgotten) {
            EXPECT_EQ(s.after, VlcConnectionState::connected);
            EXPECT_TRUE(s.paired);
            EXPECT_EQ(s.afterStatus, u"Reconnected to VLC using the saved pairing."_s);
            // The error the closed server caused must be gone once the connection is back.
            EXPECT_EQ(s.error, std::nullopt);
            continue;
        }
        EXPECT_EQ(s.after, VlcConnectionState::pairingRequired);
        // The pairing itself is dropped on the refusal, not just marked as failing, while
        // pairingRequired keeps the prompt up.
        EXPECT_FALSE(s.paired);
        EXPECT_TRUE(s.pairingRequired);
        EXPECT_EQ(s.afterStatus, u"VLC\u2019s saved pairing expired."_s);
    }
}

// An operation still waiting for an answer that will not come (a command VLC holds) does not
// hold the user's Reconnect back: Reconnect drops it and asks VLC at once.
TEST_F(VlcRecoveryRigTest, ReconnectDropsAnOperationStillWaitingForVLC)
{
    startTV();
    tv->addSession(QString::fromLatin1(androidToken));
    // Only the command is delayed. The session check that Reconnect makes uses another path and is
    // answered normally.
    tv->inject(u"/playback-event"_s, {{u"status"_s, 200}, {u"delay"_s, 20}});
    struct Seen {
        bool busyBefore = false;
        QList<double> reached; // VLC's session checks while Reconnect ran
        VlcConnectionState after{};
    };
    const Seen seen = withRemote([&](VlcRemote& remote, ClockOffset&) -> QCoro::Task<Seen> {
        Seen seen;
        VlcRemoteTestAccess::setSession(remote, saved());
        // Set by hand instead of by connecting, which would itself put a session check in the log
        // and spoil the count.
        VlcRemoteTestAccess::setConnectionState(remote, VlcConnectionState::connected);
        QCoro::Task<void> holding = VlcRemoteTestAccess::perform(remote, false, [&](std::stop_token) -> QCoro::Task<void> {
            co_await VlcRemoteTestAccess::authenticated(remote, u"/playback-event?message=play"_s);
        });
        // The command must have arrived at the TV, so that Reconnect meets an operation truly
        // waiting for its answer.
        co_await waitUntil([&] { return !tv->requests(u"/playback-event"_s).isEmpty(); }, 10s);
        seen.busyBefore = remote.isBusy();
        co_await remote.reconnect();
        seen.reached = attempts();
        seen.after = remote.connectionState();
        // Reconnect has dropped the request, so this returns without the 20 s delay. The task is
        // awaited because its lambda refers to locals of this body.
        co_await std::move(holding);
        co_return seen;
    });
    EXPECT_TRUE(seen.busyBefore);
    EXPECT_EQ(seen.reached.size(), 1);
    EXPECT_EQ(seen.after, VlcConnectionState::connected);
}

} // namespace
} // namespace corvane::test
