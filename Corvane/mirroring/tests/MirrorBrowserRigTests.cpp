// The live screen in the TV's web browser: a browser broadcast fed in real time in the server
// host; curl and headless Chromium (driven by playwright) on the TV hosts.

#include "Corvane/mirroring/MirrorBrowserStream.h"
#include "Corvane/mirroring/MirrorScreenEndpoints.h"
#include "Corvane/mirroring/MirrorSession.h"
#include "Corvane/mirroring/tests/MirrorRigTesting.h"
#include "Corvane/server/MediaServer.h"
#include "Corvane/server/tests/MediaServerTesting.h"
#include "Corvane/server/tests/RigCurl.h"

#include "Corvane/library/MediaLibrary.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/netrig/NetRig.h"
#include "tests/support/server-launcher/MirrorFeed.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QtEndian>

#include <gmock/gmock.h>

#include <chrono>
#include <future>
#include <list>
#include <thread>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The whole body of the second TV's 403, compared for equality.
const QString sharingSentence = u"Corvane is sharing with another TV. Choose Stop Sharing on the computer to switch TVs."_s;
const QString playerScript = QStringLiteral(CORVANE_SOURCE_DIR "/Corvane/mirroring/tests/browser_player.cjs");
// The Chromium tests skip themselves when this folder is missing; otherwise it is the script's
// first argument.
const QString browserModules = QStringLiteral(CORVANE_SOURCE_DIR "/tests/support/browser/node_modules");
const QString screenshotFolder = QStringLiteral(CORVANE_SCREENSHOT_DIR);

// Keeps one server in the server host and one broadcast at a time on it. broadcast() has to run
// before the other helpers are of use, since it creates the server and session they look at and
// sets the addresses the tests ask for. curl() and chromium() then act as the TVs, while
// readers(), activeStreams() and heldSlots() look at the server's side from the test process.
class MirrorBrowserRigTest : public NetRigTest {
protected:
    void TearDown() override
    {
        // The feed's callback publishes on m_server through this fixture, so the feed must be gone
        // before the server is.
        m_feed.reset();
        // The server was built and started inside the server host and is taken down there too.
        // m_server is empty when a test was skipped before its first broadcast.
        if (m_server)
            rig->inside(NetHost::server, [&] { m_server.reset(); });
        NetRigTest::TearDown();
    }

    // A server on the server host with a browser broadcast fed in real time, published once
    // its stream is ready.
    // (A later call replaces the broadcast on the same server.)
    void broadcast()
    {
        // Later calls keep the server, and with it the base address; the session, feed, code and
        // token are new each time.
        if (!m_server) {
            const QString address = rig->server().ipv4;
            rig->inside(NetHost::server, [&] {
                m_server = std::make_unique<MediaServer>(m_library, u"Corvane — Test"_s,
                                                         u"8e3a1f52-6c0d-4b7e-9d21-3f5a7c9e0b16"_s, false, false);
                m_server->start(address, 0);
            });
            m_server->setLiveScreenEndpoints(std::make_shared<MirrorScreenEndpoints>());
        }
        // The old feed goes before its broadcast is removed and m_session is replaced, because its
        // callback reads both m_server and m_session.
        m_feed.reset();
        m_server->removeLiveMirror();
        m_session = MirrorSession::create(u"Test Computer"_s, std::nullopt, false, true);
        // Shared with the callback, which may still run after this function has returned on a
        // timeout; a promise on the stack would be gone by then.
        auto published = std::make_shared<std::promise<QString>>();
        auto future = published->get_future();
        m_feed = std::make_unique<MirrorFeed>(
            m_session, MirrorFeed::Options {},
            [this, published] {
                // The promise is fulfilled only when publishing gave a URL. If it did not, the
                // wait below runs out after 60 s and the test fails there, rather than going on
                // with an empty address.
                const auto url = m_server->publishLiveMirror(m_session);
                if (url)
                    published->set_value(url->toString());
                return url.has_value();
            },
            [](const QString& line) { qInfo("%s", qPrintable(line)); });
        ASSERT_EQ(future.wait_for(60s), std::future_status::ready) << "the broadcast never became ready";
        m_url = future.get();
        m_base = m_url.left(m_url.indexOf(u"/watch/"_s));
        m_code = m_session->browser()->code();
        // Ends in a slash, so a resource name such as "edge" can be appended as it is.
        m_screen = m_base + u"/screen/"_s + m_session->token() + u'/';
    }

    CurlResult curl(NetHost from, const QStringList& arguments, int seconds = 10)
    {
        return curlFrom(*rig, from, arguments, seconds);
    }
    int readers()
    {
        // The feed and the requests work on the session meanwhile, so the count is read with the
        // session's mutex held.
        std::lock_guard guard(m_session->mutex());
        return m_session->readersLocked();
    }
    int activeStreams() { return m_server->status().activeStreams; }
    // How many of the server's mirror slots requests hold now (each is taken and given back
    // at once, so no request is turned away by the look).
    int heldSlots()
    {
        // Counts by taking free slots without waiting. With three requests in progress try_acquire
        // succeeds five times, and 8 - 5 = 3 is returned. Exactly the number taken is released
        // again, or the server's limit would change with each look.
        int free = 0;
        while (free < 8 && m_server->mirrorSlots().try_acquire())
            ++free;
        m_server->mirrorSlots().release(free);
        return 8 - free;
    }

    // Runs one playwright scenario on the TV host and returns its report.
    QJsonObject chromium(const QString& scenario)
    {
        QDir().mkpath(screenshotFolder);
        const ProcessResult run = rig->run(NetHost::tv, u"node"_s,
                                           {playerScript, browserModules, m_base, m_code, scenario, screenshotFolder},
                                           120000);
        // The report is the last line the script prints, so other output may come before it.
        // trimmed() drops the final newline, which would otherwise leave an empty last piece.
        // Output that is not a JSON object gives an empty report, whose missing fields read as 0,
        // false or an empty string.
        const QJsonObject report = QJsonDocument::fromJson(run.standardOutput.trimmed().split('\n').last()).object();
        // A failed script does not stop the test here: the report is still returned, so the
        // caller's own checks add to the picture.
        EXPECT_EQ(run.exitCode, 0) << run.standardOutput.toStdString() << run.standardError.toStdString();
        return report;
    }

    TemporaryFolder m_folder;
    // Members are destroyed in reverse order, so the library, declared before the server that is
    // given it, outlives that server.
    MediaLibrary m_library;
    std::unique_ptr<MediaServer> m_server;
    std::shared_ptr<MirrorSession> m_session;
    std::unique_ptr<MirrorFeed> m_feed;
    QString m_url, m_base, m_code, m_screen;
};

// Used on successes, 404s and 403s alike, since a refusal must carry the same headers as a page.
// Each expected text includes the line end, so a value with something added after it fails as
// well.
void expectProtected(const CurlResult& result)
{
    const std::string head = result.head.toStdString();
    EXPECT_THAT(head, HasSubstr("Cache-Control: private, no-store\r\n"));
    EXPECT_THAT(head, HasSubstr("Referrer-Policy: no-referrer\r\n"));
    EXPECT_THAT(head, HasSubstr("X-Content-Type-Options: nosniff\r\n"));
    EXPECT_THAT(head, HasSubstr("X-Frame-Options: DENY\r\n"));
    // In this policy blob: lets the page play media put together by script, connect-src 'self'
    // lets the player fetch from this server, and 'unsafe-inline' covers styles but not scripts.
    EXPECT_THAT(head, HasSubstr("Content-Security-Policy: default-src 'none'; script-src 'self'; style-src "
                                "'unsafe-inline'; media-src 'self' blob:; connect-src 'self'; frame-ancestors "
                                "'none'; form-action 'self'; base-uri 'none'\r\n"));
}

// The order of the parts matters: first what is answered before any claim, then the claim by the
// first TV, then the resources that need it, and at the end the full slots, for which the feed is
// stopped.
TEST_F(MirrorBrowserRigTest, CurlProvesTheAnswerTable)
{
    rig->addSecondTV();
    broadcast();
    ASSERT_TRUE(m_url.endsWith(u"/watch/"_s + m_code)) << m_url;
    // The code is random and could happen to be the fixed wrong one; the other number is used
    // then.
    const QString wrongCode = m_code == u"12345678"_s ? u"87654321"_s : u"12345678"_s;

    const CurlResult join = curl(NetHost::tv, {m_base + u"/"_s});
    EXPECT_EQ(join.status, 200);
    expectProtected(join);
    EXPECT_THAT(join.body.toStdString(), HasSubstr("Enter the eight-digit code shown on your computer."));
    EXPECT_THAT(join.head.toStdString(), HasSubstr("Content-Type: text/html; charset=utf-8\r\n"));
    // Asking without a code is not a failed attempt, so it gets the plain join page and not the
    // retry text.
    EXPECT_EQ(curl(NetHost::tv, {m_base + u"/watch"_s}).body, join.body);
    // A wrong code sent the way the form sends it brings the form back for another try; a wrong
    // code in the path, below, gets one plain sentence.
    const CurlResult retry = curl(NetHost::tv, {m_base + u"/watch?code="_s + wrongCode});
    EXPECT_EQ(retry.status, 404);
    expectProtected(retry);
    EXPECT_THAT(retry.body.toStdString(),
                HasSubstr("Check the code on your computer. If another TV claimed this broadcast, start a new one on the computer."));
    const CurlResult wrongPath = curl(NetHost::tv, {m_base + u"/watch/"_s + wrongCode});
    EXPECT_EQ(wrongPath.status, 404);
    EXPECT_EQ(wrongPath.body, u"Broadcast unavailable."_s);

    // Before the claim: the resources answer nobody; HEAD tests the code without claiming.
    EXPECT_EQ(curl(NetHost::tv, {m_screen + u"index.m3u8"_s}).status, 404);
    const CurlResult head = curl(NetHost::tv, {u"-I"_s, m_base + u"/watch?code="_s + m_code});
    EXPECT_EQ(head.status, 200);
    // Neither the stream nor the server may have noted a receiver by now, or the claim below would
    // prove nothing.
    EXPECT_FALSE(m_session->browser()->receiver());
    EXPECT_FALSE(m_server->sharingReceiver().address);

    // The first TV claims with the right code and gets the live page.
    const CurlResult live = curl(NetHost::tv, {m_base + u"/watch/"_s + m_code});
    EXPECT_EQ(live.status, 200);
    expectProtected(live);
    EXPECT_THAT(live.body.toStdString(), HasSubstr("/screen/" + m_session->token().toStdString() + "/player.js"));
    EXPECT_THAT(live.body.toStdString(), HasSubstr("Your computer screen is ready."));
    EXPECT_EQ(m_session->browser()->receiver(), rig->tv().ipv4);
    EXPECT_EQ(m_server->sharingReceiver().address, rig->tv().ipv4);
    // The second TV sends the right code and is still refused, because the first claim tied the
    // broadcast to one address.
    const CurlResult other = curl(NetHost::secondTV, {m_base + u"/watch?code="_s + m_code});
    EXPECT_EQ(other.status, 403);
    EXPECT_EQ(other.body, sharingSentence);
    expectProtected(other);
    // A resource asked for by another TV looks the same as one asked for before the claim: 404,
    // not the 403 of the watch page.
    EXPECT_EQ(curl(NetHost::secondTV, {m_screen + u"init.mp4"_s}).status, 404);

    // Resources: only batches carry the next sequence; HEAD of the next batch does not wait.
    for (const QString& name : {u"init.mp4"_s, u"index.m3u8"_s, u"player.js"_s, u"edge"_s}) {
        const CurlResult resource = curl(NetHost::tv, {m_screen + name});
        EXPECT_EQ(resource.status, 200) << name;
        expectProtected(resource);
        EXPECT_THAT(resource.head.toStdString(), ::testing::Not(HasSubstr("X-Corvane-Next-Sequence"))) << name;
    }
    EXPECT_THAT(curl(NetHost::tv, {m_screen + u"player.js"_s}).head.toStdString(),
                HasSubstr("Content-Type: text/javascript; charset=utf-8\r\n"));
    // "edge" is the sequence of the newest fragment. The feed goes on between the two requests,
    // but a batch may begin several fragments back, so this one is still answered at once.
    const qint64 edge = curl(NetHost::tv, {m_screen + u"edge"_s}).body.toLongLong();
    const CurlResult batch = curl(NetHost::tv, {m_screen + u"live-"_s + QString::number(edge) + u".m4s"_s});
    EXPECT_EQ(batch.status, 200);
    EXPECT_THAT(batch.head.toStdString(), HasSubstr("X-Corvane-Next-Sequence: "));
    const auto asked = std::chrono::steady_clock::now();
    // Fifty ahead leaves the running feed no chance to store that fragment before the request
    // arrives.
    const CurlResult ahead = curl(NetHost::tv, {u"-I"_s, m_screen + u"live-"_s + QString::number(edge + 50) + u".m4s"_s});
    EXPECT_EQ(ahead.status, 404);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms); // a held batch would wait 2 s
    // A token one character off (never the same character: the token may begin with "0").
    const QString token = m_session->token();
    // "0ab" becomes "1ab" and "9ab" becomes "0ab": the same length, with a different first
    // character in either case.
    const QString wrongToken = (token.startsWith(u'0') ? u"1"_s : u"0"_s) + token.mid(1);
    EXPECT_EQ(curl(NetHost::tv, {m_base + u"/screen/"_s + wrongToken + u"/edge"_s}).status, 404);

    // The framed stream: a second one is refused while the first runs.
    std::unique_ptr<QProcess> first =
        rig->start(NetHost::tv, u"curl"_s, {u"-s"_s, u"-o"_s, u"/dev/null"_s, u"--max-time"_s, u"30"_s, m_screen + u"stream"_s});
    // The second curl must not start before the first is counted as a reader, or it could be the
    // one that is admitted.
    ASSERT_TRUE(test::eventually([&] { return readers() == 1; }, 15s));
    const CurlResult second = curl(NetHost::tv, {m_screen + u"stream"_s});
    EXPECT_EQ(second.status, 503);
    EXPECT_EQ(second.body, u"Receiver already streaming."_s);
    EXPECT_THAT(second.head.toStdString(), HasSubstr("Retry-After: 1\r\n"));
    first->kill();
    first->waitForFinished(5000);
    // Killing curl only closes its connection. The server has to notice that and free the reader's
    // place, which the next framed request needs.
    EXPECT_TRUE(test::eventually([&] { return readers() == 0 && activeStreams() == 0; }, 10s));

    // A framed stream: each frame's 4-byte length, then that many bytes.
    const CurlResult framed = curl(NetHost::tv, {m_screen + u"stream"_s}, 3);
    EXPECT_EQ(framed.status, 200);
    EXPECT_THAT(framed.head.toStdString(), HasSubstr("Content-Type: application/octet-stream\r\n"));
    qsizetype position = 0;
    int frames = 0;
    while (position + 4 <= framed.bytes.size()) {
        // With a length of 1000 at position 0 the next length is read at position 1004. One length
        // out of step would make the following reads land inside a fragment and fail the checks
        // below.
        const quint32 length = qFromBigEndian<quint32>(framed.bytes.constData() + position);
        ASSERT_GT(length, 0u);
        // The last frame was cut off by the time limit; it is left out and is not a failure.
        if (position + 4 + qsizetype(length) > framed.bytes.size())
            break;
        // An MP4 box starts with a 4-byte size and then its 4-letter type. Behind the frame's own
        // 4-byte length, the type of the first box is therefore 8 bytes in.
        EXPECT_EQ(framed.bytes.mid(position + 8, 4), QByteArray("moof")) << "frame " << frames;
        position += 4 + length;
        ++frames;
    }
    EXPECT_GE(frames, 3);

    // Eight live-screen requests hold the slots; a ninth is turned away. With the screen
    // still (no new fragment), the stream and each batch of the next fragment wait.
    m_feed.reset();
    // The sequence just after the newest one is the one a batch waits for; with the feed gone it
    // does not arrive.
    const qint64 next = curl(NetHost::tv, {m_screen + u"edge"_s}).body.toLongLong() + 1;
    // A batch holds its slot for at most 2 s: the ninth is asked once all eight are held, and
    // again within that time (a curl may take a while to start on a loaded machine); the round
    // is repeated when a batch gave up first. A killed curl's batch gives its slot back as soon
    // as the server sees the closed connection, and the next round begins once every slot is
    // free again.
    CurlResult busy;
    // `busy` starts without a 503, so the first round runs, and the rounds end with the first 503.
    for (int round = 0; round < 5 && busy.status != 503; ++round) {
        ASSERT_TRUE(test::eventually([&] { return heldSlots() == 0; }, 10s)) << "round " << round;
        std::list<std::unique_ptr<QProcess>> waiting;
        // One framed stream and seven batches: eight framed streams would not do, as the second
        // one is already refused because the receiver is streaming.
        for (int i = 0; i < 8; ++i)
            waiting.push_back(rig->start(NetHost::tv, u"curl"_s,
                                         {u"-s"_s, u"-o"_s, u"/dev/null"_s, u"--max-time"_s, u"30"_s,
                                          i == 0 ? m_screen + u"stream"_s
                                                 : m_screen + u"live-"_s + QString::number(next) + u".m4s"_s}));
        EXPECT_TRUE(test::eventually([&] { return activeStreams() == 1; }, 10s));
        const auto anEnded = [&] {
            return std::any_of(waiting.begin(), waiting.end(),
                               [](const auto& process) { return process->waitForFinished(0); });
        };
        if (test::eventually([&] { return heldSlots() == 8 || anEnded(); }, 10s) && !anEnded()) {
            const auto until = std::chrono::steady_clock::now() + 1500ms;
            do
                busy = curl(NetHost::tv, {m_screen + u"edge"_s});
            while (busy.status != 503 && std::chrono::steady_clock::now() < until);
        }
        // The curls are killed after a successful round too, so that the reader's place and the
        // slots are free for the next round or for the check after the loop.
        for (auto& process : waiting) {
            process->kill();
            process->waitForFinished(5000);
        }
        EXPECT_TRUE(test::eventually([&] { return readers() == 0 && activeStreams() == 0; }, 10s));
    }
    // Every slot comes back once the curls are gone.
    EXPECT_TRUE(test::eventually([&] { return heldSlots() == 0; }, 10s));
    // The outcome is judged after the loop, so a round without a 503 is no failure, but five of
    // them are.
    EXPECT_EQ(busy.status, 503);
    // The body tells this 503 from the one for a second stream, which says "Receiver already
    // streaming."
    EXPECT_EQ(busy.body, u"Receiver busy."_s);
}

// The reader's process is killed only after the check, so the stream has to be ended by the
// server, within 20 s, and not by the client going away.
TEST_F(MirrorBrowserRigTest, ASlowStreamReaderIsDropped)
{
    broadcast();
    // The stream answers just the TV that claimed the broadcast, so the claim comes first.
    ASSERT_EQ(curl(NetHost::tv, {m_base + u"/watch/"_s + m_code}).status, 200);
    const QUrl url(m_screen + u"stream"_s);
    const QString script = stalledReaderScript();
    std::unique_ptr<QProcess> stalled = rig->start(NetHost::tv, u"python3"_s,
                                                   {u"-c"_s, script, url.host(), QString::number(url.port()), url.path()});
    // The stream must be seen running first; without this, the wait for zero readers below could
    // succeed before the reader had connected at all.
    ASSERT_TRUE(test::eventually([&] { return activeStreams() == 1; }, 15s));
    EXPECT_TRUE(test::eventually([&] { return readers() == 0 && activeStreams() == 0; }, 20s))
        << readers() << " readers, " << activeStreams() << " streams";
    stalled->kill();
    stalled->waitForFinished(5000);
}

// Plays the broadcast once over each of the player's three ways: one framed stream, numbered
// batches, and the browser's own HLS. The picture alone would not tell them apart, so the counted
// requests show which way was really taken.
TEST_F(MirrorBrowserRigTest, ChromiumPlaysTheBroadcastOnEachPath)
{
    if (!QFileInfo::exists(u"/usr/bin/chromium"_s) || !QFileInfo::exists(browserModules))
        GTEST_SKIP() << "Chromium or playwright-core is not installed (scripts/setup.sh)";
    for (const QString& scenario : {u"framed"_s, u"batches"_s, u"native"_s}) {
        broadcast(); // a new broadcast (and code) for each path
        const QJsonObject report = chromium(scenario);
        SCOPED_TRACE(scenario.toStdString());
        EXPECT_EQ(report[u"joinTitle"].toString(), u"Join Corvane"_s);
        EXPECT_EQ(report[u"liveTitle"].toString(), u"Corvane \u00b7 Live screen"_s);
        const QJsonObject state = report[u"state"].toObject();
        EXPECT_GT(report[u"advanced"].toDouble(), 1.5) << QJsonDocument(report).toJson().toStdString();
        EXPECT_TRUE(state[u"panelHidden"].toBool());
        EXPECT_EQ(state[u"width"].toInt(), 640);
        const QJsonObject requests = report[u"requests"].toObject();
        if (scenario == u"framed"_s) {
            // A single batch request would mean the player had left the framed stream and that the
            // picture came another way.
            EXPECT_EQ(requests[u"live-N.m4s"].toInt(), 0);
        } else if (scenario == u"batches"_s) {
            EXPECT_GT(requests[u"live-N.m4s"].toInt(), 3);
        } else {
            // Native playback shows in two places: the browser asks for hls- groups itself, and
            // the video's source is the playlist.
            EXPECT_GT(requests[u"hls-N.m4s"].toInt(), 0);
            EXPECT_TRUE(state[u"src"].toString().endsWith(u"index.m3u8"_s));
        }
        // The time to the first frame is only logged; no limit is set on it.
        qInfo("%s: first frame %d ms after Watch live", qPrintable(scenario), report[u"firstFrameMs"].toInt());
    }
}

TEST_F(MirrorBrowserRigTest, ChromiumShowsTheEndAndFailureTexts)
{
    if (!QFileInfo::exists(u"/usr/bin/chromium"_s) || !QFileInfo::exists(browserModules))
        GTEST_SKIP() << "Chromium or playwright-core is not installed (scripts/setup.sh)";
    // Maps the name of a scenario to the exact message that must be left on the page when it is
    // over.
    const QMap<QString, QString> texts {
        {u"ended"_s, u"The broadcast has ended. Start a new one on the computer."_s},
        {u"hidden"_s, u"Select Watch live to rejoin the current broadcast."_s},
        {u"failures"_s, u"Connection interrupted. Check Wi-Fi, then select Watch live to rejoin."_s},
    };
    for (auto it = texts.cbegin(); it != texts.cend(); ++it) {
        broadcast();
        const QJsonObject report = chromium(it.key());
        EXPECT_EQ(report[u"state"].toObject()[u"message"].toString(), it.value()) << it.key().toStdString();
        // The panel has to be back in view, the opposite of the state during playback.
        EXPECT_FALSE(report[u"state"].toObject()[u"panelHidden"].toBool());
    }
}

// Answers changed on their way to the player (playwright's routing): it falls back as it must.
TEST_F(MirrorBrowserRigTest, ChromiumPlayerFallsBackOnBadAnswers)
{
    if (!QFileInfo::exists(u"/usr/bin/chromium"_s) || !QFileInfo::exists(browserModules))
        GTEST_SKIP() << "Chromium or playwright-core is not installed (scripts/setup.sh)";
    // Setting the variable runs a single scenario instead of the list. A name other than the two
    // length scenarios is checked as one that must end in native HLS.
    const QStringList scenarios = qEnvironmentVariableIsSet("CORVANE_PLAYER_SCENARIO")
        ? QStringList {qEnvironmentVariable("CORVANE_PLAYER_SCENARIO")}
        : QStringList {u"noavcc"_s, u"zerolength"_s, u"hugelength"_s, u"badsequence"_s};
    for (const QString& scenario : scenarios) {
        broadcast();
        const QJsonObject report = chromium(scenario);
        SCOPED_TRACE(scenario.toStdString());
        const QJsonObject state = report[u"state"].toObject();
        const QJsonObject requests = report[u"requests"].toObject();
        EXPECT_GT(report[u"advanced"].toDouble(), 1.5) << QJsonDocument(report).toJson().toStdString();
        const bool native = state[u"src"].toString().endsWith(u"index.m3u8"_s);
        // A wrong frame length concerns just the framed stream, so the player is expected to go on
        // with batches. The other scenarios have to go past the batches to native HLS.
        if (scenario == u"zerolength"_s || scenario == u"hugelength"_s) {
            EXPECT_FALSE(native) << "batches follow a refused frame";
            EXPECT_GT(requests[u"live-N.m4s"].toInt(), 0);
        } else {
            EXPECT_TRUE(native) << "native HLS follows";
            EXPECT_GT(requests[u"hls-N.m4s"].toInt(), 0);
        }
        // Each connection begins by fetching init.mp4, so the first one and three reconnects make
        // at least 1 + 3 = 4 requests.
        if (scenario == u"badsequence"_s)
            EXPECT_GE(requests[u"init.mp4"].toInt(), 4) << "three reconnects before native playback";
    }
}

// The framed stream re-cut in the page so that lengths and fragments arrive across reads; the
// retry count that starts again after 15 s of playback, and does not before.
TEST_F(MirrorBrowserRigTest, ChromiumPlayerJoinsSplitReadsAndRestartsItsRetryCount)
{
    if (!QFileInfo::exists(u"/usr/bin/chromium"_s) || !QFileInfo::exists(browserModules))
        GTEST_SKIP() << "Chromium or playwright-core is not installed (scripts/setup.sh)";
    {
        broadcast();
        const QJsonObject report = chromium(u"split"_s);
        EXPECT_GT(report[u"advanced"].toDouble(), 1.5) << QJsonDocument(report).toJson().toStdString();
        // Without a few frames cut in the page, the other checks would pass on a stream that was
        // never split.
        EXPECT_GT(report[u"splitFrames"].toInt(), 3);
        EXPECT_EQ(report[u"requests"].toObject()[u"live-N.m4s"].toInt(), 0) << "the framed stream kept playing";
    }
    const QString interrupted = u"Connection interrupted. Check Wi-Fi, then select Watch live to rejoin."_s;
    {
        broadcast();
        // Here the stream is cut after it has played for more than 15 s, so the used-up retries
        // count afresh and the cut is followed by a reconnect.
        const QJsonObject report = chromium(u"retryreset"_s);
        const std::string dump = QJsonDocument(report).toJson().toStdString();
        EXPECT_EQ(report[u"cuts"].toInt(), 1) << dump;
        EXPECT_GT(report[u"advancedAfterCut"].toDouble(), 1.0) << dump;
        // The report keeps the messages seen along the way, because the final state holds just the
        // last one and this text is gone again once playback resumes.
        EXPECT_TRUE(report[u"messages"].toArray().contains(u"Reconnecting to your computer\u2026"_s)) << dump;
        EXPECT_NE(report[u"state"].toObject()[u"message"].toString(), interrupted) << dump;
        EXPECT_EQ(report[u"requests"].toObject()[u"init.mp4"].toInt(), 5) << "three failures, the fourth attempt, one reconnect";
    }
    {
        broadcast();
        // The same start with three failures, but the cut comes before 15 s of playback. The
        // retries are still used up, so the player stops with the message.
        const QJsonObject report = chromium(u"retryquick"_s);
        const std::string dump = QJsonDocument(report).toJson().toStdString();
        EXPECT_EQ(report[u"cuts"].toInt(), 1) << dump;
        EXPECT_EQ(report[u"state"].toObject()[u"message"].toString(), interrupted) << dump;
        // Three failures and the attempt that played make 3 + 1 = 4; a fifth request would mean
        // the count had started again too early.
        EXPECT_EQ(report[u"requests"].toObject()[u"init.mp4"].toInt(), 4) << "no fifth attempt";
    }
}

} // namespace
} // namespace corvane::test
