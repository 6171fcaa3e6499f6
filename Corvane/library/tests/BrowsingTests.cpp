// Listing, browsing, sorting, paging and opening against real folders.
#include "Corvane/library/tests/LibraryTesting.h"
#include "Corvane/platform/TextServices.h"

#include "tests/support/TemporaryFolder.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace corvane;
using corvane::test::errorOf;
using corvane::test::fileURL;
using corvane::test::names;
using corvane::test::TemporaryFolder;
using ::testing::ElementsAre;
using Kind = LibraryNode::Kind;
using namespace Qt::Literals::StringLiterals;

namespace {

// GoogleTest builds a new fixture object for each test, so library entries and ids seen in one
// test don't carry over into the next. The tests write real files, add them as roots, then compare
// what browse returns.
class Browsing : public ::testing::Test {
protected:
    // The defaults ask for the whole listing in its standard order, since a count of 0 means "to
    // the end". The `false` asks for the children of `id`; `true` would ask for the node itself.
    LibraryPage children(const QString& id, const QString& sort = {}, qint64 start = 0, qint64 count = 0)
    {
        return library.browse(id, start, count, false, sort);
    }
    // The node of the child named `name` in the folder `folderID`.
    LibraryNode child(const QString& folderID, const QString& name)
    {
        // The loop binds to a member of the returned page, which keeps that temporary page alive
        // until the loop ends. The match is returned as a copy because the page is gone
        // afterwards.
        for (const LibraryNode& node : children(folderID).nodes) {
            if (node.name == name)
                return node;
        }
        // ADD_FAILURE marks the test as failed but carries on, and unlike FAIL it may be used in a
        // function that returns a value. The caller then goes on with an empty node.
        ADD_FAILURE() << "no child " << name.toStdString();
        return {};
    }

    // Members are destroyed in reverse order, so the library goes first, while the folder object
    // it reads from still exists.
    TemporaryFolder folder;
    MediaLibrary library;
};

TEST_F(Browsing, BuildsNodesWithTypeClassAndEscapedRoute)
{
    // The name mixes spaces, parentheses and a non-ASCII letter to exercise the route's escaping,
    // and the 1234 bytes give the size check a recognisable value.
    folder.write(QStringLiteral("Shows/Pilot (Final) é.mkv"), QByteArray(1234, 'x'));
    // The upper-case extension checks that the type lookup ignores case: audio/flac is expected
    // below.
    folder.write(QStringLiteral("Shows/song.FLAC"));
    folder.write(QStringLiteral("Shows/photo.jpeg"));
    folder.write(QStringLiteral("Shows/master.mxf"));
    folder.mkdir(QStringLiteral("Shows/Season 1"));
    library.add(fileURL(folder.filePath(QStringLiteral("Shows"))), QStringLiteral("S"));

    const QList<LibraryNode> nodes = children(QStringLiteral("S")).nodes;
    // This must be an ASSERT: the checks below index into the list by position, so a wrong length
    // or order has to end the test here.
    ASSERT_THAT(names(nodes), ElementsAre(u"Season 1", u"master.mxf", u"photo.jpeg", u"Pilot (Final) é.mkv", u"song.FLAC"));

    const LibraryNode& season = nodes[0];
    EXPECT_EQ(season.kind, Kind::folder);
    EXPECT_EQ(season.upnpClass, u"object.container.storageFolder");
    EXPECT_EQ(season.parentID, u"S");
    // A folder in a listing carries none of these values. The top container "0" does report a
    // childCount when its own node is asked for.
    EXPECT_FALSE(season.size || season.mime || season.route || season.childCount);

    const LibraryNode& pilot = nodes[3];
    // An item id is worked out from the root's id and the path parts below the root. The root
    // folder's own name, "Shows", is not among them.
    const QString pilotID = MediaLibrary::itemID(QStringLiteral("S"), {QStringLiteral("Pilot (Final) é.mkv")});
    EXPECT_EQ(pilot.id, pilotID);
    EXPECT_EQ(pilot.sourceID, u"S");
    EXPECT_EQ(pilot.mime, u"video/x-matroska");
    EXPECT_EQ(pilot.upnpClass, u"object.item.videoItem");
    EXPECT_EQ(pilot.size, 1234);
    // Spaces become %20 and the parentheses %28 and %29, while é stays as it is in the route
    // string.
    EXPECT_EQ(pilot.route, QStringLiteral("/library/") + pilotID + QStringLiteral("/Pilot%20%28Final%29%20é.mkv"));
    EXPECT_EQ(library.knownFileRoute(pilotID), pilot.route);

    EXPECT_EQ(nodes[1].upnpClass, u"object.item.videoItem");
    EXPECT_EQ(nodes[1].mime, u"application/mxf");
    EXPECT_EQ(nodes[2].upnpClass, u"object.item.imageItem.photo");
    EXPECT_EQ(nodes[4].upnpClass, u"object.item.audioItem.musicTrack");
    EXPECT_EQ(nodes[4].mime, u"audio/flac");

    // Children of a subfolder get the subfolder as parent and ids from the full path.
    folder.write(QStringLiteral("Shows/Season 1/E1.mp4"));
    // E1.mp4 was written after the root was added and listed, so this also needs browse to read
    // the folder again at the time of the call.
    const LibraryNode episode = child(season.id, QStringLiteral("E1.mp4"));
    EXPECT_EQ(episode.parentID, season.id);
    EXPECT_EQ(episode.id, MediaLibrary::itemID(QStringLiteral("S"), {QStringLiteral("Season 1"), QStringLiteral("E1.mp4")}));
}

TEST_F(Browsing, SameFolderNameUnderTwoRootsGivesDifferentIds)
{
    // Folder name and file name are equal in both trees, so only the root ids "A" and "B" can make
    // the item ids differ.
    folder.write(QStringLiteral("one/Movies/Film.mkv"));
    folder.write(QStringLiteral("two/Movies/Film.mkv"));
    library.add(fileURL(folder.filePath(QStringLiteral("one/Movies"))), QStringLiteral("A"));
    library.add(fileURL(folder.filePath(QStringLiteral("two/Movies"))), QStringLiteral("B"));
    const LibraryNode a = child(QStringLiteral("A"), QStringLiteral("Film.mkv"));
    const LibraryNode b = child(QStringLiteral("B"), QStringLiteral("Film.mkv"));
    EXPECT_NE(a.id, b.id);
    // The same path below the same root gives the same id in a new library, too.
    MediaLibrary again;
    // The second library shares no state with the fixture's one, so an equal id must come from the
    // root id and relative path alone, not from a counter or the order of listing.
    again.add(fileURL(folder.filePath(QStringLiteral("one/Movies"))), QStringLiteral("A"));
    EXPECT_EQ(again.browse(QStringLiteral("A"), 0, 0, false, {}).nodes.at(0).id, a.id);
}

TEST_F(Browsing, RootsKeepTheirOrderUnlessSorted)
{
    folder.write(QStringLiteral("b.mp4"));
    folder.mkdir(QStringLiteral("Zeta"));
    folder.write(QStringLiteral("a.mp3"));
    folder.mkdir(QStringLiteral("alpha"));
    // Files and folders can both be roots. The dot is removed from the name to form the id, so
    // "b.mp4" is added as "id-bmp4".
    for (const char* name : {"b.mp4", "Zeta", "a.mp3", "alpha"})
        library.add(fileURL(folder.filePath(QString::fromLatin1(name))),
                    QStringLiteral("id-") + QString::fromLatin1(name).remove(u'.'));

    // Without a sort the top container keeps the order in which roots were added, even with files
    // and folders mixed.
    EXPECT_THAT(names(children(QStringLiteral("0"))), ElementsAre(u"b.mp4", u"Zeta", u"a.mp3", u"alpha"));
    EXPECT_THAT(names(children(QStringLiteral("0"), QStringLiteral("+dc:title"))),
                ElementsAre(u"alpha", u"Zeta", u"a.mp3", u"b.mp4"));
    // Descending order turns round each group by itself: folders still come before files, so
    // "alpha" stays ahead of "b.mp4".
    EXPECT_THAT(names(children(QStringLiteral("0"), QStringLiteral("-dc:title"))),
                ElementsAre(u"Zeta", u"alpha", u"b.mp4", u"a.mp3"));

    // With metadata requested, the result is the container's own node, so the total is 1 although
    // there are four roots.
    const LibraryPage top = library.browse(QStringLiteral("0"), 0, 0, true, {});
    ASSERT_EQ(top.nodes.size(), 1);
    EXPECT_EQ(top.total, 1);
    const LibraryNode& container = top.nodes[0];
    EXPECT_EQ(container.id, u"0");
    // "-1" is the parent id that UPnP content directories use for the top container, which has no
    // real parent.
    EXPECT_EQ(container.parentID, u"-1");
    EXPECT_EQ(container.sourceID, u"");
    EXPECT_EQ(container.name, u"Corvane");
    EXPECT_EQ(container.upnpClass, u"object.container.storageFolder");
    EXPECT_EQ(container.childCount, 4);
    EXPECT_EQ(children(QStringLiteral("0")).nodes[0].parentID, u"0");
}

TEST_F(Browsing, SortsFoldersFirstNumericallyAndByBytesOnTies)
{
    // The names cover three rules: 2 sorts before 10 by value, case is ignored at first, and
    // "a.mkv" against "A.mkv" is a tie that the bytes decide (0x41 before 0x61). notes.txt is not
    // media and must not be listed.
    for (const char* name : {"Episode 10.mkv", "episode 2.mkv", "Episode 1.mkv", "a.mkv", "A.mkv", "notes.txt"})
        folder.write(QStringLiteral("f/") + QString::fromLatin1(name));
    folder.mkdir(QStringLiteral("f/zz"));
    folder.mkdir(QStringLiteral("f/Extras"));
    library.add(fileURL(folder.filePath(QStringLiteral("f"))), QStringLiteral("F"));

    const auto ascending = ElementsAre(u"Extras", u"zz", u"A.mkv", u"a.mkv", u"Episode 1.mkv", u"episode 2.mkv",
                                       u"Episode 10.mkv");
    // Inside a folder, no sort gives the same order as ascending title, unlike the top container,
    // which keeps the order of adding.
    EXPECT_THAT(names(children(QStringLiteral("F"))), ascending);
    EXPECT_THAT(names(children(QStringLiteral("F"), QStringLiteral("+dc:title"))), ascending);
    // The tie-break is turned round as well, so "a.mkv" now comes before "A.mkv".
    EXPECT_THAT(names(children(QStringLiteral("F"), QStringLiteral("-dc:title"))),
                ElementsAre(u"zz", u"Extras", u"Episode 10.mkv", u"episode 2.mkv", u"Episode 1.mkv", u"a.mkv",
                            u"A.mkv"));
}

// A folder long enough that its names are sorted in runs on several threads and merged: the
// order is the one the texts' own comparison gives, in both directions.
TEST_F(Browsing, SortsALongFolderAsItsNamesCompare)
{
    QStringList files, folders;
    for (int i = 0; i < 3000; ++i) {
        // 7919 and 3000 have no common factor, so n takes each value from 0 to 2999 exactly once,
        // in scattered order: i = 1 gives 1919 and i = 2 gives 838.
        const int n = (i * 7919) % 3000; // written out of order
        // The remainder picks the pattern and the quotient the number, so no two names are equal.
        // For n = 7 that is pattern 2 with number 1, and as 7 is odd the file is "Épisode 1b.mkv".
        const QString stem = QStringList{u"Episode %1"_s, u"episode %1"_s, u"Épisode %1b"_s, u"%1 Film"_s, u"film%1"_s}[n % 5].arg(n / 5);
        files.append(stem + (n % 2 ? u".mkv"_s : u".MP4"_s));
        // Every hundredth step adds a folder, 30 in all, also out of order: i = 100 gives "Season
        // 2900".
        if (i % 100 == 0)
            folders.append(u"Season %1"_s.arg(n));
    }
    for (const QString& name : std::as_const(files))
        folder.write(u"long/"_s + name);
    for (const QString& name : std::as_const(folders))
        folder.mkdir(u"long/"_s + name);
    library.add(fileURL(folder.filePath(u"long"_s)), u"Long"_s);

    // This builds the expected order with a plain std::sort. It takes the list by value, so the
    // caller's list stays as written and can be sorted again for the other direction.
    const auto sorted = [](QStringList names, bool descending) {
        std::sort(names.begin(), names.end(), [&](const QString& a, const QString& b) {
            int compared = platform::compareNumericCaseInsensitive(a, b);
            // Names that compare equal are ordered by their UTF-8 bytes, so the result is 0 only
            // for identical names and the expected order leaves nothing to chance.
            if (compared == 0)
                compared = a.toUtf8() < b.toUtf8() ? -1 : (b.toUtf8() < a.toUtf8() ? 1 : 0);
            // Both directions use a strict comparison, as std::sort requires: equal elements must
            // give false either way. Negating the ascending result would break that.
            return descending ? compared > 0 : compared < 0;
        });
        return names;
    };
    for (const bool descending : {false, true}) {
        // Folders and files are sorted apart and then joined, so folders lead in both directions.
        const QStringList expected = sorted(folders, descending) + sorted(files, descending);
        EXPECT_EQ(names(children(u"Long"_s, descending ? u"-dc:title"_s : u"+dc:title"_s)), expected) << descending;
    }
}

TEST_F(Browsing, PagesAfterSorting)
{
    for (int i = 1; i <= 8; ++i)
        folder.write(QStringLiteral("f/%1.mp4").arg(i));
    library.add(fileURL(folder.filePath(QStringLiteral("f"))), QStringLiteral("F"));

    struct Case {
        qint64 start, count;
        QStringList expected;
    };
    // Start counts from 0 in the sorted list and a count past the end is cut short: {5, 10} skips
    // five names and yields the remaining three. A start at or beyond the end gives an empty page,
    // not an error. 4294967295, the largest 32-bit unsigned value, must be accepted as a count.
    const QList<Case> cases = {
        {0, 0, {"1.mp4", "2.mp4", "3.mp4", "4.mp4", "5.mp4", "6.mp4", "7.mp4", "8.mp4"}},
        {5, 10, {"6.mp4", "7.mp4", "8.mp4"}},
        {2, 2, {"3.mp4", "4.mp4"}},
        {7, 0, {"8.mp4"}},
        {8, 0, {}},
        {20, 5, {}},
        {0, 4294967295LL, {"1.mp4", "2.mp4", "3.mp4", "4.mp4", "5.mp4", "6.mp4", "7.mp4", "8.mp4"}},
    };
    for (const Case& c : cases) {
        const LibraryPage page = children(QStringLiteral("F"), {}, c.start, c.count);
        EXPECT_EQ(names(page), c.expected) << c.start << "+" << c.count;
        // The total is the size of the whole listing, whatever part was asked for, and stays 8
        // even for an empty page.
        EXPECT_EQ(page.total, 8);
    }

    const QString id = child(QStringLiteral("F"), QStringLiteral("3.mp4")).id;
    // Asking for a node itself ignores the page: a start of 20 would lie past the single result,
    // yet the node is returned.
    const LibraryPage single = library.browse(id, 20, 7, true, {});
    EXPECT_THAT(names(single), ElementsAre(u"3.mp4"));
    EXPECT_EQ(single.total, 1);
}

TEST_F(Browsing, RefusesBadRequests)
{
    folder.write(QStringLiteral("f/a.mp4"));
    library.add(fileURL(folder.filePath(QStringLiteral("f"))), QStringLiteral("F"));
    const QString file = child(QStringLiteral("F"), QStringLiteral("a.mp4")).id;

    struct Case {
        QString id;
        qint64 start, count;
        bool metadata;
        QString sort;
        MediaLibraryError error;
    };
    // The limits hold for metadata requests too, as the file row with count -1 shows. 4294967296
    // is one more than the largest accepted value. A sort needs its sign, so plain "dc:title" is
    // refused, and an unknown sort field is refused even where there is only one node to return.
    const QList<Case> cases = {
        {"F", -1, 0, false, "", MediaLibraryError::invalidArguments},
        {"F", 0, -1, false, "", MediaLibraryError::invalidArguments},
        {"F", 4294967296LL, 0, false, "", MediaLibraryError::invalidArguments},
        {file, 0, -1, true, "", MediaLibraryError::invalidArguments},
        {"F", 0, 0, false, "dc:title", MediaLibraryError::unsupportedSort},
        {"0", 0, 0, true, "+dc:date", MediaLibraryError::unsupportedSort},
        {"item-unknown", 0, 0, false, "", MediaLibraryError::notFound},
        {"item-unknown", 0, 0, true, "", MediaLibraryError::notFound},
        {file, 0, 0, false, "", MediaLibraryError::notContainer},
    };
    for (const Case& c : cases)
        EXPECT_EQ(errorOf([&] { library.browse(c.id, c.start, c.count, c.metadata, c.sort); }), c.error)
            << c.id.toStdString() << " " << c.start << " " << c.count << " " << c.sort.toStdString();

    // The same error also marks the opposite mismatch, a folder's id given where a file is needed.
    EXPECT_EQ(errorOf([&] { library.openFile(QStringLiteral("F")); }), MediaLibraryError::notContainer);
    EXPECT_EQ(errorOf([&] { library.knownFileRoute(QStringLiteral("F")); }), MediaLibraryError::notContainer);
    EXPECT_EQ(errorOf([&] { library.resolveFile(QStringLiteral("item-unknown")); }), MediaLibraryError::notFound);
}

TEST_F(Browsing, CapsAFolderAtTenThousandVisibleNames)
{
    // Mostly text files: every visible name counts; hidden names never do.
    const QString path = folder.mkdir(QStringLiteral("big"));
    // Every hundredth file is an mp4 (0, 100, 200 and so on), so the 100 media files expected
    // below correspond to a maximum of 10000 entries.
    for (int i = 0; i < MediaLibrary::maximumEntries; ++i)
        folder.write(QStringLiteral("big/%1.%2").arg(i).arg(i % 100 == 0 ? QStringLiteral("mp4") : QStringLiteral("txt")));
    // If hidden names counted, these 50 would push the folder over the limit; if they were listed,
    // the total would be 150.
    for (int i = 0; i < 50; ++i)
        folder.write(QStringLiteral("big/.hidden%1.mp4").arg(i));
    library.add(fileURL(path), QStringLiteral("Big"));

    const LibraryPage page = children(QStringLiteral("Big"), {}, 0, 10);
    // A folder holding exactly the maximum is still listed. The total counts its media files, not
    // the text files that used up the limit.
    EXPECT_EQ(page.total, 100);
    EXPECT_EQ(page.nodes.size(), 10);

    // One more visible name goes over the limit even though it isn't media. The whole listing is
    // then refused instead of being cut short.
    folder.write(QStringLiteral("big/one more.txt"));
    EXPECT_EQ(errorOf([&] { children(QStringLiteral("Big")); }), MediaLibraryError::tooManyItems);
}

TEST_F(Browsing, NeverFollowsLinksOrOpensSpecialFiles)
{
    folder.write(QStringLiteral("elsewhere/secret.mkv"), "secret");
    folder.write(QStringLiteral("root/sub/film.mkv"), "film");
    folder.write(QStringLiteral("root/plain.mkv"), "plain");
    folder.symlink(folder.filePath(QStringLiteral("elsewhere/secret.mkv")), QStringLiteral("root/link.mkv"));
    folder.symlink(folder.filePath(QStringLiteral("elsewhere")), QStringLiteral("root/linkdir"));
    // Opening a named pipe for reading normally blocks until a writer appears, so a plain open of
    // this entry could hang the test. The .mkv name makes sure that the kind of file, not the
    // extension, keeps it out.
    ASSERT_EQ(::mkfifo(QFile::encodeName(folder.filePath(QStringLiteral("root/pipe.mkv"))).constData(), 0600), 0);
    library.add(fileURL(folder.filePath(QStringLiteral("root"))), QStringLiteral("R"));

    EXPECT_THAT(names(children(QStringLiteral("R"))), ElementsAre(u"sub", u"plain.mkv"));
    // The ids are taken while the real files are in place, because the steps below use them after
    // the entries have been swapped.
    const QString subID = child(QStringLiteral("R"), QStringLiteral("sub")).id;
    const QString filmID = child(subID, QStringLiteral("film.mkv")).id;
    const QString plainID = child(QStringLiteral("R"), QStringLiteral("plain.mkv")).id;
    // Opening works before the swap, so the refusals that follow can be put down to the swap
    // itself.
    EXPECT_NO_THROW(library.openFile(filmID));

    // The listed subfolder replaced by a link to another folder with the same names.
    folder.write(QStringLiteral("elsewhere/film.mkv"), "other");
    ASSERT_TRUE(QDir().rename(folder.filePath(QStringLiteral("root/sub")), folder.filePath(QStringLiteral("old-sub"))));
    folder.symlink(folder.filePath(QStringLiteral("elsewhere")), QStringLiteral("root/sub"));
    EXPECT_EQ(errorOf([&] { library.openFile(filmID); }), MediaLibraryError::unavailable);
    EXPECT_EQ(errorOf([&] { library.browse(subID, 0, 0, false, {}); }), MediaLibraryError::unavailable);
    EXPECT_EQ(errorOf([&] { library.browse(subID, 0, 0, true, {}); }), MediaLibraryError::unavailable);

    // A listed file replaced by a link, then by a named pipe.
    ASSERT_EQ(::unlink(QFile::encodeName(folder.filePath(QStringLiteral("root/plain.mkv"))).constData()), 0);
    folder.symlink(folder.filePath(QStringLiteral("elsewhere/secret.mkv")), QStringLiteral("root/plain.mkv"));
    EXPECT_EQ(errorOf([&] { library.resolveFile(plainID); }), MediaLibraryError::unavailable);
    // The link has to go first: mkfifo fails when the name exists, even if it is a symbolic link.
    ASSERT_EQ(::unlink(QFile::encodeName(folder.filePath(QStringLiteral("root/plain.mkv"))).constData()), 0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(folder.filePath(QStringLiteral("root/plain.mkv"))).constData(), 0600), 0);
    EXPECT_EQ(errorOf([&] { library.resolveFile(plainID); }), MediaLibraryError::unavailable);
}

TEST_F(Browsing, RefusesARootFolderMadeAgainAtTheSamePath)
{
    folder.write(QStringLiteral("root/film.mkv"), "one");
    folder.write(QStringLiteral("single.mp4"), "two");
    const QString root = folder.filePath(QStringLiteral("root"));
    library.add(fileURL(root), QStringLiteral("R"));
    library.add(fileURL(folder.filePath(QStringLiteral("single.mp4"))), QStringLiteral("S"));
    const QString filmID = child(QStringLiteral("R"), QStringLiteral("film.mkv")).id;
    EXPECT_THAT(names(children(QStringLiteral("0"))), ElementsAre(u"root", u"single.mp4"));

    // Moved away (so its inode stays taken) and a new folder with the same content made.
    ASSERT_TRUE(QDir().rename(root, folder.filePath(QStringLiteral("moved"))));
    // Path, names and content now match the first folder, so only the identity of the directory
    // itself can tell the two apart.
    folder.write(QStringLiteral("root/film.mkv"), "one");
    EXPECT_EQ(errorOf([&] { library.openFile(filmID); }), MediaLibraryError::unavailable);
    EXPECT_EQ(errorOf([&] { children(QStringLiteral("R")); }), MediaLibraryError::unavailable);
    // A root that no longer matches is left out of the top listing instead of making it fail, and
    // the childCount below follows the same rule.
    EXPECT_THAT(names(children(QStringLiteral("0"))), ElementsAre(u"single.mp4"));
    EXPECT_EQ(library.browse(QStringLiteral("0"), 0, 0, true, {}).nodes[0].childCount, 1);

    // Removing and adding the root accepts the new folder. The file's id comes back unchanged
    // because it depends on the root id "R" and the relative path, not on the folder's identity.
    ASSERT_TRUE(library.remove(QStringLiteral("R")));
    library.add(fileURL(root), QStringLiteral("R"));
    EXPECT_EQ(child(QStringLiteral("R"), QStringLiteral("film.mkv")).id, filmID);
    EXPECT_NO_THROW(library.openFile(filmID));
}

TEST_F(Browsing, OpensAndResolvesFilesByDescriptor)
{
    // The # would start a fragment if it were put into a URL unescaped, so the toLocalFile check
    // below shows that the path survives the round trip.
    const QString path = folder.write(QStringLiteral("root/Film #1.mkv"), "0123456789");
    library.add(fileURL(folder.filePath(QStringLiteral("root"))), QStringLiteral("R"));
    const QString id = child(QStringLiteral("R"), QStringLiteral("Film #1.mkv")).id;

    // This object owns the descriptor and must stay in scope for the reads after the rename.
    const OpenMediaFile open = library.openFile(id);
    const ResolvedMedia& media = open.media();
    struct stat info {};
    // The expected values are read from the path before the file is renamed, as this path stops
    // existing further down.
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
    EXPECT_EQ(media.id(), id);
    EXPECT_EQ(media.name(), u"Film #1.mkv");
    EXPECT_EQ(media.sourceID(), u"R");
    EXPECT_EQ(media.mime(), u"video/x-matroska");
    EXPECT_EQ(media.url, QUrl::fromLocalFile(path));
    EXPECT_EQ(media.url.toLocalFile(), path);
    EXPECT_EQ(media.size, 10);
    EXPECT_EQ(media.etag, MediaLibrary::etag(info));
    EXPECT_EQ(media.device, static_cast<quint64>(info.st_dev));
    EXPECT_EQ(media.inode, static_cast<quint64>(info.st_ino));
    EXPECT_EQ(media.modified.toSecsSinceEpoch(), info.st_mtim.tv_sec);

    // The descriptor is read-only, close-on-exec and reads the file even after a rename.
    ASSERT_TRUE(QDir().rename(path, folder.filePath(QStringLiteral("root/renamed.mkv"))));
    char bytes[4] = {};
    // pread takes its own offset and leaves the file position alone: four bytes from offset 3 of
    // "0123456789" are "3456".
    EXPECT_EQ(::pread(open.descriptor(), bytes, 4, 3), 4);
    EXPECT_EQ(QByteArray(bytes, 4), "3456");
    const int flags = ::fcntl(open.descriptor(), F_GETFL);
    // F_GETFL returns the access mode together with other status flags, so the mode has to be
    // masked out before it is compared.
    EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
    // Close-on-exec is a flag of the descriptor, not of the open file, hence F_GETFD here. It
    // stops programs started through exec from inheriting the media file.
    EXPECT_TRUE(::fcntl(open.descriptor(), F_GETFD) & FD_CLOEXEC);
    // The id stands for the old path, where no file is left, so a new lookup fails while the
    // descriptor opened earlier still reads.
    EXPECT_EQ(errorOf([&] { library.resolveFile(id); }), MediaLibraryError::unavailable);

    // Releasing the object closes its descriptor.
    int released = -1;
    {
        const OpenMediaFile other = library.openFile(child(QStringLiteral("R"), QStringLiteral("renamed.mkv")).id);
        released = other.descriptor();
        // The descriptor must be valid here, or the -1 after the block would prove nothing. No
        // other file is opened in between, which could take over the same number.
        EXPECT_NE(::fcntl(released, F_GETFD), -1);
    }
    EXPECT_EQ(::fcntl(released, F_GETFD), -1);
}

TEST_F(Browsing, FirstFileSkipsFoldersAndBrokenRoots)
{
    folder.write(QStringLiteral("dir/in-folder.mp4"));
    library.add(fileURL(folder.filePath(QStringLiteral("dir"))), QStringLiteral("D"));
    // Only roots that are files themselves count; a media file inside a root folder isn't searched
    // for.
    EXPECT_FALSE(library.firstFile().has_value());

    const QString broken = folder.write(QStringLiteral("broken.mp4"));
    folder.write(QStringLiteral("good.mp4"), "good");
    library.add(fileURL(broken), QStringLiteral("B"));
    library.add(fileURL(folder.filePath(QStringLiteral("good.mp4"))), QStringLiteral("G"));
    // The file is deleted only after both roots were added. "B" comes before "G", so firstFile has
    // to pass over it to reach the good one.
    ASSERT_EQ(::unlink(QFile::encodeName(broken).constData()), 0);
    const auto first = library.firstFile();
    ASSERT_TRUE(first.has_value());
    // A file that is itself a root uses the root's id directly, in its route as well, instead of
    // an "item-" id.
    EXPECT_EQ(first->id(), u"G");
    EXPECT_EQ(first->size, 4);
    EXPECT_EQ(first->node.route, QStringLiteral("/library/G/good.mp4"));
}

} // namespace

TEST(LibraryIdentity, ItemIdsAndEntityTagsKeepTheirWrittenForm)
{
    // Ids and ETags reach TVs and stored positions: their text must never change form.
    struct Case {
        QString key;
        const char* id;
    };
    // A NUL parts the two halves of a key; no POSIX path can contain one, so the boundary is
    // unambiguous. Each id is "item-" followed by 32 lower-case hexadecimal digits.
    const Case cases[] = {
        {QString(), "item-cbf29ce48422232500000a0000001101"},
        {QStringLiteral("bench-root") + QChar(u'\0') + QStringLiteral("media/Folder 10000"), "item-ff15450cc911fee2ccd6edc0ec544882"},
        {QStringLiteral("src") + QChar(u'\0') + QString::fromUtf8("F\xC3\xAFlm \xF0\x9F\x8E\xAC/\xC3\xA9.mkv"),
         "item-fe931d2a8969fb368539c866e4dc7c92"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MediaLibrary::stableID(c.key), QLatin1String(c.id)) << c.key.toStdString();

    struct stat info {};
    // The top bit is set, so the device number must be printed as unsigned: 2^63 + 5 is
    // 9223372036854775813.
    info.st_dev = static_cast<dev_t>(0x8000000000000005ULL);
    info.st_ino = 1234567;
    info.st_size = 0;
    info.st_mtim = {1700000000, 5};
    // The tag lists device, inode, size, seconds and nanoseconds, without padding the nanoseconds.
    // The double quotes belong to the value, as HTTP requires for entity tags.
    EXPECT_EQ(MediaLibrary::etag(info), u"\"9223372036854775813-1234567-0-1700000000-5\"");
    // This is 2^53 + 1, which a double can't hold; a conversion through floating point would end
    // in 992.
    info.st_size = 9007199254740993LL;
    // A time before 1970 has negative seconds, so the minus sign follows the separator and the tag
    // contains "--1".
    info.st_mtim = {-1, 999999999};
    EXPECT_EQ(MediaLibrary::etag(info), u"\"9223372036854775813-1234567-9007199254740993--1-999999999\"");
}
