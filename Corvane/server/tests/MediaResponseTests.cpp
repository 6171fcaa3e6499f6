// Media responses over loopback connections: files and subtitles with their headers, ranges
// and conditional answers; URLs that no longer name the current file; the 16 media slots;
// streams cut when their source goes away, when they are cancelled or when the file shrinks.

#include "Corvane/server/tests/ContentTesting.h"

#include "Corvane/library/MediaLibrary.h"
#include "Corvane/server/net/StreamingError.h"

#include "tests/support/MediaFixtures.h"
#include "tests/support/QtPrinting.h"

#include <gmock/gmock.h>

#include <QFile>

#include <list>
#include <thread>

#include <sys/socket.h>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

class MediaResponseTest : public ::testing::Test, protected SharedFolderFixture {
protected:
    int activeStreams() { return served.server->status().activeStreams; }
    // A stream of a large file kept in flight by a client that does not read.
    QString bigFile()
    {
        const QString path = folder.write(u"Shared/Big.mkv"_s);
        QFile file(path);
        EXPECT_TRUE(file.resize(64 * 1024 * 1024)); // sparse: reads fast, fills every buffer
        served.library.browse(QString::fromLatin1(sourceID), 0, 0, false, {});
        return path;
    }
};

TEST_F(MediaResponseTest, ServesAFileWithItsDLNAHeadersAndCaption)
{
    const QString port = QString::number(served.port());
    const ResolvedMedia media = served.library.resolveFile(idOf(u"Film One.mp4"_s));
    const QList<MediaSubtitle> subtitles = served.library.subtitles(idOf(u"Film One.mp4"_s));
    ASSERT_EQ(subtitles.size(), 1);

    const Response whole = get(route(u"Film One.mp4"_s));
    ASSERT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, filmBytes);
    EXPECT_EQ(whole.headers.value(u"content-type"_s), u"video/mp4");
    EXPECT_EQ(whole.headers.value(u"content-length"_s), u"300000");
    EXPECT_EQ(whole.headers.value(u"accept-ranges"_s), u"bytes");
    EXPECT_EQ(whole.headers.value(u"etag"_s), media.etag);
    EXPECT_EQ(whole.headers.value(u"transfermode.dlna.org"_s), u"Streaming");
    EXPECT_EQ(whole.headers.value(u"contentfeatures.dlna.org"_s),
              u"DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000");
    EXPECT_EQ(whole.headers.value(u"content-disposition"_s), u"inline; filename*=UTF-8''Film%20One.mp4");
    EXPECT_EQ(whole.headers.value(u"captioninfo.sec"_s), u"http://127.0.0.1:"_s + port + subtitles[0].route());
    EXPECT_EQ(whole.headers.value(u"connection"_s), u"close");

    const Response song = get(route(u"Song.mp3"_s));
    EXPECT_EQ(song.status, 200);
    EXPECT_EQ(song.headers.value(u"content-type"_s), u"audio/mpeg");
    EXPECT_FALSE(song.headers.contains(u"captioninfo.sec"_s));

    const Response head = this->head(route(u"Film One.mp4"_s), "Range: bytes=0-\r\n");
    EXPECT_EQ(head.status, 200); // a HEAD gets the whole-file head
    EXPECT_EQ(head.headers.value(u"content-length"_s), u"300000");
    EXPECT_TRUE(head.body.isEmpty());

    const Response subtitle = get(subtitles[0].route());
    EXPECT_EQ(subtitle.status, 200);
    EXPECT_EQ(subtitle.body, sampleSRT());
    EXPECT_EQ(subtitle.headers.value(u"content-type"_s), u"application/x-subrip");

    const Response empty = get(route(u"Empty.mp4"_s));
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.headers.value(u"content-length"_s), u"0");
    EXPECT_TRUE(empty.body.isEmpty());
    EXPECT_EQ(activeStreams(), 0);
}

TEST_F(MediaResponseTest, AnswersRangesAndConditionsOnTheWire)
{
    const QString etag = served.library.resolveFile(idOf(u"Film One.mp4"_s)).etag;
    const QString path = route(u"Film One.mp4"_s);

    const Response part = get(path, "Range: bytes=1000-1999\r\n");
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.headers.value(u"content-range"_s), u"bytes 1000-1999/300000");
    EXPECT_EQ(part.body, filmBytes.mid(1000, 1000));
    const Response tail = get(path, "Range: bytes=-10\r\n");
    EXPECT_EQ(tail.body, filmBytes.right(10));

    const Response unchanged = get(path, "If-None-Match: " + etag.toUtf8() + "\r\n");
    EXPECT_EQ(unchanged.status, 304);
    EXPECT_TRUE(unchanged.body.isEmpty());
    EXPECT_FALSE(unchanged.headers.contains(u"content-length"_s));
    EXPECT_EQ(unchanged.headers.value(u"etag"_s), etag);

    const Response changed = get(path, "If-Match: \"other\"\r\n");
    EXPECT_EQ(changed.status, 412);
    EXPECT_EQ(changed.body, "The shared file changed. Reopen it in VLC.");
    const Response changedHead = head(path, "If-Match: \"other\"\r\n");
    EXPECT_EQ(changedHead.status, 412);
    EXPECT_TRUE(changedHead.body.isEmpty());

    const Response outside = get(path, "Range: bytes=300000-\r\n");
    EXPECT_EQ(outside.status, 416);
    EXPECT_EQ(outside.headers.value(u"content-range"_s), u"bytes */300000");
    EXPECT_EQ(outside.body, "That byte range is outside this file.");
    EXPECT_EQ(get(route(u"Empty.mp4"_s), "Range: bytes=0-\r\n").status, 416);
}

TEST_F(MediaResponseTest, URLsThatNoLongerNameTheCurrentFileAreNotFound)
{
    const QString id = idOf(u"Film One.mp4"_s);
    const MediaSubtitle subtitle = served.library.subtitles(id).value(0);
    const QStringList stale = {
        u"/library/"_s + id + u"/Other%20Name.mp4"_s,
        u"/library/item-00000000000000000000000000000000/Film%20One.mp4"_s,
        u"/subtitle/"_s + id + u'/' + subtitle.id + u"/stale-revision/Film%20One.srt"_s,
        u"/subtitle/"_s + id + u'/' + subtitle.id + u'/' + subtitle.revision + u"/Other.srt"_s,
        u"/subtitle/"_s + id + u"/no-such-subtitle/x/Film%20One.srt"_s,
        u"/prepared/"_s + id + u"/no-copy/Film%20One.mp4"_s,
    };
    for (const QString& path : stale) {
        const Response answer = get(path);
        EXPECT_EQ(answer.status, 404) << path;
        EXPECT_EQ(answer.body, "This item is no longer available.") << path;
    }

    // A changed subtitle file gets a new revision, so its old URL is refused.
    const QString oldRoute = subtitle.route();
    folder.write(u"Shared/Film One.srt"_s, sampleSRT() + "\n3\n00:00:05,000 --> 00:00:06,000\nMore\n");
    EXPECT_EQ(get(oldRoute).status, 404);
    EXPECT_EQ(get(served.library.subtitles(id).value(0).route()).status, 200);
}

TEST_F(MediaResponseTest, TheSeventeenthStreamIsTurnedAwayUntilASlotFrees)
{
    bigFile();
    const QByteArray request = requestText(u"GET"_s, route(u"Big.mkv"_s), host(), served.port());
    std::list<StalledStream> streams;
    for (int i = 0; i < 16; ++i)
        streams.emplace_back(host(), served.port(), request);
    ASSERT_TRUE(eventually([&] { return activeStreams() == 16; })) << activeStreams();

    const Response busy = get(route(u"Song.mp3"_s));
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.headers.value(u"retry-after"_s), u"2");
    EXPECT_EQ(busy.body, "Too many media streams. Try again shortly.");
    const Response busyHead = head(route(u"Song.mp3"_s));
    EXPECT_EQ(busyHead.status, 503);
    EXPECT_TRUE(busyHead.body.isEmpty());
    // Subtitles share the slots.
    EXPECT_EQ(get(served.library.subtitles(idOf(u"Film One.mp4"_s)).value(0).route()).status, 503);
    // Browsing does not take a slot.
    EXPECT_EQ(served.send(soapRequest(host(), served.port(), u"content-directory"_s, u"Browse"_s,
                                      browseArguments(u"0"_s)))
                  .status,
              200);

    streams.pop_front(); // the client goes away; its stream ends and gives its slot back
    ASSERT_TRUE(eventually([&] { return activeStreams() == 15; }));
    EXPECT_TRUE(eventually([&] { return get(route(u"Song.mp3"_s)).status == 200; }));
    streams.clear();
    EXPECT_TRUE(eventually([&] { return activeStreams() == 0; }));
}

TEST_F(MediaResponseTest, StreamsEndWhenTheirSourceOrFileIsTakenAway)
{
    bigFile();
    const QString id = idOf(u"Big.mkv"_s);
    const QByteArray request = requestText(u"GET"_s, route(u"Big.mkv"_s), host(), served.port());

    // Cancelled by source: the call waits for the stream to close.
    StalledStream first(host(), served.port(), request);
    ASSERT_TRUE(eventually([&] { return activeStreams() == 1; }));
    EXPECT_EQ(served.server->activeMediaIDs(), QSet<QString>{id});
    EXPECT_TRUE(served.server->cancelSubtitleStreams(u"nothing-streams-this"_s));
    EXPECT_EQ(activeStreams(), 1);
    EXPECT_TRUE(served.server->cancelSourceStreams(QString::fromLatin1(sourceID)));
    EXPECT_EQ(activeStreams(), 0);
    // Reset, not closed: what the send buffer still held never reaches the client.
    EXPECT_LT(first.drain().size(), 1024 * 1024);

    // Cancelled by item.
    StalledStream second(host(), served.port(), request);
    ASSERT_TRUE(eventually([&] { return activeStreams() == 1; }));
    served.server->cancelMediaStreams(id);
    EXPECT_TRUE(eventually([&] { return activeStreams() == 0; }));
    EXPECT_TRUE(served.server->activeMediaIDs().isEmpty());

    // The file shrinks under a stream: the client gets fewer bytes than announced.
    StalledStream third(host(), served.port(), request);
    ASSERT_TRUE(eventually([&] { return activeStreams() == 1; }));
    // Cut to more than the socket buffers can already hold, so the stream meets the new end.
    ASSERT_TRUE(QFile::resize(folder.filePath(u"Shared/Big.mkv"_s), 16 * 1024 * 1024));
    const Response cut = parseResponse(third.drain());
    EXPECT_EQ(cut.status, 200);
    EXPECT_EQ(cut.headers.value(u"content-length"_s), QString::number(64 * 1024 * 1024));
    EXPECT_EQ(cut.body.size(), 16 * 1024 * 1024);
    EXPECT_TRUE(eventually([&] { return activeStreams() == 0; }));

    // The source is removed from the library: its stream is cut at once.
    QFile(folder.filePath(u"Shared/Big.mkv"_s)).resize(64 * 1024 * 1024);
    served.library.browse(QString::fromLatin1(sourceID), 0, 0, false, {});
    StalledStream fourth(host(), served.port(), request);
    ASSERT_TRUE(eventually([&] { return activeStreams() == 1; }));
    ASSERT_TRUE(served.library.remove(QString::fromLatin1(sourceID)));
    EXPECT_TRUE(eventually([&] { return activeStreams() == 0; }, 3s));
    EXPECT_LT(fourth.drain().size(), 64 * 1024 * 1024);
    EXPECT_EQ(get(route(u"Film One.mp4"_s)).status, 404);
}

TEST_F(MediaResponseTest, ReportsStreamsAndCountsBytes)
{
    std::mutex lock;
    QList<int> streams;
    served.server->setOnStatusChange([&](const MediaServerStatus& status) {
        std::lock_guard guard(lock);
        streams.append(status.activeStreams);
    });
    const quint64 before = served.server->status().bytesSent;
    ASSERT_EQ(get(route(u"Film One.mp4"_s)).status, 200);
    ASSERT_EQ(head(route(u"Film One.mp4"_s)).status, 200); // a head is no stream
    EXPECT_EQ(served.server->status().bytesSent - before, 300000u);
    served.server->setOnStatusChange({});
    std::lock_guard guard(lock);
    EXPECT_TRUE(streams.contains(1));
    EXPECT_EQ(streams.last(), 0);
}

TEST(BoundedSenderTest, SendsCountsAndGivesUpAtItsDeadline)
{
    LoopbackServer served;
    const QByteArray bytes = patternBytes(200000);
    const quint64 before = served.server->status().bytesSent;

    FakeConnection counted(u"10.0.0.9"_s);
    std::thread reader([&] { EXPECT_EQ(exchange(counted.peerEnd.get(), {}, 5s), bytes); });
    served.server->send(*counted.client, bytes.constData(), bytes.size(), true,
                        std::chrono::steady_clock::now() + 5s);
    counted.client->finish();
    reader.join();
    EXPECT_EQ(served.server->status().bytesSent - before, quint64(bytes.size()));

    FakeConnection uncounted(u"10.0.0.9"_s);
    served.server->send(*uncounted.client, bytes.constData(), 0, true); // nothing to send
    served.server->send(*uncounted.client, bytes.constData(), 100, false);
    EXPECT_EQ(served.server->status().bytesSent - before, quint64(bytes.size()));

    // A receiver that takes a little now and then: the send gives up once the deadline has
    // passed, between two chunks, and the connection is cancelled.
    FakeConnection slow(u"10.0.0.9"_s);
    std::thread trickle([&] {
        char buffer[16384];
        while (::recv(slow.peerEnd.get(), buffer, sizeof buffer, 0) > 0)
            std::this_thread::sleep_for(10ms);
    });
    const QByteArray lots = patternBytes(64 * 1024 * 1024);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(served.server->send(*slow.client, lots.constData(), lots.size(), false,
                                     std::chrono::steady_clock::now() + 300ms),
                 Failure<StreamingError>);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(slow.client->isCancelled());
    slow.client->finish();
    trickle.join();
}

} // namespace
} // namespace corvane::test
