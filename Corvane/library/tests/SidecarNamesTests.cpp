#include "Corvane/library/MediaSidecarNames.h"
#include "Corvane/library/SubtitleNames.h"
#include "tests/support/QtPrinting.h"

#include <gtest/gtest.h>

using namespace corvane;

namespace {

QStringList keys(const char* stem)
{
    return MediaSidecarNames::titleKeys(QString::fromUtf8(stem));
}

} // namespace

TEST(MediaSidecarNames, TitleKeysOfNamesAsUsersAndReleasesWriteThem)
{
    struct Case {
        const char* stem;
        QStringList keys;
    };
    const Case cases[] = {
        {"The.Matrix.1999.1080p.BluRay.x264", {"the matrix|1999"}},
        {"The Matrix (1999)", {"the matrix|1999"}},
        {"Blade.Runner.2049.2017.1080p", {"blade runner 2049|2017", "runner 2049|2017"}},
        {"1917 (2019)", {"1917|2019"}},
        {"2012", {"2012|"}},
        {"Movie.2010.Directors.Cut.1080p", {"movie 2010 directors cut 1080p|"}},
        {"Movie.2010.en.forced", {"movie|2010"}},
        {"Movie.2010.eng.sdh", {"movie|2010"}},
        {"Some.Show.WEB-DL.x264", {"some show|"}},
        {"Some.Show.Blu-Ray", {"some show|"}},
        {"Some.Show.2019.WEB.h264-GRP", {"some show|2019"}},
        {"Some.Show.2019.BluRay.Remux", {"some show|2019"}},
        {"BluRay.Sample", {}},
        {"Studio Presents The Big Movie (2010)",
         {"studio presents the big movie|2010", "presents the big movie|2010", "the big movie|2010", "big movie|2010"}},
        {"a b c d e f g h i j (2001)",
         {"a b c d e f g h i j|2001", "b c d e f g h i j|2001", "c d e f g h i j|2001", "d e f g h i j|2001",
          "e f g h i j|2001", "f g h i j|2001", "g h i j|2001"}},
        {"Émile's Café – Director’s Edition (1999)",
         {"emiles cafe directors edition|1999", "cafe directors edition|1999", "directors edition|1999"}},
        {"EMILES CAFE DIRECTORS EDITION 1999",
         {"emiles cafe directors edition|1999", "cafe directors edition|1999", "directors edition|1999"}},
        {"Don't Look Up [2021] 2160p", {"dont look up|2021", "look up|2021"}},
        {"千と千尋の神隠し (2001)", {"千と千尋の神隠し|2001"}},
        {"Film 1799", {"film 1799|"}},
        {"Film 2200", {"film 2200|"}},
        {"...---", {}},
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(keys(c.stem), c.keys) << c.stem;
}

TEST(MediaSidecarNames, TitleKeysAreBoundedBySizeAndTokenCount)
{
    const QString fits = QString(4096, u'a');
    EXPECT_EQ(MediaSidecarNames::titleKeys(fits).size(), 1);
    EXPECT_TRUE(MediaSidecarNames::titleKeys(fits + u'a').isEmpty());
    // Two-byte letters: 2048 of them are 4096 bytes, one more is too many.
    const QString wide = QString(2048, QChar(0x00e9));
    EXPECT_EQ(MediaSidecarNames::titleKeys(wide).size(), 1);
    EXPECT_TRUE(MediaSidecarNames::titleKeys(wide + QChar(0x00e9)).isEmpty());

    QStringList words;
    for (int i = 0; i < 128; ++i)
        words.append(QStringLiteral("w"));
    EXPECT_EQ(MediaSidecarNames::titleKeys(words.join(u'.')).size(), 1);
    words.append(QStringLiteral("w"));
    EXPECT_TRUE(MediaSidecarNames::titleKeys(words.join(u'.')).isEmpty());
}

TEST(MediaSidecarNames, MovieLookupStopsAtTheFirstKeyFound)
{
    const auto index = MediaSidecarNames::movieTitleIndex({
        "The Lord of the Rings The Fellowship of the Ring (2001).mkv", "The Fellowship of the Ring (2001).mp4",
        "The Big Movie (2010).mkv", "Big Movie (2010).mp4", "The Matrix (1999).mkv",
    });
    EXPECT_EQ(MediaSidecarNames::movie("The.Matrix.1999.720p.WEBRip", index), QString("The Matrix (1999).mkv"));
    EXPECT_EQ(MediaSidecarNames::movie("Big Movie 2010", index), std::nullopt);
    // The first key found names one movie although a later key is ambiguous.
    EXPECT_EQ(MediaSidecarNames::movie("The.Big.Movie.2010.BluRay", index), QString("The Big Movie (2010).mkv"));
    // "the fellowship of the ring|2001" names both movies; "of the ring|2001", which names
    // only one, is never tried.
    EXPECT_EQ(index.value("of the ring|2001"), QStringList{"The Fellowship of the Ring (2001).mp4"});
    EXPECT_EQ(MediaSidecarNames::movie("The.Fellowship.of.the.Ring.2001.1080p", index), std::nullopt);
    EXPECT_EQ(MediaSidecarNames::movie("Unrelated", index), std::nullopt);
}

TEST(MediaSidecarNames, ArtworkOfALonelyMovieComesInRankOrder)
{
    const QStringList images = {
        "Film (2010).Fanart.JPG", "folder.jpg", "Film.2010.1080p cover.png", "Film (2010).jpg",
        "Film (2010)-poster.jpg", "film-clearlogo.png", "disc.png", "Film (2010) screenshots.jpg",
        "Film (2010)-thumbnail.jpg", "Other (1999)-poster.jpg", "cover10.jpg", "Film.2010.1080p.poster.jpg",
        "Film.2010.720p.poster.jpg",
    };
    const auto assigned = MediaSidecarNames::artworkAssignments(images, {"Film (2010).mkv"});
    ASSERT_EQ(assigned.size(), 1);
    EXPECT_EQ(assigned.value("Film (2010).mkv"),
              (QStringList{"Film (2010)-poster.jpg", "Film (2010).jpg", "Film.2010.720p.poster.jpg",
                           "Film.2010.1080p.poster.jpg", "Film.2010.1080p cover.png", "folder.jpg",
                           "Film (2010)-thumbnail.jpg", "Film (2010).Fanart.JPG"}));
}

TEST(MediaSidecarNames, ArtworkInAFolderOfManyMovies)
{
    const QStringList movies = {"Film.mkv", "Film.mp4", "Alien (1979).mkv", "Aliens (1986).mkv", "Heat (1995).m4v"};
    const QStringList images = {
        "Film-poster.jpg", "poster.jpg", "Alien (1979)-fanart.jpg", "Alien.1979.REMASTERED.poster.jpg",
        "alien (1979)-poster.JPG", "Aliens (1986).png", "Heat_backdrop.webp", "Heat (1995)-banner.jpg",
        "Heat (1995)-Poster2.jpg", "Heat (1995)-poster.jpg", "HEAT (1995)-Poster.jpg",
    };
    const auto assigned = MediaSidecarNames::artworkAssignments(images, movies);
    EXPECT_FALSE(assigned.contains("Film.mkv"));
    EXPECT_FALSE(assigned.contains("Film.mp4"));
    EXPECT_EQ(assigned.value("Alien (1979).mkv"),
              (QStringList{"alien (1979)-poster.JPG", "Alien.1979.REMASTERED.poster.jpg", "Alien (1979)-fanart.jpg"}));
    EXPECT_EQ(assigned.value("Aliens (1986).mkv"), QStringList{"Aliens (1986).png"});
    // "Heat_backdrop" has no year, so its key "heat|" finds no movie; "Poster2" is no artwork
    // word and "heat 1995 poster2|" no key of the movie. Equal ranks fall back to the name
    // order, then to the code points.
    EXPECT_EQ(assigned.value("Heat (1995).m4v"),
              (QStringList{"HEAT (1995)-Poster.jpg", "Heat (1995)-poster.jpg", "Heat (1995)-banner.jpg"}));
}

TEST(MediaSidecarNames, StemsFollowTheExtensionRule)
{
    EXPECT_EQ(MediaSidecarNames::stem("a.b.srt"), "a.b");
    EXPECT_EQ(MediaSidecarNames::stem("noext"), "noext");
    EXPECT_EQ(MediaSidecarNames::stem(".hidden"), ".hidden");
    EXPECT_EQ(MediaSidecarNames::stem("Film..srt"), "Film.");
}

TEST(SubtitleNames, SubtitleFilesAndTheirTypes)
{
    for (const char* name : {"a.SRT", "b.vtt", "Film (2010).en.Srt"})
        EXPECT_TRUE(SubtitleNames::isSubtitle(name)) << name;
    for (const char* name : {"c.ass", "d.sub", "srt", ".srt", "e.srt.txt"})
        EXPECT_FALSE(SubtitleNames::isSubtitle(name)) << name;
    EXPECT_EQ(SubtitleNames::mimeTypes().value("srt"), "application/x-subrip");
    EXPECT_EQ(SubtitleNames::mimeTypes().value("vtt"), "text/vtt");
    EXPECT_EQ(SubtitleNames::mimeTypes().size(), 2);
}

TEST(SubtitleNames, MatchesFlagsAndOneLanguageAfterTheMovieStem)
{
    struct Case {
        const char* subtitle;
        bool matched;
        std::optional<QString> language;
    };
    const Case cases[] = {
        {"Film.srt", true, {}},
        {"FILM.vtt", true, {}},
        {"Film.en.srt", true, "en"},
        {"Film.en.forced.srt", true, "en"},
        {"Film.forced.srt", true, {}},
        {"Film.en.hi.srt", true, "en"},
        {"Film.pt-BR.sdh.srt", true, "pt-br"},
        {"Film.hi.srt", true, "hi"},
        {"Film.eng.default.forced.srt", true, "eng"},
        {"Film.zh-hant-tw.srt", true, "zh-hant-tw"},
        {"Film.sr-latn.cc.srt", true, "sr-latn"},
        {"Film.en.fr.srt", false, {}},
        {"Film.english.srt", false, {}},
        {"Film..srt", false, {}},
        {"Film.e.srt", false, {}},
        {"Film.en-.srt", false, {}},
        {"Film.en-us-posix-x.srt", false, {}},
        {"Film.en-toolongtag.srt", false, {}},
        {"Film.forced.forced.forced.en.srt", true, "en"},
        {"Film.forced.forced.forced.forced.en.srt", false, {}},
        {"Filmography.srt", false, {}},
        {"Fil.srt", false, {}},
    };
    for (const Case& c : cases) {
        const SubtitleNames::Match result = SubtitleNames::match(QString::fromUtf8(c.subtitle), "Film.mkv");
        EXPECT_EQ(result.matched, c.matched) << c.subtitle;
        EXPECT_EQ(result.language, c.language) << c.subtitle;
    }
    EXPECT_EQ(SubtitleNames::match("The Film (2010).de.srt", "The Film (2010).mkv").language, QString("de"));
}
