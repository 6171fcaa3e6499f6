// Browsing a folder again reuses its listing while the folder is unchanged, with the sizes of
// the page's files read anew; and the first subtitles of a page equal what each video's own
// look-up gives.

#include "Corvane/library/tests/LibraryTesting.h"

#include "tests/support/MediaFixtures.h"
#include "tests/support/TemporaryFolder.h"

#include <QFile>

#include <thread>

namespace corvane {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using test::names;

QList<qint64> sizes(const LibraryPage& page)
{
    QList<qint64> out;
    for (const LibraryNode& node : page.nodes)
        out.append(node.size.value_or(-1));
    return out;
}

TEST(BrowseCacheTest, ARepeatedBrowseSeesEveryChangeOfTheFolder)
{
    test::TemporaryFolder folder;
    folder.write(u"Shows/a.mp4"_s, "0123456789");
    folder.write(u"Shows/b.mkv"_s, "01234");
    folder.mkdir(u"Shows/Season 1"_s);
    MediaLibrary library;
    library.add(test::fileURL(folder.filePath(u"Shows"_s)), u"shows"_s);
    // Only a folder whose status has not changed for two seconds is kept.
    std::this_thread::sleep_for(2100ms);

    const LibraryPage first = library.browse(u"shows"_s, 0, 0, false, {});
    EXPECT_EQ(names(first), (QStringList{u"Season 1"_s, u"a.mp4"_s, u"b.mkv"_s}));
    EXPECT_EQ(library.browse(u"shows"_s, 0, 0, false, {}), first);
    EXPECT_EQ(names(library.browse(u"shows"_s, 0, 0, false, u"-dc:title"_s)),
              (QStringList{u"Season 1"_s, u"b.mkv"_s, u"a.mp4"_s}));
    EXPECT_EQ(names(library.browse(u"shows"_s, 2, 5, false, {})), QStringList{u"b.mkv"_s});

    // A file that grows leaves its folder as it was: its size is read again all the same.
    QFile grown(folder.filePath(u"Shows/a.mp4"_s));
    ASSERT_TRUE(grown.open(QIODevice::Append));
    grown.write("more");
    grown.close();
    EXPECT_EQ(sizes(library.browse(u"shows"_s, 0, 0, false, {})), (QList<qint64>{-1, 14, 5}));
    EXPECT_EQ(sizes(library.browse(u"shows"_s, 1, 1, false, {})), QList<qint64>{14});

    // Names that come and go, or change kind, are seen at once.
    ASSERT_TRUE(QFile::remove(folder.filePath(u"Shows/b.mkv"_s)));
    folder.mkdir(u"Shows/b.mkv"_s);
    EXPECT_EQ(names(library.browse(u"shows"_s, 0, 0, false, {})), (QStringList{u"b.mkv"_s, u"Season 1"_s, u"a.mp4"_s}));

    folder.write(u"Shows/c.mp4"_s);
    EXPECT_EQ(library.browse(u"shows"_s, 0, 0, false, {}).total, 4);
    EXPECT_EQ(names(library.browse(u"shows"_s, 3, 1, false, {})), QStringList{u"c.mp4"_s});
}

TEST(BrowseCacheTest, FirstSubtitlesOfAPageMatchEachVideosOwnLookUp)
{
    test::TemporaryFolder folder;
    folder.write(u"Films/Film.mp4"_s);
    folder.write(u"Films/Film.en.srt"_s, test::sampleSRT());
    folder.write(u"Films/Film.fr.vtt"_s, test::sampleVTT());
    folder.write(u"Films/Other.mkv"_s);
    folder.write(u"Films/Attached.mp4"_s);
    folder.write(u"Films/Song.mp3"_s);
    const QString outside = folder.write(u"Elsewhere/Mine.srt"_s, test::sampleSRT());
    MediaLibrary library;
    library.add(test::fileURL(folder.filePath(u"Films"_s)), u"films"_s);
    library.add(test::fileURL(folder.write(u"Lone.mp4"_s)), u"lone"_s);
    const LibraryPage page = library.browse(u"films"_s, 0, 0, false, {});
    const QString attachedID = MediaLibrary::itemID(u"films"_s, {u"Attached.mp4"_s});
    library.attachSubtitle(test::fileURL(outside), attachedID, u"mine"_s);

    QList<LibraryNode> nodes = page.nodes + library.browse(u"0"_s, 0, 0, false, {}).nodes;
    const QHash<QString, MediaSubtitle> first = library.firstSubtitles(nodes);
    for (const LibraryNode& node : nodes) {
        const QList<MediaSubtitle> own = node.kind == LibraryNode::Kind::file ? library.subtitles(node.id)
                                                                               : QList<MediaSubtitle>();
        if (own.isEmpty())
            EXPECT_FALSE(first.contains(node.id)) << node.name;
        else
            EXPECT_EQ(first.value(node.id), own.first()) << node.name;
    }
    EXPECT_EQ(first.size(), 2); // Film.mp4 and Attached.mp4
    EXPECT_EQ(first.value(attachedID).id, u"mine");
}

} // namespace
} // namespace corvane
