// Browsing a folder again reuses its listing while the folder is unchanged, with the sizes of
// the page's files read anew; and the first subtitles of a page, and its files and artwork
// resolved together, equal what each video's own look-ups give.

#include "Corvane/library/tests/LibraryTesting.h"

#include "tests/support/MediaFixtures.h"
#include "tests/support/TemporaryFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>
#include <functional>
#include <vector>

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

// A folder listed for the first time takes its entries' kinds from the folder and reads the
// statuses of a page's files alone: each page answers the sizes of now, and a folder whose
// entries' statuses cannot be read answers what a listing that read them all gives (nothing).
TEST(BrowseCacheTest, AFirstListingAnswersAsOneThatReadsEveryStatus)
{
    test::TemporaryFolder folder;
    folder.write(u"Shows/a.mp4"_s, "0123456789");
    folder.write(u"Shows/b.mkv"_s, "01234");
    folder.write(u"Shows/c.mp3"_s, "012");
    folder.write(u"Shows/notes.txt"_s, "text");
    folder.mkdir(u"Shows/Season 1"_s);
    folder.symlink(folder.filePath(u"Shows/a.mp4"_s), u"Shows/link.mp4"_s);
    for (const auto& [start, count] : {std::pair{0, 2}, {2, 2}, {1, 0}}) {
        for (const bool withFiles : {false, true}) {
            MediaLibrary library;
            library.add(test::fileURL(folder.filePath(u"Shows"_s)), u"shows"_s);
            ListedFiles files{true, {}};
            const LibraryPage page = library.browse(u"shows"_s, start, count, false, {}, withFiles ? &files : nullptr);
            EXPECT_EQ(page.total, 4);
            for (const LibraryNode& node : page.nodes) {
                const qint64 size = QFileInfo(folder.filePath(u"Shows/"_s + node.name)).size();
                EXPECT_EQ(node.size, node.kind == LibraryNode::Kind::file ? std::optional<qint64>(size) : std::nullopt)
                    << node.name.toStdString() << " of the page at " << start;
            }
        }
    }

    // Entries whose statuses cannot be read (a folder that may be read but not searched), read
    // by a user whom the permissions bind.
    folder.write(u"Locked/a.mp4"_s, "0123456789");
    folder.mkdir(u"Locked/Season 1"_s);
    ASSERT_EQ(::chmod(QFile::encodeName(folder.path()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(folder.filePath(u"Locked"_s)).constData(), 0444), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int outcome = 3;
        if (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0) {
            try {
                outcome = 0;
                for (const bool withFiles : {false, true}) {
                    MediaLibrary library;
                    library.add(test::fileURL(folder.filePath(u"Locked"_s)), u"locked"_s);
                    ListedFiles files{true, {}};
                    const LibraryPage page = library.browse(u"locked"_s, 0, 0, false, {}, withFiles ? &files : nullptr);
                    if (page.total != 0 || !page.nodes.isEmpty() || !files.byID.empty())
                        outcome = 1;
                }
            } catch (const Failure<MediaLibraryError>&) {
                outcome = 2;
            }
        }
        ::_exit(outcome);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::chmod(QFile::encodeName(folder.filePath(u"Locked"_s)).constData(), 0755);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: entries listed; 2: the browse failed; 3: no unprivileged user";
}

// The sidecar index a listing keeps is the folder's as it was read: a subtitle added or
// removed afterwards is seen by the videos of the page already answered, and by the next page.
TEST(BrowseCacheTest, SubtitlesOfAListedFolderFollowItsChanges)
{
    test::TemporaryFolder folder;
    folder.write(u"Films/Film.mp4"_s, "film");
    folder.write(u"Films/Other.mkv"_s, "other");
    MediaLibrary library;
    library.add(test::fileURL(folder.filePath(u"Films"_s)), u"films"_s);
    MediaLibraryTestAccess::keepUnsettledFolders(library);
    const QString film = MediaLibrary::itemID(u"films"_s, {u"Film.mp4"_s});
    const QList<LibraryNode> answered = library.browse(u"films"_s, 0, 0, false, {}).nodes;
    const auto firstNames = [&](const QList<LibraryNode>& nodes) {
        QStringList out;
        for (const MediaSubtitle& subtitle : library.firstSubtitles(nodes))
            out.append(subtitle.name);
        return out;
    };
    const auto browsed = [&] { return library.browse(u"films"_s, 0, 0, false, {}).nodes; };
    EXPECT_EQ(firstNames(answered), QStringList());
    folder.write(u"Films/Film.en.srt"_s, test::sampleSRT());
    EXPECT_EQ(firstNames(answered), QStringList{u"Film.en.srt"_s});
    EXPECT_EQ(library.subtitles(film).size(), 1);
    EXPECT_EQ(firstNames(browsed()), QStringList{u"Film.en.srt"_s});
    ASSERT_TRUE(QFile::remove(folder.filePath(u"Films/Film.en.srt"_s)));
    folder.write(u"Films/Other.srt"_s, test::sampleSRT());
    EXPECT_EQ(firstNames(answered), QStringList{u"Other.srt"_s});
    EXPECT_TRUE(library.subtitles(film).isEmpty());
    EXPECT_EQ(firstNames(browsed()), QStringList{u"Other.srt"_s});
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

// The files of some nodes resolved together equal each file's own look-ups now.
void expectListedAsResolved(MediaLibrary& library, const QList<LibraryNode>& nodes, const QString& step,
                            std::optional<QHash<QString, ListedFile>> listed = {},
                            std::optional<QHash<QString, ListedFile>> bare = {})
{
    if (!listed)
        listed = library.resolveListed(nodes, true);
    if (!bare)
        bare = library.resolveListed(nodes, false);
    QSet<QString> files;
    for (const LibraryNode& node : nodes) {
        std::optional<ResolvedMedia> own;
        try {
            if (node.kind == LibraryNode::Kind::file)
                own = library.resolveFile(node.id);
        } catch (const Failure<MediaLibraryError>&) {
        }
        if (!own) {
            EXPECT_FALSE(listed->contains(node.id)) << step << ": " << node.name;
            continue;
        }
        files.insert(node.id);
        QList<MediaArtwork> artwork;
        try {
            artwork = library.artworkCandidates(node.id);
        } catch (const Failure<MediaLibraryError>&) {
        }
        EXPECT_EQ(listed->value(node.id), (ListedFile{*own, artwork})) << step << ": " << node.name;
        EXPECT_EQ(bare->value(node.id), (ListedFile{*own, {}})) << step << ": " << node.name;
    }
    EXPECT_EQ(listed->size(), files.size()) << step;
    EXPECT_EQ(bare->size(), files.size()) << step;
}

// A page browsed with its files resolved: the same page, and the files as resolved one by one.
void expectBrowsedWithFiles(MediaLibrary& library, const QString& objectID, qint64 start, qint64 count, const QString& step)
{
    ListedFiles listed{true, {}};
    ListedFiles bare;
    const LibraryPage page = library.browse(objectID, start, count, false, {}, &listed);
    EXPECT_EQ(library.browse(objectID, start, count, false, {}, &bare), page) << step;
    EXPECT_EQ(library.browse(objectID, start, count, false, {}), page) << step;
    const auto copied = [](const QHash<QString, SharedListedFile>& files) {
        QHash<QString, ListedFile> out;
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            out.emplace(it.key(), *it.value());
        return out;
    };
    expectListedAsResolved(library, page.nodes, step + u" (browsed)"_s, copied(listed.byID), copied(bare.byID));
}

TEST(BrowseCacheTest, FilesOfAPageResolvedTogetherMatchEachFilesOwnLookUps)
{
    test::TemporaryFolder folder;
    folder.write(u"Films/Film (2010).mkv"_s, "film");
    folder.write(u"Films/Film (2010)-poster.jpg"_s, "poster");
    folder.write(u"Films/Film (2010)-fanart.jpg"_s, "fanart");
    folder.write(u"Films/Other.mp4"_s, "other");
    folder.write(u"Films/Song.mp3"_s, "song");
    folder.write(u"Films/Season 1/Episode 1.mp4"_s, "one");
    folder.write(u"Films/Season 1/Episode 1.jpg"_s, "still");
    folder.write(u"Films/Season 1/Episode 2.mp4"_s, "two");
    MediaLibrary library;
    library.add(test::fileURL(folder.filePath(u"Films"_s)), u"films"_s);
    library.add(test::fileURL(folder.write(u"Lone.mp4"_s, "lone")), u"lone"_s);
    const QString season = MediaLibrary::itemID(u"films"_s, {u"Season 1"_s});

    QList<LibraryNode> earlier;
    const auto listNow = [&] {
        QList<LibraryNode> nodes = library.browse(u"0"_s, 0, 0, false, {}).nodes;
        nodes += library.browse(u"films"_s, 0, 0, false, {}).nodes;
        try {
            nodes += library.browse(season, 0, 0, false, {}).nodes;
        } catch (const Failure<MediaLibraryError>&) {
        }
        return nodes;
    };
    const auto rename = [&](const QString& from, const QString& to) {
        ASSERT_EQ(std::rename(QFile::encodeName(folder.filePath(from)).constData(), QFile::encodeName(folder.filePath(to)).constData()), 0);
    };
    const auto linkInPlace = [&](const QString& name, const QString& target) {
        ASSERT_TRUE(QFile::remove(folder.filePath(name)) || QDir(folder.filePath(name)).removeRecursively());
        ASSERT_TRUE(QFile::link(folder.filePath(target), folder.filePath(name)));
    };
    // Listings are kept at once, however recently their folders changed, so every change below
    // meets kept listings and the file statuses kept under their folders' watches.
    MediaLibraryTestAccess::keepUnsettledFolders(library);
    // A file with a second name outside the shared folder.
    QDir().mkpath(folder.filePath(u"Elsewhere"_s));
    ASSERT_EQ(::link(QFile::encodeName(folder.filePath(u"Films/Season 1/Episode 1.mp4"_s)).constData(),
                     QFile::encodeName(folder.filePath(u"Elsewhere/Episode 1, another name.mp4"_s)).constData()), 0);
    const auto setTimes = [&](const QString& name, std::time_t seconds) {
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(folder.filePath(name)).constData(), times, 0), 0);
    };
    const auto append = [&](const QString& name, const QByteArray& more) {
        QFile file(folder.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write(more);
    };
    const std::vector<std::pair<QString, std::function<void()>>> steps = {
        {u"as listed"_s, [] {}},
        {u"a file rewritten in place"_s, [&] { folder.write(u"Films/Other.mp4"_s, "other, longer"); }},
        {u"a file rewritten in place, same size, new time"_s, [&] { folder.write(u"Films/Other.mp4"_s, "OTHER, LONGER"); }},
        {u"a file's time set back, same size"_s, [&] { setTimes(u"Films/Other.mp4"_s, 1000000000); }},
        {u"a file appended"_s, [&] { append(u"Films/Season 1/Episode 2.mp4"_s, " and more"); }},
        {u"a file made unreadable"_s, [&] { ::chmod(QFile::encodeName(folder.filePath(u"Films/Song.mp3"_s)).constData(), 0); }},
        {u"a file readable again"_s, [&] { ::chmod(QFile::encodeName(folder.filePath(u"Films/Song.mp3"_s)).constData(), 0644); }},
        {u"an image rewritten in place"_s, [&] { folder.write(u"Films/Film (2010)-fanart.jpg"_s, "new fanart"); }},
        {u"an image rewritten in place, same size"_s, [&] { folder.write(u"Films/Film (2010)-fanart.jpg"_s, "NEW FANART"); }},
        {u"a file with a second name changed through it, same size"_s, [&] {
             folder.write(u"Elsewhere/Episode 1, another name.mp4"_s, "ONE");
         }},
        {u"notices lost after a change"_s, [&] {
             folder.write(u"Films/Other.mp4"_s, "lost notice!!");
             MediaLibraryTestAccess::loseQueuedNotices(library);
         }},
        {u"a second name made after the status was kept, a change through it, the kept statuses aged"_s, [&] {
             ASSERT_EQ(::link(QFile::encodeName(folder.filePath(u"Films/Season 1/Episode 2.mp4"_s)).constData(),
                              QFile::encodeName(folder.filePath(u"Elsewhere/Episode 2.mp4"_s)).constData()), 0);
             folder.write(u"Elsewhere/Episode 2.mp4"_s, "TWO and more");
             MediaLibraryTestAccess::ageKeptStatuses(library);
         }},
        {u"a file replaced"_s, [&] {
             folder.write(u"Films/new.tmp"_s, "a longer film");
             rename(u"Films/new.tmp"_s, u"Films/Film (2010).mkv"_s);
         }},
        {u"a file renamed"_s, [&] { rename(u"Films/Other.mp4"_s, u"Films/Other (2).mp4"_s); }},
        {u"a file swapped for a link"_s, [&] { linkInPlace(u"Films/Song.mp3"_s, u"Films/Other (2).mp4"_s); }},
        {u"a poster removed"_s, [&] { ASSERT_TRUE(QFile::remove(folder.filePath(u"Films/Film (2010)-poster.jpg"_s))); }},
        {u"a poster added"_s, [&] { folder.write(u"Films/Film (2010)-poster.jpg"_s, "another poster"); }},
        {u"an image swapped for a link"_s, [&] { linkInPlace(u"Films/Film (2010)-fanart.jpg"_s, u"Lone.mp4"_s); }},
        {u"a folder swapped for a link"_s, [&] {
             rename(u"Films/Season 1"_s, u"Films/Season One"_s);
             ASSERT_TRUE(QFile::link(folder.filePath(u"Films/Season One"_s), folder.filePath(u"Films/Season 1"_s)));
         }},
        {u"a shared file removed"_s, [&] { ASSERT_TRUE(QFile::remove(folder.filePath(u"Lone.mp4"_s))); }},
        // Last: from here on no folder is watched, so every status is read.
        {u"no watch to be had, then a file rewritten, same size"_s, [&] {
             MediaLibraryTestAccess::setMaximumFolderWatches(library, 0);
             folder.write(u"Films/Other (2).mp4"_s, "OTHER, longer");
         }},
    };
    for (const auto& [step, change] : steps) {
        // A folder's times move with the clock's tick: a change within the tick of the last
        // one would leave the listing's folder looking unchanged.
        std::this_thread::sleep_for(20ms);
        change();
        const qint64 keptBefore = MediaLibraryTestAccess::keptReads(library);
        // Nodes of the listing before the change, and of one made after it.
        expectListedAsResolved(library, earlier, step + u" (listed before)"_s);
        const QList<LibraryNode> now = listNow();
        expectListedAsResolved(library, now, step);
        earlier += now;
        for (const QString& objectID : {u"0"_s, u"films"_s, season, MediaLibrary::itemID(u"films"_s, {u"Other.mp4"_s})}) {
            try {
                expectBrowsedWithFiles(library, objectID, 1, 3, step);
                expectBrowsedWithFiles(library, objectID, 0, 0, step);
            } catch (const Failure<MediaLibraryError>&) {
                // Gone or not a folder: no page either way.
            }
        }
        // Kept statuses stood in for reads wherever the folder could be watched.
        if (step.startsWith(u"no watch"))
            EXPECT_EQ(MediaLibraryTestAccess::keptReads(library), keptBefore) << step;
        else
            EXPECT_GT(MediaLibraryTestAccess::keptReads(library), keptBefore) << step;
    }
}

} // namespace
} // namespace corvane
