// Roots entering and leaving the library, observers and the version, saved locations.
#include "Corvane/library/tests/LibraryTesting.h"

#include "tests/support/TemporaryFolder.h"

#include <QDir>
#include <QFile>

#include <atomic>
#include <functional>
#include <thread>

#include <sys/stat.h>

using namespace corvane;
using corvane::test::errorOf;
using corvane::test::fileURL;
using corvane::test::names;
using corvane::test::TemporaryFolder;
using ::testing::ElementsAre;
using Kind = LibraryNode::Kind;

namespace {

class Sources : public ::testing::Test {
protected:
    void SetUp() override
    {
        observer = library.observeChanges([this] { ++notified; });
    }

    TemporaryFolder folder;
    MediaLibrary library;
    QUuid observer;
    int notified = 0;
};

TEST_F(Sources, AddsRootsWithResolvedURLs)
{
    const QString movies = folder.mkdir(QStringLiteral("real/Movies"));
    folder.symlink(folder.filePath(QStringLiteral("real")), QStringLiteral("linked"));

    const SharedSource root = library.add(fileURL(folder.filePath(QStringLiteral("linked/./Movies/"))), QStringLiteral("M"));
    EXPECT_EQ(root, (SharedSource{QStringLiteral("M"), QStringLiteral("Movies"), Kind::folder, QUrl::fromLocalFile(movies)}));
    EXPECT_EQ(library.sources(), QList<SharedSource>{root});
    EXPECT_TRUE(library.hasSource(QStringLiteral("M")));
    EXPECT_EQ(library.version(), 1u);
    EXPECT_EQ(notified, 1);

    // The same folder under another id: the existing root, nothing added, nobody told.
    const SharedSource again = library.add(fileURL(movies), QStringLiteral("other"));
    EXPECT_EQ(again, root);
    // So is the same folder named with the host "localhost".
    QUrl viaLocalhost = fileURL(movies);
    viaLocalhost.setHost(QStringLiteral("localhost"));
    EXPECT_EQ(library.add(viaLocalhost, QStringLiteral("other")), root);
    EXPECT_EQ(library.sources().size(), 1);
    EXPECT_EQ(library.version(), 1u);
    EXPECT_EQ(notified, 1);

    const QString file = folder.write(QStringLiteral("clip.MP4"), "x");
    const SharedSource single = library.add(fileURL(file), QStringLiteral("C"));
    EXPECT_EQ(single.kind, Kind::file);
    EXPECT_EQ(single.name, u"clip.MP4");
    const LibraryPage page = library.browse(QStringLiteral("C"), 0, 0, true, {});
    EXPECT_EQ(page.nodes.at(0).mime, u"video/mp4");
    EXPECT_EQ(page.nodes.at(0).parentID, u"0");
    EXPECT_EQ(page.nodes.at(0).route, QStringLiteral("/library/C/clip.MP4"));

    // A folder of text files is accepted; it just lists nothing.
    folder.write(QStringLiteral("texts/a.txt"));
    library.add(fileURL(folder.filePath(QStringLiteral("texts"))), QStringLiteral("T"));
    EXPECT_EQ(library.browse(QStringLiteral("T"), 0, 0, false, {}).total, 0);
    EXPECT_EQ(library.version(), 3u);
}

TEST_F(Sources, RefusesBadCandidatesAndChangesNothing)
{
    const QString a = folder.mkdir(QStringLiteral("a"));
    const QString b = folder.mkdir(QStringLiteral("b"));
    const QString text = folder.write(QStringLiteral("notes.txt"));
    const QString link = folder.symlink(a, QStringLiteral("link"));
    folder.mkdir(QStringLiteral("deep/inner"));
    folder.mkdir(QStringLiteral("deep/b"));
    folder.symlink(folder.filePath(QStringLiteral("deep/inner")), QStringLiteral("inner"));
    library.add(fileURL(a), QStringLiteral("A"));
    const QList<SharedSource> before = library.sources();
    notified = 0;

    struct Case {
        QUrl url;
        QString id;
        MediaLibraryError error;
    };
    const QList<Case> cases = {
        {fileURL(b), QStringLiteral("A"), MediaLibraryError::invalidArguments},            // id in use
        {fileURL(b), QString(97, u'x'), MediaLibraryError::invalidArguments},
        {fileURL(b), QStringLiteral("a b"), MediaLibraryError::invalidArguments},
        {fileURL(b), QStringLiteral("a.b"), MediaLibraryError::invalidArguments},
        {fileURL(b), QStringLiteral("0"), MediaLibraryError::invalidArguments},
        {QUrl(QStringLiteral("http://host/b")), QStringLiteral("B"), MediaLibraryError::invalidArguments},
        {QUrl(QStringLiteral("file://server") + b), QStringLiteral("B"), MediaLibraryError::invalidArguments},
        {fileURL(link), QStringLiteral("B"), MediaLibraryError::symbolicLink},
        {fileURL(link + QStringLiteral("/")), QStringLiteral("B"), MediaLibraryError::symbolicLink},
        {fileURL(text), QStringLiteral("B"), MediaLibraryError::unsupportedMedia},
        {fileURL(folder.filePath(QStringLiteral("missing"))), QStringLiteral("B"), MediaLibraryError::unavailable},
        // ".." is removed before links are resolved, so this names another folder than lstat sees.
        {fileURL(folder.filePath(QStringLiteral("inner/../b"))), QStringLiteral("B"), MediaLibraryError::unavailable},
    };
    for (const Case& c : cases)
        EXPECT_EQ(errorOf([&] { library.add(c.url, c.id); }), c.error) << c.url.toString().toStdString() << " " << c.id.toStdString();

    const QString pipe = folder.filePath(QStringLiteral("pipe.mkv"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    EXPECT_EQ(errorOf([&] { library.add(fileURL(pipe), QStringLiteral("P")); }), MediaLibraryError::unavailable);

    EXPECT_EQ(library.sources(), before);
    EXPECT_EQ(library.version(), 1u);
    EXPECT_EQ(notified, 0);
}

TEST_F(Sources, RefusesASharedPathThatIsNowAnotherFile)
{
    const QString path = folder.mkdir(QStringLiteral("a"));
    library.add(fileURL(path), QStringLiteral("A"));
    ASSERT_TRUE(QDir().rename(path, folder.filePath(QStringLiteral("moved"))));
    folder.mkdir(QStringLiteral("a"));
    EXPECT_EQ(errorOf([&] { library.add(fileURL(path), QStringLiteral("B")); }), MediaLibraryError::unavailable);
}

TEST_F(Sources, HoldsAtMostOneThousandRoots)
{
    QStringList paths;
    for (int i = 0; i < MediaLibrary::maximumSources; ++i) {
        paths.append(folder.write(QStringLiteral("r/%1.mp4").arg(i)));
        library.add(fileURL(paths.last()), QStringLiteral("s%1").arg(i));
    }
    const QString extra = folder.write(QStringLiteral("r/extra.mp4"));
    EXPECT_EQ(errorOf([&] { library.add(fileURL(extra), QStringLiteral("extra")); }), MediaLibraryError::tooManyItems);
    EXPECT_EQ(library.add(fileURL(paths[7]), QStringLiteral("extra")).id, u"s7");
    EXPECT_EQ(library.sources().size(), MediaLibrary::maximumSources);
}

TEST_F(Sources, RemovingARootForgetsEverythingTiedToIt)
{
    folder.write(QStringLiteral("a/film.mkv"));
    folder.write(QStringLiteral("b/other.mkv"));
    library.add(fileURL(folder.filePath(QStringLiteral("a"))), QStringLiteral("A"));
    library.add(fileURL(folder.filePath(QStringLiteral("b"))), QStringLiteral("B"));
    const QString film = library.browse(QStringLiteral("A"), 0, 0, false, {}).nodes.at(0).id;
    const QString other = library.browse(QStringLiteral("B"), 0, 0, false, {}).nodes.at(0).id;
    MediaLibraryTestAccess::attachSubtitle(library, film, QStringLiteral("sub1"));
    MediaLibraryTestAccess::attachSubtitle(library, other, QStringLiteral("sub2"));
    notified = 0;

    EXPECT_FALSE(library.remove(QStringLiteral("nope")));
    EXPECT_FALSE(library.remove(film)); // an item, not a root
    EXPECT_EQ(notified, 0);
    EXPECT_EQ(library.version(), 2u);

    EXPECT_TRUE(library.remove(QStringLiteral("A")));
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(library.version(), 3u);
    EXPECT_FALSE(library.hasSource(QStringLiteral("A")));
    EXPECT_EQ(errorOf([&] { library.resolveFile(film); }), MediaLibraryError::notFound);
    EXPECT_EQ(errorOf([&] { library.locator(film); }), MediaLibraryError::notFound);
    EXPECT_EQ(errorOf([&] { library.browse(QStringLiteral("A"), 0, 0, true, {}); }), MediaLibraryError::notFound);
    EXPECT_EQ(MediaLibraryTestAccess::subtitleMediaIDs(library), (QStringList{other, other}));
    EXPECT_EQ(MediaLibraryTestAccess::subtitleDirectoryCount(library), 0);
    EXPECT_NO_THROW(library.resolveFile(other));

    // The id is free again.
    library.add(fileURL(folder.filePath(QStringLiteral("a"))), QStringLiteral("A"));
    EXPECT_EQ(library.browse(QStringLiteral("A"), 0, 0, false, {}).nodes.at(0).id, film);
}

TEST_F(Sources, VersionWrapsAndObserversRunOutsideTheLock)
{
    MediaLibraryTestAccess::setVersion(library, 4294967295u);
    library.refreshMetadata();
    EXPECT_EQ(library.version(), 0u);
    EXPECT_EQ(notified, 1);

    // Another thread can use the library while an observer runs, and an observer may call
    // back into it, changes included.
    const QString path = folder.mkdir(QStringLiteral("a"));
    std::atomic<int> seen {-1};
    bool removed = false;
    const QUuid reentrant = library.observeChanges([&] {
        std::thread other([&] { seen = static_cast<int>(library.sources().size()); });
        other.join();
        if (!removed && library.hasSource(QStringLiteral("A"))) {
            removed = true;
            library.remove(QStringLiteral("A"));
        }
    });
    library.add(fileURL(path), QStringLiteral("A"));
    EXPECT_TRUE(removed);
    EXPECT_EQ(seen, 0);
    EXPECT_FALSE(library.hasSource(QStringLiteral("A")));
    EXPECT_EQ(notified, 3); // refresh, add, nested remove
    EXPECT_EQ(library.version(), 2u);

    library.removeObserver(reentrant);
    library.removeObserver(observer);
    library.refreshMetadata();
    EXPECT_EQ(notified, 3);
}

TEST_F(Sources, RestoresSavedLocationsWithTheSameIds)
{
    folder.write(QStringLiteral("root/Shows/Season 1/E1.mkv"), "e1");
    folder.write(QStringLiteral("root/Shows/notes.txt"));
    folder.write(QStringLiteral("root/Shows/clip.mp4"));
    const QString rootPath = folder.filePath(QStringLiteral("root"));
    library.add(fileURL(rootPath), QStringLiteral("R"));
    const QString shows = library.browse(QStringLiteral("R"), 0, 0, false, {}).nodes.at(0).id;
    const QString season = library.browse(shows, 0, 0, false, {}).nodes.at(0).id;
    const LibraryNode episode = library.browse(season, 0, 0, false, {}).nodes.at(0);
    const MediaLocator saved = library.locator(episode.id);
    EXPECT_EQ(saved, (MediaLocator{QStringLiteral("R"), {"Shows", "Season 1", "E1.mkv"}}));
    EXPECT_EQ(library.locator(QStringLiteral("R")), (MediaLocator{QStringLiteral("R"), {}}));

    // A new run: nothing listed, the location walks back to the same item.
    MediaLibrary relaunched;
    relaunched.add(fileURL(rootPath), QStringLiteral("R"));
    const quint32 version = relaunched.version();
    EXPECT_EQ(errorOf([&] { relaunched.resolveFile(episode.id); }), MediaLibraryError::notFound);
    EXPECT_EQ(relaunched.restore(saved), episode);
    EXPECT_EQ(relaunched.resolveFile(episode.id).size, 2);
    EXPECT_THAT(names(relaunched.browse(season, 0, 0, false, {})), ElementsAre(u"E1.mkv"));
    EXPECT_EQ(relaunched.locator(shows), (MediaLocator{QStringLiteral("R"), {"Shows"}}));
    EXPECT_EQ(relaunched.restore(MediaLocator{QStringLiteral("R"), {}}).id, u"R");
    EXPECT_EQ(relaunched.version(), version);
}

TEST_F(Sources, RefusesLocatorsOutsideTheLimits)
{
    folder.write(QStringLiteral("root/Shows/notes.txt"));
    folder.write(QStringLiteral("root/Shows/clip.mp4"));
    folder.write(QStringLiteral("root/elsewhere/x.mp4"));
    folder.symlink(folder.filePath(QStringLiteral("root/elsewhere")), QStringLiteral("root/link"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(folder.filePath(QStringLiteral("root/pipe.mp4"))).constData(), 0600), 0);
    const QString single = folder.write(QStringLiteral("single.mp4"));
    library.add(fileURL(folder.filePath(QStringLiteral("root"))), QStringLiteral("R"));
    library.add(fileURL(single), QStringLiteral("S"));

    const auto restore = [&](const QString& source, const QStringList& components) {
        return errorOf([&] { library.restore(MediaLocator{source, components}); });
    };
    QStringList deep;
    for (int i = 0; i < 129; ++i)
        deep.append(QStringLiteral("d"));
    QStringList wide;
    for (int i = 0; i < 33; ++i)
        wide.append(QString(250, u'w')); // 33 × 251 bytes > 8192

    struct Case {
        QString source;
        QStringList components;
        MediaLibraryError error;
    };
    const QList<Case> cases = {
        {"R", deep, MediaLibraryError::invalidArguments},
        {"R", wide, MediaLibraryError::invalidArguments},
        {"R", {"Shows", ".."}, MediaLibraryError::invalidArguments},
        {"R", {"."}, MediaLibraryError::invalidArguments},
        {"R", {".hidden.mp4"}, MediaLibraryError::invalidArguments},
        {"R", {""}, MediaLibraryError::invalidArguments},
        {"R", {"a/b.mp4"}, MediaLibraryError::invalidArguments},
        {"R", {QStringLiteral("a") + QChar(u'\0')}, MediaLibraryError::invalidArguments},
        {"R", {QString(256, u'n')}, MediaLibraryError::invalidArguments},
        {"R", {QString(128, u'é')}, MediaLibraryError::invalidArguments}, // 256 UTF-8 bytes
        {"R", {QString(255, u'n')}, MediaLibraryError::unavailable},      // allowed, but missing
        {"gone", {"Shows"}, MediaLibraryError::notFound},
        {"R", {"Shows", "notes.txt"}, MediaLibraryError::notFound},
        {"R", {"Shows", "clip.mp4", "more.mp4"}, MediaLibraryError::unavailable}, // not a folder: O_DIRECTORY refuses it
        {"R", {"link", "x.mp4"}, MediaLibraryError::unavailable},
        {"R", {"link"}, MediaLibraryError::unavailable},
        {"R", {"pipe.mp4"}, MediaLibraryError::unavailable},
        {"S", {"clip.mp4"}, MediaLibraryError::notContainer},
    };
    for (const Case& c : cases)
        EXPECT_EQ(restore(c.source, c.components), c.error) << c.components.join(u'|').left(60).toStdString();

    // Levels walked before a failure stay registered.
    const QString shows = MediaLibrary::itemID(QStringLiteral("R"), {QStringLiteral("Shows")});
    EXPECT_EQ(library.locator(shows).components, QStringList{QStringLiteral("Shows")});
    EXPECT_EQ(library.restore(MediaLocator{QStringLiteral("R"), {"Shows", "clip.mp4"}}).mime, u"video/mp4");
}

// restoreAll gives what restore gives for each location alone, while the tree changes under
// the saved locations: the same nodes, the same failures.
TEST_F(Sources, RestoresManyLocationsAsEachAlone)
{
    const QString nfc = QStringLiteral("Caf\u00e9");
    const QString nfd = QStringLiteral("Cafe\u0301");
    folder.write(QStringLiteral("root/Shows/Season 1/E1.mkv"), "e1");
    folder.write(QStringLiteral("root/Shows/Season 1/E2.mkv"), "e2");
    folder.write(QStringLiteral("root/Shows/clip.mp4"));
    folder.write(QStringLiteral("root/Shows/notes.txt"));
    folder.write(QStringLiteral("root/top.mp4"), "top");
    folder.write(QStringLiteral("root/") + nfc + QStringLiteral("/a.mp3"));
    folder.write(QStringLiteral("root/") + nfd + QStringLiteral("/b.mp3"));
    folder.write(QStringLiteral("spare/E1.mkv"), "spare");
    folder.write(QStringLiteral("spare/E2.mkv"), "spare");
    const QString single = folder.write(QStringLiteral("single.mp4"));
    const auto share = [&](MediaLibrary& to) {
        to.add(fileURL(folder.filePath(QStringLiteral("root"))), QStringLiteral("R"));
        to.add(fileURL(folder.filePath(QStringLiteral("root/Shows"))), QStringLiteral("N")); // nested root
        to.add(fileURL(single), QStringLiteral("S"));
    };
    share(library);
    MediaLibrary alone; // the reference: one restore per location
    share(alone);

    // Interleaved across roots and folders, with repeats and locations that never restore.
    const auto at = [](const char* source, QStringList components) { return MediaLocator{QString::fromLatin1(source), components}; };
    const QList<MediaLocator> locators = {
        at("R", {"Shows", "Season 1", "E2.mkv"}),
        at("N", {"Season 1", "E1.mkv"}),
        at("R", {"top.mp4"}),
        at("R", {"Shows", "Season 1", "E1.mkv"}),
        at("R", {nfd, "b.mp3"}),
        at("R", {nfc, "a.mp3"}),
        at("R", {nfc, "b.mp3"}),
        at("R", {nfd, "a.mp3"}),
        at("N", {"clip.mp4"}),
        at("R", {"Shows", "clip.mp4"}),
        at("S", {}),
        at("R", {}),
        at("R", {"Shows", "Season 1"}),
        at("R", {"Shows", "notes.txt"}),
        at("R", {"Shows", "clip.mp4", "E1.mkv"}),
        at("S", {"clip.mp4"}),
        at("gone", {"top.mp4"}),
        at("R", {"Shows", "..", "top.mp4"}),
        at("N", {"Season 1", "E2.mkv"}),
        at("R", {"Shows", "Season 1", "E2.mkv"}),
    };
    const auto root = [&](const QString& relative) { return folder.filePath(QStringLiteral("root/") + relative); };
    const auto removeFile = [&](const QString& relative) { ASSERT_TRUE(QFile::remove(root(relative))); };
    const auto removeFolder = [&](const QString& relative) { ASSERT_TRUE(QDir(root(relative)).removeRecursively()); };

    struct Step {
        const char* change;
        std::function<void()> apply;
        int restored; // locations that give a node afterwards
    };
    const QList<Step> steps = {
        {"nothing changed", [] {}, 13},
        {"a file deleted", [&] { removeFile(QStringLiteral("Shows/Season 1/E1.mkv")); }, 11},
        {"a file swapped for a link",
         [&] {
             removeFile(QStringLiteral("Shows/clip.mp4"));
             folder.symlink(root(QStringLiteral("top.mp4")), QStringLiteral("root/Shows/clip.mp4"));
         },
         9},
        {"a folder swapped for a link",
         [&] {
             removeFolder(QStringLiteral("Shows/Season 1"));
             folder.symlink(folder.filePath(QStringLiteral("spare")), QStringLiteral("root/Shows/Season 1"));
         },
         5},
        {"the composed folder deleted", [&] { removeFolder(nfc); }, 4},
        {"the nested root made again (a new folder)",
         [&] {
             // Moved aside rather than deleted, so the new folder cannot reuse its inode.
             ASSERT_TRUE(QDir().rename(root(QStringLiteral("Shows")), folder.filePath(QStringLiteral("old Shows"))));
             folder.write(QStringLiteral("root/Shows/clip.mp4"));
             folder.write(QStringLiteral("root/Shows/Season 1/E2.mkv"));
         },
         8},
    };
    for (const Step& step : steps) {
        step.apply();
        QList<RestoredLocation> expected;
        for (const MediaLocator& locator : locators) {
            try {
                expected.append(RestoredLocation{alone.restore(locator), std::nullopt});
            } catch (const Failure<MediaLibraryError>& failure) {
                expected.append(RestoredLocation{std::nullopt, failure.code()});
            }
        }
        const QList<RestoredLocation> restored = library.restoreAll(locators);
        ASSERT_EQ(restored.size(), locators.size());
        int nodes = 0;
        for (qsizetype i = 0; i < locators.size(); ++i) {
            EXPECT_EQ(restored[i], expected[i]) << step.change << ": " << locators[i].sourceID.toStdString() << " "
                                                << locators[i].components.join(u'/').toStdString();
            nodes += restored[i].node.has_value();
        }
        EXPECT_EQ(nodes, step.restored) << step.change;
    }
    EXPECT_TRUE(library.restoreAll({}).isEmpty());
}

} // namespace
