// The preparation service on a real file system with the real tools: states, the single-job
// rule, cancellation in its three forms, shutdown, and the copy cache (reuse, pins, eviction in
// least-recently-used order, clearing, sources going away).

#include "Corvane/preparation/tests/PreparationTesting.h"

#include "Corvane/library/MediaLibraryError.h"
#include "Corvane/media-tools/MediaHelperError.h"

#include "tests/support/QtPrinting.h"

#include <QFile>
#include <QFileInfo>

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stop_token>

#include <sys/stat.h>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

const QString cancelledSentence = u"Preparation cancelled. The original is still available."_s;

QStringList statuses(const QList<PreparationState>& states)
{
    QStringList list;
    for (const PreparationState& state : states)
        list.append(state.status + u": "_s + state.message);
    list.removeDuplicates();
    return list;
}

class PreparationServiceTest : public PreparationTest {};

TEST_F(PreparationServiceTest, AJobRemuxesRegistersAndAnnouncesItsStates)
{
    fixture(MediaFixture::mp4IndexAtEnd, u"Movie.mp4"_s);
    share();
    const PreparedMedia copy = await(service->prepare(idOf(u"Movie.mp4"_s)));

    EXPECT_EQ(copy.itemID, idOf(u"Movie.mp4"_s));
    EXPECT_EQ(copy.sourceID, u"shared-root"_s);
    EXPECT_EQ(copy.mime, u"video/mp4"_s);
    EXPECT_FALSE(copy.hasEmbeddedSubtitle);
    ASSERT_TRUE(copy.durationSeconds);
    EXPECT_NEAR(*copy.durationSeconds, 2.0, 0.2);
    EXPECT_EQ(copy.byteCount, QFileInfo(copy.url.toLocalFile()).size());
    EXPECT_EQ(QFileInfo(copy.url.toLocalFile()).path(), service->cacheDirectory().path());
    EXPECT_TRUE(copy.url.fileName().endsWith(u".mp4"_s));
    // The run folder is private and holds the copy alone.
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(service->cacheDirectory().path()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_THAT(cacheFiles(), ElementsAre(copy.url.fileName()));

    EXPECT_TRUE(server->mediaURL(copy.itemID).path().startsWith(u"/prepared/"_s));
    const QList<PreparationState> states = announced.takeStates();
    ASSERT_FALSE(states.isEmpty());
    EXPECT_EQ(states.first().message, u"Checking media tracks…"_s);
    EXPECT_EQ(states.last(), (PreparationState{u"ready"_s, 1.0, u"Prepared copy ready. Reopen the file on the TV to use it."_s,
                                               copy.itemID, u"shared-root"_s}));
    EXPECT_THAT(statuses(states), Contains(u"working: Verifying the preserved tracks and front index…"_s));
    EXPECT_THAT(statuses(states), Contains(u"working: Preparing a temporary copy with its seek index at the front…"_s));
    // Progress never moves backwards.
    double last = 0;
    for (const PreparationState& state : states) {
        if (state.progress) {
            EXPECT_GE(*state.progress, last);
            last = *state.progress;
        }
    }
    EXPECT_EQ(service->state(), states.last());
    // The job's working bytes are released (and announced) right after its caller resumes.
    EXPECT_TRUE(eventuallyTrue([&] { return announced.lastStorage().workingByteCount == 0; }));
    EXPECT_EQ(service->storage(), (PreparedStorageState{copy.byteCount, 1, qint64(20) << 30, 0, 0}));
    EXPECT_EQ(announced.lastStorage(), service->storage());
}

TEST_F(PreparationServiceTest, ACancelRightAfterTheServerRegisteredTheCopyUnregistersItAndFailsAsCancelled)
{
    fixture(MediaFixture::mp4IndexAtEnd, u"Movie.mp4"_s);
    share();
    const QString id = idOf(u"Movie.mp4"_s);
    // The registration's own change announcement is the moment: the copy is listed, and the
    // job has not yet reported it ready.
    std::atomic<bool> cancelled = false;
    const QUuid observer = library.observeChanges([&] {
        if (!cancelled && server->mediaURL(id).path().startsWith(u"/prepared/"_s)) {
            cancelled = true;
            service->cancel();
        }
    });
    EXPECT_EQ(failureOf(service->prepare(id)), cancelledSentence);
    library.removeObserver(observer);
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(server->mediaURL(id).path().startsWith(u"/prepared/"_s));
    EXPECT_NE(service->state().status, u"ready"_s);
    EXPECT_THAT(cacheFiles(), IsEmpty());
}

TEST_F(PreparationServiceTest, ACopyTheServerRefusesToRegisterIsDeletedOnceNoStreamHoldsIt)
{
    fixture(MediaFixture::mp4IndexAtEnd, u"Idle.mp4"_s);
    fixture(MediaFixture::mp4IndexAtEnd, u"Streamed.mp4"_s);
    share();
    // The server now accepts copies only from another folder, so it refuses the finished copy.
    const QString elsewhere = folder.mkdir(u"Elsewhere"_s);
    ::chmod(QFile::encodeName(elsewhere).constData(), 0700);
    server->setPreparedStorageBase(elsewhere);

    for (const bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "streamed" : "not streamed");
        const QString id = idOf(streamed ? u"Streamed.mp4"_s : u"Idle.mp4"_s);
        // The server lock holds the registration back: the job waits in it with its finished
        // copy listed, and a reader is taken on the copy as a stream takes one.
        std::unique_lock held(server->lock());
        QFuture<PreparedMedia> job = service->prepare(id);
        std::shared_ptr<PreparedCopyProtection> protection;
        ASSERT_TRUE(eventuallyTrue([&] {
            protection = MediaPreparationTestAccess::protection(*service, id);
            return protection != nullptr;
        }));
        const QString copy = cacheFiles().value(0);
        ASSERT_THAT(cacheFiles(), ElementsAre(copy));
        std::unique_ptr<PreparedCopyReader> reader = streamed ? protection->acquireReader() : nullptr;
        held.unlock();

        EXPECT_EQ(failureOf(job), u"library: "_s + sentence(MediaLibraryError::unavailable));
        EXPECT_EQ(service->state().status, u"error"_s);
        EXPECT_FALSE(server->mediaURL(id).path().startsWith(u"/prepared/"_s));
        EXPECT_TRUE(protection->isRetired());
        if (streamed) {
            // Kept while streamed, deleted once the stream ends.
            EXPECT_THAT(cacheFiles(), ElementsAre(copy));
            reader.reset();
            EXPECT_TRUE(eventuallyTrue([&] { return cacheFiles().isEmpty(); }));
        } else {
            // Deleted before the job reports its failure.
            EXPECT_THAT(cacheFiles(), IsEmpty());
        }
        EXPECT_TRUE(eventuallyTrue([&] { return service->storage().fileCount == 0; }));
    }
}

TEST_F(PreparationServiceTest, FailuresReachTheCallerAndTheStateWithTheirSentences)
{
    makeMediaFixture(MediaFixture::jpegPoster, sharedPath(u"Poster.jpg"_s));
    folder.write(u"Shared/Notes.mkv"_s, "not a media file at all");
    share();

    // An image is refused before any state is announced.
    EXPECT_EQ(failureOf(service->prepare(idOf(u"Poster.jpg"_s))),
              u"This file cannot be prepared without changing its tracks. The original is still available."_s);
    EXPECT_THAT(announced.takeStates(),
                ElementsAre(PreparationState{u"error"_s, std::nullopt,
                                             u"This file cannot be prepared without changing its tracks. The original is "
                                             "still available."_s,
                                             idOf(u"Poster.jpg"_s), std::nullopt}));
    // A tool failure reaches the caller unchanged; the state shows the unsupported sentence.
    EXPECT_EQ(failureOf(service->prepare(idOf(u"Notes.mkv"_s))), u"helper: "_s + sentence(MediaHelperError::failed));
    EXPECT_EQ(service->state().status, u"error"_s);
    EXPECT_EQ(service->state().message, sentence(MediaPreparationError::unsupported));
    EXPECT_EQ(service->state().sourceID, u"shared-root"_s);
    EXPECT_THAT(cacheFiles(), IsEmpty());

    // Missing tools show their own sentence.
    MediaHelpers missing(folder.filePath(u"nowhere"_s));
    service = std::make_unique<MediaPreparation>(library, *server, missing, cache, 1 << 30);
    EXPECT_FALSE(service->isAvailable());
    fixture(MediaFixture::mp4IndexAtEnd, u"Movie.mp4"_s);
    share();
    EXPECT_EQ(failureOf(service->prepare(idOf(u"Movie.mp4"_s))), u"helper: "_s + sentence(MediaHelperError::missingTools));
    EXPECT_EQ(service->state().message, sentence(MediaHelperError::missingTools));
    service.reset();
}

class SlowPreparationTest : public PreparationTest {
protected:
    SlowPreparationTest() : PreparationTest(ToolWrappers::Mode::slow) {}

    // A 30-second file: remuxed at real time it keeps ffmpeg busy for the whole test.
    QString longMovie(const QString& name = u"Long.mp4"_s)
    {
        return fixture(MediaFixture::mp4IndexAtEnd, name, MediaFixtureOptions{30.0, 64, 36});
    }
    bool remuxing() const
    {
        return service->state().message == u"Preparing a temporary copy with its seek index at the front…"_s;
    }
};

TEST_F(SlowPreparationTest, OneJobAtATimeAndCancelStopsTheToolWithinMoments)
{
    longMovie();
    fixture(MediaFixture::mp4IndexAtEnd, u"Other.mp4"_s);
    share();
    QFuture<PreparedMedia> first = service->prepare(idOf(u"Long.mp4"_s));
    ASSERT_TRUE(eventuallyTrue([&] { return remuxing(); }));

    try {
        service->prepare(idOf(u"Other.mp4"_s));
        FAIL() << "a second job was accepted";
    } catch (const Failure<MediaPreparationError>& failure) {
        EXPECT_EQ(failure.code(), MediaPreparationError::busy);
        EXPECT_EQ(failure.sentence(), u"Wait for the current preparation to finish, or cancel it first."_s);
    }
    EXPECT_EQ(service->state().itemID, idOf(u"Long.mp4"_s));

    const auto started = std::chrono::steady_clock::now();
    await(service->cancelAndWait());
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("cancelAndWait with ffmpeg running returned after %.3f s\n", waited);
    EXPECT_LT(waited, 1.5);
    EXPECT_TRUE(first.isFinished());
    EXPECT_EQ(failureOf(first), cancelledSentence);
    EXPECT_EQ(service->state(), (PreparationState{u"idle"_s, std::nullopt, cancelledSentence, idOf(u"Long.mp4"_s),
                                                  u"shared-root"_s}));
    EXPECT_THAT(cacheFiles(), IsEmpty()); // neither the partial copy nor anything else
    for (const PreparationState& state : announced.takeStates())
        EXPECT_EQ(state.itemID, idOf(u"Long.mp4"_s));

    // Idle again: a cancel changes nothing and announces nothing; the next job runs.
    const qsizetype before = announced.takeStates().size();
    service->cancel();
    EXPECT_EQ(announced.takeStates().size(), before);
    EXPECT_EQ(await(service->prepare(idOf(u"Other.mp4"_s))).itemID, idOf(u"Other.mp4"_s));
}

TEST_F(SlowPreparationTest, AStopOfTheWaitingCallerCancelsItsJob)
{
    longMovie();
    share();
    {
        std::stop_source stop;
        QFuture<PreparedMedia> job = service->prepare(idOf(u"Long.mp4"_s), stop.get_token());
        ASSERT_TRUE(eventuallyTrue([&] { return remuxing(); }));
        stop.request_stop();
        EXPECT_EQ(failureOf(job), cancelledSentence);
        EXPECT_EQ(service->state().status, u"idle"_s);
    }
    // A caller already stopped gets a job that ends cancelled before any tool runs.
    const qsizetype runs = tools.runs().size();
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_EQ(failureOf(service->prepare(idOf(u"Long.mp4"_s), stopped.get_token())), cancelledSentence);
    EXPECT_EQ(tools.runs().size(), runs);
    EXPECT_THAT(cacheFiles(), IsEmpty());
}

TEST_F(SlowPreparationTest, RemovingTheSourceOfTheRunningJobCancelsIt)
{
    longMovie();
    share();
    QFuture<PreparedMedia> job = service->prepare(idOf(u"Long.mp4"_s));
    ASSERT_TRUE(eventuallyTrue([&] { return remuxing(); }));
    ASSERT_TRUE(library.remove(QString::fromLatin1(sourceID)));
    EXPECT_EQ(failureOf(job), cancelledSentence);
    EXPECT_THAT(cacheFiles(), IsEmpty());

    // The finished job's source id stays in the state, but a later removal of that source
    // cancels nothing: an inspection of another source, running meanwhile, survives it.
    share();
    const QString otherSource = u"other-root"_s;
    const QString other = folder.mkdir(u"Other"_s);
    makeMediaFixture(MediaFixture::mp4IndexAtFront, other + u"/Front.mp4"_s);
    library.add(QUrl::fromLocalFile(other), otherSource);
    library.browse(otherSource, 0, 0, false, {});
    EXPECT_EQ(service->state().sourceID, QString::fromLatin1(sourceID));
    // The inspection queue is held until the removal is done, so the inspection is under way
    // (queued behind the hold) while the source goes.
    std::promise<void> removed;
    std::shared_future<void> removalDone = removed.get_future().share();
    MediaPreparationTestAccess::onInspections(*service, [removalDone] { removalDone.wait(); });
    QFuture<SeekReadiness> inspection = service->inspectReadiness(MediaLibrary::itemID(otherSource, {u"Front.mp4"_s}));
    ASSERT_TRUE(library.remove(QString::fromLatin1(sourceID)));
    removed.set_value();
    const SeekReadiness verdict = await(inspection);
    EXPECT_EQ(verdict.status, SeekReadiness::Status::ready);
}

TEST_F(SlowPreparationTest, CloseWaitsForTheJobAndKeepsOnlyTheCopyBeingStreamed)
{
    fixture(MediaFixture::mp4IndexAtEnd, u"A.mp4"_s);
    fixture(MediaFixture::mp4IndexAtEnd, u"B.mp4"_s);
    longMovie();
    share();
    const PreparedMedia a = await(service->prepare(idOf(u"A.mp4"_s)));
    const PreparedMedia b = await(service->prepare(idOf(u"B.mp4"_s)));
    service->pinPreparedItems({a.itemID, b.itemID});
    auto reader = MediaPreparationTestAccess::protection(*service, a.itemID)->acquireReader();
    ASSERT_TRUE(reader);

    QFuture<PreparedMedia> running = service->prepare(idOf(u"Long.mp4"_s));
    ASSERT_TRUE(eventuallyTrue([&] { return remuxing(); }));
    await(service->close());
    EXPECT_EQ(failureOf(running), cancelledSentence);
    // The streamed copy stays until its stream ends; the pinned one is gone.
    EXPECT_TRUE(QFile::exists(a.url.toLocalFile()));
    EXPECT_FALSE(QFile::exists(b.url.toLocalFile()));
    EXPECT_FALSE(server->mediaURL(a.itemID).path().startsWith(u"/prepared/"_s));
    const QList<PreparationState> states = announced.takeStates();
    EXPECT_EQ(states.last(), PreparationState{});
    EXPECT_EQ(states[states.size() - 2].message, cancelledSentence); // the job's end came first

    reader.reset();
    EXPECT_TRUE(eventuallyTrue([&] { return !QFile::exists(a.url.toLocalFile()); }));
    EXPECT_TRUE(eventuallyTrue([&] { return service->storage().fileCount == 0; }));
    // The run folder went with its last copy; the service still works afterwards.
    EXPECT_TRUE(eventuallyTrue([&] { return !QFileInfo::exists(service->cacheDirectory().path()); }));
    const PreparedMedia again = await(service->prepare(idOf(u"A.mp4"_s)));
    EXPECT_TRUE(QFile::exists(again.url.toLocalFile()));
}

class PreparationCacheTest : public PreparationTest {
protected:
    PreparedMedia prepareFile(const QString& name)
    {
        if (!QFile::exists(sharedPath(name)))
            fixture(MediaFixture::mp4IndexAtEnd, name);
        share();
        return await(service->prepare(idOf(name)));
    }
};

TEST_F(PreparationCacheTest, AnUnchangedItemReusesItsCopyWithoutRunningATool)
{
    const PreparedMedia first = prepareFile(u"Movie.mp4"_s);
    const qsizetype runs = tools.runs().size();
    announced.states.clear();
    const PreparedMedia second = prepareFile(u"Movie.mp4"_s);
    EXPECT_EQ(second, first);
    EXPECT_EQ(tools.runs().size(), runs);
    EXPECT_EQ(statuses(announced.takeStates()),
              (QStringList{u"working: Checking media tracks…"_s,
                           u"ready: Prepared copy ready. Reopen the file on the TV to use it."_s}));

    // A copy changed behind the service's back is never handed out again.
    QFile file(first.url.toLocalFile());
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write("tampered");
    file.close();
    const PreparedMedia third = prepareFile(u"Movie.mp4"_s);
    EXPECT_NE(third.url, first.url);
    EXPECT_FALSE(QFile::exists(first.url.toLocalFile()));
    EXPECT_EQ(service->storage().fileCount, 1);
}

TEST_F(PreparationCacheTest, EvictionRemovesTheLeastRecentlyUsedUnprotectedCopiesFirst)
{
    const PreparedMedia a = prepareFile(u"A.mp4"_s);
    const PreparedMedia b = prepareFile(u"B.mp4"_s);
    const PreparedMedia c = prepareFile(u"C.mp4"_s);
    // A is used (and so protected for a while); B and C never were, B is older.
    MediaPreparationTestAccess::protection(*service, a.itemID)->acquireReader().reset();

    const PreparedStorageState fitted = await(service->setStorageLimit(a.byteCount + c.byteCount));
    EXPECT_EQ(fitted.fileCount, 2);
    EXPECT_FALSE(QFile::exists(b.url.toLocalFile()));
    EXPECT_TRUE(QFile::exists(c.url.toLocalFile()));
    EXPECT_FALSE(server->mediaURL(b.itemID).path().startsWith(u"/prepared/"_s));

    // A limit of 0 leaves only the protected copy; a negative limit is 0.
    const PreparedStorageState zero = await(service->setStorageLimit(-5));
    EXPECT_EQ(zero.limitBytes, 0);
    EXPECT_EQ(zero.fileCount, 1);
    EXPECT_EQ(zero.protectedByteCount, a.byteCount);
    EXPECT_TRUE(zero.exceedsLimit());

    // Protected copies plus the estimate do not fit: the job fails and leaves nothing.
    fixture(MediaFixture::mp4IndexAtEnd, u"D.mp4"_s);
    share();
    EXPECT_EQ(failureOf(service->prepare(idOf(u"D.mp4"_s))), sentence(MediaPreparationError::storageLimit));
    EXPECT_EQ(service->state().message, sentence(MediaPreparationError::storageLimit));
    EXPECT_EQ(cacheFiles(), QStringList{a.url.fileName()});
}

TEST_F(PreparationCacheTest, ClearKeepsStreamedPinnedAndRecentlyUsedCopies)
{
    const PreparedMedia streamed = prepareFile(u"Streamed.mp4"_s);
    const PreparedMedia pinned = prepareFile(u"Pinned.mp4"_s);
    const PreparedMedia recent = prepareFile(u"Recent.mp4"_s);
    const PreparedMedia unused = prepareFile(u"Unused.mp4"_s);
    auto reader = MediaPreparationTestAccess::protection(*service, streamed.itemID)->acquireReader();
    service->pinPreparedItems({pinned.itemID});
    MediaPreparationTestAccess::protection(*service, recent.itemID)->acquireReader().reset();
    EXPECT_TRUE(eventuallyTrue([&] {
        return announced.lastStorage().protectedByteCount == streamed.byteCount + pinned.byteCount + recent.byteCount;
    }));

    const PreparedStorageClearResult cleared = await(service->clearPreparedCopies());
    EXPECT_EQ(cleared, (PreparedStorageClearResult{unused.byteCount, 1, 3, 0}));
    EXPECT_FALSE(QFile::exists(unused.url.toLocalFile()));
    EXPECT_EQ(service->storage().fileCount, 3);

    // A new subtitle choice makes the pinned item's old copy evictable: its copy no longer
    // matches the selection.
    folder.write(u"Shared/Pinned.srt"_s, sampleSRT());
    share();
    const PreparedMedia withSubtitle = await(service->prepare(pinned.itemID));
    EXPECT_TRUE(withSubtitle.hasEmbeddedSubtitle);
    EXPECT_NE(withSubtitle.url, pinned.url);
    const PreparedStorageClearResult second = await(service->clearPreparedCopies());
    EXPECT_EQ(second.removedCount, 1);
    EXPECT_FALSE(QFile::exists(pinned.url.toLocalFile()));
    EXPECT_TRUE(QFile::exists(withSubtitle.url.toLocalFile()));
}

TEST_F(PreparationCacheTest, CopiesOfARemovedSourceGoExceptWhileStreamed)
{
    const PreparedMedia a = prepareFile(u"A.mp4"_s);
    const PreparedMedia b = prepareFile(u"B.mp4"_s);
    auto reader = MediaPreparationTestAccess::protection(*service, a.itemID)->acquireReader();
    ASSERT_TRUE(library.remove(QString::fromLatin1(sourceID)));
    EXPECT_TRUE(eventuallyTrue([&] { return !QFile::exists(b.url.toLocalFile()); }));
    EXPECT_TRUE(QFile::exists(a.url.toLocalFile()));
    EXPECT_TRUE(eventuallyTrue([&] { return service->storage().fileCount == 1; }));
    reader.reset();
    EXPECT_TRUE(eventuallyTrue([&] { return !QFile::exists(a.url.toLocalFile()); }));
    EXPECT_TRUE(eventuallyTrue([&] { return service->storage().fileCount == 0; }));
}

TEST_F(PreparationCacheTest, RunFoldersOfEarlierLaunchesAreCleanedAndTheLastCopiesDeletedOnRelease)
{
    const PreparedMedia copy = prepareFile(u"Movie.mp4"_s);
    const QString earlierRun = service->cacheDirectory().path();
    // A launch that ended without closing leaves its run folder behind ...
    QFile::copy(copy.url.toLocalFile(), earlierRun + u'/' + QUuid::createUuid().toString(QUuid::WithoutBraces) + u".mp4"_s);
    service.reset();
    EXPECT_FALSE(QFile::exists(copy.url.toLocalFile()));
    ASSERT_TRUE(QFileInfo::exists(earlierRun));
    // ... which the next service removes once its lease is free.
    makeService();
    EXPECT_TRUE(eventuallyTrue([&] { return !QFileInfo::exists(earlierRun); }));
}

} // namespace
} // namespace corvane::test
