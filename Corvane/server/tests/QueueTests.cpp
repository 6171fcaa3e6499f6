// Queues and folder playlists, the URLs the server hands out, and the way back from a URL
// that VLC reports to the library item.

#include "Corvane/server/tests/RegistryTesting.h"

#include "Corvane/server/MediaRoutes.h"
#include "Corvane/server/net/StreamingError.h"
#include "tests/support/QtPrinting.h"

#include <gmock/gmock.h>

#include <QDir>
#include <QFile>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;

template <typename Work>
std::optional<MediaLibraryError> libraryError(Work work)
{
    try {
        work();
    } catch (const Failure<MediaLibraryError>& error) {
        return error.code();
    }
    return std::nullopt;
}

template <typename Work>
bool notRunning(Work work)
{
    try {
        work();
    } catch (const Failure<StreamingError>& error) {
        return error.code().kind == StreamingError::notRunning;
    }
    return false;
}

class QueueTest : public RegistryTest {
protected:
    // Many empty media files, named so that their browse order is their number order.
    QStringList manyFiles(const QString& folderName, int count, const QString& extension)
    {
        const QString path = folder.mkdir(u"Shared/"_s + folderName);
        for (int i = 0; i < count; ++i) {
            QFile file(u"%1/%2.%3"_s.arg(path).arg(i, 4, 10, QChar(u'0')).arg(extension));
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        }
        served.library.browse(QString::fromLatin1(sourceID), 0, 0, false, {}); // the folder's record
        QStringList ids;
        for (const LibraryNode& node :
             served.library.browse(idOf(folderName), 0, 0, false, {}).nodes)
            ids.append(node.id);
        return ids;
    }
    QUrl base() const { return *served.server->advertisedBaseURL(); }
};

TEST_F(QueueTest, RegistrationLimitsAndTheRegistryOf64)
{
    share();
    const QStringList ids = manyFiles(u"Big"_s, 1001, u"mp3"_s);
    ASSERT_EQ(ids.size(), 1001);

    EXPECT_EQ(libraryError([&] { server().createQueue({}, u"T"_s); }), MediaLibraryError::invalidArguments);
    EXPECT_EQ(libraryError([&] { server().createQueue(ids, u"T"_s); }), MediaLibraryError::invalidArguments);
    const MediaQueue thousand = server().createQueue(ids.first(1000), u"T"_s);
    EXPECT_EQ(thousand.mediaIDs, ids.first(1000));
    EXPECT_EQ(thousand.id, thousand.id.toUpper());
    EXPECT_EQ(thousand.id.size(), 36);

    QList<MediaQueue> queues{thousand};
    for (int i = 1; i < 64; ++i)
        queues.append(server().createQueue({ids[i]}, u"Queue %1"_s.arg(i)));
    // A failing registration registers nothing, so it pushes no queue out.
    EXPECT_EQ(libraryError([&] { server().createQueue({ids[0], u"item-unknown"_s}, u"T"_s); }),
              MediaLibraryError::notFound);
    EXPECT_NO_THROW(server().queueURL(thousand));

    queues.append(server().createQueue({ids[0]}, u"The 65th"_s));
    EXPECT_EQ(libraryError([&] { server().queueURL(thousand); }), MediaLibraryError::notFound);
    for (qsizetype i = 1; i < queues.size(); ++i)
        EXPECT_EQ(server().queueURL(queues[i]).path(), MediaRoutes::queuePath(queues[i].id));

    // Registered only as it was made: same id, title and ids.
    MediaQueue renamed = queues[1];
    renamed.title = u"Other"_s;
    MediaQueue reordered = queues[1];
    reordered.mediaIDs = {ids[5]};
    EXPECT_EQ(libraryError([&] { server().queueURL(renamed); }), MediaLibraryError::notFound);
    EXPECT_EQ(libraryError([&] { server().queueURL(reordered); }), MediaLibraryError::notFound);
    server().removeQueue(u"NOT-REGISTERED"_s);
    EXPECT_NO_THROW(server().queueURL(queues[1]));
    server().removeQueue(queues[1].id);
    EXPECT_EQ(libraryError([&] { server().queueURL(queues[1]); }), MediaLibraryError::notFound);

    server().stop();
    EXPECT_TRUE(notRunning([&] { server().queueURL(queues[2]); }));
    EXPECT_TRUE(notRunning([&] { server().mediaURL(ids[0]); }));
    EXPECT_NO_THROW(server().createQueue({ids[0]}, u"T"_s)) << "registration needs no listener";
}

TEST_F(QueueTest, QueuePlaylistIsServedUntilAnItemChanges)
{
    sharedFile(u"Beach.mp4"_s);
    sharedFile(u"Notes.m4a"_s);
    sharedFile(u"Ignored.mp4"_s);
    share();
    const MediaQueue queue =
        server().createQueue({idOf(u"Notes.m4a"_s), idOf(u"Beach.mp4"_s)}, u"Holi\r\nday\t"_s);
    EXPECT_EQ(queue.title, u"Holiday"_s);
    const QString path = server().queueURL(queue).path();

    const Response response = served.get(path);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers.value(u"content-type"_s), u"audio/x-mpegurl; charset=utf-8"_s);
    const QString b = base().toString();
    EXPECT_EQ(QString::fromUtf8(response.body),
              u"#EXTM3U\n#PLAYLIST:Holiday\n#EXTINF:-1,Notes.m4a\n"_s + b + u"/library/"_s + idOf(u"Notes.m4a"_s)
                  + u"/Notes.m4a\n#EXTINF:-1,Beach.mp4\n"_s + b + u"/library/"_s + idOf(u"Beach.mp4"_s)
                  + u"/Beach.mp4\n"_s);
    const Response head = served.send(requestText(u"HEAD"_s, path, u"127.0.0.1"_s, served.port()));
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.isEmpty());
    EXPECT_EQ(head.headers.value(u"content-length"_s), QString::number(response.body.size()));

    touch(shared + u"/Beach.mp4"_s);
    const Response stale = served.get(path);
    EXPECT_EQ(stale.status, 404);
    EXPECT_EQ(stale.body, "This item is no longer available.");
}

TEST_F(QueueTest, QueueOfAPreparedCopyStopsWhenTheCopyIsLost)
{
    sharedFile(u"Movie.mp4"_s);
    share();
    registerCopy(u"Movie.mp4"_s, preparedFile(u"movie.mp4"_s));
    const MediaQueue queue = server().createQueue({idOf(u"Movie.mp4"_s)}, u"Q"_s);
    EXPECT_EQ(queue.mediaIDs, QStringList{idOf(u"Movie.mp4"_s)}) << "the caller's ids, not the copy's";
    const QString path = server().queueURL(queue).path();
    const Response ok = served.get(path);
    EXPECT_EQ(ok.status, 200);
    EXPECT_THAT(ok.body.toStdString(), ::testing::HasSubstr("/prepared/" + idOf(u"Movie.mp4"_s).toStdString()));
    EXPECT_THAT(ok.body.toStdString(), ::testing::HasSubstr("#EXTINF:-1,Movie.mp4\n"));

    server().unregisterPrepared(idOf(u"Movie.mp4"_s), std::nullopt);
    EXPECT_EQ(served.get(path).status, 404);
}

TEST_F(QueueTest, FolderPlaylistsAsQueues)
{
    sharedFile(u"Top.mp4"_s); // inside the shared folder, so not a top-level file
    folder.write(u"Pictures/a.jpg"_s, "jpg");
    folder.write(u"Pictures/b.png"_s, "png");
    folder.mkdir(u"Shared/Only Folders/Sub"_s);
    folder.write(u"Shared/Mixed/10 Ten.mp3"_s, "x");
    folder.write(u"Shared/Mixed/9 Nine.mkv"_s, "x");
    folder.write(u"Shared/Mixed/cover.jpg"_s, "x");
    folder.write(u"Shared/Mixed/9 Nine.srt"_s, "1\n00:00:01,000 --> 00:00:02,000\nHi\n");
    folder.write(u"Shared/Mixed/Sub/Deep.mp4"_s, "x");
    const QString lone1 = folder.write(u"Lone/First.mp4"_s, "x");
    const QString lone2 = folder.write(u"Lone/Second.mp3"_s, "x");
    served.library.add(QUrl::fromLocalFile(lone2), u"lone-2"_s);
    share();
    served.library.add(QUrl::fromLocalFile(folder.path() + u"/Pictures"_s), u"pictures"_s);
    served.library.add(QUrl::fromLocalFile(lone1), u"lone-1"_s);
    served.library.browse(idOf(u"Mixed"_s), 0, 0, false, {});
    served.library.browse(u"pictures"_s, 0, 0, false, {});

    const auto playlist = [&](const QString& folderID) { return served.get(server().playlistURL(folderID).path()); };

    const Response top = playlist(u"0"_s);
    EXPECT_EQ(top.status, 200);
    EXPECT_EQ(QString::fromUtf8(top.body),
              u"#EXTM3U\n#PLAYLIST:Corvane\n#EXTINF:-1,Second.mp3\n"_s + base().toString()
                  + u"/library/lone-2/Second.mp3\n#EXTINF:-1,First.mp4\n"_s + base().toString()
                  + u"/library/lone-1/First.mp4\n"_s)
        << "shared top-level files in the order they were shared, nothing from inside folders";

    const QString mixed = QString::fromUtf8(playlist(idOf(u"Mixed"_s)).body);
    EXPECT_TRUE(mixed.startsWith(u"#EXTM3U\n#PLAYLIST:Mixed\n#EXTINF:-1,9 Nine.mkv\n"_s)) << mixed;
    EXPECT_TRUE(mixed.contains(u"#EXTINF:-1,10 Ten.mp3\n"_s));
    EXPECT_EQ(mixed.count(u"#EXTINF"_s), 2) << "no images, subtitles or sub-folders";

    EXPECT_EQ(libraryError([&] { server().playlistURL(u"pictures"_s); }), MediaLibraryError::invalidArguments);
    EXPECT_EQ(libraryError([&] { server().playlistURL(idOf(u"Only Folders"_s)); }), MediaLibraryError::invalidArguments);
    EXPECT_EQ(libraryError([&] { server().playlistURL(idOf(u"Top.mp4"_s)); }), MediaLibraryError::notContainer);
    EXPECT_EQ(libraryError([&] { server().playlistURL(u"item-unknown"_s); }), MediaLibraryError::notFound);
    manyFiles(u"Huge"_s, 1001, u"mkv"_s);
    EXPECT_EQ(libraryError([&] { server().playlistURL(idOf(u"Huge"_s)); }), MediaLibraryError::tooManyItems);
}

TEST_F(QueueTest, PlayedURLsBackToTheirItems)
{
    sharedFile(u"Movie.mp4"_s);
    sharedFile(u"Song.mp3"_s);
    share();
    registerCopy(u"Movie.mp4"_s, preparedFile(u"movie.mp4"_s));
    const QString movie = idOf(u"Movie.mp4"_s);
    const QString song = idOf(u"Song.mp3"_s);
    const QString movieURL = server().mediaURL(movie).toString();
    const QString songURL = server().mediaURL(song).toString();
    ASSERT_TRUE(movieURL.contains(u"/prepared/"_s));
    ASSERT_TRUE(songURL.contains(u"/library/"_s));
    const QString port = QString::number(served.port());

    struct Case {
        QString url;
        std::optional<QString> known;
        std::optional<QString> original;
    };
    const Case cases[] = {
        {songURL, song, song},
        {movieURL, movie, movie},
        {u"http://127.0.0.1:"_s + port + u"/library/"_s + song + u"/Song%2Emp3"_s, song, song}, // decoded paths compare
        {songURL + u"?start=1"_s, {}, {}},
        {songURL + u"#t=1"_s, {}, {}},
        {QString(songURL).replace(u"http://"_s, u"http://user@"_s), {}, {}},
        {u"http://127.0.0.1:1/library/"_s + song + u"/Song.mp3"_s, {}, {}},
        {u"https://127.0.0.1:"_s + port + u"/library/"_s + song + u"/Song.mp3"_s, {}, {}},
        {u"http://127.0.0.1:"_s + port + u"/library/"_s + song + u"/Other.mp3"_s, {}, {}},
        {u"http://127.0.0.1:"_s + port + u"/library/"_s + movie + u"/Movie.mp4"_s, movie, movie},
        {u"http://127.0.0.1:"_s + port + u"/thumb/"_s + song + u"/x.jpg"_s, {}, {}},
        {u"http://127.0.0.1:"_s + port + u"/library/"_s + song, {}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(server().knownPlaybackMediaID(QUrl(c.url)), c.known) << c.url;
        EXPECT_EQ(server().originalMediaID(QUrl(c.url)), c.original) << c.url;
    }

    // Requests from this computer: the same URL on the running host; a query stays.
    EXPECT_EQ(server().localRequestURL(QUrl(songURL + u"?x=1"_s)), QUrl(songURL + u"?x=1"_s));
    EXPECT_FALSE(server().localRequestURL(QUrl(u"http://u:p@127.0.0.1:"_s + port + u"/x"_s)));

    EXPECT_FALSE(server().isLiveMirrorURL(std::nullopt));
    EXPECT_FALSE(server().isLiveMirrorURL(QUrl(songURL))) << "no broadcast published";
    EXPECT_FALSE(server().artworkURL(song)) << "no preview provider installed";
    EXPECT_TRUE(server().activeMediaIDs().isEmpty());

    server().stop();
    EXPECT_FALSE(server().knownPlaybackMediaID(QUrl(songURL)));
    EXPECT_FALSE(server().originalMediaID(QUrl(songURL)));
    EXPECT_FALSE(server().localRequestURL(QUrl(songURL)));
}

TEST_F(QueueTest, ArtworkURLsLiveBroadcastsAndActiveItems)
{
    sharedFile(u"Beach.mp4"_s);
    sharedFile(u"Notes.m4a"_s);
    share();
    const QString beach = idOf(u"Beach.mp4"_s);

    // A preview maker makes artwork URLs; the artwork revision and the file name the path.
    server().setThumbnailProvider([](const ResolvedMedia&) { return QtFuture::makeReadyFuture(std::optional<ThumbnailResult>()); });
    server().setArtworkRevision([](const ResolvedMedia& media, const QList<MediaArtwork>&) { return u"rev-"_s + media.name(); });
    const QString path = MediaRoutes::artworkPath(beach, resolve(u"Beach.mp4"_s).etag, u"rev-Beach.mp4"_s);
    EXPECT_EQ(server().artworkURL(beach), QUrl(base().toString() + path));
    EXPECT_EQ(server().artworkPath(resolve(u"Beach.mp4"_s)), path);
    EXPECT_EQ(libraryError([&] { server().artworkURL(u"item-unknown"_s); }), MediaLibraryError::notFound);
    const MediaQueue queue = server().createQueue({beach, idOf(u"Notes.m4a"_s)}, u"Holiday"_s);
    const QString text = QString::fromUtf8(served.get(server().queueURL(queue).path()).body);
    EXPECT_TRUE(text.startsWith(u"#EXTM3U\n#PLAYLIST:Holiday\n#EXTINF:-1,Beach.mp4\n#EXTALBUMARTURL:"_s + base().toString() + path
                                + u"\n"_s + base().toString() + u"/library/"_s + beach + u"/Beach.mp4\n#EXTINF:-1,Notes.m4a\n#EXTALBUMARTURL:"_s))
        << text;

    // The published broadcast's URL, and nothing else, is the live broadcast.
    const auto mirror = FakeMirror::make(u"tok"_s);
    const std::optional<QUrl> live = server().publishLiveMirror(mirror);
    ASSERT_TRUE(live);
    EXPECT_TRUE(server().isLiveMirrorURL(live));
    EXPECT_FALSE(server().isLiveMirrorURL(QUrl(live->toString() + u"?x"_s)));
    EXPECT_FALSE(server().isLiveMirrorURL(server().mediaURL(beach)));
    server().removeLiveMirror();
    EXPECT_FALSE(server().isLiveMirrorURL(live));

    // Items being streamed, as long as their connection is neither cancelled nor closed.
    FakeConnection first(u"10.0.0.2"_s), second(u"10.0.0.2"_s);
    MediaServerTestAccess::addClient(server(), first.client);
    MediaServerTestAccess::addClient(server(), second.client);
    first.client->setActiveMediaID(beach);
    second.client->setActiveMediaID(beach);
    EXPECT_EQ(server().activeMediaIDs(), QSet<QString>{beach});
    first.client->cancel();
    EXPECT_EQ(server().activeMediaIDs(), QSet<QString>{beach});
    second.client->finish();
    EXPECT_TRUE(server().activeMediaIDs().isEmpty());
}

} // namespace
} // namespace corvane::test
