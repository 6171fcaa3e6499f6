// The TV client's request layer against the fake TV in the rig's TV host: pinned requests with
// the session in VLC's form, session expiry on a 401 (keychain item deleted, flag durable),
// control refusals, one user operation at a time, and requests dropped on the spot.

#include "Corvane/vlc/tests/FakeTVRigTest.h"
#include "Corvane/vlc/tests/RigMediaServer.h"

#include "tests/support/QtPrinting.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace corvane::test {
namespace {

// Built outside the coroutines: g++ 12 cannot keep an initializer list in a coroutine frame.
QMap<QString, QString> challengeForm(const QString& challenge)
{
    return {{u"challenge"_s, challenge}};
}

class VlcRemoteRigTest : public FakeTVRigTest {
protected:
    // Takes the origin and fingerprint from the fake, so tv has to exist before the call. The
    // pinned certificate is thus the one the TV really presents, and the kind selects the matching
    // token.
    VlcSession session(VlcKind kind) const
    {
        return {QUrl(tv->httpsOrigin()), tv->certificate().fingerprint, kind,
                QString::fromLatin1(kind == VlcKind::android ? androidToken : vegaToken)};
    }

};

TEST_F(VlcRemoteRigTest, AnExpiredSessionDropsThePairingEverywhere)
{
    tv = std::make_unique<FakeTV>(*rig, folder.path());
    tv->addSession(QString::fromLatin1(androidToken));
    // The names under which the remote looks for its pairing. The same list serves to store the
    // item and, at the end, to prove it gone.
    const QStringList attributes{u"service"_s, VlcRemote::keychainService, u"account"_s, VlcRemote::keychainAccount};
    // Has to be in place before withRemote, since the remote restores this pairing by itself; the
    // test sets no session.
    ASSERT_EQ(SecretServiceSession::secretTool(QStringList{u"store"_s, u"--label=TV"_s} + attributes, session(VlcKind::android).toJSON()), 0);

    struct Seen {
        int firstStatus = 0;
        VlcConnectionState restored{}, after{};
        bool revisionChanged = false;
        std::optional<VlcSession> session, candidate;
        std::optional<QString> error;
    };
    const Seen seen = withRemote([&](VlcRemote& remote, ClockOffset&) -> QCoro::Task<Seen> {
        Seen seen;
        // Read before any request: a restored pairing counts as saved, not yet as connected.
        seen.restored = remote.connectionState();
        // Shows that the restored session works, so the failure that follows is due to the expiry
        // alone.
        seen.firstStatus = (co_await VlcRemoteTestAccess::authenticated(remote, u"/playback-event?message=play"_s)).status;
        tv->expireSessions();
        const QUuid revision = remote.pairingRevision();
        // On its own, authenticated would throw the expiry into this body. Run inside perform, the
        // failure ends as the remote's state and error message, which is where the panel finds it.
        co_await VlcRemoteTestAccess::perform(remote, true, [&](std::stop_token) -> QCoro::Task<void> {
            co_await VlcRemoteTestAccess::authenticated(remote, u"/playback-event?message=pause"_s);
        });
        seen.after = remote.connectionState();
        seen.revisionChanged = remote.pairingRevision() != revision;
        seen.session = remote.session();
        // The expired session lives on as a candidate: the TV and its pinned fingerprint are kept
        // and just the token is taken out, so pairing again can start from the TV already known.
        seen.candidate = VlcRemoteTestAccess::candidate(remote);
        seen.error = remote.errorMessage();
        co_return seen;
    });
    EXPECT_EQ(seen.restored, VlcConnectionState::saved);
    EXPECT_EQ(seen.firstStatus, 200);
    EXPECT_EQ(seen.after, VlcConnectionState::pairingRequired);
    EXPECT_TRUE(seen.revisionChanged);
    EXPECT_EQ(seen.session, std::nullopt);
    // An ASSERT, because the next two lines dereference the candidate.
    ASSERT_TRUE(seen.candidate);
    EXPECT_EQ(seen.candidate->token, std::nullopt);
    EXPECT_EQ(seen.candidate->fingerprint, tv->certificate().fingerprint);
    EXPECT_EQ(seen.error, sentence(VlcProtocolError::pairingRequired));
    // The flag is on disk, and the item is gone.
    EXPECT_TRUE(vossik::UserDefaults(u"com.vossikhq.Corvane"_s, folder.path()).boolValue(VlcRemote::ignoreSavedPairingKey));
    // secret-tool's lookup exits with a status other than zero when nothing matches.
    EXPECT_NE(SecretServiceSession::secretTool(QStringList{u"lookup"_s} + attributes), 0);

    // Both requests went over HTTPS with the cookie VLC expects, as GETs without a body.
    const QJsonArray events = tv->requests(u"/playback-event"_s);
    // One command before the expiry and one after it. The second is logged with its cookie
    // although it was refused, and there is no third, so the command is not repeated after a 401.
    ASSERT_EQ(events.size(), 2);
    for (const QJsonValue& event : events) {
        EXPECT_EQ(event[u"port"_s].toInt(), 8443);
        EXPECT_EQ(event[u"method"_s].toString(), u"GET"_s);
        EXPECT_EQ(event[u"headers"_s][u"cookie"_s].toString(), u"user_session="_s + QString::fromLatin1(androidToken));
        EXPECT_EQ(event[u"body"_s].toString(), QString());
    }
}

TEST_F(VlcRemoteRigTest, RequestsAndAnswersAsVLCSpeaksThem)
{
    tv = std::make_unique<FakeTV>(*rig, folder.path());
    tv->addSession(QString::fromLatin1(androidToken));
    // The fake now refuses playback commands, as a TV does whose user has not allowed remote
    // control.
    tv->set({{u"controlForbidden"_s, true}});
    struct Seen {
        int codeStatus = 0;
        QByteArray challenge;
        std::optional<VlcProtocolError> forbidden, otherForbidden, badPath;
        bool controlFlag = false;
    };
    // A plain 403 on a path that has nothing to do with playback, to be told apart from the
    // refused command.
    tv->inject(u"/wsticket"_s, {{u"status"_s, 403}, {u"body"_s, u"no"_s}});
    const Seen seen = withRemote([&](VlcRemote& remote, ClockOffset&) -> QCoro::Task<Seen> {
        Seen seen;
        VlcRemoteTestAccess::setSession(remote, session(VlcKind::android));
        const auto pinned = CertificatePolicy::pinnedVLC(tv->certificate().fingerprint);
        // An empty map is still a form and puts a body on the wire, as the log check below shows.
        // That is different from passing no form at all, as the long poll further down does with
        // std::nullopt.
        const HTTPClientResponse code = co_await VlcRemoteTestAccess::request(remote, QUrl(tv->httpsOrigin()), u"/code"_s,
                                                                                QMap<QString, QString>{}, pinned);
        seen.codeStatus = code.status;
        seen.challenge = code.data;
        // The challenge goes back as the TV sent it. The answer is not needed; what counts is the
        // body the fake logs.
        co_await VlcRemoteTestAccess::request(remote, QUrl(tv->httpsOrigin()), u"/code"_s,
                                              challengeForm(QString::fromUtf8(code.data)), pinned);
        // The path is taken by value: as a coroutine parameter it is then copied into the frame
        // and outlives the caller's temporary. A protocol failure becomes a value, success becomes
        // nullopt, and any other exception passes through.
        const auto errorOf = [&](QString path) -> QCoro::Task<std::optional<VlcProtocolError>> {
            try {
                co_await VlcRemoteTestAccess::authenticated(remote, path);
            } catch (const Failure<VlcProtocolError>& failure) {
                co_return failure.code();
            }
            co_return std::nullopt;
        };
        seen.forbidden = co_await errorOf(u"/playback-event?message=pause"_s);
        // Read before the /wsticket request, so the flag can only stem from the refused command.
        seen.controlFlag = remote.playbackControlForbidden();
        seen.otherForbidden = co_await errorOf(u"/wsticket"_s);
        // In order: an empty path, one that URL rules read as the name of another host, a complete
        // address elsewhere, and one with a fragment. A session must not travel to a host other
        // than the paired TV.
        const QStringList badPaths{u""_s, u"//evil/x"_s, u"https://10.203.0.9:8443/x"_s, u"/a#b"_s};
        for (const QString& bad : badPaths) {
            const auto error = co_await errorOf(bad);
            if (error != VlcProtocolError::invalidAddress)
                seen.badPath = error;
        }
        co_return seen;
    });
    EXPECT_EQ(seen.codeStatus, 200);
    EXPECT_GE(seen.challenge.size(), 32);
    // A refusal means forbidden controls on the playback path only. The same kind of answer for
    // /wsticket is reported as an invalid response, so the user is not sent to a setting that is
    // not the cause.
    EXPECT_EQ(seen.forbidden, VlcProtocolError::controlsForbidden);
    EXPECT_TRUE(seen.controlFlag);
    EXPECT_EQ(seen.otherForbidden, VlcProtocolError::invalidResponse);
    EXPECT_EQ(seen.badPath, std::nullopt);

    // "/code" without fields: one "&" with the form type and its length; with the challenge: the form.
    const QJsonArray codes = tv->requests(u"/code"_s);
    ASSERT_EQ(codes.size(), 2);
    EXPECT_EQ(codes[0][u"body"_s].toString(), u"&"_s);
    EXPECT_EQ(codes[0][u"headers"_s][u"content-length"_s].toString(), u"1"_s);
    EXPECT_EQ(codes[0][u"headers"_s][u"content-type"_s].toString(), u"application/x-www-form-urlencoded"_s);
    // The expected body is built with the product's own form function, so a challenge with
    // reserved characters is compared in its encoded form.
    EXPECT_EQ(codes[1][u"body"_s].toString(),
              QString::fromLatin1(VlcProtocol::form({{u"challenge"_s, QString::fromUtf8(seen.challenge)}})));
    EXPECT_EQ(tv->requests(u"//"_s).size(), 0);
}

TEST_F(VlcRemoteRigTest, WiFiSharingSessionsTravelInTheForm)
{
    tv = std::make_unique<FakeTV>(*rig, folder.path(), FakeTV::Mode::vega);
    tv->addSession(QString::fromLatin1(vegaToken));
    const int status = withRemote([&](VlcRemote& remote, ClockOffset&) -> QCoro::Task<int> {
        // The kind stored in the session decides how the token travels: a cookie on a GET for
        // android, as the first test checks, a form field in a POST for vega.
        VlcRemoteTestAccess::setSession(remote, session(VlcKind::vega));
        co_return (co_await VlcRemoteTestAccess::authenticated(remote, u"/auth/check"_s)).status;
    });
    EXPECT_EQ(status, 200);
    const QJsonArray checks = tv->requests(u"/auth/check"_s);
    ASSERT_EQ(checks.size(), 1);
    EXPECT_EQ(checks[0][u"method"_s].toString(), u"POST"_s);
    EXPECT_EQ(checks[0][u"body"_s].toString(), u"session="_s + QString::fromLatin1(vegaToken));
    // The token must not be sent twice, once in the body and once as a cookie.
    EXPECT_FALSE(checks[0][u"headers"_s].toObject().contains(u"cookie"_s));
}

TEST_F(VlcRemoteRigTest, DroppedRequestsCloseTheirConnectionsAndOneOperationRuns)
{
    tv = std::make_unique<FakeTV>(*rig, folder.path());
    tv->addSession(QString::fromLatin1(androidToken));
    // The TV keeps the poll open for 20 s, which leaves ample time to tell a dropped request from
    // a finished one.
    tv->set({{u"longPollHold"_s, 20.0}});
    struct Seen {
        bool secondRan = false;
        bool busyWhileWaiting = false;
        double dropped = 0; // steady clock seconds
        // Starts at 1 so that the expected 0 must have been read from the remote.
        std::size_t pendingAfter = 1;
    };
    const Seen seen = withRemote([&](VlcRemote& remote, ClockOffset&) -> QCoro::Task<Seen> {
        Seen seen;
        VlcRemoteTestAccess::setSession(remote, session(VlcKind::android));
        // Not awaited yet: the QCoro task starts at once and occupies the remote's one place for a
        // user operation while the body continues.
        auto operation = VlcRemoteTestAccess::perform(remote, true, [&](std::stop_token stop) -> QCoro::Task<void> {
            // The 30 s given here exceed the TV's hold of 20 s, so this limit is not what ends the
            // poll.
            co_await VlcRemoteTestAccess::request(remote, QUrl(tv->httpsOrigin()), u"/longpolling"_s, std::nullopt,
                                                  CertificatePolicy::pinnedVLC(tv->certificate().fingerprint),
                                                  u"user_session="_s + QString::fromLatin1(androidToken), 30s, stop);
        });
        // Comes back without running its body because the first operation is still under way. It
        // is turned away, not queued: waiting for its turn would mean sitting out the poll.
        co_await VlcRemoteTestAccess::perform(remote, true, [&](std::stop_token) -> QCoro::Task<void> {
            seen.secondRan = true;
            co_return;
        });
        // Wait until the long poll is held by the TV, then drop everything.
        for (int i = 0; i < 400 && tv->requests(u"/longpolling"_s).isEmpty(); ++i)
            co_await sleepFor(25ms, {});
        // A little longer than the arrival in the log, so that the TV is well into holding the
        // poll when it is dropped.
        co_await sleepFor(200ms, {});
        seen.busyWhileWaiting = remote.isBusy();
        // Taken just before the drop, on the steady clock, to be compared with the time the fake
        // notes for the closed connection.
        seen.dropped = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        VlcRemoteTestAccess::invalidateRequests(remote);
        // Nothing is awaited after the drop, so the list has to be empty as soon as
        // invalidateRequests returns, not at some later turn of the event loop.
        seen.pendingAfter = VlcRemoteTestAccess::pendingRequests(remote);
        // The operation ends once its request is gone, and it has to end before the locals its
        // lambda refers to.
        co_await std::move(operation);
        co_return seen;
    });
    EXPECT_FALSE(seen.secondRan);
    EXPECT_TRUE(seen.busyWhileWaiting);
    EXPECT_EQ(seen.pendingAfter, 0u);
    QJsonArray closes;
    // The fake notices the close in its own time, so its state is asked up to 100 times, 20 ms
    // apart: about 2 s plus the time of the queries.
    for (int i = 0; i < 100 && closes.isEmpty(); ++i) {
        closes = tv->state()[u"closes"_s].toArray();
        QThread::msleep(20);
    }
    ASSERT_EQ(closes.size(), 1);
    // The TV would hold the poll for 20 s: a close well before that is the client's own doing.
    // The bound leaves room for a loaded machine.
    const double closedAfter = closes[0][u"time"_s].toDouble() - seen.dropped;
    EXPECT_LT(closedAfter, 2.0) << closedAfter;
    // The poll had been held for at least 0.2 s at the drop, so the TV's own end could come as
    // late as 19.8 s after it. The slightly negative bound allows for small differences between
    // the two readings of the clock.
    EXPECT_GT(closedAfter, -0.05) << closedAfter;
}

} // namespace
} // namespace corvane::test

namespace corvane::test {
namespace {

// The fake itself: what it must catch, and what it answers without a session.
TEST_F(NetRigTest, FakeTVCatchesWhatTheClientMustNeverDo)
{
    TemporaryFolder folder;
    FakeTV tv(*rig, folder.path());
    const QString http = tv.httpOrigin();
    // Throws the body away and prints just the status code, so the output can be compared with a
    // bare number. Each run is a process of its own with a single request.
    const auto curl = [&](const QStringList& arguments) {
        return rig->run(NetHost::server, u"curl"_s, QStringList{u"-s"_s, u"-o"_s, u"/dev/null"_s, u"-w"_s, u"%{http_code}"_s} + arguments);
    };
    // curl does not follow redirects unless told to, so the 301 itself is seen.
    EXPECT_EQ(curl({http + u"/"_s}).standardOutput, "301");
    EXPECT_EQ(curl({http + u"/longpolling"_s}).standardOutput, "401");
    // Breaks two rules in one request, a body over plain HTTP and the wrong content type, and
    // still gets a 200. The fake answers and merely notes the violation, so a test learns of it
    // only by asking for violations().
    EXPECT_EQ(curl({u"-X"_s, u"POST"_s, u"--data-binary"_s, u"&"_s, u"-H"_s, u"Content-Type: text/plain"_s, http + u"/code"_s}).standardOutput, "200");
    // The status is the ordinary one for an unknown session; that the cookie went over plain HTTP
    // shows up in the violations alone.
    EXPECT_EQ(curl({u"-H"_s, u"Cookie: user_session=x"_s, http + u"/wsticket"_s}).standardOutput, "401");
    // Two requests written on one connection.
    rig->run(NetHost::server, u"/usr/bin/python3"_s,
             {u"-c"_s, u"import socket; s=socket.create_connection(('%1',8080)); "
                       "s.sendall(b'GET /index.html HTTP/1.1\\r\\nHost: a\\r\\n\\r\\nGET /index.html HTTP/1.1\\r\\nHost: a\\r\\n\\r\\n'); "
                       "s.settimeout(3); [None for _ in iter(lambda: s.recv(4096), b'')]"_s.arg(tv.host())});
    // Joined into one text so that a check can look for a part of a message. The second request on
    // one connection can come only from the Python script, as the curl runs above send one each.
    const QString found = tv.violations().join(u'\n');
    EXPECT_TRUE(found.contains(u"a body over plain HTTP"_s)) << found.toStdString();
    EXPECT_TRUE(found.contains(u"a POST without the form content type"_s)) << found.toStdString();
    EXPECT_TRUE(found.contains(u"a cookie over plain HTTP"_s)) << found.toStdString();
    EXPECT_TRUE(found.contains(u"a second request on one connection"_s)) << found.toStdString();
    // The POST to /code made the fake show a code, even though the request was noted as a
    // violation.
    EXPECT_FALSE(tv.shownCode().isEmpty());

    // The newer generation refuses pairing on plain HTTP.
    tv.set({{u"generation"_s, u"new"_s}});
    // curl's -d sends the form content type by itself, so the wrong type of the earlier POST is
    // not the reason for this 403.
    EXPECT_EQ(curl({u"-X"_s, u"POST"_s, u"-d"_s, u"code=1"_s, http + u"/verify-code"_s}).standardOutput, "403");
}

} // namespace
} // namespace corvane::test

namespace corvane::test {
namespace {

// The fake's real-VLC mode: VLC on the TV host plays what /play hands it from the product's
// media server, the transport messages drive it, and the long poll reports its position.
TEST_F(NetRigTest, FakeTVHandsURLsToARealVLC)
{
    TemporaryFolder folder;
    // A minute is long enough for the jump to 30 s and the skip to 40 s with room to spare. With
    // the index at its end, the player needs data from the end of the file early on, so the media
    // server has to cope with more than one read from front to back.
    makeMediaFixture(MediaFixture::mp4IndexAtEnd, folder.filePath(u"media/Clip.mp4"_s), {.seconds = 60, .width = 160, .height = 90});
    // Declared before the TV and therefore destroyed after it, so the server outlives the VLC that
    // reads from it.
    RigMediaServer server(*rig, folder.filePath(u"media"_s));
    FakeTV tv(*rig, folder.path(), FakeTV::Mode::android, FakeTV::Player::realVLC);
    tv.addSession(u"token"_s);
    // The encoded form is used throughout, since the player's and the long poll's addresses are
    // compared with it as text.
    const QString media = server.url(u"Clip.mp4"_s).toString(QUrl::FullyEncoded);
    // The -k option skips curl's certificate check. The status is written on a line of its own
    // after the body, so callers test the end of the output, and whoever wants the body has to cut
    // that line off.
    const auto get = [&](const QString& pathAndQuery) {
        return rig->run(NetHost::server, u"curl"_s,
                        {u"-sk"_s, u"-H"_s, u"Cookie: user_session=token"_s, u"-w"_s, u"\n%{http_code}"_s, tv.httpsOrigin() + pathAndQuery});
    };
    // Asks up to 300 times, 100 ms apart, about 30 s in all, and returns the very snapshot that
    // matched, so later checks look at the same moment. On a timeout it records a failure with the
    // last state and the end of VLC's log, then returns, and the test goes on.
    const auto waitFor = [&](const std::function<bool(const QJsonObject&)>& wanted) {
        QJsonObject player;
        for (int i = 0; i < 300; ++i) {
            player = tv.player();
            if (wanted(player))
                return player;
            QThread::msleep(100);
        }
        ADD_FAILURE() << QJsonDocument(player).toJson().toStdString() << tv.vlcLog().right(3000).toStdString();
        return player;
    };
    // The media address contains characters with a meaning of their own in a query, so it has to
    // be encoded as a form value.
    const auto form = [](const QString& key, const QString& value) {
        return QString::fromLatin1(VlcProtocol::form({{u"id"_s, u"0"_s}, {key, value}}));
    };

    EXPECT_TRUE(get(u"/play?"_s + form(u"path"_s, media)).standardOutput.endsWith("200"));
    // Progress counts in milliseconds. Waiting for two seconds of it shows that VLC is really
    // playing and has not just opened the address.
    QJsonObject player = waitFor([](const QJsonObject& p) { return p[u"playing"_s].toBool() && p[u"progress"_s].toInt() >= 2000; });
    EXPECT_EQ(player[u"uri"_s].toString(), media);
    EXPECT_NEAR(player[u"duration"_s].toInt(), 60000, 1000);

    EXPECT_TRUE(get(u"/playback-event?message=pause"_s).standardOutput.endsWith("200"));
    // An empty object means that nothing is loaded, and its missing playing field would read as
    // false, so without the first condition a stopped player would pass for a paused one.
    player = waitFor([](const QJsonObject& p) { return !p.isEmpty() && !p[u"playing"_s].toBool(); });
    // Here id carries the target position: 30000 ms is 30 s into the clip. The player is paused,
    // so the position should stay close to it.
    EXPECT_TRUE(get(u"/playback-event?id=30000&message=set-progress"_s).standardOutput.endsWith("200"));
    player = waitFor([](const QJsonObject& p) { return p[u"progress"_s].toInt() >= 30000; });
    EXPECT_LT(player[u"progress"_s].toInt(), 32000);
    EXPECT_TRUE(get(u"/playback-event?message=next10"_s).standardOutput.endsWith("200"));
    // Ten seconds on from the paused 30 s. The wait gives the lower bound and the next line the
    // upper one, so a jump of the wrong size fails at either end.
    player = waitFor([](const QJsonObject& p) { return p[u"progress"_s].toInt() >= 40000; });
    EXPECT_LT(player[u"progress"_s].toInt(), 42000);
    EXPECT_TRUE(get(u"/playback-event?message=play"_s).standardOutput.endsWith("200"));
    waitFor([](const QJsonObject& p) { return p[u"playing"_s].toBool(); });

    // The long poll reports VLC's own item, as VLC on the TV would.
    const ProcessResult poll = get(u"/longpolling"_s);
    // Cuts off the status line that get adds after the body; with it the text would not parse as
    // JSON.
    const QJsonArray messages = QJsonDocument::fromJson(poll.standardOutput.left(poll.standardOutput.lastIndexOf('\n'))).array();
    // The product's own parser reads the answer, so this also checks that the fake speaks the form
    // the client understands.
    const auto packet = VlcProtocol::playbackState(QJsonDocument(messages).toJson());
    ASSERT_TRUE(packet) << poll.standardOutput.toStdString();
    EXPECT_EQ(packet->uri.toString(QUrl::FullyEncoded), media);
    // In seconds, unlike the player's milliseconds. Playback has gone on since the skip to 40 s,
    // so there is a lower bound only.
    EXPECT_GE(packet->positionSeconds, 40);

    // Back on the video screen ends it.
    EXPECT_TRUE(get(u"/playback-event?message=remote&stringValue=back"_s).standardOutput.endsWith("200"));
    waitFor([](const QJsonObject& p) { return p.isEmpty(); });
    // The whole exchange, the long poll included, kept to the rules whose breaches the test before
    // provokes.
    EXPECT_EQ(tv.violations(), QStringList());
}

} // namespace
} // namespace corvane::test
