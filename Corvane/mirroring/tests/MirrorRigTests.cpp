// The live screen for VLC as the TV meets it: the server and a real broadcast (ffmpeg making
// fragments in real time, the remuxer turning them into MPEG-TS) run in the server host; the TV
// host reads the stream with ffprobe, ffmpeg, VLC and curl.

#include "Corvane/mirroring/MirrorScreenEndpoints.h"
#include "Corvane/mirroring/MirrorSession.h"
#include "Corvane/mirroring/tests/MirrorRigTesting.h"
#include "Corvane/server/MediaServer.h"
#include "Corvane/server/tests/MediaServerTesting.h"
#include "Corvane/server/tests/RigCurl.h"
#include "Corvane/server/tests/RigVlc.h"

#include "tests/support/MediaFixtures.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/netrig/NetRig.h"
#include "tests/support/ClockCode.h"
#include "tests/support/server-launcher/MirrorFeed.h"

#include "Corvane/library/MediaLibrary.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <gmock/gmock.h>

#include <chrono>
#include <list>
#include <thread>

#include <pwd.h>
#include <unistd.h>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The refusal test compares the whole 403 body with this sentence, so it has to match the server's
// wording exactly.
const QString sharingSentence = u"Corvane is sharing with another TV. Choose Stop Sharing on the computer to switch TVs."_s;

// A test calls broadcast() first: that fills m_server, m_session, m_feed and m_url, and the
// helpers below use the server and session without checking for null. The tests then act as TVs
// through the rig's hosts and compare what those saw with the reader and stream counts kept in
// this process.
class MirrorRigTest : public NetRigTest {
protected:
    void TearDown() override
    {
        // The feed goes first because its publish callback uses m_server and m_session through
        // this fixture. The server is then destroyed inside the server host, where it was created,
        // and that needs the rig, so the base class tears down last. m_server is null when a test
        // ended before making it.
        m_feed.reset();
        if (m_server)
            rig->inside(NetHost::server, [&] { m_server.reset(); });
        NetRigTest::TearDown();
    }

    // A server with the live-screen routes on the server host, and a VLC broadcast fed in real
    // time and published as soon as a viewer can join it.
    void broadcast(bool browse, std::optional<QString> receiver = std::nullopt, bool discovery = false,
                   MirrorFeed::Options feed = {})
    {
        // With no receiver named, the broadcast starts unclaimed and the first GET decides which
        // TV owns it. Without discovery the requested port is 0, so tests take the real port from
        // the published URL.
        const QString address = rig->server().ipv4;
        rig->inside(NetHost::server, [&] {
            m_server = std::make_unique<MediaServer>(m_library, u"Corvane — Test"_s, u"8e3a1f52-6c0d-4b7e-9d21-3f5a7c9e0b15"_s,
                                                     false, discovery);
            m_server->start(address, discovery ? std::nullopt : std::optional<std::uint16_t>(0));
        });
        m_server->setLiveScreenEndpoints(std::make_shared<MirrorScreenEndpoints>());
        m_session = MirrorSession::create(u"Test Computer"_s, std::move(receiver), browse, false);
        // A promise can't be copied, so it moves into a shared_ptr that keeps the callback
        // copyable; the future has to be taken before that move. A promise also accepts only one
        // value: the callback sets it when publishing succeeds and returns true, and relies on not
        // publishing again after that.
        std::promise<QString> published;
        auto future = published.get_future();
        m_feed = std::make_unique<MirrorFeed>(
            m_session, std::move(feed),
            [this, promise = std::make_shared<std::promise<QString>>(std::move(published))] {
                const auto url = m_server->publishLiveMirror(m_session);
                if (url)
                    promise->set_value(url->toString());
                return url.has_value();
            },
            [](const QString& line) { qInfo("%s", qPrintable(line)); });
        // The bounded wait turns a broadcast that never publishes into a failed test instead of a
        // hang in get().
        ASSERT_EQ(future.wait_for(60s), std::future_status::ready) << "the broadcast never became ready";
        m_url = future.get();
    }

    CurlResult curl(NetHost from, const QStringList& arguments, int seconds = 10)
    {
        return curlFrom(*rig, from, arguments, seconds);
    }
    // readersLocked() needs the session's mutex held. The lock ends with the return, so the number
    // is a snapshot that may already be old, which is why tests poll it with eventually().
    int readers()
    {
        std::lock_guard guard(m_session->mutex());
        return m_session->readersLocked();
    }
    int activeStreams() { return m_server->status().activeStreams; }
    // The folder is handed over to the user nobody, so that a VLC running as that user can write
    // to its home. Giving a folder to another user needs root rights.
    QString vlcHome()
    {
        const passwd* nobody = ::getpwnam("nobody");
        const QString home = m_folder.mkdir(u"vlc-home"_s);
        EXPECT_EQ(::chown(QFile::encodeName(home).constData(), nobody->pw_uid, nobody->pw_gid), 0);
        return home;
    }

    TemporaryFolder m_folder;
    // Declared before the server, which is built with it, so that it is destroyed after the
    // server.
    MediaLibrary m_library;
    std::unique_ptr<MediaServer> m_server;
    std::shared_ptr<MirrorSession> m_session;
    std::unique_ptr<MirrorFeed> m_feed;
    QString m_url;
};

TEST_F(MirrorRigTest, FFmpegAndVLCReadTheStreamFromAKeyFrame)
{
    broadcast(false, rig->tv().ipv4);
    ASSERT_TRUE(m_url.endsWith(u"/mirror/"_s + m_session->token() + u"/live.ts"_s)) << m_url;

    // Only the first two seconds are read, since a live stream has no end of its own. The csv form
    // without section names gives one row per frame, such as "video,1" for a key frame and
    // "video,0" for another picture.
    const ProcessResult probe = rig->run(NetHost::tv, ffprobePath(),
                                         {u"-v"_s, u"error"_s, u"-read_intervals"_s, u"%+2"_s, u"-show_entries"_s,
                                          u"frame=media_type,key_frame:stream=codec_name"_s, u"-of"_s, u"csv=p=0"_s, m_url},
                                         60000);
    EXPECT_EQ(probe.exitCode, 0);
    // At log level "error" a clean read prints nothing, so any output here is a complaint about
    // the stream.
    EXPECT_EQ(probe.standardError, QByteArray());
    const QString frames = QString::fromUtf8(probe.standardOutput);
    EXPECT_TRUE(frames.contains(u"h264"_s) && frames.contains(u"aac"_s)) << frames;
    // Audio frames may come before the first picture, so the check starts at the first video row
    // and not at the top of the output.
    const qsizetype firstVideo = frames.indexOf(u"video,"_s);
    ASSERT_GE(firstVideo, 0) << frames;
    EXPECT_TRUE(frames.mid(firstVideo).startsWith(u"video,1"_s)) << "the first picture is a key frame";

    const ProcessResult decode = rig->run(NetHost::tv, ffmpegPath(),
                                          {u"-hide_banner"_s, u"-nostdin"_s, u"-v"_s, u"error"_s, u"-i"_s, m_url,
                                           u"-t"_s, u"3"_s, u"-f"_s, u"null"_s, u"-"_s},
                                          60000);
    EXPECT_EQ(decode.exitCode, 0);
    EXPECT_EQ(decode.standardError, QByteArray());

    // VLC, as an ordinary user, demuxes and decodes the stream for a few seconds.
    expectVLCPlays(*rig, m_url, m_folder);
    EXPECT_TRUE(test::eventually([&] { return readers() == 0 && activeStreams() == 0; }, 10s));
}

// The clock feed's pictures carry the time they were drawn: the TV host reads it back from the
// decoded stream, recent and rising.
TEST_F(MirrorRigTest, TheClockFeedShowsWhenEachPictureWasDrawn)
{
    MirrorFeed::Options feed;
    feed.clock = true;
    broadcast(false, rig->tv().ipv4, false, feed);
    // The time code is a strip one block high and clockcode::bits blocks wide in the top left
    // corner. Cropped to gray it takes one byte per pixel, so a picture is rowBytes * blockSize
    // bytes. The passthrough mode keeps ffmpeg from repeating or dropping pictures to even out the
    // rate; a repeated one would break the strictly rising check.
    const int rowBytes = clockcode::bits * clockcode::blockSize;
    const ProcessResult decode = rig->run(
        NetHost::tv, ffmpegPath(),
        {u"-hide_banner"_s, u"-nostdin"_s, u"-v"_s, u"error"_s, u"-i"_s, m_url, u"-frames:v"_s, u"20"_s, u"-vf"_s,
         u"crop=%1:%2:0:0,format=gray"_s.arg(rowBytes).arg(clockcode::blockSize), u"-fps_mode"_s, u"passthrough"_s,
         u"-f"_s, u"rawvideo"_s, u"pipe:1"_s},
        60000);
    // Taken after the decoder has ended, so every picture was drawn before this moment.
    const quint32 now = clockcode::nowMilliseconds();
    ASSERT_EQ(decode.exitCode, 0) << decode.standardError.constData();
    const qsizetype frameBytes = qsizetype(rowBytes) * clockcode::blockSize;
    ASSERT_EQ(decode.standardOutput.size(), 20 * frameBytes);
    std::optional<quint32> previous;
    for (qsizetype at = 0; at < decode.standardOutput.size(); at += frameBytes) {
        const auto drawn =
            clockcode::readLuma(reinterpret_cast<const uchar*>(decode.standardOutput.constData() + at), rowBytes);
        ASSERT_TRUE(drawn) << "picture " << at / frameBytes;
        // The subtraction is unsigned: it stays right if the counter wraps (10 - 4294967290 gives
        // 16), and a time later than now becomes a huge number and fails.
        EXPECT_LT(now - *drawn, 30000u);
        if (previous)
            EXPECT_GT(*drawn, *previous);
        previous = drawn;
    }
}

TEST_F(MirrorRigTest, VLCFindsTheListedBroadcastByBrowseAndPlaysIt)
{
    broadcast(true, std::nullopt, true);
    const QString home = vlcHome();
    RigVlcConsole vlc(*rig, NetHost::tv, home);
    ASSERT_TRUE(vlc.playServer(u"Corvane — Test"_s)) << vlc.console.toStdString();
    bool playing = false;
    // Three signs are needed together: the log names this broadcast's token, VLC chose the TS
    // demuxer, and the server counts a reader. Forty asks of 500 ms allow about 20 s.
    for (int attempt = 0; attempt < 40 && !playing; ++attempt) {
        vlc.ask("status", 500ms);
        playing = vlc.log.contains(m_session->token().toUtf8()) && vlc.log.contains("using demux module \"ts\"")
            && readers() > 0;
    }
    // Emptied so that the title checked below can only come from the playlist answer.
    vlc.console.clear();
    vlc.ask("playlist", 500ms);
    vlc.quit();
    EXPECT_TRUE(playing) << vlc.log.right(4000).toStdString();
    EXPECT_THAT(vlc.console.toStdString(), HasSubstr("Linux \u2013 Test Computer"));
}

TEST_F(MirrorRigTest, CurlProvesTheAnswersSlotsAndClaims)
{
    rig->addSecondTV();
    broadcast(true);
    const QString base = m_url.left(m_url.indexOf(u"/mirror/"_s));

    // One path has the right token and a wrong file name. The other changes only the token's first
    // character ("0ab" becomes "1ab", "7ab" becomes "0ab"), so it keeps its length and is wrong by
    // value alone.
    for (const QString& wrong : {base + u"/mirror/"_s + m_session->token() + u"/other.ts"_s,
                                 base + u"/mirror/"_s + (m_session->token().startsWith(u'0') ? u"1"_s : u"0"_s)
                                     + m_session->token().mid(1) + u"/live.ts"_s}) {
        const CurlResult refused = curl(NetHost::tv, {wrong});
        EXPECT_EQ(refused.status, 404) << wrong;
        EXPECT_EQ(refused.body, u"Live stream unavailable."_s);
        EXPECT_THAT(refused.head.toStdString(), HasSubstr("Cache-Control: no-store\r\n"));
    }

    // HEAD: the stream's head, no length, and no claim.
    const CurlResult head = curl(NetHost::tv, {u"-I"_s, m_url});
    EXPECT_EQ(head.status, 200);
    EXPECT_THAT(head.head.toStdString(), HasSubstr("Content-Type: video/mp2t\r\n"));
    EXPECT_THAT(head.head.toStdString(), HasSubstr("Cache-Control: private, no-store\r\n"));
    EXPECT_THAT(head.head.toStdString(), HasSubstr("Accept-Ranges: none\r\n"));
    EXPECT_THAT(head.head.toStdString(), ::testing::Not(HasSubstr("Content-Length")));
    // Still no owner: neither the two refused requests nor the HEAD claimed the broadcast.
    EXPECT_FALSE(m_server->sharingReceiver().address);
    EXPECT_EQ(activeStreams(), 0);

    // The first GET claims: the stream starts with a PAT, and the second TV is refused.
    const CurlResult first = curl(NetHost::tv, {m_url}, 2);
    EXPECT_EQ(first.status, 200);
    // A transport stream packet is 188 bytes and starts with 0x47. The low five bits of the second
    // byte and the whole third byte form the packet id, which is 0 for a PAT: 47 40 00 passes,
    // because 0x40 & 0x1f is 0.
    ASSERT_GE(first.bytes.size(), 188 * 3);
    EXPECT_EQ(first.bytes[0], char(0x47));
    EXPECT_EQ(first.bytes[1] & 0x1f, 0);
    EXPECT_EQ(first.bytes[2], char(0));
    EXPECT_EQ(m_server->sharingReceiver().address, rig->tv().ipv4);
    const CurlResult second = curl(NetHost::secondTV, {m_url});
    EXPECT_EQ(second.status, 403);
    EXPECT_EQ(second.body, sharingSentence);
    // The first stream has to give its slot back before the eight below are counted.
    EXPECT_TRUE(test::eventually([&] { return readers() == 0 && activeStreams() == 0; }, 10s));

    // Eight streams hold the eight slots; a ninth request is turned away at once.
    std::list<std::unique_ptr<QProcess>> streams;
    for (int i = 0; i < 8; ++i)
        streams.push_back(rig->start(NetHost::tv, u"curl"_s, {u"-s"_s, u"-o"_s, u"/dev/null"_s, u"--max-time"_s, u"30"_s, m_url}));
    ASSERT_TRUE(test::eventually([&] { return readers() == 8; }, 15s)) << readers();
    EXPECT_EQ(activeStreams(), 8);
    // A server that kept the ninth request waiting for a free slot would miss this limit, as the
    // eight streams run for up to 30 s.
    const auto asked = std::chrono::steady_clock::now();
    const CurlResult busy = curl(NetHost::tv, {m_url});
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, u"Live stream busy."_s);
    EXPECT_THAT(busy.head.toStdString(), HasSubstr("Retry-After: 1\r\n"));
    for (auto& stream : streams)
        stream->kill();
    EXPECT_TRUE(test::eventually([&] { return readers() == 0 && activeStreams() == 0; }, 10s))
        << readers() << " readers, " << activeStreams() << " streams";
}

TEST_F(MirrorRigTest, AReaderThatStopsReadingIsDropped)
{
    broadcast(true);
    const QUrl url(m_url);
    // A TV that sends its request and never reads, with a tiny receive window.
    const QString script = stalledReaderScript();
    std::unique_ptr<QProcess> stalled = rig->start(NetHost::tv, u"python3"_s,
                                                   {u"-c"_s, script, url.host(), QString::number(url.port()), url.path()});
    // The stream has to be seen open first, or the zero counts below would pass before the TV had
    // even connected.
    ASSERT_TRUE(test::eventually([&] { return readers() == 1; }, 30s)) << activeStreams() << " streams";
    EXPECT_EQ(activeStreams(), 1);
    // Once the buffers are full a write stays blocked for 1 s and the TV is dropped.
    EXPECT_TRUE(test::eventually([&] { return readers() == 0 && activeStreams() == 0; }, 30s))
        << readers() << " readers, " << activeStreams() << " streams";
    // The script sleeps for 40 s with its socket open, longer than the 30 s allowed above, so the
    // drop came from the server and the process is still there to be ended.
    stalled->kill();
    stalled->waitForFinished(5000);
}

TEST_F(MirrorRigTest, AnIdleStreamEndsSoonAfterTheClose)
{
    broadcast(true);
    std::unique_ptr<QProcess> viewer =
        rig->start(NetHost::tv, u"curl"_s, {u"-s"_s, u"-o"_s, u"/dev/null"_s, u"--max-time"_s, u"60"_s, m_url});
    ASSERT_TRUE(test::eventually([&] { return readers() == 1; }, 15s));
    m_feed.reset(); // the screen goes still: no more input
    // Gives the stream time to send what is left and settle into waiting, so that the close meets
    // an idle reader.
    std::this_thread::sleep_for(500ms);
    const auto closed = std::chrono::steady_clock::now();
    {
        std::lock_guard guard(m_session->mutex());
        // closeLocked() needs the mutex held, and the braces release it before the wait for the
        // viewer, so that the stream can take it to finish.
        m_session->closeLocked();
    }
    // curl's own limit is 60 s, so an end within 10 s comes from the server closing the stream.
    EXPECT_TRUE(viewer->waitForFinished(10000));
    // A waiting read notices the close at once; 0.2 s is the longest it waits.
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 2s);
    EXPECT_TRUE(test::eventually([&] { return readers() == 0 && activeStreams() == 0; }, 10s));
    // A closed broadcast that is still published is as unavailable as a withdrawn one.
    const CurlResult after = curl(NetHost::tv, {m_url});
    EXPECT_EQ(after.status, 404);
    EXPECT_EQ(after.body, u"Live stream unavailable."_s);
}

} // namespace
} // namespace corvane::test
