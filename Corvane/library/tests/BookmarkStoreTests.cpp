#include "Corvane/library/BookmarkStore.h"
#include "Corvane/library/MediaLibraryError.h"
#include "Corvane/platform/FileBookmark.h"

#include "Corvane/library/tests/BookmarkTesting.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace corvane;
using namespace corvane::test;
using AccessError = BookmarkStore::AccessError;
using FileError = BookmarkStore::FileError;
using platform::FileBookmarkError;

namespace {

class BookmarkStoreTest : public ::testing::Test {
protected:
    QString storageDirectory() const { return m_folder.filePath("support/com.vossikhq.Corvane"); }
    QString storagePath() const { return storageDirectory() + "/SourceBookmarks.json"; }

    std::unique_ptr<BookmarkStore> makeStore(bool mediaFilesOnly = true, const QString& name = "SourceBookmarks.json")
    {
        auto store = std::make_unique<BookmarkStore>(name, mediaFilesOnly, storageDirectory());
        store->load();
        return store;
    }

    QString media(const QString& relative) { return m_folder.write("media/" + relative, "data"); }
    QString folder(const QString& relative) { return m_folder.mkdir("media/" + relative); }

    // Writes the bookmark file by hand.
    void writeFile(const QByteArray& json)
    {
        QDir().mkpath(storageDirectory());
        QFile::remove(storagePath());
        m_folder.write("support/com.vossikhq.Corvane/SourceBookmarks.json", json, 0600);
        ::chmod(QFile::encodeName(storageDirectory()).constData(), 0700);
    }

    TemporaryFolder m_folder;
};

QByteArray fileWith(const QJsonArray& sources, int version = 1)
{
    return QJsonDocument(QJsonObject {{"version", version}, {"sources", sources}}).toJson(QJsonDocument::Compact);
}

QJsonObject sourceObject(const QString& id)
{
    return {{"id", id}, {"displayName", "x"}, {"isFolder", true}, {"bookmarkData", "AAEC"}, {"addedAt", 1.5}};
}

} // namespace

TEST_F(BookmarkStoreTest, FirstWriteMakesAPrivateFolderAndFileThatRoundTrips)
{
    auto store = makeStore();
    EXPECT_TRUE(store->records().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(storageDirectory())) << "reading never creates the folder";

    const QList<SourceBookmark> added =
        store->add({fileURL(folder("Movies")), fileURL(media("Film.MKV"))}, false);
    ASSERT_EQ(added.size(), 2);
    EXPECT_EQ(permissions(storageDirectory()), 0700u);
    EXPECT_EQ(permissions(storagePath()), 0600u);

    EXPECT_EQ(added[0].displayName, "Movies");
    EXPECT_TRUE(added[0].isFolder);
    EXPECT_EQ(added[1].displayName, "Film.MKV");
    EXPECT_FALSE(added[1].isFolder);
    EXPECT_TRUE(QRegularExpression("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")
                    .match(added[0].id).hasMatch());

    // The file: compact JSON, version 1, Base64 bookmark data, seconds since 2001.
    const QByteArray bytes = contents(storagePath());
    EXPECT_FALSE(bytes.contains('\n'));
    EXPECT_FALSE(bytes.contains(": "));
    const QJsonObject top = QJsonDocument::fromJson(bytes).object();
    EXPECT_EQ(top.value("version").toInt(), 1);
    const QJsonObject first = top.value("sources").toArray().at(0).toObject();
    EXPECT_EQ(first.value("id").toString(), added[0].id);
    EXPECT_EQ(QByteArray::fromBase64(first.value("bookmarkData").toString().toLatin1()), added[0].bookmarkData);
    EXPECT_DOUBLE_EQ(first.value("addedAt").toDouble(),
                     (added[0].addedAt.toMSecsSinceEpoch() - 978307200000LL) / 1000.0);

    auto reloaded = makeStore();
    EXPECT_EQ(reloaded->records(), added);
}

TEST_F(BookmarkStoreTest, AnUnreadableFileIsNeverOverwritten)
{
    struct Case {
        const char* what;
        QByteArray json;
        bool formatError; // invalidStorage, else the reader's own error
    };
    QJsonArray tooMany;
    for (int i = 0; i < 257; ++i)
        tooMany.append(sourceObject(QString::number(i)));
    QJsonObject wrongType = sourceObject("A");
    wrongType.insert("isFolder", "yes");
    QJsonObject missingKey = sourceObject("A");
    missingKey.remove("addedAt");
    const Case cases[] = {
        {"version 2", fileWith({}, 2), true},
        {"257 sources", fileWith(tooMany), true},
        {"two equal ids", fileWith({sourceObject("A"), sourceObject("A")}), true},
        {"bad JSON", "{\"version\":1,", false},
        {"a mistyped key", fileWith({wrongType}), false},
        {"a missing key", fileWith({missingKey}), false},
        {"bookmark data that is not Base64", fileWith({QJsonObject {{"id", "A"}, {"displayName", "x"}, {"isFolder", true},
                                                                    {"bookmarkData", "***"}, {"addedAt", 0}}}),
         false},
    };
    const QString movies = folder("Movies");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(c.json);
        BookmarkStore store("SourceBookmarks.json", true, storageDirectory());
        if (c.formatError) {
            EXPECT_EQ(failureOf<AccessError>([&] { store.load(); }), AccessError::invalidStorage);
        } else {
            EXPECT_EQ(failureOf<FileError>([&] { store.load(); }), FileError::damaged);
        }
        EXPECT_EQ(failureOf<AccessError>([&] { store.add({fileURL(movies)}, false); }), AccessError::invalidStorage);
        EXPECT_EQ(failureOf<AccessError>([&] { store.remove({"A"}); }), AccessError::invalidStorage);
        EXPECT_EQ(contents(storagePath()), c.json);
    }

    // Unknown keys are ignored; a later successful load allows writing again.
    QJsonObject extra = sourceObject("A");
    extra.insert("future", 7);
    writeFile(fileWith({extra}));
    auto store = makeStore();
    ASSERT_EQ(store->records().size(), 1);
    EXPECT_EQ(store->records()[0].bookmarkData, QByteArray("\x00\x01\x02", 3));
    EXPECT_EQ(store->add({fileURL(movies)}, false).size(), 1);
}

TEST_F(BookmarkStoreTest, TheSameItemIsAddedOnceWhateverPathReachesIt)
{
    auto store = makeStore();
    const QString movies = folder("Movies");
    m_folder.symlink(m_folder.filePath("media"), "link-to-media");

    const QList<SourceBookmark> first =
        store->add({fileURL(movies), fileURL(movies + "/."), fileURL(m_folder.filePath("media/x/../Movies"))}, true);
    ASSERT_EQ(first.size(), 1);

    // Already shared: nothing is added; with includingExisting the record comes back once.
    const QUrl throughLink = fileURL(m_folder.filePath("link-to-media/Movies"));
    EXPECT_TRUE(store->add({throughLink, fileURL(movies)}, false).isEmpty());
    EXPECT_EQ(store->add({throughLink, fileURL(movies)}, true), first);
    EXPECT_EQ(store->records().size(), 1);
    EXPECT_EQ(store->addOrReuse(throughLink, {}), first[0]);
    // The host "localhost" (a file manager's form) names the same path.
    QUrl viaLocalhost = fileURL(movies);
    viaLocalhost.setHost("LocalHost");
    EXPECT_EQ(store->add({viaLocalhost}, true), first);

    // Linux keeps two Unicode forms of one name apart: they are two items.
    const QString composed = media(QString::fromUtf8("Caf\u00e9.mp4"));
    const QString decomposed = media(QString::fromUtf8("Cafe\u0301.mp4"));
    EXPECT_EQ(store->add({fileURL(composed), fileURL(decomposed)}, true).size(), 2);
    EXPECT_EQ(store->records().size(), 3);
}

TEST_F(BookmarkStoreTest, RefusesLinksOtherURLsAndNonMediaFilesWithoutSavingAnything)
{
    auto store = makeStore();
    const QString movies = folder("Movies");
    const QString link = m_folder.symlink(movies, "media/Linked");

    EXPECT_EQ(failureOf<AccessError>([&] { store->add({fileURL(movies), fileURL(link)}, false); }),
              AccessError::unsupported);
    EXPECT_EQ(failureOf<AccessError>([&] { store->add({fileURL(movies), QUrl("https://example.invalid/a.mp4")}, false); }),
              AccessError::unsupported);
    EXPECT_EQ(failureOf<AccessError>([&] { store->add({QUrl("file://otherhost/srv/a.mp4")}, false); }),
              AccessError::unsupported);
    EXPECT_EQ(failureOf<MediaLibraryError>([&] { store->add({fileURL(movies), fileURL(media("notes.txt"))}, false); }),
              MediaLibraryError::unsupportedMedia);
    EXPECT_EQ(failureOf<FileBookmarkError>([&] { store->add({fileURL(m_folder.filePath("media/missing.mp4"))}, false); }),
              FileBookmarkError::notFound);
    EXPECT_TRUE(store->records().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(storagePath()));

    // Upper-case media extensions and folders of any name pass a media-only store; any file
    // passes the others.
    EXPECT_EQ(store->add({fileURL(media("CLIP.MKV")), fileURL(folder("Notes.txt"))}, false).size(), 2);
    auto subtitles = makeStore(false, "SubtitleBookmarks.json");
    EXPECT_EQ(subtitles->add({fileURL(media("Film.srt"))}, false).size(), 1);
}

TEST_F(BookmarkStoreTest, HoldsAt256ButStillFindsSharedItems)
{
    QJsonArray sources;
    for (int i = 0; i < 255; ++i)
        sources.append(sourceObject(QString::number(i)));
    writeFile(fileWith(sources));
    auto store = makeStore();
    const SourceBookmark last = store->add({fileURL(folder("Last"))}, false).value(0);
    ASSERT_EQ(store->records().size(), 256);

    EXPECT_EQ(failureOf<AccessError>([&] { store->add({fileURL(folder("One More"))}, false); }), AccessError::tooMany);
    EXPECT_EQ(failureOf<AccessError>([&] { store->addOrReuse(fileURL(folder("One More")), {}); }), AccessError::tooMany);
    EXPECT_EQ(store->add({fileURL(folder("Last"))}, true), QList<SourceBookmark> {last});
    EXPECT_EQ(makeStore()->records().size(), 256);
}

TEST_F(BookmarkStoreTest, AddOrReuseRunsTheCheckBeforeSaving)
{
    auto store = makeStore(false, "SubtitleBookmarks.json");
    const QUrl url = fileURL(media("Film.srt"));
    struct Refused : std::exception {};
    EXPECT_THROW(store->addOrReuse(url, [](const SourceBookmark&) { throw Refused(); }), Refused);
    EXPECT_TRUE(store->records().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(storageDirectory()));

    QString checked;
    const SourceBookmark added = store->addOrReuse(url, [&](const SourceBookmark& record) { checked = record.id; });
    EXPECT_EQ(checked, added.id);
    EXPECT_EQ(store->addOrReuse(url, {}), added);
    EXPECT_THROW(store->addOrReuse(url, [](const SourceBookmark&) { throw Refused(); }), Refused);
    EXPECT_EQ(store->records().size(), 1);
}

TEST_F(BookmarkStoreTest, ActivationFollowsARenameInTheFolderAndRenewsTheBookmark)
{
    auto store = makeStore();
    const QString film = media("Film.mp4");
    const SourceBookmark record = store->add({fileURL(film)}, false).value(0);

    ASSERT_TRUE(QFile::rename(film, m_folder.filePath("media/Renamed.mp4")));
    const QUrl url = store->activate(record.id);
    EXPECT_EQ(url, fileURL(m_folder.filePath("media/Renamed.mp4")));
    EXPECT_TRUE(store->isActive(record.id));

    // Renewed and saved: new data and name, same id, kind and date.
    auto reloaded = makeStore();
    const SourceBookmark renewed = reloaded->records().value(0);
    EXPECT_EQ(renewed.id, record.id);
    EXPECT_EQ(renewed.displayName, "Renamed.mp4");
    EXPECT_EQ(renewed.addedAt, record.addedAt);
    EXPECT_NE(renewed.bookmarkData, record.bookmarkData);
    EXPECT_EQ(platform::FileBookmark::resolve(renewed.bookmarkData).stale, false);
}

TEST_F(BookmarkStoreTest, ANewItemAtTheSamePathIsStaleAndAMoveElsewhereIsAnIssue)
{
    auto store = makeStore();
    const QString film = media("Film.mp4");
    const SourceBookmark record = store->add({fileURL(film)}, false).value(0);

    // Saved "atomically" by an editor: a new inode at the same path.
    const QString replacement = media("Film.mp4.new");
    ASSERT_EQ(::rename(QFile::encodeName(replacement).constData(), QFile::encodeName(film).constData()), 0);
    const auto before = platform::FileBookmark::resolve(record.bookmarkData);
    EXPECT_TRUE(before.stale);
    EXPECT_EQ(before.path, film);
    EXPECT_EQ(store->activate(record.id), fileURL(film));
    EXPECT_FALSE(platform::FileBookmark::resolve(store->records()[0].bookmarkData).stale);
    store->deactivate(record.id);
    EXPECT_FALSE(store->isActive(record.id));

    // Moved to another folder: not found; the text stays until a later activation succeeds.
    folder("Elsewhere");
    ASSERT_TRUE(QFile::rename(film, m_folder.filePath("media/Elsewhere/Film.mp4")));
    EXPECT_EQ(failureOf<FileBookmarkError>([&] { store->activate(record.id); }), FileBookmarkError::notFound);
    EXPECT_EQ(store->issues().value(record.id), sentence(FileBookmarkError::notFound));
    EXPECT_FALSE(store->isActive(record.id));
    EXPECT_TRUE(store->activateAll().isEmpty());

    ASSERT_TRUE(QFile::rename(m_folder.filePath("media/Elsewhere/Film.mp4"), film));
    EXPECT_EQ(store->activateAll(), (QList<AuthorizedSource> {{record.id, fileURL(film)}}));
    EXPECT_TRUE(store->issues().isEmpty());
    EXPECT_EQ(failureOf<AccessError>([&] { store->activate("NO-SUCH-ID"); }), AccessError::unknownSource);
}

TEST_F(BookmarkStoreTest, ResolutionNeverFollowsALinkPutInLater)
{
    auto store = makeStore();
    const QString movies = folder("Shows/Movies");
    const SourceBookmark record = store->add({fileURL(movies)}, false).value(0);

    // The folder above is swapped for a link to a look-alike tree.
    folder("Decoy/Movies");
    ASSERT_TRUE(QDir().rename(m_folder.filePath("media/Shows"), m_folder.filePath("media/Shows-old")));
    m_folder.symlink(m_folder.filePath("media/Decoy"), "media/Shows");
    EXPECT_EQ(failureOf<FileBookmarkError>([&] { store->activate(record.id); }), FileBookmarkError::notFound);
    EXPECT_FALSE(platform::FileAccess::start(movies).isGranted());
    EXPECT_TRUE(platform::FileAccess::start(m_folder.filePath("media/Decoy/Movies")).isGranted());
}

TEST_F(BookmarkStoreTest, AnActiveItemThatChangedKindKeepsItsAccessAndShowsTheProblem)
{
    auto store = makeStore();
    const QString movies = folder("Movies");
    const SourceBookmark record = store->add({fileURL(movies)}, false).value(0);
    ASSERT_EQ(store->activate(record.id), fileURL(movies));

    ASSERT_TRUE(QDir(movies).removeRecursively());
    m_folder.write("media/Movies", "now a file");
    EXPECT_EQ(failureOf<AccessError>([&] { store->activate(record.id); }), AccessError::changedKind);
    EXPECT_EQ(store->issues().value(record.id), "Choose the same kind of item as the original file or folder.");
    EXPECT_TRUE(store->isActive(record.id));
}

TEST_F(BookmarkStoreTest, ARenewalThatCannotBeSavedStillActivatesAndIsRetried)
{
    auto store = makeStore();
    const QString film = media("Film.mp4");
    const SourceBookmark record = store->add({fileURL(film)}, false).value(0);
    ASSERT_TRUE(QFile::rename(film, m_folder.filePath("media/Renamed.mp4")));

    // A folder open to others is refused as the place of the file, so the save fails.
    ASSERT_EQ(::chmod(QFile::encodeName(storageDirectory()).constData(), 0755), 0);
    const QByteArray saved = contents(storagePath());
    EXPECT_EQ(store->activate(record.id), fileURL(m_folder.filePath("media/Renamed.mp4")));
    EXPECT_EQ(store->renewalFailureCount(), 1);
    EXPECT_EQ(store->records()[0], record);
    EXPECT_EQ(contents(storagePath()), saved);

    ASSERT_EQ(::chmod(QFile::encodeName(storageDirectory()).constData(), 0700), 0);
    store->activate(record.id);
    EXPECT_EQ(store->renewalFailureCount(), 0);
    EXPECT_EQ(makeStore()->records()[0].displayName, "Renamed.mp4");
}

TEST_F(BookmarkStoreTest, ReauthorizeKeepsTheIdAndDateAndRefusesAnotherKindOrAnotherRecordsItem)
{
    auto store = makeStore();
    const QList<SourceBookmark> records = store->add({fileURL(folder("Movies")), fileURL(folder("Shows"))}, false);
    const SourceBookmark movies = records[0];
    ASSERT_EQ(store->activate(movies.id), fileURL(m_folder.filePath("media/Movies")));

    EXPECT_EQ(failureOf<AccessError>([&] { store->reauthorize(movies.id, fileURL(media("Film.mp4"))); }),
              AccessError::changedKind);
    EXPECT_EQ(failureOf<AccessError>([&] { store->reauthorize(movies.id, fileURL(m_folder.filePath("media/Shows"))); }),
              AccessError::alreadyShared);
    EXPECT_EQ(failureOf<AccessError>([&] { store->reauthorize("NO-SUCH-ID", fileURL(folder("Other"))); }),
              AccessError::unknownSource);
    EXPECT_EQ(store->records(), records);

    store->reauthorize(movies.id, fileURL(folder("Movies 2")));
    const SourceBookmark chosen = store->records()[0];
    EXPECT_EQ(chosen.id, movies.id);
    EXPECT_EQ(chosen.addedAt, movies.addedAt);
    EXPECT_EQ(chosen.displayName, "Movies 2");
    EXPECT_FALSE(store->isActive(movies.id));
    EXPECT_EQ(makeStore()->records(), store->records());
}

TEST_F(BookmarkStoreTest, RemoveForgetsRecordsTheirAccessAndTheirIssues)
{
    auto store = makeStore();
    const QList<SourceBookmark> records =
        store->add({fileURL(folder("Movies")), fileURL(folder("Shows")), fileURL(media("Gone.mp4"))}, false);
    store->activate(records[0].id);
    ASSERT_TRUE(QFile::remove(m_folder.filePath("media/Gone.mp4")));
    EXPECT_EQ(store->activateAll().size(), 2);
    ASSERT_TRUE(store->issues().contains(records[2].id));

    store->remove({records[0].id, records[2].id, "NO-SUCH-ID"});
    EXPECT_EQ(store->records(), QList<SourceBookmark> {records[1]});
    EXPECT_FALSE(store->isActive(records[0].id));
    EXPECT_TRUE(store->isActive(records[1].id));
    EXPECT_TRUE(store->issues().isEmpty());
    EXPECT_EQ(makeStore()->records(), store->records());

    store->deactivateAll();
    EXPECT_FALSE(store->isActive(records[1].id));
}

TEST(FileBookmark, RefusesDataItDidNotWrite)
{
    const QByteArray cases[] = {"", "not json", "{}", "{\"version\":2,\"path\":\"/\",\"device\":\"1\",\"inode\":\"2\",\"mountID\":\"0\"}",
                                "{\"version\":1,\"path\":\"relative\",\"device\":\"1\",\"inode\":\"2\",\"mountID\":\"0\"}",
                                "{\"version\":1,\"path\":\"/\",\"device\":1,\"inode\":\"2\",\"mountID\":\"0\"}"};
    for (const QByteArray& data : cases) {
        EXPECT_EQ(failureOf<FileBookmarkError>([&] { platform::FileBookmark::resolve(data); }),
                  FileBookmarkError::invalidData)
            << data.constData();
    }
}

TEST(FileBookmark, HeldAccessIsAnOPathDescriptorOfTheItem)
{
    TemporaryFolder folder;
    const QString path = folder.write("Film.mp4", "data");
    platform::FileAccess access = platform::FileAccess::start(path);
    ASSERT_TRUE(access.isGranted());
    EXPECT_EQ(::fcntl(access.descriptor(), F_GETFL) & O_PATH, O_PATH);
    struct stat held {}, named {};
    ASSERT_EQ(::fstat(access.descriptor(), &held), 0);
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &named), 0);
    EXPECT_EQ(held.st_ino, named.st_ino);
    const int fd = access.descriptor();
    access.stop();
    EXPECT_FALSE(access.isGranted());
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

// A second process saves the store over and over and is killed in the middle of it; the
// file it leaves always loads.
TEST_F(BookmarkStoreTest, AKilledWriterNeverLeavesADamagedFile)
{
    for (int i = 0; i < 4; ++i)
        media(QStringLiteral("clip-%1.mp4").arg(i));
    for (int round = 0; round < 4; ++round) {
        QProcess writer;
        writer.start(QStringLiteral(CORVANE_BOOKMARK_WRITER), {storageDirectory(), m_folder.filePath("media")});
        ASSERT_TRUE(writer.waitForStarted());
        int writes = 0;
        const int wanted = 20 + round * 17;
        while (writes < wanted && writer.waitForReadyRead(10000))
            writes += static_cast<int>(writer.readAll().count('\n'));
        ASSERT_GE(writes, wanted) << writer.readAllStandardError().constData();
        writer.kill(); // SIGKILL
        ASSERT_TRUE(writer.waitForFinished());

        auto store = makeStore();
        EXPECT_LE(store->records().size(), 4);
        EXPECT_EQ(permissions(storagePath()), 0600u);
    }
}
