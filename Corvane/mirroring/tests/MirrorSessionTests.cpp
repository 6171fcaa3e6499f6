/*
 * Tests the live mirror session from the outside: bytes go in through appendTransport and come
 * back through read, and a clock moved by hand decides how old they are. The session cuts its
 * input into 188-byte packets, keeps a recent window of them and remembers the PAT ahead of a
 * usable key frame as the join point where viewers start. Methods ending in Locked are called with
 * the session's mutex held, which two fixture helpers take care of. Hand-made packets drive the
 * rule cases; the last test feeds real ffmpeg output and decodes what a viewer would get.
 */
#include "Corvane/mirroring/MirrorBrowserStream.h"
#include "Corvane/mirroring/MirrorSession.h"
#include "Corvane/mirroring/tests/MirrorTesting.h"

#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"

#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace corvane {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using Kind = MirrorSession::ReadResult::Kind;
namespace packets = test::packets;

// A count of zero gives an empty array. 5577 packets come to 1,048,476 bytes, the largest whole
// number of packets that fits in 1 MiB (1,048,576).
QByteArray repeated(const QByteArray& packet, int count)
{
    QByteArray all;
    for (int i = 0; i < count; ++i)
        all += packet;
    return all;
}

class MirrorSessionTest : public ::testing::Test {
protected:
    std::shared_ptr<MirrorSession> make(std::optional<QString> receiver = std::nullopt, bool browse = true,
                                        bool browser = false)
    {
        return MirrorSession::create(u"Study"_s, std::move(receiver), browse, browser, clock.source());
    }
    // usableJoinLocked expects the caller to hold the mutex. The returned optional is built before
    // the guard lets go of it.
    static std::optional<qint64> usableJoin(const MirrorSession& session)
    {
        std::lock_guard guard(session.mutex());
        return session.usableJoinLocked();
    }
    // Empty while the session is open, and also after a close that gave no reason. Once a reason
    // is set, later closes do not replace it.
    static std::optional<QString> failure(const MirrorSession& session)
    {
        std::lock_guard guard(session.mutex());
        return session.failureLocked();
    }

    // Sessions from make() read this one clock, so a single advance ages the data of those already
    // made.
    test::ManualClock clock;
};

TEST_F(MirrorSessionTest, IdentityTokenTitleAndNode)
{
    const auto session = make();
    // The token is two version 4 UUIDs in lower case, joined without a separator: 72 characters,
    // with the 4 and the [89ab] marking version and variant in both halves.
    EXPECT_TRUE(QRegularExpression(u"^([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}){2}$"_s)
                    .match(session->token())
                    .hasMatch())
        << session->token();
    // The route and the node id below both contain the token, so equal tokens would give two
    // sessions the same address.
    EXPECT_NE(session->token(), make()->token());
    EXPECT_EQ(session->title(), u"Linux \u2013 Study"_s);
    EXPECT_EQ(session->route(), u"/mirror/"_s + session->token() + u"/live.ts"_s);
    EXPECT_EQ(session->node().id, u"live-mirror-"_s + session->token());
    EXPECT_FALSE(session->browser());
}

// The first 100 bytes are accepted but held back, so the end offset stays 0. The other 88 complete
// the packet and move the end to 188: offsets advance by whole packets, not by bytes received.
TEST_F(MirrorSessionTest, APacketInTwoPiecesBecomesOneChunk)
{
    const auto session = make();
    const QByteArray packet = packets::plain(0x100);
    EXPECT_TRUE(session->appendTransport(QByteArrayView(packet).first(100)));
    {
        std::lock_guard guard(session->mutex());
        EXPECT_EQ(session->endOffsetLocked(), 0);
    }
    EXPECT_TRUE(session->appendTransport(QByteArrayView(packet).sliced(100)));
    const auto read = session->read(0, 0);
    EXPECT_EQ(read.kind, Kind::data);
    EXPECT_EQ(read.bytes, packet);
    EXPECT_EQ(read.next, 188);
}

// A bad packet ends the session for good: more input is refused, and a later close with another
// text leaves the first reason in place. The valid PAT in front of the bad packet is not handed
// out either, since read(0, 0) answers finished.
TEST_F(MirrorSessionTest, InvalidPacketsCloseWithTheSentenceOnce)
{
    for (int corruptByte : {0, 1}) {
        const auto session = make();
        // The second packet begins at byte 188 with its sync byte; the top bit of byte 189 is its
        // transport error flag.
        QByteArray bad = packets::pat() + packets::plain(0x100);
        if (corruptByte == 0)
            bad[188] = 0x46;   // no sync byte
        else
            bad[189] = char(quint8(bad[189]) | 0x80); // transport error
        EXPECT_FALSE(session->appendTransport(bad));
        EXPECT_EQ(failure(*session), MirrorSession::invalidTransportText);
        EXPECT_FALSE(session->appendTransport(packets::pat()));
        {
            std::lock_guard guard(session->mutex());
            session->closeLocked(u"later"_s);
        }
        EXPECT_EQ(failure(*session), MirrorSession::invalidTransportText);
        EXPECT_EQ(session->read(0, 0).kind, Kind::finished);
    }
}

// A refused size is not a failure. The session stays open without a reason and accepts the next
// append, unlike bad packet contents, which close it.
TEST_F(MirrorSessionTest, RefusesEmptyOversizedAndLateInput)
{
    const auto session = make();
    EXPECT_FALSE(session->appendTransport({}));
    EXPECT_FALSE(session->appendTransport(repeated(packets::plain(0x100), 5578))); // 1 MiB + 440 bytes
    EXPECT_FALSE(failure(*session));
    EXPECT_TRUE(session->appendTransport(repeated(packets::plain(0x100), 5577)));  // at most 1 MiB
}

// A join point is the offset of a PAT that is followed by a PMT and then by a video packet with
// unit start and the random-access flag, at most 64 packets after the PAT. The rows break these
// conditions one at a time or sit on a limit.
TEST_F(MirrorSessionTest, JoinPointRules)
{
    const QByteArray pat = packets::pat(), pmt = packets::pmt(), key = packets::keyFrameStart();
    const QByteArray filler = packets::plain(0x100);
    struct Case {
        const char* name;
        QByteArray stream;
        std::optional<qint64> join;
    };
    // The PAT is packet 0 and the PMT packet 1, so 62 fillers put the key frame at packet 64, the
    // last place that counts, and 63 put it at 65. Adaptation length 0 leaves no flags byte for
    // random access, and 184 would end one byte past the packet (5 + 184 = 189). In the row that
    // moves the join point, the second PAT is packet 4, at offset 752.
    const Case cases[] = {
        {"PAT, PMT, key frame", pat + pmt + key, 0},
        {"PMT before PAT", pmt + pat + key, std::nullopt},
        {"no PMT", pat + key, std::nullopt},
        {"key frame 64 packets after the PAT", pat + pmt + repeated(filler, 62) + key, 0},
        {"key frame 65 packets after the PAT", pat + pmt + repeated(filler, 63) + key, std::nullopt},
        {"no unit start", pat + pmt + packets::keyFrameStart(7, false), std::nullopt},
        {"adaptation length 0", pat + pmt + packets::keyFrameStart(0), std::nullopt},
        {"adaptation length 184", pat + pmt + packets::keyFrameStart(184), std::nullopt},
        {"no random access", pat + pmt + packets::keyFrameStart(7, true, false), std::nullopt},
        {"a later group moves it", pat + pmt + key + filler + pat + pmt + key, 4 * 188},
        {"a later bad group keeps it", pat + pmt + key + pmt + pat + key, 0},
    };
    for (const Case& c : cases) {
        const auto session = make();
        ASSERT_TRUE(session->appendTransport(c.stream)) << c.name;
        EXPECT_EQ(usableJoin(*session), c.join) << c.name;
    }
    // Packet by packet gives the same answer as all at once.
    const auto session = make();
    // The PAT and PMT now arrive in earlier appends than the key frame, so the search has to keep
    // its state from one append to the next.
    for (const QByteArray& packet : {pat, pmt, key})
        ASSERT_TRUE(session->appendTransport(packet));
    EXPECT_EQ(usableJoin(*session), 0);
}

// Nothing is appended after the second advance, so age must be checked when the session is asked
// and not just on input. The first chunk is then 2.1 s old and gone; the second, 0.2 s old and
// starting at offset 564, can still be read.
TEST_F(MirrorSessionTest, PruningByAgeAndDistance)
{
    const auto session = make();
    ASSERT_TRUE(session->appendTransport(packets::pat() + packets::pmt() + packets::keyFrameStart()));
    EXPECT_EQ(usableJoin(*session), 0);
    clock.advance(1.9);
    ASSERT_TRUE(session->appendTransport(packets::plain(0x100)));
    EXPECT_EQ(usableJoin(*session), 0);
    clock.advance(0.2); // the join point's chunk is now 2.1 s old
    EXPECT_FALSE(usableJoin(*session));
    EXPECT_EQ(session->read(0, 0).kind, Kind::behind);
    EXPECT_EQ(session->read(3 * 188, 0).kind, Kind::data);
    EXPECT_FALSE(session->visible(u"10.0.0.2"_s));

    // 12 MiB of newer input pushes a fresh join point out by distance.
    const auto byBytes = make();
    // The clock stands still in this half, so distance alone decides.
    ASSERT_TRUE(byBytes->appendTransport(packets::pat() + packets::pmt() + packets::keyFrameStart()));
    const QByteArray megabyte = repeated(packets::plain(0x100), 5577);
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(byBytes->appendTransport(megabyte));
    // The end is now at 564 + 12 * 1,048,476 = 12,582,276, which is 636 bytes short of 12 MiB
    // (12,582,912). The next append takes it to 13,630,752, and the first chunk falls out.
    EXPECT_EQ(usableJoin(*byBytes), 0); // the first chunk is still within 12 MiB of the end
    ASSERT_TRUE(byBytes->appendTransport(megabyte));
    EXPECT_FALSE(usableJoin(*byBytes));
    EXPECT_EQ(byBytes->read(0, 0).kind, Kind::behind);
}

TEST_F(MirrorSessionTest, ReadCases)
{
    const auto session = make();
    // An empty open session: the whole (clamped) wait, then timedOut.
    const auto started = std::chrono::steady_clock::now();
    // The call asks for 5 s, so the upper bound of 4 s fails if the clamp is lost. The lower bound
    // shows that read did wait.
    EXPECT_EQ(session->read(0, 5).kind, Kind::timedOut);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 450ms);
    EXPECT_LT(waited, 4s);
    // 100 lies inside a packet, -188 is negative, and 188 is past the end of a session that is
    // still empty.
    for (qint64 bad : {qint64(100), qint64(-188), qint64(188)})
        EXPECT_EQ(session->read(bad, 0.5).kind, Kind::finished) << bad;

    ASSERT_TRUE(session->appendTransport(packets::pat() + packets::pmt() + packets::keyFrameStart()));
    // A read may start inside a chunk: offset 188 skips the PAT and gives the other two packets,
    // 376 bytes, so next is 564.
    const auto middle = session->read(188, 0);
    EXPECT_EQ(middle.kind, Kind::data);
    EXPECT_EQ(middle.bytes, packets::pmt() + packets::keyFrameStart());
    EXPECT_EQ(middle.next, 564);

    // A waiting reader gets data as soon as it is appended: a reader left to its deadline
    // answers timedOut, never data.
    std::thread appender([&] {
        std::this_thread::sleep_for(50ms);
        session->appendTransport(packets::plain(0x100));
    });
    const auto woken = session->read(564, 0.5);
    appender.join();
    EXPECT_EQ(woken.kind, Kind::data);
    EXPECT_EQ(woken.next, 752);

    // Closing wakes a waiting reader, which finds the session finished.
    std::thread closer([&] {
        std::this_thread::sleep_for(50ms);
        // closeLocked needs this mutex, so read has to release it while waiting. If it did not,
        // the close would come after the deadline and the reader would see timedOut.
        std::lock_guard guard(session->mutex());
        session->closeLocked();
    });
    EXPECT_EQ(session->read(752, 0.5).kind, Kind::finished);
    closer.join();
    // Closing without a text leaves no failure to report, yet the session refuses input all the
    // same.
    EXPECT_FALSE(failure(*session));
    EXPECT_FALSE(session->appendTransport(packets::pat()));
}

// A named receiver admits that peer alone, whether or not browsing is on; without a name, browsing
// decides. Being listed takes more than admission: in the third row the peer can open a reader but
// does not see the session.
TEST_F(MirrorSessionTest, ReceiverRule)
{
    struct Case {
        std::optional<QString> receiver;
        bool browse;
        QString peer;
        bool admitted;
    };
    // The last row spells one IPv6 address in two ways, so peers have to be compared as addresses
    // and not as text.
    const Case cases[] = {
        {std::nullopt, true, u"10.0.0.2"_s, true},
        {std::nullopt, false, u"10.0.0.2"_s, false},
        {u"10.0.0.2"_s, false, u"10.0.0.2"_s, true},
        {u"10.0.0.2"_s, true, u"10.0.0.3"_s, false},
        {u"fe80::1%eth1"_s, false, u"fe80:0:0::1%eth1"_s, true},
    };
    for (const Case& c : cases) {
        const auto session = make(c.receiver, c.browse);
        EXPECT_FALSE(session->openReader(c.peer)); // no join point yet
        ASSERT_TRUE(session->appendTransport(packets::pat() + packets::pmt() + packets::keyFrameStart()));
        EXPECT_EQ(session->openReader(c.peer).has_value(), c.admitted) << c.peer;
        EXPECT_EQ(session->visible(c.peer), c.admitted && c.browse) << c.peer;
    }
}

// Browsing is asked for, but a browser session turns it off, so the peer neither sees it nor gets
// a transport reader even once it is ready. Closing the session also ends the readiness of its
// browser stream.
TEST_F(MirrorSessionTest, BrowserBroadcastHasNoTransportAndIsNeverListed)
{
    const auto session = make(std::nullopt, true, true);
    ASSERT_TRUE(session->browser());
    EXPECT_FALSE(session->browse());
    EXPECT_EQ(session->route(), u"/watch/"_s + session->browser()->code());
    // An initialization and one segment are enough for readyLocked; no transport is appended, so a
    // join point plays no part.
    ASSERT_TRUE(session->browser()->appendInitialization("init"));
    ASSERT_TRUE(session->browser()->appendSegment("fragment", 0.5));
    {
        std::lock_guard guard(session->mutex());
        EXPECT_TRUE(session->readyLocked());
    }
    EXPECT_FALSE(session->visible(u"10.0.0.2"_s));
    EXPECT_FALSE(session->openReader(u"10.0.0.2"_s));
    {
        std::lock_guard guard(session->mutex());
        session->closeLocked();
    }
    EXPECT_FALSE(session->browser()->isReady());
}

// The remuxer's real output, fed as its reader thread feeds it: a viewer starting at the join
// point decodes from a key frame.
TEST_F(MirrorSessionTest, FFmpegTransportDecodesFromTheJoinPoint)
{
    test::TemporaryFolder folder;
    // 4 s at 25 frames a second is 100 pictures, and a group of 25 makes 4 key frames.
    test::makeFragmentedMP4(folder.filePath(u"in.mp4"_s), 4, 25, 25);
    const QByteArray transport = test::remuxToTransport(folder.filePath(u"in.mp4"_s), folder.filePath(u"all.ts"_s));
    ASSERT_GT(transport.size(), 100000);

    const auto session = make();
    QList<qint64> joins;
    // 32768 bytes are 174 packets and 56 bytes, so a block can end inside a packet and the session
    // must carry the rest over. The last block is whatever remains.
    for (qsizetype position = 0; position < transport.size(); position += 32768) {
        ASSERT_TRUE(session->appendTransport(QByteArrayView(transport).sliced(position, std::min<qsizetype>(32768, transport.size() - position))));
        const auto join = usableJoin(*session);
        // The same join point can be the answer for several blocks, so it is recorded when it
        // changes. Two groups completed within one block would show just the later one.
        if (join && (joins.isEmpty() || joins.last() != *join))
            joins.append(*join);
    }
    ASSERT_GE(joins.size(), 3) << "a join point for each key frame";
    for (qint64 join : {joins.first(), joins[joins.size() / 2]}) {
        QByteArray viewed;
        // The wait is 0, so read stops answering data as soon as the offset reaches the end.
        // Continuing from next leaves no gaps or repeats, which the size check below confirms.
        for (qint64 offset = join;;) {
            const auto read = session->read(offset, 0);
            if (read.kind != Kind::data)
                break;
            viewed += read.bytes;
            offset = read.next;
        }
        ASSERT_EQ(viewed.size(), transport.size() - join);
        EXPECT_TRUE(viewed.startsWith(transport.mid(join, 188)));
        const QString path = folder.write(u"from-%1.ts"_s.arg(join), viewed);
        const QStringList frames = test::probeFrames(path);
        // Sound frames can come first in the file, so the first video line is searched for rather
        // than taken from the top.
        const qsizetype firstVideo = frames.indexOf(QRegularExpression(u"video,.*"_s));
        ASSERT_GE(firstVideo, 0);
        EXPECT_EQ(frames[firstVideo], u"video,1"_s) << "join at " << join;
        EXPECT_EQ(test::decodeErrors(path), QString());
    }
}

} // namespace
} // namespace corvane
