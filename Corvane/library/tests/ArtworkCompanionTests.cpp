// Artwork beside a video, and the companion folder granted around a shared single file,
// against real folders.
#include "Corvane/library/tests/SidecarTesting.h"

#include <QDir>

using namespace corvane;
using corvane::test::errorOf;
using corvane::test::fileURL;
using corvane::test::names;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using Artwork = test::SidecarTest;

TEST_F(Artwork, ImagesBesideAMovieBestFirstWithinTheSizeLimits)
{
    touch(QStringLiteral("Alone/Film (2010).mkv"));
    folder.write(QStringLiteral("Alone/Film (2010)-poster.jpg"), "poster bytes");
    folder.write(QStringLiteral("Alone/Film (2010)-fanart.jpg"), "fanart");
    touch(QStringLiteral("Alone/poster.jpg"));                           // empty
    sized(QStringLiteral("Alone/backdrop.jpg"), 40 * 1000 * 1000);        // too large
    sized(QStringLiteral("Alone/folder.jpg"), 32 * 1024 * 1024);          // largest allowed
    folder.write(QStringLiteral("Alone/cover.svg"), "<svg/>");            // not an image extension
    folder.write(QStringLiteral("Alone/Film (2010)-clearlogo.png"), "logo");
    folder.symlink(folder.filePath(QStringLiteral("Alone/Film (2010)-fanart.jpg")), QStringLiteral("Alone/Film (2010).png"));
    touch(QStringLiteral("Alone/Theme.mp3"));
    folder.write(QStringLiteral("Alone/Still.png"), "still");
    share(QStringLiteral("Alone"), QStringLiteral("alone"));
    const QString film = item(QStringLiteral("alone"), {QStringLiteral("Film (2010).mkv")});

    const QList<MediaArtwork> list = library.artworkCandidates(film);
    ASSERT_THAT(names(list), ElementsAre(u"Film (2010)-poster.jpg", u"folder.jpg", u"Film (2010)-fanart.jpg"));
    const MediaArtwork& poster = list[0];
    EXPECT_EQ(poster.id, MediaLibrary::stableID(QStringLiteral("artwork|") + film + QStringLiteral("|Film (2010)-poster.jpg")));
    EXPECT_EQ(poster.mediaID, film);
    EXPECT_EQ(poster.sourceID, u"alone");
    EXPECT_EQ(poster.mime, u"image/jpeg");
    const QString posterPath = folder.filePath(QStringLiteral("Alone/Film (2010)-poster.jpg"));
    EXPECT_EQ(poster.revision, MediaLibrary::stableID(MediaLibrary::etag(MediaLibrary::fileInfo(posterPath))));

    const OpenMediaFile opened = library.openArtwork(poster.id, film);
    EXPECT_EQ(contents(opened), "poster bytes");
    const LibraryNode& node = opened.media().node;
    EXPECT_EQ(node.id, poster.id);
    EXPECT_EQ(node.parentID, film);
    EXPECT_EQ(node.sourceID, u"alone");
    EXPECT_EQ(node.name, u"Film (2010)-poster.jpg");
    EXPECT_EQ(node.size, 12);
    EXPECT_EQ(node.mime, u"image/jpeg");
    EXPECT_EQ(node.upnpClass, u"object.item.imageItem.photo");
    EXPECT_EQ(node.route, std::nullopt);
    EXPECT_EQ(opened.media().url, fileURL(posterPath));

    // Replaced on disk: the next listing names the new file, under a new revision.
    const QString aside = folder.filePath(QStringLiteral("poster-aside.jpg"));
    ASSERT_TRUE(QFile::rename(posterPath, aside));
    folder.write(QStringLiteral("Alone/Film (2010)-poster.jpg"), "new poster");
    changedFolder(QStringLiteral("Alone"));
    const MediaArtwork replaced = library.artworkCandidates(film).first();
    EXPECT_EQ(replaced.id, poster.id);
    EXPECT_NE(replaced.revision, poster.revision);
    EXPECT_EQ(contents(library.openArtwork(poster.id, film)), "new poster");

    // Audio and image items have no artwork; unknown ids are not opened.
    EXPECT_THAT(library.artworkCandidates(item(QStringLiteral("alone"), {QStringLiteral("Theme.mp3")})), IsEmpty());
    EXPECT_THAT(library.artworkCandidates(item(QStringLiteral("alone"), {QStringLiteral("Still.png")})), IsEmpty());
    EXPECT_EQ(errorOf([&] { library.openArtwork(QStringLiteral("item-none"), film); }), MediaLibraryError::notFound);
    const QString logo = MediaLibrary::stableID(QStringLiteral("artwork|") + film + QStringLiteral("|Film (2010)-clearlogo.png"));
    EXPECT_EQ(errorOf([&] { library.openArtwork(logo, film); }), MediaLibraryError::notFound);
    EXPECT_EQ(notifications, 1);
}

TEST_F(Artwork, FolderOfManyMoviesTiesImagesByName)
{
    for (const char* name : {"Mixed/Film.mkv", "Mixed/Film.mp4", "Mixed/Alien (1979).mkv", "Mixed/Aliens (1986).mkv"})
        touch(QString::fromUtf8(name));
    for (const char* name : {"Mixed/Film-poster.jpg", "Mixed/poster.jpg", "Mixed/Alien.1979.REMASTERED.cover.png",
                             "Mixed/Alien (1979)-backdrop.webp", "Mixed/Aliens (1986).jpg"})
        folder.write(QString::fromUtf8(name), "image");
    share(QStringLiteral("Mixed"), QStringLiteral("mixed"));
    const auto art = [&](const char* name) {
        return names(library.artworkCandidates(item(QStringLiteral("mixed"), {QString::fromUtf8(name)})));
    };
    EXPECT_THAT(art("Film.mkv"), IsEmpty());
    EXPECT_THAT(art("Film.mp4"), IsEmpty());
    EXPECT_THAT(art("Alien (1979).mkv"), ElementsAre(u"Alien.1979.REMASTERED.cover.png", u"Alien (1979)-backdrop.webp"));
    EXPECT_THAT(art("Aliens (1986).mkv"), ElementsAre(u"Aliens (1986).jpg"));
}

class Companion : public test::SidecarTest {
protected:
    void SetUp() override
    {
        test::SidecarTest::SetUp();
        touch(QStringLiteral("Lone/Feature (2019).mkv"));
        touch(QStringLiteral("Lone/Trailer.mp4"));
        folder.write(QStringLiteral("Lone/Feature (2019).en.srt"), "1\n00:00:01,000 --> 00:00:02,000\nHi\n");
        folder.write(QStringLiteral("Lone/Feature (2019)-poster.jpg"), "poster");
        touch(QStringLiteral("Lone/song.mp3"));
        folder.mkdir(QStringLiteral("Lone/sibling"));
        share(QStringLiteral("Lone/Feature (2019).mkv"), QStringLiteral("feature"));
        lone = folder.filePath(QStringLiteral("Lone"));
    }

    QString lone;
};

TEST_F(Companion, OnlyTheFolderHoldingTheSharedFileIsGranted)
{
    share(QStringLiteral("Lone/song.mp3"), QStringLiteral("song"));
    share(QStringLiteral("Lone/sibling"), QStringLiteral("sibling"));
    folder.symlink(folder.path(), QStringLiteral("Via"));
    folder.symlink(lone, QStringLiteral("LoneLink"));
    const quint32 version = library.version();

    struct Case {
        QUrl url;
        QString source;
        MediaLibraryError error;
    };
    const Case refused[] = {
        {fileURL(folder.path()), QStringLiteral("feature"), MediaLibraryError::invalidArguments},
        {fileURL(lone + QStringLiteral("/sibling")), QStringLiteral("feature"), MediaLibraryError::invalidArguments},
        {fileURL(folder.filePath(QStringLiteral("LoneLink"))), QStringLiteral("feature"), MediaLibraryError::symbolicLink},
        {fileURL(lone + QStringLiteral("/Feature (2019).en.srt")), QStringLiteral("feature"), MediaLibraryError::notContainer},
        {fileURL(lone + QStringLiteral("/missing")), QStringLiteral("feature"), MediaLibraryError::unavailable},
        {QUrl(QStringLiteral("smb://nas/Lone")), QStringLiteral("feature"), MediaLibraryError::invalidArguments},
        {fileURL(lone), QStringLiteral("song"), MediaLibraryError::invalidArguments},
        {fileURL(lone), QStringLiteral("sibling"), MediaLibraryError::notContainer},
        {fileURL(lone), QStringLiteral("unknown"), MediaLibraryError::notFound},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(errorOf([&] { library.validateCompanionDirectory(c.url, c.source); }), c.error) << c.url.toString().toStdString();
        EXPECT_EQ(errorOf([&] { library.authorizeCompanionDirectory(c.url, c.source); }), c.error) << c.url.toString().toStdString();
    }
    EXPECT_EQ(library.version(), version);
    EXPECT_NO_THROW(library.validateCompanionDirectory(fileURL(folder.filePath(QStringLiteral("Via/Lone"))), QStringLiteral("feature")));
    EXPECT_NO_THROW(library.validateCompanionDirectory(fileURL(lone + QStringLiteral("/sibling/..")), QStringLiteral("feature")));
    EXPECT_EQ(library.version(), version); // validating keeps nothing
    EXPECT_THAT(library.subtitles(QStringLiteral("feature")), IsEmpty());
}

TEST_F(Companion, GrantedFolderIsSearchedLikeAParentFolder)
{
    EXPECT_THAT(library.subtitles(QStringLiteral("feature")), IsEmpty());
    EXPECT_THAT(library.artworkCandidates(QStringLiteral("feature")), IsEmpty());
    notifications = 0;
    const quint32 version = library.version();

    folder.symlink(folder.path(), QStringLiteral("Via"));
    library.authorizeCompanionDirectory(fileURL(folder.filePath(QStringLiteral("Via/Lone"))), QStringLiteral("feature"));
    EXPECT_EQ(library.version(), version + 1);
    EXPECT_EQ(notifications, 1);
    library.authorizeCompanionDirectory(fileURL(lone), QStringLiteral("feature")); // same folder once resolved
    EXPECT_EQ(library.version(), version + 1);
    EXPECT_EQ(notifications, 1);

    const QList<MediaSubtitle> subtitles = library.subtitles(QStringLiteral("feature"));
    ASSERT_THAT(names(subtitles), ElementsAre(u"Feature (2019).en.srt"));
    EXPECT_EQ(subtitles[0].id, MediaLibrary::stableID(QStringLiteral("subtitle|feature|Feature (2019).en.srt")));
    EXPECT_EQ(subtitles[0].language, u"en");
    const OpenMediaFile subtitle = library.openSubtitle(subtitles[0].id, QStringLiteral("feature"));
    EXPECT_EQ(contents(subtitle), "1\n00:00:01,000 --> 00:00:02,000\nHi\n");
    EXPECT_EQ(subtitle.media().url, fileURL(lone + QStringLiteral("/Feature (2019).en.srt")));
    EXPECT_EQ(subtitle.media().node.parentID, u"feature");

    const QList<MediaArtwork> artwork = library.artworkCandidates(QStringLiteral("feature"));
    ASSERT_THAT(names(artwork), ElementsAre(u"Feature (2019)-poster.jpg"));
    EXPECT_EQ(artwork[0].id, MediaLibrary::stableID(QStringLiteral("artwork|feature|Feature (2019)-poster.jpg")));
    EXPECT_EQ(contents(library.openArtwork(artwork[0].id, QStringLiteral("feature"))), "poster");

    // Withdrawing: only a registered folder changes anything.
    library.removeCompanionDirectory(QStringLiteral("other"));
    EXPECT_EQ(notifications, 1);
    library.removeCompanionDirectory(QStringLiteral("feature"));
    EXPECT_EQ(library.version(), version + 2);
    EXPECT_THAT(library.subtitles(QStringLiteral("feature")), IsEmpty());
    library.clearCompanionDirectories();
    EXPECT_EQ(library.version(), version + 2);
    library.authorizeCompanionDirectory(fileURL(lone), QStringLiteral("feature"));
    library.clearCompanionDirectories();
    EXPECT_EQ(library.version(), version + 4);
    EXPECT_EQ(notifications, 4);
    EXPECT_THAT(library.artworkCandidates(QStringLiteral("feature")), IsEmpty());

    // Removing the root forgets its folder.
    library.authorizeCompanionDirectory(fileURL(lone), QStringLiteral("feature"));
    library.remove(QStringLiteral("feature"));
    share(QStringLiteral("Lone/Feature (2019).mkv"), QStringLiteral("feature"));
    EXPECT_THAT(library.subtitles(QStringLiteral("feature")), IsEmpty());
}

TEST_F(Companion, GrantIsRefusedOnceTheFileOrFolderIsReplaced)
{
    library.authorizeCompanionDirectory(fileURL(lone), QStringLiteral("feature"));
    ASSERT_EQ(library.subtitles(QStringLiteral("feature")).size(), 1);
    const QString movie = lone + QStringLiteral("/Feature (2019).mkv");
    const QString aside = folder.filePath(QStringLiteral("aside.mkv"));

    // Another file under the shared file's name: the folder no longer holds the shared file.
    ASSERT_TRUE(QFile::rename(movie, aside));
    touch(QStringLiteral("Lone/Feature (2019).mkv"));
    EXPECT_EQ(errorOf([&] { library.validateCompanionDirectory(fileURL(lone), QStringLiteral("feature")); }),
              MediaLibraryError::unavailable);
    EXPECT_EQ(errorOf([&] { library.subtitles(QStringLiteral("feature")); }), MediaLibraryError::unavailable);
    QFile::remove(movie);
    ASSERT_TRUE(QFile::rename(aside, movie));
    EXPECT_EQ(library.subtitles(QStringLiteral("feature")).size(), 1);

    // The folder replaced by a new one holding the same shared file: the registered folder
    // is gone although the registry still names its path.
    const QString old = folder.filePath(QStringLiteral("LoneOld"));
    ASSERT_TRUE(QDir().rename(lone, old));
    folder.mkdir(QStringLiteral("Lone"));
    ASSERT_TRUE(QFile::rename(old + QStringLiteral("/Feature (2019).mkv"), movie));
    folder.write(QStringLiteral("Lone/Feature (2019).srt"), "new");
    EXPECT_EQ(errorOf([&] { library.subtitles(QStringLiteral("feature")); }), MediaLibraryError::unavailable);
    EXPECT_EQ(errorOf([&] { library.artworkCandidates(QStringLiteral("feature")); }), MediaLibraryError::unavailable);
    // An attachment still lists; the folder's error is hidden behind it.
    library.attachSubtitle(fileURL(old + QStringLiteral("/Feature (2019).en.srt")), QStringLiteral("feature"), QStringLiteral("kept"));
    EXPECT_THAT(names(library.subtitles(QStringLiteral("feature"))), ElementsAre(u"Feature (2019).en.srt"));
    // Granting the new folder works again.
    library.authorizeCompanionDirectory(fileURL(lone), QStringLiteral("feature"));
    EXPECT_THAT(names(library.subtitles(QStringLiteral("feature"))), ElementsAre(u"Feature (2019).en.srt", u"Feature (2019).srt"));
}

} // namespace
