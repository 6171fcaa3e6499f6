// The operation gate, the file-work queue, the prepared-copy pins and waiting for a
// preparation to stop.

#include "Corvane/model/tests/ModelTesting.h"

#include "Corvane/model/HeldGate.h"

#include "Corvane/common/Error.h"
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/library/MediaLibraryError.h"
#include "Corvane/preparation/MediaPreparation.h"
#include "Corvane/preparation/tests/PreparationTesting.h"

#include "tests/support/MediaFixtures.h"

#include <QCoro/QCoroFuture>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

namespace corvane {

namespace test {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

class ModelGateTest : public ::testing::Test {
protected:
    // A first storage state is published (its refresh runs now), so a report the preparation
    // service sends later with the same number of copies refreshes nothing while tests count.
    void SetUp() override
    {
        model->applyPreparedStorage(model->preparation().storage());
        spin(std::chrono::milliseconds(100));
    }

    ModelHome home;
    std::unique_ptr<AppModel> model = home.makeModel();
};

// Parks in waitUntilIdle, notes when it runs, and takes the gate for `hold` when asked.
QCoro::Task<void> parkedCaller(AppModel* model, QStringList* log, QString name, bool takeGate)
{
    co_await model->waitUntilIdle();
    log->append(name);
    if (takeGate)
        EXPECT_TRUE(model->beginOperation());
}

TEST_F(ModelGateTest, ParkedCallersResumeInOrderFromTheEventLoopAndParkAgainBehindTheFirst)
{
    QStringList log;
    ASSERT_TRUE(model->beginOperation());
    EXPECT_FALSE(model->beginOperation());
    parkedCaller(model.get(), &log, u"first"_s, true);
    parkedCaller(model.get(), &log, u"second"_s, false);
    parkedCaller(model.get(), &log, u"third"_s, false);
    EXPECT_EQ(AppModelTestAccess::idleWaiters(*model), 3u);

    model->endOperation(false);
    // Never resumed inside endOperation itself.
    EXPECT_TRUE(log.isEmpty());
    EXPECT_FALSE(model->isBusy());
    ASSERT_TRUE(waitUntil([&] { return AppModelTestAccess::idleWaiters(*model) == 2; }));
    spin(50ms);
    // The first took the gate; the others found it taken and parked again, in their order.
    EXPECT_EQ(log, QStringList{u"first"_s});
    EXPECT_TRUE(model->isBusy());

    model->endOperation(false);
    ASSERT_TRUE(waitUntil([&] { return log.size() == 3; }));
    EXPECT_EQ(log, (QStringList{u"first"_s, u"second"_s, u"third"_s}));
    EXPECT_FALSE(model->isBusy());
    EXPECT_EQ(AppModelTestAccess::idleWaiters(*model), 0u);
}

TEST_F(ModelGateTest, AFreeGateDoesNotSuspend)
{
    QStringList log;
    parkedCaller(model.get(), &log, u"at once"_s, false);
    EXPECT_EQ(log, QStringList{u"at once"_s});
}

TEST_F(ModelGateTest, EndingAnOperationRefreshesTheSelectionUnlessOnlyABroadcastIsServed)
{
    struct Case {
        const char* name;
        bool refresh, mirrorActive, mirrorStarting, sharing, libraryRequested;
        bool refreshes;
    };
    const Case cases[] = {
        {"plain", true, false, false, false, false, true},
        {"no refresh asked", false, false, false, true, true, false},
        {"broadcast, library not requested", true, true, false, true, false, false},
        {"broadcast starting, not sharing", true, false, true, false, true, false},
        {"broadcast with the library shared", true, true, false, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model->setMirrorActive(c.mirrorActive);
        model->setMirrorStarting(c.mirrorStarting);
        model->setIsSharing(c.sharing);
        model->setMediaLibraryRequested(c.libraryRequested);
        markSelectionStale(*model);
        ASSERT_TRUE(model->beginOperation());
        model->endOperation(c.refresh);
        // The refresh is a task of its own: it has not run when endOperation returns.
        EXPECT_FALSE(selectionRefreshed(*model));
        spin(50ms);
        EXPECT_EQ(selectionRefreshed(*model), c.refreshes);
    }
}

TEST_F(ModelGateTest, EveryAssignmentOfAPublishedFieldIsAnnounced)
{
    int busy = 0;
    int any = 0;
    QObject::connect(model.get(), &AppModel::isBusyChanged, [&] { ++busy; });
    QObject::connect(model.get(), &AppModel::changed, [&] { ++any; });
    model->setIsBusy(false);
    model->setIsBusy(false);
    model->setNotice(u"Same"_s);
    model->setNotice(u"Same"_s);
    EXPECT_EQ(busy, 2);
    EXPECT_EQ(any, 4);
}

struct RunOrder {
    std::mutex lock;
    QStringList names;
    void add(const QString& name)
    {
        std::lock_guard guard(lock);
        names.append(name);
    }
};

QCoro::Task<QString> awaitWork(FileWork<std::function<QString()>> work)
{
    co_return co_await work;
}

QCoro::Task<void> fileWorkInOrder(AppModel* model, QStringList* log, RunOrder* order)
{
    const auto mainThread = QThread::currentThread();
    std::function<QString()> slow = [order] {
        std::this_thread::sleep_for(300ms);
        order->add(u"slow"_s);
        return u"slow"_s;
    };
    std::function<QString()> quick = [order] {
        order->add(u"quick"_s);
        return u"quick"_s;
    };
    // Both submitted before either ends: the queue runs them, and hands back, in order.
    QCoro::Task<QString> firstDone = awaitWork(model->fileWork(std::move(slow)));
    QCoro::Task<QString> secondDone = awaitWork(model->fileWork(std::move(quick)));
    log->append(co_await secondDone);
    log->append(co_await firstDone);

    auto onQueue = [mainThread] { return QThread::currentThread() != mainThread; };
    const bool ranOnQueue = co_await model->fileWork(std::move(onQueue));
    EXPECT_TRUE(ranOnQueue);
    EXPECT_EQ(QThread::currentThread(), mainThread);

    auto failing = []() -> int { fail(MediaLibraryError::notFound); };
    try {
        co_await model->fileWork(std::move(failing));
        log->append(u"no error"_s);
    } catch (const Failure<MediaLibraryError>& error) {
        EXPECT_EQ(QThread::currentThread(), mainThread);
        log->append(error.sentence());
    }
    auto nothing = [] {};
    co_await model->fileWork(std::move(nothing));
    log->append(u"void"_s);
}

// An operation that takes the gate as every operation does, and then `fail`s in a later step
// on the file-work queue (with `endFirst`, after it ended its own operation and another one took
// the gate).
QCoro::Task<void> failingOperation(AppModel* model, bool endFirst)
{
    const HeldGate held(*model);
    if (endFirst) {
        model->endOperation(false);
        EXPECT_TRUE(model->beginOperation());
    }
    co_await model->fileWork([] { throw std::runtime_error("a later step failed"); });
}

TEST_F(ModelGateTest, AnExceptionFromALaterStepFreesTheGateItsOperationStillHolds)
{
    EXPECT_THROW(run(failingOperation(model.get(), false)), std::runtime_error);
    EXPECT_FALSE(model->isBusy());
    EXPECT_TRUE(model->beginOperation());
    model->endOperation(false);

    // The gate another operation took meanwhile stays with it.
    EXPECT_THROW(run(failingOperation(model.get(), true)), std::runtime_error);
    EXPECT_TRUE(model->isBusy());
    model->endOperation(false);

    // An operation that ends without an exception ends the gate itself.
    run([](AppModel* model) -> QCoro::Task<void> {
        const HeldGate held(*model);
        co_await model->fileWork([] {});
    }(model.get()));
    EXPECT_TRUE(model->isBusy());
    model->endOperation(false);
}

TEST_F(ModelGateTest, FileWorkRunsInOrderOffTheGUIThreadAndHandsBackValuesAndErrors)
{
    QStringList log;
    RunOrder order;
    run(fileWorkInOrder(model.get(), &log, &order));
    EXPECT_EQ(order.names, (QStringList{u"slow"_s, u"quick"_s}));
    EXPECT_EQ(log, (QStringList{u"quick"_s, u"slow"_s, sentence(MediaLibraryError::notFound), u"void"_s}));
}

TEST_F(ModelGateTest, AFileWorkCallerOfADestroyedModelEndsWithoutTouchingIt)
{
    // Touching what is gone passes unseen in a normal build: the proof is scripts/sanitize.sh.
    bool cancelled = false;
    bool finished = false;
    auto caller = [](AppModel* model, bool* cancelled, bool* finished) -> QCoro::Task<void> {
        try {
            auto work = [] { std::this_thread::sleep_for(100ms); };
            co_await model->fileWork(std::move(work));
        } catch (const OperationCancelled&) {
            *cancelled = true;
        }
        *finished = true;
    };
    caller(model.get(), &cancelled, &finished);
    // A parked caller is released too.
    QStringList log;
    ASSERT_TRUE(model->beginOperation());
    auto parked = [](AppModel* model, QStringList* log) -> QCoro::Task<void> {
        try {
            co_await model->waitUntilIdle();
            log->append(u"resumed"_s);
        } catch (const OperationCancelled&) {
            log->append(u"cancelled"_s);
        }
    };
    parked(model.get(), &log);
    model.reset();
    ASSERT_TRUE(waitUntil([&] { return finished && !log.isEmpty(); }));
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(log, QStringList{u"cancelled"_s});
}

TEST_F(ModelGateTest, PinsCoverTheAvailableQueueTheSendsAndWhatPlays)
{
    model->setQueueRows({
        LibraryRow{u"item-a"_s, u"s"_s, u"a.mp4"_s, false, u"video/mp4"_s, 10, std::nullopt},
        LibraryRow{u"item-missing"_s, u"s"_s, u"b.mp4"_s, false, u"video/mp4"_s, std::nullopt,
                   u"The file is missing."_s},
    });
    AppModelTestAccess::sentQueueIDs(*model) = {u"item-sent"_s};
    AppModelTestAccess::pendingPlaybackItemIDs(*model) = {u"item-pending"_s};
    model->setNowPlayingItemID(u"item-playing"_s); // not in the queue: pinned all the same
    model->setLastSentItemID(u"item-last"_s);
    int storagePublished = 0;
    QObject::connect(model.get(), &AppModel::preparedStorageChanged, [&] { ++storagePublished; });
    model->updatePreparedPins();
    EXPECT_EQ(MediaPreparationTestAccess::pinnedIDs(model->preparation()),
              (QSet<QString>{u"item-a"_s, u"item-sent"_s, u"item-pending"_s, u"item-playing"_s, u"item-last"_s}));
    EXPECT_EQ(storagePublished, 1);
    EXPECT_EQ(model->preparedStorage()->limitBytes, 20LL << 30);

    // A new playback request drops the pending sends and pins again.
    model->setPlayWhenPreparationFinishes(true);
    model->cancelPreparedPlayback();
    EXPECT_FALSE(model->playWhenPreparationFinishes());
    EXPECT_FALSE(MediaPreparationTestAccess::pinnedIDs(model->preparation()).contains(u"item-pending"_s));
}

TEST_F(ModelGateTest, AStorageReportRefreshesTheSelectionOnlyWhenTheNumberOfCopiesChanges)
{
    struct Report {
        const char* name;
        PreparedStorageState state;
        bool refreshes;
    };
    const Report reports[] = {
        {"the first state", PreparedStorageState{100, 1, 1000, 0, 0}, true},
        {"sizes alone", PreparedStorageState{150, 1, 1000, 0, 0}, false},
        {"one more copy", PreparedStorageState{300, 2, 1000, 0, 0}, true},
    };
    for (const Report& report : reports) {
        SCOPED_TRACE(report.name);
        markSelectionStale(*model);
        model->applyPreparedStorage(report.state);
        spin(50ms);
        EXPECT_EQ(selectionRefreshed(*model), report.refreshes);
    }
    EXPECT_EQ(model->preparedStorage()->byteCount, 300);
}

// A preparation running under slowed tools, through the model's own services.
class ModelPreparationTest : public ::testing::Test {
protected:
    ModelHome home;
    ToolWrappers tools{home.path(u"tools-home"_s), ToolWrappers::Mode::slow};
    std::unique_ptr<AppModel> model = home.makeModel(AppModel::Environment{.preparationTools = tools.directory()});
};

QCoro::Task<void> runRequest(AppModel* model, QString id, std::stop_token stop, bool* ended)
{
    try {
        const QFuture<PreparedMedia> copy = model->preparation().prepare(id, stop);
        co_await copy;
    } catch (...) {
    }
    *ended = true;
}

TEST_F(ModelPreparationTest, CancellingAndWaitingStopsTheRunningPreparation)
{
    const QString shared = home.folder().mkdir(u"Shared"_s);
    makeMediaFixture(MediaFixture::mp4IndexAtEnd, shared + u"/movie.mp4"_s, {.seconds = 30});
    model->library().add(QUrl::fromLocalFile(shared), u"shared-root"_s);
    model->library().browse(u"shared-root"_s, 0, 0, false, {});
    const QString id = MediaLibrary::itemID(u"shared-root"_s, {u"movie.mp4"_s});

    bool requestEnded = false;
    AppModelTestAccess::setPreparationTask(*model, TaskHandle::post([&](std::stop_token stop) -> QCoro::Task<void> {
        co_await runRequest(model.get(), id, stop, &requestEnded);
    }));
    ASSERT_TRUE(waitUntil([&] { return model->preparationStatus() == u"working"_s && tools.runs().contains(u"ffmpeg"_s); }));
    EXPECT_EQ(model->preparation().state().itemID, id);

    run(model->cancelPreparationAndWait());
    EXPECT_TRUE(requestEnded);
    EXPECT_FALSE(AppModelTestAccess::hasPreparationTask(*model));
    EXPECT_EQ(model->preparationStatus(), u"idle"_s);
    EXPECT_EQ(model->preparationProgress(), std::nullopt);
    EXPECT_EQ(model->preparation().state().status, u"idle"_s);
    // No ffmpeg of ours is left running.
    const ProcessResult left = runProcess(u"pgrep"_s, {u"-f"_s, home.path(u"home/.cache"_s)});
    EXPECT_NE(left.exitCode, 0) << left.standardOutput.constData();

    // With nothing running it still waits for the service and republishes.
    run(model->cancelPreparationAndWait());
    EXPECT_EQ(model->preparationStatus(), u"idle"_s);
}

} // namespace
} // namespace test
} // namespace corvane
