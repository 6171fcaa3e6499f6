#include "Corvane/server/MediaPlaylistFormatting.h"
#include "Corvane/server/MediaRoutes.h"

#include "Corvane/library/MediaLibrary.h"
#include "tests/support/QtPrinting.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace corvane;
using namespace Qt::Literals::StringLiterals;

namespace {

LibraryNode fileNode(const QString& name)
{
    LibraryNode node;
    node.id = MediaLibrary::itemID(u"source"_s, {name});
    node.parentID = u"source"_s;
    node.sourceID = u"source"_s;
    node.name = name;
    node.route = MediaLibrary::route(node.id, name);
    return node;
}

const QUrl base(u"http://10.203.0.1:8765"_s);

} // namespace

TEST(MediaPlaylistFormatting, QueueWithAndWithoutArtworkIsByteExact)
{
    const LibraryNode beach = fileNode(u"Beach.mp4"_s);
    const LibraryNode notes = fileNode(u"Notes.m4a"_s);
    const QUrl art(u"http://10.203.0.1:8765/thumb/"_s + beach.id + u"/item-00000000000000000000000000000000.jpg"_s);
    const auto artwork = [&](const QString& id) -> std::optional<QUrl> {
        if (id == beach.id)
            return art;
        throw std::runtime_error("no preview"); // a failure only drops the line
    };

    const QString expected = u"#EXTM3U\n"
                             u"#PLAYLIST:Holiday\n"
                             u"#EXTINF:-1,Beach.mp4\n"
                             u"#EXTALBUMARTURL:"_s + art.toString() + u"\n"
                             u"http://10.203.0.1:8765/library/"_s + beach.id + u"/Beach.mp4\n"
                             u"#EXTINF:-1,Notes.m4a\n"
                             u"http://10.203.0.1:8765/library/"_s + notes.id + u"/Notes.m4a\n"_s;
    EXPECT_EQ(MediaPlaylistFormatting::m3u({beach, notes}, u"Holiday"_s, base, artwork), expected);
}

TEST(MediaPlaylistFormatting, EmptyAndSingleNodeAndUnroutedPlaylists)
{
    EXPECT_EQ(MediaPlaylistFormatting::m3u({}, u"Anything"_s, base, {}), u"#EXTM3U\n"_s);

    LibraryNode node = fileNode(u"Résumé «1».mkv"_s);
    EXPECT_EQ(MediaPlaylistFormatting::m3u({node}, u"Corvane"_s, base, [](const QString&) { return std::nullopt; }),
              u"#EXTM3U\n#PLAYLIST:Corvane\n#EXTINF:-1,Résumé «1».mkv\nhttp://10.203.0.1:8765/library/"_s + node.id
                  + u"/Résumé%20%C2%AB1%C2%BB.mkv\n"_s)
        << "routes are written as they are, never encoded again";

    node.route.reset();
    node.name = u"Line\nbreak"_s;
    EXPECT_EQ(MediaPlaylistFormatting::m3u({node}, u"T"_s, base, {}),
              u"#EXTM3U\n#PLAYLIST:T\n#EXTINF:-1,Linebreak\nhttp://10.203.0.1:8765\n"_s)
        << "an item name cannot start a line of its own";
}

TEST(MediaPlaylistFormatting, TitleDropsControlsAndKeeps512Scalars)
{
    EXPECT_EQ(MediaPlaylistFormatting::title(u"Hol\niday\r\t\u007f!\u0085"_s), u"Holiday!\u0085"_s)
        << "C1 controls stay";
    EXPECT_EQ(MediaPlaylistFormatting::title(u"\uFEFFBOM"_s), u"\uFEFFBOM"_s) << "a leading U+FEFF is a scalar like any other";
    const QString emoji = u"😀"_s; // one scalar, two UTF-16 units
    QString long600;
    for (int i = 0; i < 600; ++i)
        long600 += emoji;
    const QString kept = MediaPlaylistFormatting::title(long600);
    EXPECT_EQ(kept.toUcs4().size(), 512);
    EXPECT_TRUE(long600.startsWith(kept));
}

TEST(MediaRoutes, PreparedCopyNamesAndRoutes)
{
    EXPECT_EQ(MediaRoutes::preparedName(u"Movie.avi"_s, u"video/x-matroska"_s), u"Movie.mkv"_s);
    EXPECT_EQ(MediaRoutes::preparedName(u"Movie.avi"_s, u"audio/mp4"_s), u"Movie.mp4"_s);
    EXPECT_EQ(MediaRoutes::preparedName(u"Old.Movie.mov"_s, u"video/mp4"_s), u"Old.Movie.mp4"_s);
    EXPECT_EQ(MediaRoutes::preparedName(u"NoExtension"_s, u"video/mp4"_s), u"NoExtension.mp4"_s);
    EXPECT_EQ(MediaRoutes::preparedRoute(u"item-1"_s, u"item-2"_s, u"My Movie.mp4"_s),
              u"/prepared/item-1/item-2/My%20Movie.mp4"_s);
    EXPECT_EQ(MediaRoutes::preparedRoute(u"item-1"_s, u"item-2"_s, QString()), u"/prepared/item-1/item-2/media"_s);
    EXPECT_EQ(MediaRoutes::preparedRevision(u"\"a\""_s, u"\"b\""_s), MediaLibrary::stableID(u"\"a\"|\"b\""_s));
    EXPECT_EQ(MediaRoutes::queuePath(u"ABC"_s), u"/queue/ABC.m3u"_s);

    const QString path = MediaRoutes::artworkPath(u"item-9"_s, u"\"e\""_s, u"r1"_s);
    EXPECT_EQ(path, u"/thumb/item-9/"_s + MediaLibrary::stableID(u"\"e\"|r1"_s) + u".jpg"_s);
    EXPECT_NE(path, MediaRoutes::artworkPath(u"item-9"_s, u"\"e\""_s, u"r2"_s));
    EXPECT_NE(path, MediaRoutes::artworkPath(u"item-9"_s, u"\"f\""_s, u"r1"_s));
}
