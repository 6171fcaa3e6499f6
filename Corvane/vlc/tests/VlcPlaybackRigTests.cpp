// Playing on the TV against the fake TV with a saved, connected pairing: sends with and
// without a resume position, the transport commands as VLC receives them, the gates that
// refuse them, and taking VLC off media that is about to disappear.

#include "Corvane/vlc/tests/FakeTVRigTest.h"

#include "tests/support/QtPrinting.h"

#include <QJsonArray>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace corvane::test {
namespace {

const QUrl movie(u"http://10.203.0.1:8765/library/item-0000000000000001000000000000000a/Movie%20Night.mp4"_s);
const QUrl other(u"http://10.203.0.1:8765/library/item-0000000000000002000000000000000b/Other.mp4"_s);
const QUrl mirror(u"http://10.203.0.1:8765/mirror/0f8fad5b/stream.ts"_s);

// Each test must call startTV() before using any other helper, because they all reach the fake
// through tv, which that call creates. A test can therefore choose the kind of TV it needs first.
// connectTo() then gives the remote its side of the same pairing.
class VlcPlaybackRigTest : public FakeTVRigTest {
protected:
    // The session added here must carry the same token that connectTo() later hands to the remote,
    // so mode and kind have to agree: android with androidToken, vega with vegaToken.
    void startTV(FakeTV::Mode mode = FakeTV::Mode::android)
    {
        tv = std::make_unique<FakeTV>(*rig, folder.path(), mode);
        tv->addSession(QString::fromLatin1(mode == FakeTV::Mode::android ? androidToken : vegaToken));
        tv->set({{u"longPollHold"_s, 0.0}});
    }

    // Paired and connected, as after a successful connect.
    void connectTo(VlcRemote& remote, VlcKind kind) const
    {
        // The session goes in before the state, and no pairing request is made. The certificate
        // fingerprint comes from the running fake, so the TV must have been started already.
        VlcRemoteTestAccess::setSession(remote, VlcSession{QUrl(tv->httpsOrigin()), tv->certificate().fingerprint, kind,
                                                           QString::fromLatin1(kind == VlcKind::android ? androidToken : vegaToken)});
        VlcRemoteTestAccess::setConnectionState(remote, VlcConnectionState::connected);
    }

    // What VLC on the TV shows (positions in seconds).
    void show(const QUrl& uri, bool playing, double position, double duration) const
    {
        // Seconds become whole milliseconds, so 30 is reported as 30000. The address is written
        // fully encoded because a plain toString() would turn the %20 in movie into a space, and
        // VlcProtocol refuses an address that contains one.
        tv->set({{u"player"_s, QJsonObject{{u"uri"_s, uri.toString(QUrl::FullyEncoded)}, {u"playing"_s, playing},
                                           {u"progress"_s, qint64(position * 1000)}, {u"duration"_s, qint64(duration * 1000)}}}});
    }

    // The commands VLC received, as "message" or "message id".
    QStringList received() const
    {
        // The fake's list keeps growing during a test, so a caller interested in one command has
        // to compare with the length it had before. A seek reads as "set-progress 42000", and a
        // message without a text id stands alone, as in "pause".
        QStringList list;
        for (const QJsonValue& entry : tv->state()[u"played"_s].toArray()) {
            const QJsonValue id = entry[u"id"_s];
            list << entry[u"message"_s].toString() + (id.isString() ? u" "_s + id.toString() : QString());
        }
        return list;
    }
    // Request paths below the TV, in order, long polls left out.
    QStringList paths() const
    {
        // Paths keep their query, so entries can be compared directly with what
        // VlcProtocol::commandPath() returns. Log entries that have no path are skipped.
        QStringList list;
        for (const QJsonValue& entry : tv->log()) {
            const QString path = entry[u"path"_s].toString();
            if (!path.isEmpty() && path != u"/longpolling"_s)
                list << path;
        }
        return list;
    }
};

TEST_F(VlcPlaybackRigTest, PlayHandsTheURLToVLCAndResumesOnce)
{
    startTV();
    struct Seen {
        // staleRevisionSent and resumePending start as true, sent and canRecord as false. Each is
        // the opposite of what the test expects, so a value that never gets filled in fails its
        // check.
        bool httpsRefused = true, staleRevisionSent = true;
        std::optional<QString> httpsError;
        QList<bool> armed;
        bool sent = false;
        std::optional<QUrl> lastSent;
        QString status;
        std::optional<VlcPlaybackState> shown;
        bool resumePending = true, canRecord = false;
    };
    // The coroutine only collects values, and the checks run after it has finished. GoogleTest's
    // ASSERT macros contain a plain return, which a coroutine may not have.
    const Seen seen = withRemote([&](VlcRemote& remote, ClockOffset&) -> QCoro::Task<Seen> {
        Seen seen;
        connectTo(remote, VlcKind::android);
        QUrl https = movie;
        https.setScheme(u"https"_s);
        seen.httpsRefused = !(co_await remote.play(https));
        seen.httpsError = remote.errorMessage();
        // A freshly made id cannot match the remote's current pairing, so this play stands for a
        // request left over from an earlier pairing and must be refused.
        const std::optional<QUuid> earlier = QUuid::createUuid();
        const std::optional<double> none;
        seen.staleRevisionSent = co_await remote.play(movie, none, earlier);

        // Positions that arm no resume, then the largest that does.
        const QList<double> positions{0, -1, std::numeric_limits<double>::infinity(), std::nan(""), 2147483.648, 2147483.647};
        // 2147483.647 s is 2147483647 ms, the largest signed 32-bit number. One millisecond more
        // arms nothing, just like zero, a negative position, infinity and NaN. The last pass
        // leaves a resume pending for other, which the later play of movie must replace rather
        // than send.
        for (const double position : positions) {
            const std::optional<double> resumeAt = position;
            co_await remote.play(other, resumeAt);
            seen.armed << VlcRemoteTestAccess::pendingResume(remote).has_value();
            // Each pass overwrites the text, so the one checked below belongs to the last play of
            // other, the one that armed a resume.
            seen.status = remote.statusMessage();
        }

        // VLC reports the new item; the resume seek goes out once and is confirmed.
        tv->set({{u"player"_s, QJsonValue()}});
        const std::optional<QUuid> revision = remote.pairingRevision();
        const std::optional<double> resumeAt = 42.0;
        // This time the revision is the current one, so the play is accepted. No playbackState()
        // call follows: by the time play() returns it must have read VLC's report, sent the seek
        // and seen it confirmed, since the next lines read the results straight away.
        seen.sent = co_await remote.play(movie, resumeAt, revision);
        seen.lastSent = remote.lastSentURL();
        seen.shown = remote.nowPlaying();
        seen.resumePending = VlcRemoteTestAccess::pendingResume(remote).has_value();
        seen.canRecord = remote.canRecordCurrentPosition();
        co_return seen;
    });
    EXPECT_TRUE(seen.httpsRefused);
    EXPECT_EQ(seen.httpsError, sentence(VlcProtocolError::invalidAddress));
    EXPECT_FALSE(seen.staleRevisionSent);
    EXPECT_EQ(seen.armed, (QList<bool>{false, false, false, false, false, true}));
    EXPECT_TRUE(seen.sent);
    EXPECT_EQ(seen.lastSent, movie);
    EXPECT_EQ(seen.status, u"Sent to VLC. Waiting for the TV to confirm playback."_s);
    ASSERT_TRUE(seen.shown);
    EXPECT_NEAR(seen.shown->positionSeconds, 42, 1);
    EXPECT_FALSE(seen.resumePending);
    EXPECT_TRUE(seen.canRecord);

    // One send for each accepted play (the refused ones sent nothing), one resume seek.
    const QStringList sent = received();
    EXPECT_EQ(sent.count(u"play-url "_s + other.toString(QUrl::FullyEncoded)), 1) << sent.join(u", "_s).toStdString();
    // The filter looks at seeks for the whole test, so it also proves that the resume armed for
    // other at 2147483.647 s never went out.
    EXPECT_EQ(sent.filter(u"set-progress"_s), QStringList{u"set-progress 42000"_s});
    // The question mark matters: /playback-event also begins with /play, and its requests must not
    // be counted as sends.
    const QJsonArray plays = tv->requests(u"/play?"_s);
    ASSERT_FALSE(plays.isEmpty());
    // The last send is the one for movie. Its address already contains %20, and form() escapes the
    // percent sign once more, so the name travels as Movie%2520Night.mp4 and VLC gets the encoded
    // address back after decoding the query once.
    const QJsonObject last = plays.last().toObject();
    EXPECT_EQ(last[u"method"_s].toString(), u"GET"_s);
    EXPECT_EQ(last[u"port"_s].toInt(), 8443);
    EXPECT_EQ(last[u"path"_s].toString(),
              u"/play?"_s + QString::fromLatin1(VlcProtocol::form({{u"id"_s, u"0"_s}, {u"path"_s, movie.toString(QUrl::FullyEncoded)}})));
}

TEST_F(VlcPlaybackRigTest, AnItemVLCShowsPausedIsToldToPlayAgain)
{
    startTV();
    struct Seen {
        QStringList paused, playing, stale;
    };
    const Seen seen = withRemote([&](VlcRemote& remote, ClockOffset& clock) -> QCoro::Task<Seen> {
        Seen seen;
        connectTo(remote, VlcKind::android);
        // The captures live in the lambda object, not in the coroutine it starts, so the object
        // has to outlive every task made from it. Keeping it as a named local that is awaited in
        // the same scope ensures that.
        const auto sendWhileShown = [&](bool playing, ClockOffset age) -> QCoro::Task<QStringList> {
            show(movie, playing, 30, 600);
            // This read gives the remote a state stamped with the present time. Only then does the
            // clock move, which ages the state, and the log is cleared so that it holds nothing
            // but the requests play() causes.
            co_await remote.playbackState();
            clock += age;
            tv->clearLog();
            co_await remote.play(movie);
            // Back to no offset, or the next round's state would be read under a shifted clock.
            clock = {};
            QStringList all;
            // An entry is the path without its query, a space, and the text after "message=".
            // "/playback-event?message=play" becomes "/playback-event play", while a request
            // without a message keeps the trailing space seen in the expected lists.
            for (const QJsonValue& entry : tv->log())
                all << entry[u"path"_s].toString().section(u'?', 0, 0) + u' ' + entry[u"path"_s].toString().section(u"message="_s, 1, 1);
            co_return all;
        };
        seen.paused = co_await sendWhileShown(false, {});
        seen.playing = co_await sendWhileShown(true, {});
        // 21 s is just past the 20 s for which a report counts as current, so a paused item this
        // old must not trigger a play command.
        seen.stale = co_await sendWhileShown(false, 21s);
        co_return seen;
    });
    // Paused and fresh: a status read, then play; playing, or older than 20 s: nothing more.
    EXPECT_EQ(seen.paused, (QStringList{u"/play "_s, u"/longpolling "_s, u"/playback-event play"_s, u"/longpolling "_s}));
    EXPECT_EQ(seen.playing, (QStringList{u"/play "_s, u"/longpolling "_s}));
    EXPECT_EQ(seen.stale, (QStringList{u"/play "_s, u"/longpolling "_s}));
}

TEST_F(VlcPlaybackRigTest, WiFiSharingTakesTheURLByPostAndOffersNoControls)
{
    startTV(FakeTV::Mode::vega);
    struct Seen {
        bool sent = false, armed = true;
        QString status, stopStatus;
        std::optional<QString> pauseError;
    };
    const Seen seen = withRemote([&](VlcRemote& remote, ClockOffset&) -> QCoro::Task<Seen> {
        Seen seen;
        connectTo(remote, VlcKind::vega);
        const std::optional<double> resumeAt = 42.0;
        // The position is a valid one that would arm a resume on Android. Here it must be dropped
        // without failing the send, because this kind has no seek to carry it out.
        seen.sent = co_await remote.play(movie, resumeAt);
        seen.armed = VlcRemoteTestAccess::pendingResume(remote).has_value();
        seen.status = remote.statusMessage();
        // The refusal comes from the remote itself: the last check of this test finds no
        // /playback-event request at the TV.
        co_await remote.pause();
        seen.pauseError = remote.errorMessage();
        // stop() is not awaited. It contacts nobody and just sets the status line, which can be
        // read at once.
        remote.stop();
        seen.stopStatus = remote.statusMessage();
        co_return seen;
    });
    EXPECT_TRUE(seen.sent);
    EXPECT_FALSE(seen.armed);
    EXPECT_EQ(seen.status, u"Sent to VLC. Use the Fire TV remote to control playback."_s);
    EXPECT_EQ(seen.pauseError, sentence(VlcProtocolError::unsupportedControl));
    EXPECT_EQ(seen.stopStatus, u"VLC’s TV sharing interfaces do not provide Stop. Stop playback with the Fire TV remote."_s);
    const QJsonArray posts = tv->requests(u"/url"_s);
    ASSERT_EQ(posts.size(), 1);
    EXPECT_EQ(posts[0][u"method"_s].toString(), u"POST"_s);
    // The token travels in the form body as "session", not in a user_session cookie as it does for
    // Android.
    EXPECT_EQ(posts[0][u"body"_s].toString(),
              QString::fromLatin1(VlcProtocol::form({{u"session"_s, QString::fromLatin1(vegaToken)},
                                                     {u"url"_s, movie.toString(QUrl::FullyEncoded)}})));
    EXPECT_EQ(tv->requests(u"/playback-event"_s).size(), 0);
}

TEST_F(VlcPlaybackRigTest, TransportCommandsReachVLCAsItExpectsThem)
{
    startTV();
    struct Step {
        // Holding a function rather than a task delays the command until its step runs. QCoro
        // tasks start as soon as they are created, so a table of tasks would send everything
        // before the first position was shown.
        std::function<QCoro::Task<void>(VlcRemote&)> command;
        double from; // position VLC reports before the command
        QString expected; // what VLC receives, empty for nothing
    };
    using R = VlcRemote;
    // Skips of exactly 10 s use VLC's own commands; other distances become a seek from the
    // reported position, so 50 - 10.5 gives 39500 ms. With a duration of 110 s, targets are held
    // between 0 and 110000: 100 + 30 ends at 110000 and 12 - 30 at 0. Fractions of a millisecond
    // are cut off, so 0.0009 s is 0. A skip that is not a finite number sends nothing.
    const QList<Step> steps{
        {[](R& r) { return r.pause(); }, 12, u"pause"_s},
        {[](R& r) { return r.resume(); }, 12, u"play"_s},
        {[](R& r) { return r.skip(-10); }, 50, u"previous10"_s},
        {[](R& r) { return r.skip(10); }, 50, u"next10"_s},
        {[](R& r) { return r.skip(-10.5); }, 50, u"set-progress 39500"_s},
        {[](R& r) { return r.seek(3.2); }, 12, u"set-progress 3200"_s},
        {[](R& r) { return r.seek(0.0009); }, 12, u"set-progress 0"_s},
        {[](R& r) { return r.seek(500); }, 12, u"set-progress 110000"_s},
        {[](R& r) { return r.skip(-30); }, 12, u"set-progress 0"_s},
        {[](R& r) { return r.skip(30); }, 100, u"set-progress 110000"_s},
        {[](R& r) { return r.skip(std::numeric_limits<double>::infinity()); }, 12, QString()},
        {[](R& r) { return r.skip(std::nan("")); }, 12, QString()},
    };
    struct Seen {
        QStringList received;
        QList<QString> statuses;
        QString staleSkip;
        int staleSent = -1;
        std::optional<QString> stalePause, mirrorSeek, mirrorSkip, forbidden;
        bool forbiddenFlag = false;
    };
    const Seen seen = withRemote([&](VlcRemote& remote, ClockOffset& clock) -> QCoro::Task<Seen> {
        Seen seen;
        connectTo(remote, VlcKind::android);
        for (const Step& step : steps) {
            show(movie, true, step.from, 110);
            // Every step needs a fresh report, both to pass the 20 s check and to give the skips
            // the position they count from.
            co_await remote.playbackState();
            // Commands from earlier steps remain in the fake's list, so what this step sent is
            // whatever comes after this length.
            const int before = tv->state()[u"played"_s].toArray().size();
            remote.stop(); // a known status line
            const QString statusBefore = remote.statusMessage();
            co_await step.command(remote);
            const QStringList all = received();
            seen.received << (all.size() > before ? all.mid(before).join(u", "_s) : QString());
            // An empty text means that the line set by stop() is still there, which is how a
            // command that did nothing shows itself.
            seen.statuses << (remote.statusMessage() == statusBefore ? QString() : remote.statusMessage());
        }
        // A state older than 20 seconds: no command goes out.
        show(movie, true, 12, 110);
        co_await remote.playbackState();
        const int sentBefore = received().size();
        clock += 21s;
        co_await remote.pause();
        seen.stalePause = remote.errorMessage();
        clock += 21s; // the pause's follow-up read brought news
        co_await remote.skip(5);
        // This covers both the pause and the skip, so zero proves that neither reached VLC.
        seen.staleSent = received().size() - sentBefore;
        // The refused skip is looked for in the status line, whereas the refused pause above is
        // read from errorMessage().
        seen.staleSkip = remote.statusMessage();
        clock = {};
        // The live mirror stream has no timeline.
        show(mirror, true, 12, 0);
        co_await remote.playbackState();
        // With a duration of 0 there is no range to seek in. Seek and skip are refused with
        // different errors, invalidState and stalePlayback, so they are recorded separately.
        co_await remote.seek(5);
        seen.mirrorSeek = remote.errorMessage();
        co_await remote.skip(10);
        seen.mirrorSkip = remote.errorMessage();
        // VLC's setting forbids control: 403, and the controls close.
        show(movie, true, 12, 110);
        co_await remote.playbackState();
        // The switch is set after the status read, so the remote still holds a fresh state that
        // permits control when pause() begins.
        tv->set({{u"controlForbidden"_s, true}});
        co_await remote.pause();
        seen.forbidden = remote.errorMessage();
        seen.forbiddenFlag = remote.playbackControlForbidden();
        co_return seen;
    });
    QStringList expected;
    for (const Step& step : steps)
        expected << step.expected;
    EXPECT_EQ(seen.received, expected);
    const QString sent = u"Playback command sent. Waiting for VLC’s updated position."_s;
    // The two empty entries belong to the infinite and NaN skips, which leave the earlier status
    // line alone.
    EXPECT_EQ(seen.statuses, (QList<QString>{sent, sent, sent, sent, sent, sent, sent, sent, sent, sent, QString(), QString()}));
    EXPECT_EQ(seen.stalePause, sentence(VlcProtocolError::stalePlayback));
    EXPECT_EQ(seen.staleSkip, sentence(VlcProtocolError::stalePlayback));
    EXPECT_EQ(seen.staleSent, 0);
    EXPECT_EQ(seen.mirrorSeek, sentence(VlcProtocolError::invalidState));
    EXPECT_EQ(seen.mirrorSkip, sentence(VlcProtocolError::stalePlayback));
    EXPECT_EQ(seen.forbidden, sentence(VlcProtocolError::controlsForbidden));
    EXPECT_TRUE(seen.forbiddenFlag);
    // Every command went over HTTPS as a GET with the session cookie.
    for (const QJsonValue& event : tv->requests(u"/playback-event"_s)) {
        EXPECT_EQ(event[u"port"_s].toInt(), 8443);
        EXPECT_EQ(event[u"method"_s].toString(), u"GET"_s);
        EXPECT_EQ(event[u"headers"_s][u"cookie"_s].toString(), u"user_session="_s + QString::fromLatin1(androidToken));
    }
}

TEST_F(VlcPlaybackRigTest, RemovalTakesVLCOffTheItemOrSaysWhyNot)
{
    startTV();
    const QString back = VlcProtocol::videoBackPath();
    // How the fake behaves once it has been asked to pause; follow means that it simply obeys.
    enum class Then { follow, ignorePause, stopAfterPause, forbidAfterPause };
    struct Case {
        const char* name;
        QUrl shown;
        ClockOffset age;
        Then then;
        bool otherRevision;
        VlcRemovalOutcome expected;
        QStringList sent; // paths after the first poll, long polls left out
    };
    const QString pause = VlcProtocol::commandPath(VlcTransportCommand::pause());
    // Back goes out only in the case where VLC is seen to have paused the item and still accepts
    // control. Otherwise Back might act on some other screen, so the sequence ends after the
    // pause, or before it if the item, the age of the report or the pairing does not fit.
    const QList<Case> cases{
        {"another item", other, {}, Then::follow, false, VlcRemovalOutcome::notShowing, {}},
        {"the item", movie, {}, Then::follow, false, VlcRemovalOutcome::pausedAndBack, {pause, back}},
        {"still playing after the pause", movie, {}, Then::ignorePause, false, VlcRemovalOutcome::mayStillBeShowing, {pause}},
        {"stopped after the pause", movie, {}, Then::stopAfterPause, false, VlcRemovalOutcome::notShowing, {pause}},
        {"control forbidden after the pause", movie, {}, Then::forbidAfterPause, false, VlcRemovalOutcome::mayStillBeShowing,
         {pause}},
        {"a report older than 20 s", movie, 21s, Then::follow, false, VlcRemovalOutcome::mayStillBeShowing, {}},
        {"another pairing", movie, {}, Then::follow, true, VlcRemovalOutcome::superseded, {}},
    };
    struct Seen {
        VlcRemovalOutcome outcome{};
        QStringList sent;
        QString status;
    };
    const QList<Seen> seen = withRemote([&](VlcRemote& remote, ClockOffset& clock) -> QCoro::Task<QList<Seen>> {
        QList<Seen> all;
        connectTo(remote, VlcKind::android);
        for (const Case& c : cases) {
            // Clears the canned answer that an ignorePause case leaves behind, which would
            // otherwise swallow the pause of the cases after it.
            tv->inject(u"/playback-event"_s, {});
            show(c.shown, true, 30, 600);
            // The remote must know what is shown before removal starts, and this read has to come
            // before clearLog() and before the clock moves, so that the age applies to this
            // report.
            co_await remote.playbackState();
            tv->clearLog();
            // The canned 200 is sent in place of the normal handling, so the pause looks accepted
            // while the player goes on playing. Success therefore has to be judged by the next
            // report, not by the answer.
            if (c.then == Then::ignorePause)
                tv->inject(u"/playback-event"_s, {{u"status"_s, 200}});
            // An empty play queue is VLC's way of saying that playback has ended. It waits for the
            // next long poll, which comes after the pause.
            if (c.then == Then::stopAfterPause)
                tv->queueMessage({{u"type"_s, u"play-queue"_s}, {u"medias"_s, QJsonArray()}});
            // The first message confirms the pause, the second withdraws control. The item is then
            // paused but Back can no longer be sent, so it may still be on the screen.
            if (c.then == Then::forbidAfterPause) {
                tv->queueMessage({{u"type"_s, u"now-playing"_s}, {u"uri"_s, movie.toString(QUrl::FullyEncoded)}, {u"playing"_s, false},
                                  {u"progress"_s, 30000}, {u"duration"_s, 600000}, {u"shouldShow"_s, true}});
                tv->queueMessage({{u"type"_s, u"playback-control-forbidden"_s}, {u"forbidden"_s, true}});
            }
            clock += c.age;
            remote.stop(); // a known status line
            const QString statusBefore = remote.statusMessage();
            // A random id never matches the current pairing, which makes the removal superseded
            // before anything is sent.
            const QUuid revision = c.otherRevision ? QUuid::createUuid() : remote.pairingRevision();
            const QUrl removed = movie;
            const VlcRemovalOutcome outcome = co_await remote.prepareForRemoval(removed, revision);
            clock = {};
            all << Seen{outcome, paths(), remote.statusMessage() == statusBefore ? QString() : remote.statusMessage()};
            // VLC allows control again.
            tv->queueMessage({{u"type"_s, u"playback-control-forbidden"_s}, {u"forbidden"_s, false}});
            // Collects the message just queued, so the next case starts with control allowed
            // again.
            co_await remote.playbackState();
        }
        co_return all;
    });
    // A hard stop here, because the loop below indexes both lists with the same number.
    ASSERT_EQ(seen.size(), cases.size());
    for (qsizetype i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(seen[i].outcome, cases[i].expected);
        EXPECT_EQ(seen[i].sent, cases[i].sent);
        EXPECT_EQ(seen[i].status, cases[i].expected == VlcRemovalOutcome::pausedAndBack
                                      ? u"Pause and Back were sent to VLC. If its video screen remains open, press Back on the TV remote."_s
                                      : QString());
    }
}

TEST_F(VlcPlaybackRigTest, WithoutControlRemovalActsAtOnceAndCancellingDropsEverything)
{
    startTV(FakeTV::Mode::vega);
    struct Seen {
        VlcRemovalOutcome vega{};
        VlcConnectionState savedState{}, unsavedState{}, connectedState{};
        bool busyAfter = true;
    };
    const Seen seen = withRemote([&](VlcRemote& remote, ClockOffset&) -> QCoro::Task<Seen> {
        Seen seen;
        connectTo(remote, VlcKind::vega);
        const QUrl removed = movie;
        const QUuid revision = remote.pairingRevision();
        // Without control there is nothing to send, and the item cannot be ruled out either, so
        // the cautious answer comes back at once.
        seen.vega = co_await remote.prepareForRemoval(removed, revision);

        // Cancelling turns connecting into saved while a session is stored, leaves connected as it
        // is, and turns connecting into unpaired once the session is gone. The session is
        // therefore removed only for the last round.
        VlcRemoteTestAccess::setConnectionState(remote, VlcConnectionState::connecting);
        remote.cancelPendingPlayback();
        seen.savedState = remote.connectionState();
        VlcRemoteTestAccess::setConnectionState(remote, VlcConnectionState::connected);
        remote.cancelPendingPlayback();
        seen.connectedState = remote.connectionState();
        // An operation in flight is dropped with the rest.
        tv->inject(u"/url"_s, {{u"delay"_s, 5.0}});
        // The task runs up to its first wait as soon as it is created, and the 5 s delay keeps its
        // request open, so the cancel on the next line hits a send in progress.
        auto sending = remote.play(removed);
        remote.cancelPendingPlayback();
        seen.busyAfter = remote.isBusy();
        // The dropped send is still awaited, so it ends while remote and removed exist. isBusy()
        // was read before this, to show that cancelling itself clears it.
        co_await std::move(sending);
        VlcRemoteTestAccess::setSession(remote, std::nullopt);
        VlcRemoteTestAccess::setConnectionState(remote, VlcConnectionState::connecting);
        remote.cancelPendingPlayback();
        seen.unsavedState = remote.connectionState();
        co_return seen;
    });
    EXPECT_EQ(seen.vega, VlcRemovalOutcome::mayStillBeShowing);
    EXPECT_EQ(tv->requests(u"/playback-event"_s).size(), 0);
    EXPECT_EQ(seen.savedState, VlcConnectionState::saved);
    EXPECT_EQ(seen.connectedState, VlcConnectionState::connected);
    EXPECT_FALSE(seen.busyAfter);
    EXPECT_EQ(seen.unsavedState, VlcConnectionState::unpaired);
}

} // namespace
} // namespace corvane::test
