// The source list, the capture's set-up and the start/stop lifecycle over a scripted backend;
// the system sound's block times.

#include "Corvane/common/Cancellation.h"
#include "Corvane/mirroring/MirrorCaptureBackend.h"
#include "Corvane/mirroring/MirrorCaptureError.h"
#include "Corvane/mirroring/MirrorCaptureLifecycle.h"
#include "Corvane/mirroring/MirrorFramePool.h"
#include "Corvane/mirroring/MirrorPictureConversion.h"
#include "Corvane/mirroring/MirrorSession.h"
#include "Corvane/mirroring/MirrorSource.h"
#include "Corvane/mirroring/MirrorSystemAudio.h"
#include "Corvane/mirroring/ScreenMirrorCapture.h"
#include "Corvane/mirroring/tests/MirrorCaptureTesting.h"
#include "Corvane/mirroring/tests/MirrorPulseSink.h"

#include "tests/support/QtPrinting.h"

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QPromise>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <vector>

namespace corvane {
namespace {

using namespace Qt::Literals::StringLiterals;
using test::pumpUntil;
using test::ScriptedBackend;

// The process number that the listing test passes as Corvane's own; the ordinary windows below
// belong to process 100.
constexpr qint64 ownProcess = 4242;

// Facts that pass every rule of the source list, so a test case that changes one of them shows the
// effect of that one alone.
MirrorWindowFacts window(quint32 id, QString title, QString application = u"Editor"_s)
{
    MirrorWindowFacts facts;
    facts.id = id;
    facts.title = std::move(title);
    facts.application = std::move(application);
    facts.process = 100;
    facts.geometry = QRect(0, 0, 640, 480);
    return facts;
}

TEST(MirrorSourceTest, ListsDisplaysThenTheWindowsWorthOfferingByTitle)
{
    struct Case {
        const char* what;
        MirrorWindowFacts facts;
        bool listed;
    };
    // The facts are taken by value, so each case alters its own copy.
    auto with = [](MirrorWindowFacts facts, auto change) {
        change(facts);
        return facts;
    };
    const Case cases[] = {
        {"ordinary", window(11, u"Win 10"_s), true},
        {"numeric order", window(12, u"Win 2"_s), true},
        {"letter case", window(13, u"win 3"_s), true},
        {"ours", with(window(14, u"Mirroring"_s), [](auto& w) { w.process = ownProcess; }), false},
        {"no process named", with(window(15, u"Terminal"_s, u"XTerm"_s), [](auto& w) { w.process.reset(); }), true},
        {"too narrow", with(window(16, u"Narrow"_s), [](auto& w) { w.geometry.setWidth(99); }), false},
        {"too low", with(window(17, u"Low"_s), [](auto& w) { w.geometry.setHeight(99); }), false},
        {"just big enough", with(window(18, u"Square"_s), [](auto& w) { w.geometry = QRect(5, 5, 100, 100); }), true},
        {"untitled", window(19, {}), false},
        {"no application", window(20, u"Orphan"_s, {}), false},
        {"dock", with(window(21, u"Panel"_s), [](auto& w) { w.normal = false; }), false},
        {"minimized", with(window(22, u"Hidden"_s), [](auto& w) { w.hidden = true; }), false},
        {"other desktop", with(window(23, u"Elsewhere"_s), [](auto& w) { w.onCurrentDesktop = false; }), false},
    };
    MirrorShareableContent content;
    // 0x45 is 69 in decimal, and a display without a name is titled by that number, "Display 69".
    // The second display has a name, which is used as its title.
    content.displays = {MirrorDisplayFacts {0x45, {}, QRect(0, 0, 1920, 1080)},
                        MirrorDisplayFacts {0x47, u"DELL U2720Q"_s, QRect(1920, 0, 3840, 2160)}};
    for (const Case& c : cases)
        content.windows.append(c.facts);

    const QList<MirrorSource> sources = MirrorSource::list(content, ownProcess);
    QStringList titles;
    for (const MirrorSource& source : sources)
        titles.append(source.title);
    // Displays keep their order and come first. Windows follow by title, ignoring letter case and
    // comparing digits as numbers: 2, 3, 10. A plain text comparison would put "Win 10" before
    // "Win 2" and "win 3" after everything else.
    EXPECT_EQ(titles, (QStringList {u"Display 69"_s, u"DELL U2720Q"_s, u"Editor – Square"_s, u"Editor – Win 2"_s,
                                    u"Editor – win 3"_s, u"Editor – Win 10"_s, u"XTerm – Terminal"_s}));
    for (const Case& c : cases) {
        // Each case is also looked up by its id, so a failure names the rule that broke, where the
        // title list only shows that the two differ.
        const bool listed = std::any_of(sources.begin(), sources.end(),
                                        [&](const MirrorSource& s) { return s.id == u"window-"_s + QString::number(c.facts.id); });
        EXPECT_EQ(listed, c.listed) << c.what;
    }
    EXPECT_EQ(sources[0].id, u"display-69"_s);
    EXPECT_EQ(sources[0].kind, MirrorSource::Kind::display);
    EXPECT_EQ(sources[1].geometry, QRect(1920, 0, 3840, 2160));
    EXPECT_EQ(sources[2].kind, MirrorSource::Kind::window);
    // The first window in the sorted list is "Square", the one just big enough, with id 18.
    EXPECT_EQ(sources[2].nativeId, 18u);
}

TEST(MirrorSourceTest, AvailableAsksTheBackendOffThisThreadAndPassesItsFailureOn)
{
    auto backend = std::make_shared<ScriptedBackend>();
    backend->shareable.displays = {MirrorDisplayFacts {7, {}, QRect(0, 0, 800, 600)}};
    backend->shareable.windows = {window(3, u"Notes"_s)};
    const QList<MirrorSource> sources = test::waitRethrowing(MirrorSource::available(backend));
    ASSERT_EQ(sources.size(), 2);
    EXPECT_EQ(sources[1].title, u"Editor – Notes"_s);
    // The backend noted the thread that called content(). Asking an X server or a portal can
    // block, so it must not be the caller's thread.
    EXPECT_NE(backend->contentThread, QThread::currentThread());

    backend->failure = u"Corvane could not open the X display. Screen mirroring needs an X11 session."_s;
    // Caught by hand because the sentence itself is checked; EXPECT_THROW would only check the
    // type.
    try {
        test::waitRethrowing(MirrorSource::available(backend));
        ADD_FAILURE() << "listed without a display";
    } catch (const MirrorCaptureError& error) {
        EXPECT_EQ(error.message(), *backend->failure);
    }
}

class ScreenMirrorCaptureTest : public ::testing::Test {
protected:
    std::unique_ptr<ScreenMirrorCapture> capture(const MirrorOptions& options)
    {
        MirrorSource source;
        source.id = u"window-9"_s;
        source.kind = MirrorSource::Kind::window;
        source.nativeId = 9;
        // The failure callback does nothing here: these tests look at errors thrown by create()
        // and by the lifecycle, not at ones reported while recording.
        return ScreenMirrorCapture::create(source, options, m_session, [](const QString&) {}, m_backend);
    }

    std::shared_ptr<ScriptedBackend> m_backend = std::make_shared<ScriptedBackend>();
    std::shared_ptr<MirrorSession> m_session = MirrorSession::create(u"Test"_s, std::nullopt, false, true);
};

TEST_F(ScreenMirrorCaptureTest, ASourceThatIsGoneOrTooSmallIsRefused)
{
    // Three sizes that cannot be captured: none at all, one pixel wide, and infinitely wide. All
    // lead to the same sentence for the user.
    for (const std::optional<QSizeF> size : {std::optional<QSizeF>(), std::optional<QSizeF>(QSizeF(1, 600)),
                                             std::optional<QSizeF>(QSizeF(qInf(), 600))}) {
        m_backend->size = size;
        try {
            capture({});
            ADD_FAILURE() << "a capture of a missing source";
        } catch (const MirrorCaptureError& error) {
            EXPECT_EQ(error.message(), u"The selected screen or window is no longer available. Refresh the source list."_s);
        }
    }
    // The refusal has to come before a stream is requested, so nothing is left to clean up.
    EXPECT_EQ(m_backend->streams, 0);
}

TEST_F(ScreenMirrorCaptureTest, ConfiguresTheStreamFromTheOptionsAndPassesItsFailureOn)
{
    m_backend->size = QSizeF(2880, 1800);
    MirrorOptions options;
    options.quality = MirrorQuality::fullHD;
    options.fps = 60;
    options.cursor = false;
    options.favorMotionDetail = true;
    auto first = capture(options);
    // The picture is fitted into 1920 x 1080 with its shape kept: 1920 / 2880 is 0.67 and 1080 /
    // 1800 is 0.6, so the smaller factor wins and 2880 x 1800 becomes 1728 x 1080.
    EXPECT_EQ(m_backend->configuration.width, 1728);
    EXPECT_EQ(m_backend->configuration.height, 1080);
    EXPECT_EQ(m_backend->configuration.fps, 60);
    // These options ask for five queued frames, while the default ones further down ask for three.
    EXPECT_EQ(m_backend->configuration.queueDepth, 5);
    EXPECT_FALSE(m_backend->configuration.cursor);
    EXPECT_TRUE(m_backend->configuration.audio);
    EXPECT_EQ(m_backend->source.id, u"window-9"_s);

    options = {};
    options.audio = false;
    // The returned capture is dropped at once; the backend keeps its own copy of the configuration
    // to compare with. Here the factor is 720 / 1800 = 0.4, which makes 2880 wide 1152.
    capture(options);
    EXPECT_EQ(m_backend->configuration.queueDepth, 3);
    EXPECT_EQ(m_backend->configuration.width, 1152); // 720p's box
    EXPECT_EQ(m_backend->configuration.height, 720);
    EXPECT_FALSE(m_backend->configuration.audio);

    // The size query still succeeds, so the error can only come from making the stream, and its
    // sentence must arrive unchanged.
    m_backend->streamFailure = u"Corvane could not record the system audio."_s;
    try {
        capture({});
        ADD_FAILURE() << "a capture whose stream could not be made";
    } catch (const MirrorCaptureError& error) {
        EXPECT_EQ(error.message(), *m_backend->streamFailure);
    }
}

TEST_F(ScreenMirrorCaptureTest, StartRunsTheStreamAndStopEndsEverythingInOrder)
{
    m_backend->size = QSizeF(1280, 720);
    auto mirror = capture({});
    EXPECT_EQ(mirror->session, m_session);
    test::waitRethrowing(mirror->lifecycle->start());
    EXPECT_EQ(m_backend->events, QStringList {u"start"_s});
    // The stop also closes the session, checked below, without recording a failure: an ordinary
    // end is not an error to show.
    test::waitRethrowing(mirror->lifecycle->stop());
    EXPECT_EQ(m_backend->events, (QStringList {u"start"_s, u"stop"_s}));
    // Declared after the capture, so it is released first and the mutex is free again when the
    // capture is destroyed.
    std::lock_guard lock(m_session->mutex());
    EXPECT_TRUE(m_session->closedLocked());
    EXPECT_FALSE(m_session->failureLocked());
}

// ---- The lifecycle with its four operations injected ------------------------------------

class LifecycleRig {
public:
    LifecycleRig()
    {
        // Each injected operation writes its name to m_log, so a test compares the exact order and
        // number of calls. They hold a pointer to this rig, which therefore has to outlive the
        // lifecycle's work.
        m_lifecycle = MirrorCaptureLifecycle::create({
            .startNative = [this]() -> QCoro::Task<void> {
                m_log.append(u"startNative"_s);
                // The native start stays suspended on this promise until settleStart() decides its
                // outcome, which lets a test act while the system is still starting. The promise
                // being set also tells the test that the start was reached.
                auto promise = std::make_shared<QPromise<bool>>();
                promise->start();
                m_start = promise;
                const QFuture<bool> settled = promise->future();
                const bool succeeded = co_await settled;
                // Logged after the wait, so the log shows what ran before and what ran after the
                // system answered.
                m_log.append(succeeded ? u"started"_s : u"start failed"_s);
                if (!succeeded)
                    throw MirrorCaptureError(u"The screen could not be captured."_s);
            },
            .stopNative = [this]() -> QCoro::Task<void> {
                m_log.append(u"stopNative"_s);
                co_return;
            },
            .revoke = [this] { m_log.append(u"revoke"_s); },
            .stopWriter = [this]() -> QCoro::Task<void> {
                m_log.append(u"stopWriter"_s);
                co_return;
            },
        });
    }

    // Runs the call as its own coroutine; its outcome shows once it has ended.
    struct Outcome {
        // Set last, so once it is true the result is complete.
        bool done = false;
        QString result; // "ok", "cancelled" or the error's sentence
    };
    // start() and stop() drop the task this returns; a QCoro coroutine begins at once and carries
    // on without it. The call and the outcome are passed by value so that the coroutine's frame
    // owns them after the caller has returned.
    static QCoro::Task<void> launch(QCoro::Task<void> call, std::shared_ptr<Outcome> outcome)
    {
        try {
            co_await std::move(call);
            outcome->result = u"ok"_s;
        } catch (const OperationCancelled&) {
            outcome->result = u"cancelled"_s;
        } catch (const MirrorCaptureError& error) {
            outcome->result = error.message();
        }
        outcome->done = true;
    }
    // Returns before the call has finished, so a test can have several starts and stops in flight
    // and watch each outcome separately.
    std::shared_ptr<Outcome> start(std::stop_token cancel = {})
    {
        auto outcome = std::make_shared<Outcome>();
        launch(m_lifecycle->start(std::move(cancel)), outcome);
        return outcome;
    }
    std::shared_ptr<Outcome> stop()
    {
        auto outcome = std::make_shared<Outcome>();
        launch(m_lifecycle->stop(), outcome);
        return outcome;
    }
    void settleStart(bool succeeded)
    {
        // The native start may be reached only after a turn of the event loop, so wait for its
        // promise before settling it.
        ASSERT_TRUE(pumpUntil([&] { return m_start != nullptr; }));
        // The result goes in before finish(), because finishing resumes the waiting coroutine,
        // which then reads it.
        m_start->addResult(succeeded);
        m_start->finish();
    }

    std::shared_ptr<MirrorCaptureLifecycle> m_lifecycle;
    // Null until startNative has run.
    std::shared_ptr<QPromise<bool>> m_start;
    // Written without a lock, so the injected operations are expected on the test's thread.
    QStringList m_log;
};

// Inheriting the rig gives each test body one lifecycle to call directly; a test that needs a
// second, fresh one declares another LifecycleRig.
class MirrorCaptureLifecycleTest : public ::testing::Test, public LifecycleRig {};

TEST_F(MirrorCaptureLifecycleTest, AStartThatSucceedsRunsUntilTheStop)
{
    const auto first = start();
    const auto second = start(); // joins the same start
    // One answer settles both callers, and the log below has a single startNative: the second
    // start did not begin a capture of its own.
    settleStart(true);
    ASSERT_TRUE(pumpUntil([&] { return first->done && second->done; }));
    EXPECT_EQ(first->result, u"ok"_s);
    EXPECT_EQ(second->result, u"ok"_s);
    const auto stopped = stop();
    ASSERT_TRUE(pumpUntil([&] { return stopped->done; })) << m_log.join(u","_s).toStdString();
    // The stop first takes access away, then ends the encoder, and only then the system capture.
    EXPECT_EQ(m_log, (QStringList {u"startNative"_s, u"started"_s, u"revoke"_s, u"stopWriter"_s, u"stopNative"_s}));
}

TEST_F(MirrorCaptureLifecycleTest, AStopBeforeAnyStartNeverTouchesTheSystemCapture)
{
    const auto stopped = stop();
    ASSERT_TRUE(pumpUntil([&] { return stopped->done; })) << m_log.join(u","_s).toStdString();
    // A stop is final: a later start is answered with a cancellation instead of opening the
    // capture again.
    const auto late = start();
    ASSERT_TRUE(pumpUntil([&] { return late->done; }));
    EXPECT_EQ(late->result, u"cancelled"_s);
    // Neither startNative nor stopNative appears: what never started is not stopped, though the
    // session is still revoked and the writer stopped.
    EXPECT_EQ(m_log, (QStringList {u"revoke"_s, u"stopWriter"_s}));

    // A stop in the same turn as the start: the start never reaches the system either.
    LifecycleRig other;
    const auto started = other.start();
    // No events run between the two calls, so the stop overtakes the start before it has called
    // startNative.
    const auto stopping = other.stop();
    ASSERT_TRUE(pumpUntil([&] { return started->done && stopping->done; }));
    EXPECT_EQ(started->result, u"cancelled"_s);
    EXPECT_EQ(other.m_log, (QStringList {u"revoke"_s, u"stopWriter"_s}));
}

TEST_F(MirrorCaptureLifecycleTest, AStopDuringTheStartClosesAtOnceAndStopsTheCaptureOnceItStarted)
{
    const auto started = start();
    // Makes sure that the native start is really pending; an earlier stop would be the case of the
    // test above.
    ASSERT_TRUE(pumpUntil([&] { return m_start != nullptr; }));
    const auto first = stop();
    // The second stop joins the teardown of the first, which is why revoke and stopWriter appear
    // once each below. The log is compared before any event runs, so both happened within the
    // calls to stop().
    const auto second = stop();
    // The broadcast closes and the encoder stops while the system is still starting.
    EXPECT_EQ(m_log, (QStringList {u"startNative"_s, u"revoke"_s, u"stopWriter"_s}));
    // Even after a turn of the event loop neither stop may finish, because the capture the system
    // is still opening has to be stopped first.
    QCoreApplication::processEvents();
    EXPECT_FALSE(first->done || second->done || started->done);
    // The start succeeds too late. Its caller still gets a cancellation, and stopNative follows
    // "started", so the capture is not left running.
    settleStart(true);
    ASSERT_TRUE(pumpUntil([&] { return started->done && first->done && second->done; }));
    EXPECT_EQ(started->result, u"cancelled"_s);
    EXPECT_EQ(m_log,
              (QStringList {u"startNative"_s, u"revoke"_s, u"stopWriter"_s, u"started"_s, u"stopNative"_s}));
}

TEST_F(MirrorCaptureLifecycleTest, AFailedStartTearsDownAndReportsItsError)
{
    const auto started = start();
    settleStart(false);
    ASSERT_TRUE(pumpUntil([&] { return started->done; }));
    EXPECT_EQ(started->result, u"The screen could not be captured."_s);
    // There is no stopNative, because a start that failed left no running capture to stop.
    EXPECT_EQ(m_log, (QStringList {u"startNative"_s, u"start failed"_s, u"revoke"_s, u"stopWriter"_s}));
    const auto stopped = stop(); // the same teardown, nothing more
    ASSERT_TRUE(pumpUntil([&] { return stopped->done; })) << m_log.join(u","_s).toStdString();
    // Still the four entries from above: the later stop finds the teardown done and repeats none
    // of it.
    EXPECT_EQ(m_log.size(), 4);
}

TEST_F(MirrorCaptureLifecycleTest, ACallerThatGivesUpStartsTheTeardownWhileTheStartIsPending)
{
    std::stop_source cancel;
    const auto started = start(cancel.get_token());
    ASSERT_TRUE(pumpUntil([&] { return m_start != nullptr; }));
    // request_stop() runs its callbacks on the thread that calls it, here one that is not the
    // test's. It is joined at once, and the pump below then gives the teardown its turn on this
    // thread.
    std::thread([&] { cancel.request_stop(); }).join(); // from another thread
    ASSERT_TRUE(pumpUntil([&] { return m_log.contains(u"stopWriter"_s); }));
    EXPECT_TRUE(m_lifecycle->isStopping());
    // The caller is not answered yet although the teardown has begun: its start ends only when the
    // native start does.
    EXPECT_FALSE(started->done);
    settleStart(true);
    ASSERT_TRUE(pumpUntil([&] { return started->done; }));
    EXPECT_EQ(started->result, u"cancelled"_s);
    EXPECT_EQ(m_log,
              (QStringList {u"startNative"_s, u"revoke"_s, u"stopWriter"_s, u"started"_s, u"stopNative"_s}));

    // Already cancelled: no start at all.
    LifecycleRig other;
    std::stop_source given;
    given.request_stop();
    const auto refused = other.start(given.get_token());
    ASSERT_TRUE(pumpUntil([&] { return refused->done; }));
    EXPECT_EQ(refused->result, u"cancelled"_s);
    // A token that was already cancelled still leads through the teardown, so the session does not
    // stay open for a broadcast that will never come.
    EXPECT_EQ(other.m_log, (QStringList {u"revoke"_s, u"stopWriter"_s}));
}

// ---- System sound ------------------------------------------------------------------------

TEST(MirrorSystemAudioTest, BlocksStayContiguousUntilTheyDriftMoreThanOneAACFrame)
{
    constexpr qint64 ms = 1000000;
    // 480 frames at 48000 per second last 10 ms.
    const qint64 block = 10 * ms; // 480 frames
    // The first block is placed by its estimate: read time, less latency, less its length.
    EXPECT_EQ(MirrorSystemAudio::blockTime(std::nullopt, 1000 * ms, 30 * ms, 480), 960 * ms);
    struct Case {
        qint64 estimateOffset; // the estimate's distance from the contiguous time
        bool reanchored;
    };
    // An AAC frame has 1024 samples, 21.33 ms at 48000 per second. An estimate up to 21 ms off in
    // either direction is therefore taken as jitter and ignored, while 22 and -40 ms move the
    // block to its estimate.
    for (const Case c : {Case {0, false}, Case {5 * ms, false}, Case {-21 * ms, false}, Case {22 * ms, true},
                         Case {-40 * ms, true}}) {
        const qint64 contiguous = 970 * ms;
        // Built backwards from the wanted estimate by adding the latency and the block's length
        // that blockTime() takes off again. An offset of 22 ms gives a read time of 1032 ms, so
        // the estimate is 992 ms.
        const qint64 read = contiguous + c.estimateOffset + 30 * ms + block;
        const qint64 placed = MirrorSystemAudio::blockTime(contiguous, read, 30 * ms, 480);
        // With 22 ms the block moves to 992 ms; with -21 ms the estimate is 949 ms and the block
        // stays at 970 ms, directly after the one before.
        EXPECT_EQ(placed, c.reanchored ? contiguous + c.estimateOffset : contiguous) << c.estimateOffset;
    }
}

// The capture's own BGRX to NV12 conversion: BT.709 video range, as libswscale converts it.
TEST(MirrorSystemAudioTest, ASoundServerThatGoesAwayWhileRecordingIsReportedOnce)
{
    test::PulseNullSink sound;
    ASSERT_TRUE(sound.start()) << sound.error().toStdString();
    // Atomic because the callbacks count on the recorder's thread while the test polls. Both
    // counters are shared by the two recorders and declared before them, so they outlive them.
    std::atomic<int> blocks {0};
    std::atomic<int> lost {0};
    {
        // Stopped first: nothing is reported.
        MirrorSystemAudio audio([&](MirrorAudioBlock) { ++blocks; }, [&] { ++lost; });
        audio.start();
        // A delivered block proves that recording is under way, so the stop that follows ends a
        // working stream.
        ASSERT_TRUE(pumpUntil([&] { return blocks > 0; }));
        audio.stop();
    }
    MirrorSystemAudio audio([&](MirrorAudioBlock) { ++blocks; }, [&] { ++lost; });
    audio.start();
    sound.stop(); // the server ends while we record
    EXPECT_TRUE(pumpUntil([&] { return lost > 0; }));
    audio.stop();
    // Read after the stop, so the total covers the whole life of both recorders: none for the one
    // stopped first and one for the lost server.
    EXPECT_EQ(lost, 1);
}

TEST(MirrorIdleRuleTest, OnlyAnUnchangedTrackedSourceWithAStillPointerIsIdle)
{
    using Pointer = std::optional<std::pair<QPoint, uint32_t>>;
    // The pointer's position together with a number that changes with its shape.
    const Pointer here {{QPoint(10, 10), 1}};
    MirrorIdleRule rule;
    EXPECT_FALSE(rule.idle(true, std::nullopt)) << "nothing delivered yet";
    // The order for each grab is taking() before it and delivered() after it, with the pointer
    // that was drawn in. Only then is there a picture to compare against.
    rule.taking();
    rule.delivered(here);
    EXPECT_TRUE(rule.idle(true, here));
    EXPECT_FALSE(rule.idle(false, here)) << "a source that reports no changes is always grabbed";
    EXPECT_FALSE(rule.idle(true, Pointer {{QPoint(11, 10), 1}})) << "the pointer moved";
    EXPECT_FALSE(rule.idle(true, Pointer {{QPoint(10, 10), 2}})) << "the pointer changed its shape";
    EXPECT_TRUE(rule.idle(true, std::nullopt)) << "a pointer not drawn in does not count";
    // A change reported by the source ends the idle state even though the pointer is the same as
    // before.
    rule.changed();
    EXPECT_FALSE(rule.idle(true, here));
    rule.taking();
    // taking() had already claimed the change. Without retry() a failed grab would lose it, and
    // the old picture would stay until the next change.
    rule.retry(); // the grab failed
    EXPECT_FALSE(rule.idle(true, here));
}

TEST(MirrorFramePoolTest, AFrameIsFreeOnceNobodyHoldsItAndPicturesAreFittedWithBlackAround)
{
    // Frames of 64 x 36 from a pool of two buffers.
    MirrorFramePool pool(64, 36, 2);
    EXPECT_EQ(pool.stride(), 64);
    QByteArray* first = pool.freeBuffer();
    ASSERT_NE(first, nullptr);
    std::vector<uint8_t> white(32 * 36 * 4, 0xff);
    pool.fit(white.data(), 32, 36, 32 * 4, *first);
    // The frame shares the buffer's bytes instead of copying them, which is how the pool can tell
    // that the buffer is still in use.
    std::optional<MirrorVideoFrame> held = pool.picture(*first, 5);
    ASSERT_TRUE(held->hasImage());
    // A 32 x 36 picture in a 64 x 36 frame: white in the middle, black on each side.
    const auto* luma = reinterpret_cast<const uint8_t*>(held->planes.constData());
    // Both heights are 36, so the picture keeps its size and sits centred in columns 16 to 47.
    // Columns 0 and 63 are black, 16 in video range, and column 32 is white, 235.
    EXPECT_EQ(luma[0], 16);
    EXPECT_EQ(luma[32], 235);
    EXPECT_EQ(luma[63], 16);
    QByteArray* second = pool.freeBuffer();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    const MirrorVideoFrame alsoHeld = pool.picture(*second, 6);
    // With both buffers held the pool returns null instead of growing, so a caller has to do
    // without a buffer for that picture.
    EXPECT_EQ(pool.freeBuffer(), nullptr) << "both frames are still on their way";
    held.reset(); // the encoder let go of the first frame
    EXPECT_EQ(pool.freeBuffer(), first);

    // A status frame tells that nothing new was drawn; it carries a time but no picture.
    const MirrorVideoFrame status = pool.status(MirrorFrameStatus::idle, 7);
    EXPECT_FALSE(status.hasImage());
    EXPECT_EQ(status.status, int(MirrorFrameStatus::idle));
}

// PipeWire may hand RGBx or RGBA (red first in memory) instead of BGRx: the same colours come
// out, at the frame's own size and scaled into it, whatever the fourth byte holds.
TEST(MirrorFramePoolTest, RedFirstPicturesGiveTheSameColours)
{
    struct Colour {
        const char* name;
        uint8_t r, g, b;
        int y, cb, cr;
    };
    // Expected values in BT.709 video range. For red, luma is 16 + 219 x 0.2126 = 62.6, rounded to
    // 63, and Cr reaches its upper limit of 128 + 112 = 240.
    const Colour colours[] = {
        {"red", 0xff, 0, 0, 63, 102, 240}, {"green", 0, 0xff, 0, 173, 42, 26}, {"blue", 0, 0, 0xff, 32, 240, 118}};
    for (const Colour& colour : colours) {
        // The fourth byte is padding or opacity depending on the format, so neither extreme may
        // change the colours.
        for (const uint8_t fourth : {uint8_t(0), uint8_t(0xff)}) {
            // 16 x 8 fills the frame exactly; 32 x 16 has to be halved, so the scaling path is
            // checked for the byte order too.
            for (const int sourceWidth : {16, 32}) { // the frame's size, then twice as large
                SCOPED_TRACE(std::string(colour.name) + " fourth byte " + std::to_string(fourth) + " width "
                             + std::to_string(sourceWidth));
                const int sourceHeight = sourceWidth / 2;
                std::vector<uint8_t> pixels;
                for (int index = 0; index < sourceWidth * sourceHeight; ++index)
                    pixels.insert(pixels.end(), {colour.r, colour.g, colour.b, fourth});
                MirrorFramePool pool(16, 8, 1);
                QByteArray* buffer = pool.freeBuffer();
                ASSERT_NE(buffer, nullptr);
                // The last argument says that red comes first. If it were ignored, red would come
                // out as blue: luma 32 instead of 63 and Cb 240 instead of 102.
                pool.fit(pixels.data(), sourceWidth, sourceHeight, sourceWidth * 4, *buffer, true);
                const auto* luma = reinterpret_cast<const uint8_t*>(buffer->constData());
                // The chroma plane of NV12 follows the eight luma rows directly.
                const uint8_t* chroma = luma + qsizetype(pool.stride()) * 8;
                EXPECT_NEAR(luma[4 * pool.stride() + 8], colour.y, 2);
                // Chroma has half as many rows, with Cb and Cr side by side, so row 2, bytes 8 and
                // 9 belong to the luma pixel checked above at row 4, column 8.
                EXPECT_NEAR(chroma[2 * pool.stride() + 8], colour.cb, 2);
                EXPECT_NEAR(chroma[2 * pool.stride() + 9], colour.cr, 2);
            }
        }
    }
}

TEST(MirrorPictureConversionTest, GivesBT709VideoRangeAsTheGeneralScalerDoes)
{
    struct Colour {
        const char* name;
        uint32_t bgrx;
        int y, cb, cr;
    };
    // Each number reads 0xRRGGBB, which a little-endian machine stores as blue, green, red and an
    // unused byte. Grey 0x80 gives 16 + 219 x 128 / 255 = 125.9, so 126.
    const Colour colours[] = {
        {"black", 0x000000, 16, 128, 128}, {"white", 0xffffff, 235, 128, 128}, {"grey", 0x808080, 126, 128, 128},
        {"red", 0xff0000, 63, 102, 240},   {"green", 0x00ff00, 173, 42, 26},   {"blue", 0x0000ff, 32, 240, 118},
    };
    for (const Colour& colour : colours) {
        const std::vector<uint32_t> pixels(4 * 2, colour.bgrx);
        // A 4 x 2 picture has eight luma bytes and one chroma row of two Cb and Cr pairs.
        std::vector<uint8_t> luma(4 * 2), chroma(4);
        convertBgrxToNv12(reinterpret_cast<const uint8_t*>(pixels.data()), 4, 2, 16, luma.data(), 4, chroma.data(), 4);
        SCOPED_TRACE(colour.name);
        EXPECT_NEAR(luma[0], colour.y, 1);
        // The last pixel is checked as well as the first, so both rows must have been written.
        EXPECT_NEAR(luma[7], colour.y, 1);
        EXPECT_NEAR(chroma[0], colour.cb, 1);
        EXPECT_NEAR(chroma[1], colour.cr, 1);
    }

    // A picture of random 2x2 blocks (so both sample chroma alike), wider than any vector and
    // with a stride that is not the width: within one step of libswscale everywhere.
    const int width = 198, height = 64, stride = 208 * 4, target = 256;
    // Ten pixels of padding end each row; filled with 0xAB, they would disturb the comparison if
    // they were taken for picture.
    std::vector<uint8_t> pixels(size_t(stride) * height, 0xAB);
    // A fixed start value gives the same picture on every run, so a failure can be repeated.
    uint32_t seed = 12345;
    for (int y = 0; y < height; y += 2)
        for (int x = 0; x < width; x += 2) {
            // Unsigned arithmetic wraps around at 32 bits by definition, which this generator
            // relies on.
            seed = seed * 1664525u + 1013904223u;
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx)
                    std::memcpy(pixels.data() + size_t(y + dy) * stride + size_t(x + dx) * 4, &seed, 4);
        }
    // Luma takes 256 x 64 bytes and chroma half as much, in one buffer of 24576. It starts as
    // zeros so that a write beyond the picture's width can be seen at the end.
    std::vector<uint8_t> ours(size_t(target) * height * 3 / 2, 0), theirs(ours.size(), 0);
    convertBgrxToNv12(pixels.data(), width, height, stride, ours.data(), target, ours.data() + target * height, target);
    SwsContext* scaler = sws_getContext(width, height, AV_PIX_FMT_BGR0, width, height, AV_PIX_FMT_NV12, SWS_POINT,
                                        nullptr, nullptr, nullptr);
    ASSERT_TRUE(scaler);
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // swscale would otherwise convert with its default BT.601 coefficients. The 1 marks full-range
    // RGB input and the 0 video-range output; 1 << 16 is 1.0 in fixed point, so contrast and
    // saturation stay unchanged.
    sws_setColorspaceDetails(scaler, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    const uint8_t* sourcePlanes[1] = {pixels.data()};
    const int sourceStrides[1] = {stride};
    uint8_t* targetPlanes[2] = {theirs.data(), theirs.data() + target * height};
    const int targetStrides[2] = {target, target};
    sws_scale(scaler, sourcePlanes, sourceStrides, 0, height, targetPlanes, targetStrides);
    sws_freeContext(scaler);
    int worst = 0;
    // One loop covers both planes, 64 luma rows and then 32 chroma rows, because an NV12 chroma
    // row of 99 pairs is also 198 bytes wide.
    for (int row = 0; row < height * 3 / 2; ++row)
        for (int x = 0; x < width; ++x)
            worst = std::max(worst, std::abs(int(ours[size_t(row) * target + x]) - int(theirs[size_t(row) * target + x])));
    EXPECT_LE(worst, 1);
    // Byte 198 is the first one after the first row's picture, where a conversion working in whole
    // vectors would spill over.
    EXPECT_EQ(ours[width], 0) << "nothing is written past the width";
}

} // namespace
} // namespace corvane
