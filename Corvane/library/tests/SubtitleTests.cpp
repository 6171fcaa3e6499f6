// Subtitles found beside a video (the folder's sidecar index and its cache), attached by
// hand, chosen, signed and opened, against real folders.
#include "Corvane/library/tests/SidecarTesting.h"

#include <QDir>

using namespace corvane;
using corvane::test::errorOf;
using corvane::test::fileURL;
using corvane::test::names;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

class Subtitles : public test::SidecarTest {
protected:
    // A folder of several movies as a collection grows: title names, release names,
    // languages, flags, and files that must not be taken.
    void makeMovies()
    {
        for (const char* name : {
                 "Movies/The Film (2010).mkv", "Movies/The Film (2010).srt", "Movies/The Film (2010).en.srt",
                 "Movies/The Film (2010).de.forced.srt", "Movies/The.Film.2010.1080p.BluRay.x264-GRP.srt",
                 "Movies/Other Movie (2004).mp4", "Movies/Other.Movie.2004.720p.WEB-DL.srt",
                 "Movies/Heat (1995).m4v", "Movies/heat (1995).EN.SDH.vtt", "Movies/Heat.1995.REMASTERED.srt",
                 "Movies/Film.mkv", "Movies/Film.mp4", "Movies/Film.srt", "Movies/Film.mkv.srt",
                 "Movies/unrelated.srt", "Movies/Soundtrack.flac", "Movies/notes.txt",
             })
            touch(QString::fromUtf8(name));
        folder.symlink(folder.filePath(QStringLiteral("Movies/unrelated.srt")), QStringLiteral("Movies/Other Movie (2004).en.srt"));
        folder.mkdir(QStringLiteral("Movies/Other Movie (2004).fr.srt"));
        share(QStringLiteral("Movies"), QStringLiteral("movies"));
    }
    QString movie(const QString& name) { return item(QStringLiteral("movies"), {name}); }
};

TEST_F(Subtitles, FolderOfManyMoviesGivesEachItsOwn)
{
    makeMovies();
    const QString film = movie(QStringLiteral("The Film (2010).mkv"));
    const QList<MediaSubtitle> list = library.subtitles(film);
    // Exact stem first, then by name; the release name is not needed while exact names exist.
    ASSERT_THAT(names(list), ElementsAre(u"The Film (2010).srt", u"The Film (2010).de.forced.srt", u"The Film (2010).en.srt"));
    EXPECT_EQ(list[0].language, std::nullopt);
    EXPECT_EQ(list[1].language, u"de");
    EXPECT_EQ(list[2].language, u"en");

    const MediaSubtitle& first = list[0];
    EXPECT_EQ(first.id, MediaLibrary::stableID(QStringLiteral("subtitle|") + film + QStringLiteral("|The Film (2010).srt")));
    EXPECT_EQ(first.mediaID, film);
    EXPECT_EQ(first.sourceID, u"movies");
    EXPECT_EQ(first.mime, u"application/x-subrip");
    EXPECT_TRUE(first.isAutomatic);
    const struct stat info = MediaLibrary::fileInfo(folder.filePath(QStringLiteral("Movies/The Film (2010).srt")));
    EXPECT_EQ(first.revision, MediaLibrary::stableID(MediaLibrary::etag(info)));
    EXPECT_EQ(first.route(), QStringLiteral("/subtitle/") + film + u'/' + first.id + u'/' + first.revision
                                 + QStringLiteral("/The%20Film%20%282010%29.srt"));
    EXPECT_EQ(library.subtitleSignature(film), MediaLibrary::stableID(first.id + u'|' + first.revision));

    // Tied by title keys only; the link and the folder of the same name are ignored.
    EXPECT_THAT(names(library.subtitles(movie(QStringLiteral("Other Movie (2004).mp4")))),
                ElementsAre(u"Other.Movie.2004.720p.WEB-DL.srt"));
    const QList<MediaSubtitle> heat = library.subtitles(movie(QStringLiteral("Heat (1995).m4v")));
    ASSERT_THAT(names(heat), ElementsAre(u"heat (1995).EN.SDH.vtt"));
    EXPECT_EQ(heat[0].language, u"en");
    EXPECT_EQ(heat[0].mime, u"text/vtt");
    // "Film.srt" names two movies of one stem: neither gets it. Nor "Film.mkv.srt", which
    // reads as "Film" with the language "mkv" for both.
    EXPECT_THAT(library.subtitles(movie(QStringLiteral("Film.mkv"))), IsEmpty());
    EXPECT_THAT(library.subtitles(movie(QStringLiteral("Film.mp4"))), IsEmpty());
    EXPECT_EQ(library.subtitleSignature(movie(QStringLiteral("Film.mp4"))), u"none");

    // The same file beside another video would have another id: the id includes the video.
    const QString sound = movie(QStringLiteral("Soundtrack.flac"));
    EXPECT_THAT(library.subtitles(sound), IsEmpty());
    EXPECT_EQ(library.subtitleSignature(sound), u"none");
    EXPECT_EQ(errorOf([&] { library.subtitles(QStringLiteral("item-unknown")); }), MediaLibraryError::notFound);
    EXPECT_EQ(notifications, 1); // sharing the folder; listing changes nothing
}

TEST_F(Subtitles, LoneMovieTakesUnrelatedSubtitlesUpToSixtyFour)
{
    touch(QStringLiteral("Solo/Solo.mkv"));
    touch(QStringLiteral("Solo/Solo.a.b.c.d.e.srt")); // four cuts never reach "solo"
    for (int i = 1; i < 64; ++i)
        touch(QStringLiteral("Solo/track%1.srt").arg(i, 2, 10, QLatin1Char('0')));
    share(QStringLiteral("Solo"), QStringLiteral("solo"));
    const QString solo = item(QStringLiteral("solo"), {QStringLiteral("Solo.mkv")});

    const QList<MediaSubtitle> loose = library.subtitles(solo);
    ASSERT_EQ(loose.size(), 64);
    EXPECT_EQ(loose[0].name, u"Solo.a.b.c.d.e.srt");
    EXPECT_EQ(loose[1].name, u"track01.srt");
    EXPECT_EQ(loose[63].name, u"track63.srt");
    EXPECT_EQ(loose[0].language, std::nullopt);

    touch(QStringLiteral("Solo/track64.srt"));
    changedFolder(QStringLiteral("Solo"));
    EXPECT_THAT(library.subtitles(solo), IsEmpty());
    // Files named after the movie are not affected by the cap.
    touch(QStringLiteral("Solo/Solo.pt-br.srt"));
    changedFolder(QStringLiteral("Solo"));
    const QList<MediaSubtitle> named = library.subtitles(solo);
    ASSERT_THAT(names(named), ElementsAre(u"Solo.pt-br.srt"));
    EXPECT_EQ(named[0].language, u"pt-br");
}

TEST_F(Subtitles, ReleaseNamesBesideALoneMovieAndAtTheTopOfARoot)
{
    touch(QStringLiteral("Top/The Film (2010).mkv"));
    touch(QStringLiteral("Top/The.Film.2010.1080p.BluRay.srt"));
    touch(QStringLiteral("Top/subs.srt"));
    touch(QStringLiteral("Top/Sub/Movie.mkv"));
    share(QStringLiteral("Top"), QStringLiteral("top"));
    const QString film = item(QStringLiteral("top"), {QStringLiteral("The Film (2010).mkv")});
    // The release name wins over the loose names of the only movie.
    EXPECT_THAT(names(library.subtitles(film)), ElementsAre(u"The.Film.2010.1080p.BluRay.srt"));
    ::unlink(QFile::encodeName(folder.filePath(QStringLiteral("Top/The.Film.2010.1080p.BluRay.srt"))).constData());
    changedFolder(QStringLiteral("Top"));
    const QList<MediaSubtitle> loose = library.subtitles(film);
    ASSERT_THAT(names(loose), ElementsAre(u"subs.srt"));
    EXPECT_EQ(loose[0].id, MediaLibrary::stableID(QStringLiteral("subtitle|") + film + QStringLiteral("|subs.srt")));
    // A video in a subfolder is searched there, with its path in the subtitle id.
    touch(QStringLiteral("Top/Sub/Movie.en.srt"));
    const QString nested = item(QStringLiteral("top"), {QStringLiteral("Sub"), QStringLiteral("Movie.mkv")});
    const QList<MediaSubtitle> inner = library.subtitles(nested);
    ASSERT_EQ(inner.size(), 1);
    EXPECT_EQ(inner[0].id, MediaLibrary::stableID(QStringLiteral("subtitle|") + nested + QStringLiteral("|Sub/Movie.en.srt")));
}

TEST_F(Subtitles, IndexHoldsTenThousandEntriesAndRefusesMore)
{
    touch(QStringLiteral("Big/Film.mkv"));
    touch(QStringLiteral("Big/Film.srt"));
    for (int i = 0; i < 9998; ++i)
        touch(QStringLiteral("Big/extra%1.txt").arg(i));
    touch(QStringLiteral("Big/.hidden-1"));
    touch(QStringLiteral("Big/.hidden-2.srt"));
    share(QStringLiteral("Big"), QStringLiteral("big"));
    const QString film = item(QStringLiteral("big"), {QStringLiteral("Film.mkv")});
    EXPECT_THAT(names(library.subtitles(film)), ElementsAre(u"Film.srt"));

    touch(QStringLiteral("Big/one-too-many.txt"));
    changedFolder(QStringLiteral("Big"));
    EXPECT_EQ(errorOf([&] { library.subtitles(film); }), MediaLibraryError::tooManyItems);
    EXPECT_EQ(errorOf([&] { library.artworkCandidates(film); }), MediaLibraryError::tooManyItems);
    // An attachment hides the folder's error: the list is the attachment alone.
    const QString own = touch(QStringLiteral("Own.srt"));
    library.attachSubtitle(fileURL(own), film, QStringLiteral("own"));
    EXPECT_THAT(names(library.subtitles(film)), ElementsAre(u"Own.srt"));
}

TEST_F(Subtitles, CachedIndexIsUsedUntilTheFolderChanges)
{
    makeMovies();
    const QString film = movie(QStringLiteral("The Film (2010).mkv"));
    ASSERT_EQ(library.subtitles(film).size(), 3);

    // Editing a file does not touch the folder: the index stays, the revision moves.
    const QString english = folder.filePath(QStringLiteral("Movies/The Film (2010).en.srt"));
    const QString before = library.subtitles(film)[2].revision;
    folder.write(QStringLiteral("Movies/The Film (2010).en.srt"), "1\n00:00:01,000 --> 00:00:02,000\nHi\n");
    EXPECT_NE(library.subtitles(film)[2].revision, before);

    // A new file with the folder's ETag unchanged is not seen: the cached index is used.
    keepingFolderTime(QStringLiteral("Movies"), [&] { touch(QStringLiteral("Movies/The Film (2010).fr.srt")); });
    EXPECT_EQ(library.subtitles(film).size(), 3);
    // A name the index lists but that has gone is skipped.
    keepingFolderTime(QStringLiteral("Movies"), [&] { QFile::remove(english); });
    EXPECT_THAT(names(library.subtitles(film)), ElementsAre(u"The Film (2010).srt", u"The Film (2010).de.forced.srt"));
    // Once the folder changes the index is built again.
    touch(QStringLiteral("Movies/The Film (2010).it.srt"));
    changedFolder(QStringLiteral("Movies"));
    EXPECT_THAT(names(library.subtitles(film)), ElementsAre(u"The Film (2010).srt", u"The Film (2010).de.forced.srt",
                                                                    u"The Film (2010).fr.srt", u"The Film (2010).it.srt"));
}

TEST_F(Subtitles, CacheHoldsSixtyFourFoldersAndIsEmptiedByTheSixtyFifth)
{
    QStringList videos;
    for (int i = 0; i < 65; ++i) {
        const QString name = QStringLiteral("Shows/Season %1").arg(i);
        touch(name + QStringLiteral("/Episode.mkv"));
    }
    share(QStringLiteral("Shows"), QStringLiteral("shows"));
    for (int i = 0; i < 65; ++i)
        videos.append(item(QStringLiteral("shows"), {QStringLiteral("Season %1").arg(i), QStringLiteral("Episode.mkv")}));
    for (int i = 0; i < 64; ++i)
        EXPECT_THAT(library.subtitles(videos[i]), IsEmpty());
    EXPECT_EQ(MediaLibraryTestAccess::subtitleDirectoryCount(library), 64);

    keepingFolderTime(QStringLiteral("Shows/Season 0"), [&] { touch(QStringLiteral("Shows/Season 0/Episode.srt")); });
    EXPECT_THAT(library.subtitles(videos[0]), IsEmpty()); // still cached
    EXPECT_THAT(library.subtitles(videos[64]), IsEmpty());
    EXPECT_EQ(MediaLibraryTestAccess::subtitleDirectoryCount(library), 1);
    EXPECT_THAT(names(library.subtitles(videos[0])), ElementsAre(u"Episode.srt")); // rebuilt

    // Removing a root empties the cache.
    library.remove(QStringLiteral("shows"));
    EXPECT_EQ(MediaLibraryTestAccess::subtitleDirectoryCount(library), 0);
}

TEST_F(Subtitles, AttachingChoosingAndDetaching)
{
    makeMovies();
    const QString film = movie(QStringLiteral("The Film (2010).mkv"));
    const QString custom = folder.write(QStringLiteral("Downloads/Custom.Subs.vtt"), "WEBVTT\n");
    const QString other = folder.write(QStringLiteral("Downloads/Other.srt"), "1\n");
    const quint32 version = library.version();
    notifications = 0;
    // Observers run after the lock is released and may read the library.
    QString firstSeen;
    library.observeChanges([&] { firstSeen = library.subtitles(film).first().name; });

    const MediaSubtitle attached = library.attachSubtitle(fileURL(custom), film, QStringLiteral("manual-1"));
    EXPECT_EQ(attached.id, u"manual-1");
    EXPECT_FALSE(attached.isAutomatic);
    EXPECT_EQ(attached.mime, u"text/vtt");
    EXPECT_EQ(attached.sourceID, u"movies");
    EXPECT_EQ(library.subtitles(film).first(), attached);
    EXPECT_EQ(library.version(), version + 1);
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(firstSeen, u"Custom.Subs.vtt");

    // The same file under a new id: the first attachment is returned and chosen, the new id
    // is never stored.
    library.setPreferredSubtitle(library.subtitles(film)[1].id, film);
    EXPECT_EQ(library.attachSubtitle(fileURL(custom), film, QStringLiteral("manual-2")), attached);
    EXPECT_EQ(library.subtitles(film).first().id, u"manual-1");
    EXPECT_FALSE(library.removeSubtitle(QStringLiteral("manual-2"), film));
    EXPECT_EQ(library.version(), version + 3);

    // An existing id: the attachment is replaced and moved to the end.
    library.attachSubtitle(fileURL(other), film, QStringLiteral("manual-0"));
    const MediaSubtitle replaced = library.attachSubtitle(fileURL(other), film, QStringLiteral("manual-0"));
    library.attachSubtitle(fileURL(custom), film, QStringLiteral("manual-1")); // same URL, same id: replaced
    QList<MediaSubtitle> list = library.subtitles(film);
    EXPECT_THAT(names(list).first(5),
                ElementsAre(u"Custom.Subs.vtt", u"Other.srt", u"The Film (2010).srt", u"The Film (2010).de.forced.srt",
                            u"The Film (2010).en.srt"));
    EXPECT_EQ(replaced.name, u"Other.srt");

    // Choosing: an automatic subtitle goes first; another video's id is refused; clearing
    // the choice twice notifies once.
    const QString english = list[4].id;
    library.setPreferredSubtitle(english, film);
    EXPECT_EQ(library.subtitles(film).first().id, english);
    const quint32 chosen = library.version();
    library.setPreferredSubtitle(english, film);
    EXPECT_EQ(library.version(), chosen);
    const QString otherVideo = movie(QStringLiteral("Other Movie (2004).mp4"));
    const QString otherSubtitle = library.subtitles(otherVideo).first().id;
    EXPECT_EQ(errorOf([&] { library.setPreferredSubtitle(otherSubtitle, film); }), MediaLibraryError::notFound);
    library.setPreferredSubtitle(std::nullopt, film);
    library.setPreferredSubtitle(std::nullopt, film);
    EXPECT_EQ(library.version(), chosen + 1);
    EXPECT_EQ(library.subtitles(film).first().id, u"manual-1"); // manual before automatic

    // Detaching the chosen attachment makes the folder's best file first again.
    library.setPreferredSubtitle(QStringLiteral("manual-0"), film);
    EXPECT_TRUE(library.removeSubtitle(QStringLiteral("manual-0"), film));
    EXPECT_TRUE(library.removeSubtitle(QStringLiteral("manual-1"), film));
    EXPECT_EQ(library.subtitles(film).first().name, u"The Film (2010).srt");
    const quint32 detached = library.version();
    EXPECT_FALSE(library.removeSubtitle(QStringLiteral("manual-1"), film));
    EXPECT_EQ(library.version(), detached);

    library.clearAttachedSubtitles();
    library.clearAttachedSubtitles();
    EXPECT_EQ(library.version(), detached + 2);
}

TEST_F(Subtitles, AttachmentChecks)
{
    touch(QStringLiteral("Lib/Film.mkv"));
    touch(QStringLiteral("Lib/Song.mp3"));
    share(QStringLiteral("Lib"), QStringLiteral("lib"));
    const QString film = item(QStringLiteral("lib"), {QStringLiteral("Film.mkv")});
    const QString song = item(QStringLiteral("lib"), {QStringLiteral("Song.mp3")});
    const QString largest = sized(QStringLiteral("Subs/largest.srt"), 16 * 1024 * 1024);
    const QString tooLarge = sized(QStringLiteral("Subs/too-large.srt"), 16 * 1024 * 1024 + 1);
    const QString empty = touch(QStringLiteral("Subs/empty.SRT"));
    const QString ass = touch(QStringLiteral("Subs/styled.ass"));
    const QString link = folder.symlink(largest, QStringLiteral("Subs/link.srt"));
    const QString directory = folder.mkdir(QStringLiteral("Subs/folder.srt"));
    ::mkfifo(QFile::encodeName(folder.filePath(QStringLiteral("Subs/pipe.srt"))).constData(), 0600);
    const quint32 version = library.version();

    struct Case {
        QUrl url;
        QString media;
        QString id;
        MediaLibraryError error;
    };
    const Case refused[] = {
        {fileURL(tooLarge), film, QStringLiteral("a"), MediaLibraryError::unsupportedSubtitle},
        {fileURL(ass), film, QStringLiteral("a"), MediaLibraryError::unsupportedSubtitle},
        {fileURL(directory), film, QStringLiteral("a"), MediaLibraryError::unsupportedSubtitle},
        {fileURL(largest), film, QStringLiteral("has space"), MediaLibraryError::unsupportedSubtitle},
        {QUrl(QStringLiteral("https://example.invalid/a.srt")), film, QStringLiteral("a"), MediaLibraryError::unsupportedSubtitle},
        {fileURL(link), film, QStringLiteral("a"), MediaLibraryError::symbolicLink},
        {fileURL(folder.filePath(QStringLiteral("Subs/pipe.srt"))), film, QStringLiteral("a"), MediaLibraryError::unavailable},
        {fileURL(folder.filePath(QStringLiteral("Subs/missing.srt"))), film, QStringLiteral("a"), MediaLibraryError::unavailable},
        {fileURL(largest), song, QStringLiteral("a"), MediaLibraryError::invalidArguments},
        {fileURL(largest), QStringLiteral("item-unknown"), QStringLiteral("a"), MediaLibraryError::notFound},
    };
    for (const Case& c : refused)
        EXPECT_EQ(errorOf([&] { library.attachSubtitle(c.url, c.media, c.id); }), c.error) << c.url.toString().toStdString();
    EXPECT_EQ(library.version(), version);
    EXPECT_THAT(library.subtitles(film), IsEmpty());

    EXPECT_EQ(library.attachSubtitle(fileURL(largest), film, QStringLiteral("largest")).name, u"largest.srt");
    EXPECT_EQ(library.attachSubtitle(fileURL(empty), film, QStringLiteral("empty")).mime, u"application/x-subrip");

    // 32 attachments at most; a known id or file is still accepted at the limit.
    for (int i = 2; i < 32; ++i)
        library.attachSubtitle(fileURL(touch(QStringLiteral("Subs/n%1.srt").arg(i))), film, QStringLiteral("n%1").arg(i));
    const QString extra = touch(QStringLiteral("Subs/extra.srt"));
    EXPECT_EQ(errorOf([&] { library.attachSubtitle(fileURL(extra), film, QStringLiteral("extra")); }), MediaLibraryError::tooManyItems);
    EXPECT_EQ(library.attachSubtitle(fileURL(extra), film, QStringLiteral("n5")).name, u"extra.srt");
    EXPECT_EQ(library.attachSubtitle(fileURL(empty), film, QStringLiteral("again")).id, u"empty");
    EXPECT_EQ(library.subtitles(film).size(), 32);
}

TEST_F(Subtitles, ReplacedAttachmentIsHiddenUntilTheFileIsBack)
{
    touch(QStringLiteral("Lib/Film.mkv"));
    share(QStringLiteral("Lib"), QStringLiteral("lib"));
    const QString film = item(QStringLiteral("lib"), {QStringLiteral("Film.mkv")});
    const QString path = folder.write(QStringLiteral("Subs/Film.en.srt"), "original");
    const QString aside = folder.filePath(QStringLiteral("Subs/aside.srt"));
    const MediaSubtitle attached = library.attachSubtitle(fileURL(path), film, QStringLiteral("mine"));
    EXPECT_EQ(attached.language, u"en");

    ASSERT_TRUE(QFile::rename(path, aside));
    folder.write(QStringLiteral("Subs/Film.en.srt"), "impostor");
    EXPECT_THAT(library.subtitles(film), IsEmpty());
    EXPECT_EQ(errorOf([&] { library.openSubtitle(QStringLiteral("mine"), film); }), MediaLibraryError::notFound);
    EXPECT_EQ(library.subtitleSignature(film), u"none");

    QFile::remove(path);
    ASSERT_TRUE(QFile::rename(aside, path));
    ASSERT_THAT(library.subtitles(film), ElementsAre(attached));
    EXPECT_EQ(contents(library.openSubtitle(QStringLiteral("mine"), film)), "original");

    // Choosing the replaced file again accepts it as it is now, under its first id.
    ASSERT_TRUE(QFile::rename(path, aside));
    folder.write(QStringLiteral("Subs/Film.en.srt"), "edited by rename");
    const MediaSubtitle again = library.attachSubtitle(fileURL(path), film, QStringLiteral("new-id"));
    EXPECT_EQ(again.id, u"mine");
    EXPECT_EQ(contents(library.openSubtitle(QStringLiteral("mine"), film)), "edited by rename");
    EXPECT_FALSE(library.removeSubtitle(QStringLiteral("new-id"), film));
}

TEST_F(Subtitles, OpeningChecksTheFileAgain)
{
    makeMovies();
    folder.write(QStringLiteral("Movies/The Film (2010).srt"), "1\n00:00:01,000 --> 00:00:02,000\nHello\n");
    const QString film = movie(QStringLiteral("The Film (2010).mkv"));
    const MediaSubtitle first = library.subtitles(film).first();

    const OpenMediaFile opened = library.openSubtitle(first.id, film);
    const ResolvedMedia& media = opened.media();
    EXPECT_EQ(contents(opened), "1\n00:00:01,000 --> 00:00:02,000\nHello\n");
    EXPECT_EQ(media.node.id, first.id);
    EXPECT_EQ(media.node.parentID, film);
    EXPECT_EQ(media.node.sourceID, u"movies");
    EXPECT_EQ(media.node.name, u"The Film (2010).srt");
    EXPECT_EQ(media.node.upnpClass, u"object.item.textItem");
    EXPECT_EQ(media.node.mime, u"application/x-subrip");
    EXPECT_EQ(media.node.route, first.route());
    EXPECT_EQ(media.node.size, media.size);
    EXPECT_EQ(media.url, fileURL(folder.filePath(QStringLiteral("Movies/The Film (2010).srt"))));
    EXPECT_EQ(MediaLibrary::stableID(media.etag), first.revision);

    // Edited in place: same id, new revision and route; opening by id still works.
    folder.write(QStringLiteral("Movies/The Film (2010).srt"), "1\n00:00:01,000 --> 00:00:02,000\nHello again\n");
    const MediaSubtitle edited = library.subtitles(film).first();
    EXPECT_EQ(edited.id, first.id);
    EXPECT_NE(edited.route(), first.route());
    EXPECT_EQ(MediaLibrary::stableID(library.openSubtitle(first.id, film).media().etag), edited.revision);
    EXPECT_NE(library.subtitleSignature(film), MediaLibrary::stableID(first.id + u'|' + first.revision));

    // A subtitle of another video, or one turned into a link, cannot be opened here.
    const QString other = movie(QStringLiteral("Other Movie (2004).mp4"));
    EXPECT_EQ(errorOf([&] { library.openSubtitle(library.subtitles(other).first().id, film); }), MediaLibraryError::notFound);
    const QString path = folder.filePath(QStringLiteral("Movies/The Film (2010).srt"));
    QFile::remove(path);
    folder.symlink(folder.filePath(QStringLiteral("Movies/unrelated.srt")), QStringLiteral("Movies/The Film (2010).srt"));
    EXPECT_EQ(errorOf([&] { library.openSubtitle(first.id, film); }), MediaLibraryError::notFound);
}

TEST_F(Subtitles, RemovingTheRootDropsAttachmentsAndChoices)
{
    makeMovies();
    const QString film = movie(QStringLiteral("The Film (2010).mkv"));
    library.attachSubtitle(fileURL(touch(QStringLiteral("Own.srt"))), film, QStringLiteral("own"));
    ASSERT_TRUE(library.remove(QStringLiteral("movies")));
    share(QStringLiteral("Movies"), QStringLiteral("movies"));
    EXPECT_EQ(movie(QStringLiteral("The Film (2010).mkv")), film);
    EXPECT_EQ(library.subtitles(film).first().name, u"The Film (2010).srt");
    EXPECT_FALSE(library.removeSubtitle(QStringLiteral("own"), film));
}

} // namespace
