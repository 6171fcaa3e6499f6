/*
 * Drives MirrorBrowserStream directly, without a server, so that its rules on codes, sizes,
 * groups, batches and waiting can be checked at exact sequences. A stream takes its initialization
 * segment before its fragments and gives resources to the address that joined with its code;
 * claimed() brings a stream to that state. Tests step a manual clock for the rules that depend on
 * elapsed time. Where a call blocks, a second thread appends, closes or moves the clock to end the
 * wait.
 */
#include "Corvane/mirroring/MirrorBrowserStream.h"
#include "Corvane/mirroring/tests/MirrorTesting.h"

#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"

#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace corvane {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using ReadKind = MirrorBrowserStream::StreamRead::Kind;
using AdmissionKind = MirrorBrowserStream::StreamAdmission::Kind;

// Plain strings here, no connection is made: `tv` is the address that claims, `otherTV` one that
// must be refused.
const QString tv = u"10.203.0.2"_s;
const QString otherTV = u"10.203.0.3"_s;

class MirrorBrowserStreamTest : public ::testing::Test {
protected:
    // A stream claimed by `tv`, holding the initialization segment.
    std::unique_ptr<MirrorBrowserStream> claimed()
    {
        // The stream gets the fixture's clock, so its lockout and playlist times move only when a
        // test advances it.
        auto stream = std::make_unique<MirrorBrowserStream>(clock.source());
        EXPECT_TRUE(stream->appendInitialization("init"));
        EXPECT_TRUE(stream->join(stream->code(), tv, false));
        return stream;
    }
    // Appends `count` fragments named by their sequence ("f<N>").
    static void appendFragments(MirrorBrowserStream& stream, int count, double duration, qint64 first = 0)
    {
        // The stream numbers the fragments itself. `first` has to equal the number already
        // appended, or the names and the sequences no longer agree.
        for (qint64 i = first; i < first + count; ++i)
            ASSERT_TRUE(stream.appendSegment("f" + QByteArray::number(i), duration)) << i;
    }
    static QByteArray text(MirrorBrowserStream& stream, const QString& name, bool wait = false)
    {
        const auto answer = stream.resource(name, tv, wait);
        return answer ? answer->joined() : QByteArray("<none>");
    }

    test::ManualClock clock;
};

TEST_F(MirrorBrowserStreamTest, CodeIsEightDigitsNotStartingWithZero)
{
    QSet<QString> codes;
    for (int i = 0; i < 300; ++i) {
        const MirrorBrowserStream stream;
        EXPECT_TRUE(QRegularExpression(u"^[1-9][0-9]{7}$"_s).match(stream.code()).hasMatch()) << stream.code();
        codes.insert(stream.code());
    }
    // A first digit of 1 to 9 and seven free digits give 90 million codes, so 300 draws hardly
    // ever repeat. The bound allows a few repeats but not a generator with a narrow range.
    EXPECT_GT(codes.size(), 290);
}

TEST_F(MirrorBrowserStreamTest, RefusedInput)
{
    MirrorBrowserStream stream(clock.source());
    EXPECT_FALSE(stream.appendSegment("early", 0.5));
    EXPECT_FALSE(stream.appendInitialization({}));
    // One byte over 1 MiB (1048576).
    EXPECT_FALSE(stream.appendInitialization(QByteArray(1048577, 'i')));
    EXPECT_TRUE(stream.appendInitialization("first"));
    EXPECT_FALSE(stream.appendInitialization("second"));
    // Not-a-number needs its own case, because it compares false with any limit and so slips
    // through a check that merely asks whether a value is too small or too large.
    const double refusedDurations[] = {0, -1, 2.5, std::numeric_limits<double>::infinity(), std::nan("")};
    for (double duration : refusedDurations)
        EXPECT_FALSE(stream.appendSegment("f", duration)) << duration;
    EXPECT_FALSE(stream.appendSegment({}, 0.5));
    // 12 MiB is 12582912 bytes: one byte more is refused here, and exactly that size is accepted
    // below.
    EXPECT_FALSE(stream.appendSegment(QByteArray(12582913, 'f'), 0.5));
    // None of the refused calls may have left anything behind; the stream becomes ready with the
    // first fragment it accepts.
    EXPECT_FALSE(stream.isReady());
    EXPECT_TRUE(stream.appendSegment(QByteArray(12582912, 'f'), 2.4));
    EXPECT_TRUE(stream.isReady());
    ASSERT_TRUE(stream.join(stream.code(), tv, false));
    EXPECT_EQ(stream.resource(u"init.mp4"_s, tv, false)->joined(), "first");
}

TEST_F(MirrorBrowserStreamTest, PlaylistOfOneSecondGroups)
{
    auto stream = claimed();
    EXPECT_EQ(text(*stream, u"index.m3u8"_s), "<none>");
    // Eight fragments of 1 s close eight groups, 0 to 7. The playlist lists the newest six, so it
    // begins at 2.
    appendFragments(*stream, 8, 1.0);
    const QByteArray expected = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:2\n"
                                "#EXT-X-MAP:URI=\"init.mp4\"\n"
                                "#EXTINF:1.000000,\nhls-2.m4s\n#EXTINF:1.000000,\nhls-3.m4s\n"
                                "#EXTINF:1.000000,\nhls-4.m4s\n#EXTINF:1.000000,\nhls-5.m4s\n"
                                "#EXTINF:1.000000,\nhls-6.m4s\n#EXTINF:1.000000,\nhls-7.m4s\n";
    const auto playlist = stream->resource(u"index.m3u8"_s, tv, true);
    ASSERT_TRUE(playlist);
    EXPECT_EQ(playlist->joined(), expected);
    EXPECT_EQ(playlist->type, u"application/vnd.apple.mpegurl"_s);
    EXPECT_FALSE(playlist->nextSequence);

    appendFragments(*stream, 1, 1.0, 8);
    // Group 8 has closed, but the list may change only once a second: at 0.9 s it is still the old
    // one, at 0.9 + 0.2 = 1.1 s it runs from 3 to 8.
    clock.advance(0.9);
    EXPECT_EQ(text(*stream, u"index.m3u8"_s), expected) << "unchanged within a second";
    clock.advance(0.2);
    EXPECT_TRUE(text(*stream, u"index.m3u8"_s).contains("#EXT-X-MEDIA-SEQUENCE:3\n"));
    clock.advance(5);
    EXPECT_TRUE(text(*stream, u"index.m3u8"_s).contains("#EXT-X-MEDIA-SEQUENCE:3\n")) << "no new group";
}

// A browser's own HLS player reloads the playlist at once when it starts playing and gives up
// if nothing newer is listed: the receiver's second request waits for a newer group.
TEST_F(MirrorBrowserStreamTest, APlaylistAskedForAgainWaitsForANewerGroup)
{
    auto stream = claimed();
    appendFragments(*stream, 8, 1.0);
    // This answer shows the receiver group 7 as the newest, which is what makes its next waiting
    // request hold on for group 8.
    const QByteArray first = text(*stream, u"index.m3u8"_s, true);
    ASSERT_TRUE(first.endsWith("hls-7.m4s\n"));
    EXPECT_EQ(text(*stream, u"index.m3u8"_s, false), first) << "HEAD answers at once";

    // A group closes at once, but the playlist may change only a second after the last one.
    std::thread producer([&] {
        // The pauses are real time, to let the request below start waiting; the clock's own step
        // of 1.1 s then allows the playlist to change.
        std::this_thread::sleep_for(50ms);
        stream->appendSegment("f8", 1.0);
        std::this_thread::sleep_for(50ms);
        clock.advance(1.1);
    });
    const QByteArray newer = text(*stream, u"index.m3u8"_s, true);
    producer.join();
    EXPECT_TRUE(newer.endsWith("hls-8.m4s\n")) << newer.constData();

    // The callback is asked at each look during the wait. It says no at the first and yes at the
    // second, and the requester then still gets the current playlist, where a waiting batch would
    // get nothing.
    int looks = 0;
    EXPECT_EQ(stream->resource(u"index.m3u8"_s, tv, true, [&] { return ++looks == 2; })->joined(), newer)
        << "a requester gone ends the wait";
    EXPECT_EQ(looks, 2);

    std::thread closer([&] {
        std::this_thread::sleep_for(50ms);
        stream->close();
    });
    EXPECT_EQ(text(*stream, u"index.m3u8"_s, true), "<none>") << "the close ends the wait";
    closer.join();
}

TEST_F(MirrorBrowserStreamTest, HalfSecondFragmentsGroupInPairsAndKeepTwentySeconds)
{
    auto stream = claimed();
    appendFragments(*stream, 1, 0.5);
    EXPECT_EQ(text(*stream, u"hls-0.m4s"_s), "f0");
    appendFragments(*stream, 2, 0.5, 1);
    // The first fragment is a group by itself and later ones pair up, so group n holds fragments
    // 2n - 1 and 2n; group 11 is 21 and 22.
    EXPECT_EQ(text(*stream, u"hls-1.m4s"_s), "f1f2");
    for (int i = 3; i < 60; ++i) {
        clock.advance(0.5);
        appendFragments(*stream, 1, 0.5, i);
    }
    // Of 60 fragments the newest 40 remain, 40 x 0.5 s = 20 s, so 60 - 40 = 20 is the oldest
    // sequence.
    EXPECT_EQ(text(*stream, u"20.m4s"_s), "f20") << "40 fragments (20 s) stay";
    EXPECT_EQ(text(*stream, u"19.m4s"_s), "<none>");
    EXPECT_EQ(text(*stream, u"hls-9.m4s"_s), "<none>") << "its fragments 17 and 18 are gone";
    // Fragment 20 of this group is still stored, but a group is not served in part.
    EXPECT_EQ(text(*stream, u"hls-10.m4s"_s), "<none>") << "its first fragment (19) is gone";
    EXPECT_EQ(text(*stream, u"hls-11.m4s"_s), "f21f22");
    EXPECT_EQ(text(*stream, u"edge"_s), "59");
    EXPECT_FALSE(text(*stream, u"index.m3u8"_s).contains("hls-10.m4s"));
}

TEST_F(MirrorBrowserStreamTest, FragmentAndByteCaps)
{
    auto stream = claimed();
    // 400 fragments of 0.01 s span just 4 s, so none is old enough to make room and the count
    // limit refuses the next one.
    appendFragments(*stream, 400, 0.01);
    EXPECT_FALSE(stream->appendSegment("over", 0.01)) << "400 kept and none old enough to drop";

    auto big = claimed();
    const QByteArray twelve(12582912, 'b'); // shared: one copy in memory
    // 8 x 12 MiB reach the 96 MiB limit within 4 s of media, so even a single further byte is
    // refused.
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(big->appendSegment(twelve, 0.5)) << i;
    EXPECT_FALSE(big->appendSegment("x", 0.5)) << "96 MiB kept";
}

TEST_F(MirrorBrowserStreamTest, ResourceNamesAreCanonical)
{
    auto stream = claimed();
    appendFragments(*stream, 12, 0.5);
    // A fragment has exactly one name: signs, spaces, leading zeros and doubled endings are
    // refused. The 20-digit number is too large for a qint64 and must not wrap round to a stored
    // sequence. The last letters of "player.jsx" and "index.m3u8x" check that whole names are
    // compared.
    for (const QString& name : {u"01.m4s"_s, u"+1.m4s"_s, u"1.0.m4s"_s, u"-1.m4s"_s, u".m4s"_s, u"live-.m4s"_s,
                                u"hls-01.m4s"_s, u"live-010.m4s"_s, u"1.m4s.m4s"_s, u" 1.m4s"_s, u"player.jsx"_s,
                                u"99999999999999999999.m4s"_s, u"index.m3u8x"_s})
        EXPECT_EQ(text(*stream, name), "<none>") << name;
    EXPECT_EQ(text(*stream, u"1.m4s"_s), "f1");
    EXPECT_EQ(text(*stream, u"0.m4s"_s), "f0") << "no window limit on single fragments";
    EXPECT_EQ(stream->resource(u"1.m4s"_s, tv, false)->type, u"video/mp4"_s);
    EXPECT_EQ(stream->resource(u"player.js"_s, tv, false)->type, u"text/javascript; charset=utf-8"_s);
    EXPECT_FALSE(stream->resource(u"player.js"_s, otherTV, false)) << "only for the receiver";
}

TEST_F(MirrorBrowserStreamTest, LiveBatches)
{
    auto stream = claimed();
    appendFragments(*stream, 12, 0.5);
    // Fragments 0 to 11 are stored and 12 comes next, so a batch may begin at 12 - 8 = 4 but not
    // at 3.
    EXPECT_EQ(text(*stream, u"live-3.m4s"_s), "<none>") << "more than 8 behind";
    const auto batch = stream->resource(u"live-4.m4s"_s, tv, true);
    ASSERT_TRUE(batch);
    // A batch stops at four fragments although eight are there from 4 on, and 8 is where the next
    // request continues.
    EXPECT_EQ(batch->parts, QList<QByteArray>({"f4", "f5", "f6", "f7"}));
    EXPECT_EQ(batch->nextSequence, 8);
    // Near the edge a batch is shorter: it takes the two fragments there are and does not wait to
    // be filled up.
    const auto tail = stream->resource(u"live-10.m4s"_s, tv, true);
    EXPECT_EQ(tail->parts, QList<QByteArray>({"f10", "f11"}));
    EXPECT_EQ(tail->nextSequence, 12);
    EXPECT_EQ(text(*stream, u"live-12.m4s"_s, false), "<none>") << "HEAD does not wait";
    // Waiting is for the very next fragment, 12; one further on is refused even when the request
    // may wait.
    EXPECT_EQ(text(*stream, u"live-13.m4s"_s, true), "<none>");

    // The next fragment: the request waits and is answered as soon as it is stored.
    std::thread producer([&] {
        std::this_thread::sleep_for(100ms);
        stream->appendSegment("f12", 0.5);
    });
    const auto waited = stream->resource(u"live-12.m4s"_s, tv, true);
    producer.join();
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->parts, QList<QByteArray>({"f12"}));
    EXPECT_EQ(waited->nextSequence, 13);

    // A waiting batch whose requester went away ends at the next look, long before 2 s.
    int looks = 0;
    const auto gone = stream->resource(u"live-13.m4s"_s, tv, true, [&] { return ++looks == 2; });
    EXPECT_FALSE(gone);
    EXPECT_EQ(looks, 2);

    // A batch stays within 12 MiB.
    auto big = claimed();
    const QByteArray five(5 * 1048576, 'b');
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(big->appendSegment(five, 0.5));
    // Two fragments make 10 MiB and a third would make 15, over the limit, so the batch ends early
    // and the next sequence is 2.
    EXPECT_EQ(big->resource(u"live-0.m4s"_s, tv, true)->parts.size(), 2);
    EXPECT_EQ(big->resource(u"live-0.m4s"_s, tv, true)->nextSequence, 2);
}

TEST_F(MirrorBrowserStreamTest, CodeAttemptsAndClaim)
{
    MirrorBrowserStream stream(clock.source());
    const QString wrong = stream.code() == u"12345678"_s ? u"87654321"_s : u"12345678"_s;
    EXPECT_FALSE(stream.join(stream.code(), {}, false));
    EXPECT_TRUE(stream.join(stream.code(), otherTV, true)) << "HEAD tests the code";
    EXPECT_FALSE(stream.receiver()) << "without claiming";
    // The earlier HEAD and the join without an address did not use up the ten tries in a way that
    // shows: the lockout is checked after these ten.
    for (int i = 0; i < 10; ++i)
        EXPECT_FALSE(stream.join(wrong, tv, false));
    EXPECT_FALSE(stream.join(stream.code(), tv, false)) << "locked out after ten wrong codes";
    // The lockout lasts 60 s, and 59.5 s is still too early even for the right code; the next half
    // second ends it.
    clock.advance(59.5);
    EXPECT_FALSE(stream.join(stream.code(), tv, false));
    clock.advance(0.5);
    EXPECT_TRUE(stream.join(stream.code(), tv, false));
    EXPECT_EQ(stream.receiver(), tv);
    // The receiver may join again, as when its page is loaded a second time, while another address
    // is refused with the same code.
    EXPECT_TRUE(stream.join(stream.code(), tv, false));
    EXPECT_FALSE(stream.join(stream.code(), otherTV, false));
    // Twenty wrong codes are twice what locked the unclaimed stream.
    for (int i = 0; i < 20; ++i)
        EXPECT_FALSE(stream.join(wrong, tv, false));
    EXPECT_TRUE(stream.join(stream.code(), tv, false)) << "a claimed stream counts nothing";

    // Only the receiver is answered.
    ASSERT_TRUE(stream.appendInitialization("init"));
    EXPECT_TRUE(stream.resource(u"init.mp4"_s, tv, false));
    EXPECT_FALSE(stream.resource(u"init.mp4"_s, otherTV, false));
}

TEST_F(MirrorBrowserStreamTest, FragmentStream)
{
    auto stream = claimed();
    const QUuid first = QUuid::createUuid(), second = QUuid::createUuid();
    EXPECT_EQ(stream->openStream(tv, first).kind, AdmissionKind::unavailable) << "no fragment yet";
    appendFragments(*stream, 6, 0.5);
    EXPECT_EQ(stream->openStream(otherTV, first).kind, AdmissionKind::unavailable);
    // Without a reader id this is a look, not an admission: it tells the newest sequence, 5, and
    // takes no place, so `first` is still accepted afterwards.
    const auto head = stream->openStream(tv, std::nullopt);
    EXPECT_EQ(head.kind, AdmissionKind::accepted);
    EXPECT_EQ(head.sequence, 5);
    EXPECT_EQ(stream->openStream(tv, first).kind, AdmissionKind::accepted);
    EXPECT_EQ(stream->openStream(tv, second).kind, AdmissionKind::busy);
    EXPECT_EQ(stream->openStream(tv, first).kind, AdmissionKind::busy) << "even for the same reader";

    EXPECT_EQ(stream->readStream(second, 5).kind, ReadKind::ended) << "not the stream's reader";
    // Six fragments are stored, so the next sequence is 6; a read may go back to 6 - 3 = 3 but not
    // to 2.
    EXPECT_EQ(stream->readStream(first, 2).kind, ReadKind::ended) << "more than 3 behind";
    const auto fragment = stream->readStream(first, 3);
    EXPECT_EQ(fragment.kind, ReadKind::fragment);
    EXPECT_EQ(fragment.bytes, "f3");
    // Idle means that nothing came during the wait and the reader may ask for 6 again, whereas
    // ended is final for it.
    EXPECT_EQ(stream->readStream(first, 6).kind, ReadKind::idle);

    std::thread producer([&] {
        std::this_thread::sleep_for(50ms);
        stream->appendSegment("f6", 0.5);
    });
    const auto woken = stream->readStream(first, 6);
    producer.join();
    EXPECT_EQ(woken.kind, ReadKind::fragment) << "an idle read would answer idle, not the fragment";

    // An id that is not the current reader's ends nothing, so a late call for another reader
    // cannot free a place still in use.
    stream->endStream(second);
    EXPECT_EQ(stream->openStream(tv, second).kind, AdmissionKind::busy);
    stream->endStream(first);
    EXPECT_EQ(stream->openStream(tv, second).kind, AdmissionKind::accepted);

    std::thread closer([&] {
        std::this_thread::sleep_for(50ms);
        stream->close();
    });
    // The read for 7 has nothing to return and would come back idle; the close during the wait has
    // to turn that into ended.
    EXPECT_EQ(stream->readStream(second, 7).kind, ReadKind::ended);
    closer.join();
}

TEST_F(MirrorBrowserStreamTest, CloseDropsEverything)
{
    auto stream = claimed();
    appendFragments(*stream, 4, 0.5);
    ASSERT_TRUE(stream->isReady());
    std::thread closer([&] {
        std::this_thread::sleep_for(50ms);
        stream->close();
    });
    // Fragment 4 would be the next one, so this request really waits and is not refused on its
    // number.
    EXPECT_EQ(text(*stream, u"live-4.m4s"_s, true), "<none>") << "a waiting batch ends at the close";
    closer.join();
    EXPECT_FALSE(stream->isReady());
    // After the close the right code no longer works, not even for the address that had already
    // claimed the stream.
    EXPECT_FALSE(stream->join(stream->code(), tv, false));
    for (const QString& name : {u"edge"_s, u"index.m3u8"_s, u"init.mp4"_s, u"hls-0.m4s"_s, u"0.m4s"_s})
        EXPECT_EQ(text(*stream, name), "<none>") << name;
    EXPECT_FALSE(stream->appendSegment("late", 0.5));
}

// The encoder's kind of output cut into fragments: the initialization segment followed by
// any listed HLS segment is a stream a player decodes from a key frame.
TEST_F(MirrorBrowserStreamTest, ListedSegmentsOfAnFFmpegStreamDecode)
{
    test::TemporaryFolder folder;
    const test::FragmentedMP4 mp4 =
        test::splitFragmentedMP4(test::makeFragmentedMP4(folder.filePath(u"in.mp4"_s), 6, 24, 12));
    // Ten fragments of 0.5 s give a first group of one and then four pairs, 1-2 to 7-8. Those are
    // the five segments the count at the end asks for, with the tenth fragment still waiting for a
    // partner.
    ASSERT_GE(mp4.fragments.size(), 10);
    MirrorBrowserStream stream(clock.source());
    ASSERT_TRUE(stream.appendInitialization(mp4.initialization));
    ASSERT_TRUE(stream.join(stream.code(), tv, false));
    for (const QByteArray& fragment : mp4.fragments)
        ASSERT_TRUE(stream.appendSegment(fragment, 0.5));
    const QByteArray playlist = stream.resource(u"index.m3u8"_s, tv, true)->joined();
    const QList<QByteArray> lines = playlist.split('\n');
    int checked = 0;
    for (const QByteArray& line : lines) {
        // The other lines are playlist tags, which start with "#", or the empty end.
        if (!line.startsWith("hls-"))
            continue;
        const auto segment = stream.resource(QString::fromLatin1(line), tv, true);
        ASSERT_TRUE(segment) << line.constData();
        // The decoder setup is in the initialization segment, so each segment is written to its
        // file behind it, in the order a player would load them.
        const QString path = folder.write(QString::fromLatin1(line) + u".mp4"_s,
                                          stream.resource(u"init.mp4"_s, tv, true)->joined() + segment->joined());
        const QStringList frames = test::probeFrames(path);
        // Audio frames may come first in the file, so the first video frame is looked up. It has
        // to be a key frame, or a player starting at this segment could not decode its picture.
        const qsizetype firstVideo = frames.indexOf(QRegularExpression(u"video,.*"_s));
        ASSERT_GE(firstVideo, 0) << line.constData();
        EXPECT_EQ(frames[firstVideo], u"video,1"_s) << line.constData();
        EXPECT_EQ(test::decodeErrors(path), QString()) << line.constData();
        ++checked;
    }
    EXPECT_GE(checked, 5);
}

} // namespace
} // namespace corvane
