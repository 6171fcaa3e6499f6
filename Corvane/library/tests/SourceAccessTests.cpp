#include "Corvane/library/MediaLibraryError.h"
#include "Corvane/library/SourceAccess.h"

#include "Corvane/library/tests/BookmarkTesting.h"

#include <QCoreApplication>
#include <QDir>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace corvane;
using namespace corvane::test;
using AccessError = BookmarkStore::AccessError;

namespace {

class SourceAccessTest : public ::testing::Test {
protected:
    QString storageDirectory() const { return m_folder.filePath("support"); }

    std::unique_ptr<SourceAccess> makeAccess()
    {
        auto access = std::make_unique<SourceAccess>("SourceBookmarks.json", true, storageDirectory());
        // Every published change must arrive on the main thread.
        for (auto signal : {&SourceAccess::recordsChanged, &SourceAccess::issuesChanged,
                            &SourceAccess::storageErrorChanged}) {
            QObject::connect(access.get(), signal, access.get(), [this] {
                ++m_changes;
                m_offMainThread += QThread::currentThread() != QCoreApplication::instance()->thread();
            }, Qt::DirectConnection);
        }
        return access;
    }

    QString folder(const QString& relative) { return m_folder.mkdir("media/" + relative); }

    // Writes the bookmark file by hand, in a private folder as the store makes it.
    void writeFile(const QByteArray& json)
    {
        m_folder.write("support/SourceBookmarks.json", json, 0600);
        ::chmod(QFile::encodeName(storageDirectory()).constData(), 0700);
    }

    TemporaryFolder m_folder;
    int m_changes = 0;
    int m_offMainThread = 0;
};

} // namespace

TEST_F(SourceAccessTest, PublishesTheStoreOnTheMainThreadBeforeTheCallerResumes)
{
    auto access = makeAccess();
    QSignalSpy records(access.get(), &SourceAccess::recordsChanged);
    QSignalSpy issues(access.get(), &SourceAccess::issuesChanged);
    await(access->load());
    EXPECT_EQ(records.count(), 0); // nothing changed
    EXPECT_TRUE(access->storageError().isEmpty());

    const QList<SourceBookmark> added = await(access->add({fileURL(folder("Movies")), fileURL(folder("Shows"))}, false));
    EXPECT_EQ(records.count(), 1);
    EXPECT_EQ(access->records(), added);
    EXPECT_EQ(access->property("records").value<QList<SourceBookmark>>(), added);

    const QUrl url = await(access->activate(added[0].id));
    EXPECT_EQ(url, fileURL(m_folder.filePath("media/Movies")));
    EXPECT_TRUE(await(access->isActive(added[0].id)));

    // A failed activation publishes its text at once.
    ASSERT_TRUE(QDir(m_folder.filePath("media/Shows")).removeRecursively());
    settle(access->activate(added[1].id));
    EXPECT_EQ(issues.count(), 1);
    EXPECT_EQ(access->issues().keys(), QStringList {added[1].id});

    await(access->remove(added[1].id));
    EXPECT_EQ(access->records(), QList<SourceBookmark> {added[0]});
    EXPECT_TRUE(access->issues().isEmpty());
    EXPECT_EQ(m_offMainThread, 0);
    EXPECT_GT(m_changes, 0);
}

TEST_F(SourceAccessTest, TheFourStoresShareOneFolderAndEachRoundTrips)
{
    const QString movies = folder("Movies");
    const QString subtitle = m_folder.write("media/Film.srt", "1");
    for (const BookmarkFile& file : {sourceBookmarksFile, favoriteBookmarksFile, subtitleBookmarksFile,
                                     companionFolderBookmarksFile}) {
        SCOPED_TRACE(file.name);
        QList<SourceBookmark> saved;
        {
            SourceAccess access(file.name, file.mediaFilesOnly, storageDirectory());
            await(access.load());
            saved = await(access.add({fileURL(movies)}, false));
            if (file.mediaFilesOnly) {
                EXPECT_EQ(failureOf<MediaLibraryError>([&] { await(access.add({fileURL(subtitle)}, false)); }),
                          MediaLibraryError::unsupportedMedia);
            } else {
                saved += await(access.add({fileURL(subtitle)}, false));
            }
        }
        SourceAccess reloaded(file.name, file.mediaFilesOnly, storageDirectory());
        await(reloaded.load());
        EXPECT_EQ(reloaded.records(), saved);
        EXPECT_EQ(permissions(storageDirectory() + "/" + file.name), 0600u);
    }
    EXPECT_EQ(permissions(storageDirectory()), 0700u);
}

TEST_F(SourceAccessTest, AnUnreadableFileBecomesTheStorageErrorAndBlocksWrites)
{
    writeFile("{\"version\":2,\"sources\":[]}");
    auto access = makeAccess();
    QSignalSpy storageError(access.get(), &SourceAccess::storageErrorChanged);
    await(access->load());
    EXPECT_EQ(storageError.count(), 1);
    EXPECT_EQ(access->storageError(),
              "Your saved library could not be opened. The saved library format is not supported.");
    EXPECT_TRUE(access->records().isEmpty());

    EXPECT_EQ(failureOf<AccessError>([&] { await(access->add({fileURL(folder("Movies"))}, false)); }),
              AccessError::invalidStorage);
    writeFile("{");
    await(access->load());
    EXPECT_EQ(access->storageError(), "Your saved library could not be opened. The saved library file is damaged.");

    // Once a load succeeds the line goes away.
    ASSERT_TRUE(QFile::remove(m_folder.filePath("support/SourceBookmarks.json")));
    await(access->load());
    EXPECT_TRUE(access->storageError().isEmpty());
    EXPECT_EQ(await(access->add({fileURL(folder("Movies"))}, false)).size(), 1);
    EXPECT_EQ(m_offMainThread, 0);
}

TEST_F(SourceAccessTest, ALoadErrorOutranksRenewalFailures)
{
    auto access = makeAccess();
    await(access->load());
    const SourceBookmark film = await(access->add({fileURL(m_folder.write("media/Film.mp4", "x"))}, false)).value(0);
    ASSERT_TRUE(QFile::rename(m_folder.filePath("media/Film.mp4"), m_folder.filePath("media/Renamed.mp4")));

    // The renewed bookmark cannot be saved in a folder open to others.
    ASSERT_EQ(::chmod(QFile::encodeName(storageDirectory()).constData(), 0755), 0);
    await(access->activate(film.id));
    EXPECT_EQ(access->storageError(), "Some renewed file permissions could not be saved. Access still works for this "
                                      "session; refresh the library to try again.");

    writeFile("[]");
    await(access->load());
    EXPECT_EQ(access->storageError(), "Your saved library could not be opened. The saved library file is damaged.");
}

TEST_F(SourceAccessTest, FailedOrQuietOperationsPublishNothing)
{
    auto access = makeAccess();
    await(access->load());
    const QList<SourceBookmark> added = await(access->add({fileURL(folder("Movies")), fileURL(folder("Shows"))}, false));
    await(access->activateAll());
    const int before = m_changes;

    await(access->deactivate(added[0].id));
    EXPECT_FALSE(await(access->isActive(added[0].id)));
    await(access->deactivateAll());
    EXPECT_EQ(failureOf<AccessError>([&] { await(access->reauthorize(added[0].id, fileURL(m_folder.filePath("media/Shows")))); }),
              AccessError::alreadyShared);

    // A removal that cannot be saved changes nothing.
    ASSERT_EQ(::chmod(QFile::encodeName(storageDirectory()).constData(), 0755), 0);
    EXPECT_EQ(failureOf<BookmarkStore::FileError>([&] { await(access->remove(added[0].id)); }),
              BookmarkStore::FileError::notSaved);
    EXPECT_EQ(m_changes, before);
    EXPECT_EQ(access->records(), added);

    // addOrReuse without a check, then with one that refuses.
    ASSERT_EQ(::chmod(QFile::encodeName(storageDirectory()).constData(), 0700), 0);
    EXPECT_EQ(await(access->addOrReuse(fileURL(m_folder.filePath("media/Movies")))), added[0]);
    EXPECT_EQ(failureOf<AccessError>([&] {
                  await(access->addOrReuse(fileURL(folder("New")), [](const SourceBookmark&) {
                      fail(AccessError::alreadyShared);
                  }));
              }),
              AccessError::alreadyShared);
    EXPECT_EQ(m_changes, before);
}

TEST_F(SourceAccessTest, OperationsLeftRunningWhenTheObjectGoesAwayDoNotPublish)
{
    auto access = makeAccess();
    await(access->load());
    QFuture<QList<SourceBookmark>> pending = access->add({fileURL(folder("Movies"))}, false);
    access.reset(); // the store work still runs; its main-thread step is dropped
    settle(pending);
    EXPECT_TRUE(pending.isCanceled());
    EXPECT_EQ(m_changes, 0);
}
