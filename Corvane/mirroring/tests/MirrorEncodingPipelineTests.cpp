/*
 * Checks how captured pictures and sound become timed, encoded fragments. The arithmetic of
 * placing audio and choosing fragment lengths is tested directly. The pipeline is then driven with
 * a recording writer, a hand-moved clock and manual ticks, so exact output times and error
 * sentences can be compared. The last group runs the real encoder and inspects its output with
 * ffprobe, ffmpeg or the session itself. Tests hand work to the pipeline through its queue's
 * blocking sync call, and a picture has to arrive before sound, because the first picture sets
 * time zero for both.
 */
#include "Corvane/mirroring/MirrorAudioTimeline.h"
#include "Corvane/mirroring/MirrorBrowserStream.h"
#include "Corvane/mirroring/MirrorCaptureError.h"
#include "Corvane/mirroring/MirrorEncodingPipeline.h"
#include "Corvane/mirroring/MirrorSession.h"
#include "Corvane/mirroring/tests/MirrorTesting.h"
#include "Corvane/server/PollQueue.h"

#include "tests/support/MediaFixtures.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

namespace corvane {
namespace {

using namespace Qt::Literals::StringLiterals;
using Placement = MirrorAudioTimeline::Placement;

constexpr qint64 second = 1000000000;
// Expected output positions in these tests count from 0, so a non-zero base shows that the
// pipeline subtracts the time of the first picture instead of passing capture times through.
constexpr qint64 base = 5 * second; // capture times start here (monotonic clock)

// A block's output position is its source frame plus the adjustment, and whatever lies before
// `after` is cut from its front. With source 1000, count 1024 and after 1500, the block spans 1000
// to 2024, so 500 frames are skipped and 524 remain. A block with nothing left gives no placement.
TEST(MirrorAudioTimelineTest, PlacesBlocksAfterWrittenAudioAndThePrimedSilence)
{
    struct Case {
        qint64 adjustment, source, count, after;
        std::optional<Placement> expected;
    };
    // The columns are adjustment, source, count and after, in 48 kHz frames. A Placement holds the
    // output frame, the frames to skip in the block and the frames to write. In the third row the
    // block starts at 4000 - 4800 = -800, so 800 frames are skipped and 1024 - 800 = 224 land at
    // 0.
    const Case cases[] = {
        {4800, 0, 1024, 4800, Placement {4800, 0, 1024}},    // 100 ms later: after the silence
        {-4800, 0, 1024, 0, std::nullopt},                   // 100 ms earlier: wholly before 0
        {-4800, 4000, 1024, 0, Placement {0, 800, 224}},     // cut to what lies after 0
        {0, 1000, 1024, 1500, Placement {1500, 500, 524}},   // never overlaps written audio
        {0, 1000, 1024, 2024, std::nullopt},                 // wholly written already
        {0, 3000, 1024, 1024, Placement {3000, 0, 1024}},    // a gap stays a gap
        {0, 0, 0, 0, std::nullopt},                          // empty block
        {4800, INT64_MAX - 10, 1024, 0, std::nullopt},       // overflow
    };
    for (const Case& c : cases) {
        const MirrorAudioTimeline timeline {c.adjustment};
        EXPECT_EQ(timeline.placement(c.source, c.count, c.after), c.expected)
            << c.adjustment << " " << c.source << " " << c.after;
    }
    // 900 ms would be 43,200 frames, but 24,000 are expected, which is 500 ms at 48 frames a
    // millisecond: large adjustments are clamped. -100 ms is within the range and converts
    // exactly.
    EXPECT_EQ(MirrorAudioTimeline::fromMilliseconds(900).adjustmentFrames, 24000);
    EXPECT_EQ(MirrorAudioTimeline::fromMilliseconds(-100).adjustmentFrames, -4800);
}

TEST(MirrorEncodingPipelineSettingsTest, FragmentLengthRateAndPreset)
{
    struct Case {
        bool browser, motion;
        int fps, frames;
    };
    // Without motion detail a fragment lasts about 67 ms at either rate (2/30 or 4/60 s). With it,
    // a fragment lasts half a second for the browser (15/30, 30/60) and about a quarter of a
    // second otherwise (8/30 = 267 ms, 15/60 = 250 ms).
    for (const Case c : {Case {false, false, 30, 2}, Case {true, false, 60, 4}, Case {true, true, 30, 15},
                         Case {true, true, 60, 30}, Case {false, true, 30, 8}, Case {false, true, 60, 15}}) {
        MirrorOptions options;
        options.browser = c.browser;
        options.favorMotionDetail = c.motion;
        options.fps = c.fps;
        EXPECT_EQ(MirrorEncodingPipeline::segmentFrames(options), c.frames) << c.browser << c.motion << c.fps;
    }
    MirrorOptions options;
    // The first check leaves fps at its default and the second sets 60, so each expected bit rate
    // belongs to one pair of quality and rate.
    options.quality = MirrorQuality::ultraHD;
    EXPECT_EQ(MirrorEncodingPipeline::bitRate(options), 18000000);
    options.fps = 60;
    options.quality = MirrorQuality::fullHD;
    EXPECT_EQ(MirrorEncodingPipeline::bitRate(options), 10000000);
}

// NV12 of one grey level (the luma), neutral chroma.
MirrorVideoFrame frame(qint64 time, int width = 320, int height = 180, int luma = 60,
                       MirrorFrameStatus status = MirrorFrameStatus::complete)
{
    MirrorVideoFrame picture;
    picture.width = width;
    picture.height = height;
    picture.stride = width;
    // NV12 stores a full-size luma plane followed by one plane of interleaved chroma at half
    // resolution both ways, which takes width * height / 2 bytes: 320 x 180 gives 57,600 + 28,800.
    // The stride equals the width, so rows have no padding and tests can address a pixel as row *
    // width + column.
    picture.planes = QByteArray(width * height, char(luma)) + QByteArray(width * (height / 2), char(128));
    picture.time = time;
    picture.status = int(status);
    return picture;
}

// Samples are interleaved stereo, so a block of `frames` frames holds twice as many floats. The
// level fills both channels, and a non-zero level lets a test tell captured sound from the
// pipeline's own silence.
MirrorAudioBlock block(qint64 time, qint64 frames, float level = 0.0f)
{
    MirrorAudioBlock sound;
    sound.time = time;
    sound.samples = QList<float>(2 * frames, level);
    return sound;
}

// A writer that records what reaches it and fails where the test says.
struct RecordingWriter final : MirrorSampleWriter {
    struct Audio {
        qint64 outputFrame, frames;
        float first;
    };
    // The log lives outside the writer because the pipeline owns the writer, while the test has to
    // set the failure switches beforehand and read the records afterwards. Both sides hold it
    // through a shared pointer.
    struct Log {
        std::vector<qint64> video;
        std::vector<Audio> audio;
        // failNow makes status() report a failure although no append has failed, so a test can
        // break the writer between two appends. The other fail switches act inside start,
        // appendVideo or appendAudio.
        bool failStart = false, failVideo = false, failAudio = false, failNow = false, audioOn = true;
        // Without a value the media fragment is handed over with no duration, which is how the
        // browser route is brought to refuse it.
        std::optional<double> mediaDuration = 1.0 / 30; // of the fragment each frame completes
    };
    std::shared_ptr<Log> log;
    Status state = Status::created;
    SegmentHandler handler;

    explicit RecordingWriter(std::shared_ptr<Log> log) : log(std::move(log)) {}
    void setSegmentHandler(SegmentHandler h) override { handler = std::move(h); }
    bool hasAudio() const override { return log->audioOn; }
    bool start() override
    {
        if (log->failStart)
            return false;
        // The initialization segment is handed out from inside start(), before any picture is
        // appended. The handler must therefore be set by then, and whatever it does with the
        // segment happens while start() is still running.
        state = Status::writing;
        if (handler)
            handler(MirrorSegment {MirrorSegment::Type::initialization, "init", std::nullopt});
        return true;
    }
    Status status() const override { return log->failNow ? Status::failed : state; }
    // Being ready depends only on the state, and for audio also on audioOn, so this writer never
    // asks the pipeline to wait for room.
    bool videoReady() const override { return state == Status::writing; }
    bool audioReady() const override { return state == Status::writing && log->audioOn; }
    bool appendVideo(const MirrorVideoFrame&, qint64 time) override
    {
        if (log->failVideo) {
            // The state changes along with the false return, so a later status() call agrees with
            // the failed append.
            state = Status::failed;
            return false;
        }
        // Every appended picture completes a fragment of its own, which lets a single picture
        // exercise the whole path to the transport or the browser stream.
        log->video.push_back(time);
        if (handler)
            handler(MirrorSegment {MirrorSegment::Type::media, "fragment", log->mediaDuration});
        return true;
    }
    bool appendAudio(qint64 outputFrame, const float* samples, qint64 frames) override
    {
        if (log->failAudio) {
            state = Status::failed;
            return false;
        }
        // Only the first left sample is kept. That is enough to tell silence (0.0) from captured
        // sound (0.5 in the placement test), but it requires a block of at least one frame.
        log->audio.push_back({outputFrame, frames, samples[0]});
        return true;
    }
    void cancel() override { state = Status::cancelled; }
};

// Collects failure sentences in the order they are reported. The handler captures `this`, so the
// object must outlive every pipeline that was given its handler. The mutex covers reports that
// come from another thread than the test's.
struct Failures {
    std::mutex lock;
    QStringList texts;
    MirrorEncodingPipeline::FailureHandler handler()
    {
        return [this](const QString& text) {
            std::lock_guard guard(lock);
            texts.append(text);
        };
    }
};

class MirrorPipelineTimelineTest : public ::testing::Test {
protected:
    // Builds a pipeline with no real encoder, remuxer or timer. The writer factory copies the
    // current `log` pointer, so a test that replaces `log` must do so before calling make(). The
    // transport factory returns null, and with the timer off nothing is repeated or filled until
    // the test calls tick().
    std::shared_ptr<MirrorEncodingPipeline> make(MirrorOptions options = {})
    {
        session = MirrorSession::create(u"host"_s, std::nullopt, false, options.browser);
        MirrorEncodingPipeline::Environment environment;
        environment.writer = [log = log](const MirrorWriterSettings&) { return std::make_unique<RecordingWriter>(log); };
        environment.clock = [clock = clock] { return clock->load(); };
        environment.transport = [](auto&&...) { return std::unique_ptr<MirrorSegmentTransport>(); };
        environment.timer = false;
        return MirrorEncodingPipeline::create(session, 320, 180, options, failures.handler(), environment);
    }
    // sync returns after the work has run, so lambdas may capture locals by reference and the log
    // can be read straight afterwards.
    void onQueue(MirrorEncodingPipeline& pipeline, const std::function<void()>& work) { pipeline.queue().sync(work); }
    void advance(qint64 nanoseconds) { clock->fetch_add(nanoseconds); }

    std::shared_ptr<RecordingWriter::Log> log = std::make_shared<RecordingWriter::Log>();
    // The clock starts at 100 s while capture times start at 5 s. The two are unrelated here, so a
    // tick can get a sensible video position only from the time elapsed on the clock, not from its
    // absolute value.
    std::shared_ptr<std::atomic<qint64>> clock = std::make_shared<std::atomic<qint64>>(100 * second);
    std::shared_ptr<MirrorSession> session;
    Failures failures;
};

TEST_F(MirrorPipelineTimelineTest, AudioIsPlacedByTheAdjustment)
{
    struct Case {
        int milliseconds;
        std::vector<RecordingWriter::Audio> expected;
    };
    // Blocks at source frames −1,024 (before the first frame), 0 and 4,000, each 1,024 long.
    const Case cases[] = {
        {0, {{0, 1024, 0.5f}, {4000, 1024, 0.5f}}},
        {100, {{0, 4800, 0.0f}, {4800, 1024, 0.5f}, {8800, 1024, 0.5f}}}, // 100 ms of silence first
        {-100, {{0, 224, 0.5f}}},                                         // the first 100 ms cut
    };
    for (const Case& c : cases) {
        // Replaced before make(), so each case records into an empty log and not into the one the
        // previous pipeline used.
        log = std::make_shared<RecordingWriter::Log>();
        MirrorOptions options;
        options.audioOffsetMilliseconds = c.milliseconds;
        auto pipeline = make(options);
        onQueue(*pipeline, [&] {
            // With no picture received yet there is no time zero to place sound against. If this
            // block were kept, the result would have one record more than expected.
            pipeline->receiveAudio(block(base - 1024 * second / 48000, 1024, 0.5f)); // dropped: no frame yet
            pipeline->receiveSample(frame(base));
            pipeline->receiveAudio(block(base, 1024, 0.5f));
            // 4000 frames truncate to 83,333,333 ns, which is 3,999.99998 frames when converted
            // back. The expected 4000 therefore relies on rounding to the nearest frame. With 100
            // ms added it becomes 8800; with 100 ms removed it starts at -800 and leaves 224
            // frames at 0.
            pipeline->receiveAudio(block(base + 4000 * second / 48000, 1024, 0.5f));
        });
        ASSERT_EQ(log->audio.size(), c.expected.size()) << c.milliseconds;
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(log->audio[i].outputFrame, c.expected[i].outputFrame) << c.milliseconds << " #" << i;
            EXPECT_EQ(log->audio[i].frames, c.expected[i].frames) << c.milliseconds << " #" << i;
            EXPECT_EQ(log->audio[i].first, c.expected[i].first) << c.milliseconds << " #" << i;
        }
        pipeline->cancel();
        EXPECT_TRUE(failures.texts.isEmpty());
    }
}

TEST_F(MirrorPipelineTimelineTest, SilenceFillsQuietAudioInWholeBlocksBehindTheVideo)
{
    auto pipeline = make();
    onQueue(*pipeline, [&] { pipeline->receiveSample(frame(base)); });
    qint64 position = 0;
    for (int tick = 0; tick < 30; ++tick) {
        // One tick is a thirtieth of a second, or about 1600 audio frames. `position` is increased
        // by the same truncated step as the clock, so the limit below is worked out from the time
        // the pipeline sees.
        advance(second / 30);
        position += second / 30;
        const size_t before = log->audio.size();
        onQueue(*pipeline, [&] { pipeline->tick(); });
        // One tick may add at most four blocks, so silence is written in bounded portions even
        // when more is missing.
        EXPECT_LE(log->audio.size() - before, 4u) << "tick " << tick;
        // Walks the whole log again after each tick: blocks must be 1024 frames long and follow
        // one another from 0 without gap or overlap. At the end expectedNext is the end of the
        // written silence.
        qint64 expectedNext = 0;
        for (const auto& audio : log->audio) {
            EXPECT_EQ(audio.frames, 1024);
            EXPECT_EQ(audio.outputFrame, expectedNext);
            expectedNext += 1024;
        }
        // Never nearer than 100 ms to the video position.
        EXPECT_LE(expectedNext, std::max<qint64>(0, position * 48000 / second - 4800)) << "tick " << tick;
    }
    // After a second the silence has caught up to within a block of the 100 ms lead.
    EXPECT_GE(qint64(log->audio.size()) * 1024, 48000 - 4800 - 1024 - 1600);

    // Captured audio that keeps arriving stops the fill.
    const size_t filled = log->audio.size();
    onQueue(*pipeline, [&] {
        // The block belongs at frame 48,000 and is written there, leaving a gap after the silence.
        // The written audio then ends at 48,480, beyond the 49,600 - 4,800 = 44,800 that the lead
        // allows at the next tick, so that tick has nothing to fill and the log grows by one
        // record.
        pipeline->receiveAudio(block(base + second, 480, 0.25f));
        advance(second / 30);
        pipeline->tick();
    });
    ASSERT_EQ(log->audio.size(), filled + 1);
    EXPECT_EQ(log->audio.back().outputFrame, 48000);
    pipeline->cancel();
}

TEST_F(MirrorPipelineTimelineTest, StillScreenRepeatsFromTwoIntervalsNeverTwiceAtOneTime)
{
    auto pipeline = make(); // 30 fps: 3,000 ticks of 1/90,000 s a frame
    onQueue(*pipeline, [&] {
        pipeline->receiveSample(frame(base));
        advance(second / 30);
        pipeline->receiveSample(frame(base + second / 30));
        // The extra 1000 ns matter because second / 30 is truncated. Three such steps make
        // 99,999,999 ns, just short of 9000 ticks of the 90 kHz scale; with the addition the next
        // step reaches 100,000,999 ns, just past it.
        advance(second / 30 + 1000); // one interval after the last capture: no repeat
        pipeline->tick();
    });
    EXPECT_EQ(log->video, (std::vector<qint64> {0, 3000}));
    onQueue(*pipeline, [&] {
        // The repeat gets the time slot of the present moment, 9000, not the one after the last
        // picture. Slot 6000 stays empty, which is valid because each picture carries its own
        // time.
        advance(second / 30); // two intervals: the last frame again, at the frame-rate grid
        pipeline->tick();
        pipeline->tick(); // same time: not twice
    });
    EXPECT_EQ(log->video, (std::vector<qint64> {0, 3000, 9000}));
    onQueue(*pipeline, [&] {
        // A capture at the time of the repeat is not appended again; a later one is.
        pipeline->receiveSample(frame(base + 3 * second / 30));
        pipeline->receiveSample(frame(base + 4 * second / 30));
        pipeline->receiveSample(frame(base + 4 * second / 30)); // duplicate capture time
    });
    // The capture at 100 ms also maps to 9000, the time already taken by the repeat, so it is left
    // out and counted as dropped. The one at 133,333,333 ns rounds to 12000 and is appended once.
    EXPECT_EQ(log->video, (std::vector<qint64> {0, 3000, 9000, 12000}));
    // Drops count captured frames only: the one the repeat covered, not repeats or duplicates.
    EXPECT_EQ(pipeline->droppedFrames(), 1);
    onQueue(*pipeline, [&] {
        advance(3 * second / 30); // still long enough for a repeat, but a newer frame waits
        // This call is made from work already running on the queue, so the new frame waits behind
        // it while tick() runs. A repeat now would be stamped at about 200 ms, slot 18000, and the
        // waiting frame at 15000 would then lie behind it. The tick must therefore hold back.
        pipeline->enqueueSample(frame(base + 5 * second / 30));
        pipeline->tick();
    });
    // Empty work that waits its turn: once it has run, the frame enqueued above has been handled
    // and the log can be compared.
    pipeline->queue().sync([] {});
    EXPECT_EQ(log->video, (std::vector<qint64> {0, 3000, 9000, 12000, 15000}));
    EXPECT_EQ(pipeline->droppedFrames(), 1);
    EXPECT_TRUE(failures.texts.isEmpty());
    pipeline->cancel();
    pipeline->cancel(); // the second has no effect
    // A picture that arrives after cancel() must leave the log as it was, at five entries.
    onQueue(*pipeline, [&] { pipeline->receiveSample(frame(base + second)); });
    EXPECT_EQ(log->video.size(), 5u);
}

// Runs each kind of failure through a fresh session and pipeline. `arrange` sets switches on the
// writer log or transport before the pipeline exists, and `act` then runs on the queue to provoke
// the failure. Two more failures follow, and still just the first sentence may be reported.
TEST_F(MirrorPipelineTimelineTest, EachFailureReportsExactlyOneSentence)
{
    struct Transport final : MirrorSegmentTransport {
        bool failStart = false, refuse = false;
        void start() override
        {
            if (failStart)
                throw std::runtime_error("ffmpeg would not launch");
        }
        bool submit(const QByteArray&) override { return !refuse; }
        void stop() override {}
    };
    struct Case {
        const char* name;
        std::function<void(RecordingWriter::Log&, Transport&)> arrange;
        std::function<void(MirrorEncodingPipeline&, MirrorOptions&)> act;
        QString text;
        bool browser = false;
    };
    const auto firstFrame = [](MirrorEncodingPipeline& p, MirrorOptions&) { p.receiveSample(frame(base)); };
    // Sends a complete picture first, so the stream is running when the picture with the tested
    // status arrives one second later.
    const auto status = [](MirrorFrameStatus s) {
        return [s](MirrorEncodingPipeline& p, MirrorOptions&) {
            p.receiveSample(frame(base));
            p.receiveSample(frame(base + second, 320, 180, 0, s));
        };
    };
    const Case cases[] = {
        {"blank", {}, status(MirrorFrameStatus::blank), MirrorEncodingPipeline::sourceGoneText},
        {"suspended", {}, status(MirrorFrameStatus::suspended), MirrorEncodingPipeline::sourceGoneText},
        {"stopped", {}, status(MirrorFrameStatus::stopped), MirrorEncodingPipeline::sourceGoneText},
        {"remuxer start", [](auto&, Transport& t) { t.failStart = true; }, firstFrame,
         u"Could not start the low-latency stream encoder: ffmpeg would not launch"_s},
        {"writer start", [](RecordingWriter::Log& l, auto&) { l.failStart = true; }, firstFrame,
         u"Could not start the video encoder."_s},
        {"video append", [](RecordingWriter::Log& l, auto&) { l.failVideo = true; }, firstFrame,
         u"Video encoding failed."_s},
        {"timer", {},
         [](MirrorEncodingPipeline& p, MirrorOptions&) {
             p.receiveSample(frame(base));
             p.tick();
         },
         u"Video encoder failed."_s},
        {"audio append", [](RecordingWriter::Log& l, auto&) { l.failAudio = true; },
         [](MirrorEncodingPipeline& p, MirrorOptions&) {
             p.receiveSample(frame(base));
             p.receiveAudio(block(base, 1024));
         },
         u"Audio encoding failed."_s},
        {"torn block", {},
         [](MirrorEncodingPipeline& p, MirrorOptions&) {
             p.receiveSample(frame(base));
             // One extra float makes 2049 samples, which cannot be split into whole stereo frames.
             // This block needs no trimming, so the error comes from the plain path.
             MirrorAudioBlock torn = block(base, 1024);
             torn.samples.append(0.0f);
             p.receiveAudio(torn);
         },
         u"Could not synchronize captured system audio."_s},
        {"torn trimmed block", {},
         [](MirrorEncodingPipeline& p, MirrorOptions&) {
             p.receiveSample(frame(base));
             p.receiveAudio(block(base, 1024));
             // This block covers source frames 512 to 1536, but audio up to 1024 is already
             // written, so 512 frames have to be cut from its front. The odd sample count is thus
             // met on the trimming path, which has its own sentence.
             MirrorAudioBlock torn = block(base + 512 * second / 48000, 1024);
             torn.samples.append(0.0f);
             p.receiveAudio(torn);
         },
         u"Could not align captured system audio."_s},
        {"remuxer behind", [](auto&, Transport& t) { t.refuse = true; }, firstFrame,
         MirrorEncodingPipeline::transportBehindText},
        {"browser refuses", [](RecordingWriter::Log& l, auto&) { l.mediaDuration.reset(); }, firstFrame, MirrorEncodingPipeline::browserSegmentText, true},
        {"capture stops", {},
         [](MirrorEncodingPipeline& p, MirrorOptions&) { p.streamDidStop(u"The display was disconnected."_s); },
         u"The display was disconnected."_s},
    };
    for (const Case& c : cases) {
        log = std::make_shared<RecordingWriter::Log>();
        Failures local;
        MirrorOptions options;
        options.browser = c.browser;
        session = MirrorSession::create(u"host"_s, std::nullopt, false, options.browser);
        auto transport = std::make_shared<Transport>();
        // Cases that need no preparation leave `arrange` empty, and calling an empty std::function
        // would throw.
        if (c.arrange)
            c.arrange(*log, *transport);
        MirrorEncodingPipeline::Environment environment;
        environment.writer = [&](const MirrorWriterSettings&) { return std::make_unique<RecordingWriter>(log); };
        environment.transport = [transport](auto&&...) {
            // The pipeline takes sole ownership of its transport, while the test holds the
            // arranged one in a shared pointer. This small wrapper can be given away and still
            // pass each call on to the shared object, so the switches set by `arrange` take
            // effect.
            struct Forward final : MirrorSegmentTransport {
                std::shared_ptr<Transport> t;
                void start() override { t->start(); }
                bool submit(const QByteArray& s) override { return t->submit(s); }
                void stop() override { t->stop(); }
            };
            auto forward = std::make_unique<Forward>();
            forward->t = transport;
            return forward;
        };
        environment.timer = false;
        auto pipeline = MirrorEncodingPipeline::create(session, 320, 180, options, local.handler(), environment);
        pipeline->queue().sync([&] {
            c.act(*pipeline, options);
            // The timer case first needs a tick with a healthy writer, which its `act` performs.
            // Only then is the writer made to report failure, so that the next tick is what
            // discovers it.
            if (QString::fromUtf8(c.name) == u"timer"_s) {
                log->failNow = true;
                pipeline->tick();
            }
            // A second failure after the first reports nothing more.
            pipeline->receiveSample(frame(base + 2 * second, 320, 180, 0, MirrorFrameStatus::stopped));
            pipeline->streamDidStop(u"later"_s);
        });
        // Comparing the whole list checks the wording and the count together: a second report
        // would make the list longer and fail the test.
        EXPECT_EQ(local.texts, QStringList {c.text}) << c.name;
        // The calls ending in Locked expect the caller to hold the session's mutex. They confirm
        // that the failure also closed the session and was stored there with the same sentence.
        std::lock_guard guard(session->mutex());
        EXPECT_TRUE(session->closedLocked()) << c.name;
        EXPECT_EQ(session->failureLocked(), std::optional<QString> {c.text}) << c.name;
    }
}

// Problems found while creating the pipeline come out as exceptions and not through the failure
// handler, which is why an empty handler is passed here.
TEST(MirrorPipelineSetupTest, SetupFailuresAreThrownWithTheirSentence)
{
    // Returns an empty string when nothing is thrown, which then differs from the expected
    // sentence. Exceptions of other types are not caught here and fail the test.
    const auto thrown = [](const std::function<void()>& work) -> QString {
        try {
            work();
        } catch (const MirrorCaptureError& error) {
            return error.message();
        }
        return {};
    };
    MirrorOptions options;
    auto session = MirrorSession::create(u"host"_s, std::nullopt, false, false);
    options.browser = true; // a VLC broadcast has no browser stream
    EXPECT_EQ(thrown([&] { MirrorEncodingPipeline::create(session, 320, 180, options, {}); }),
              u"The browser receiver could not be created."_s);
    // Options and session agree again from here on, so creation gets past the browser check and
    // reaches the missing tool.
    options.browser = false;
    MirrorEncodingPipeline::Environment missing;
    missing.ffmpeg = u"/nonexistent/ffmpeg"_s;
    EXPECT_EQ(thrown([&] { MirrorEncodingPipeline::create(session, 320, 180, options, {}, missing); }),
              u"The bundled media tools are missing. Rebuild Corvane with its FFmpeg resources."_s);
    // H.264 4:2:0 needs even sizes: the encoder does not open at 321 x 181.
    EXPECT_EQ(thrown([&] { MirrorEncodingPipeline::create(session, 321, 181, options, {}); }),
              u"The selected video quality is not supported by this computer."_s);
}

// ---- The real writer ----------------------------------------------------------------------

struct CollectingTransport final : MirrorSegmentTransport {
    // Shared so that a test can swap in its own list and still read the segments after the
    // pipeline has released the transport.
    std::shared_ptr<QList<QByteArray>> segments = std::make_shared<QList<QByteArray>>();
    void start() override {}
    bool submit(const QByteArray& segment) override
    {
        segments->append(segment);
        return true;
    }
    void stop() override {}
};

// Returns the root object of ffprobe's JSON, whose "streams" array has one entry for each stream.
// Output that is not valid JSON gives an empty object, so the callers' check on the number of
// streams fails.
QJsonObject probeStreams(const QString& path)
{
    const test::ProcessResult probe = test::runProcess(
        test::ffprobePath(), {u"-v"_s, u"error"_s, u"-show_streams"_s, u"-of"_s, u"json"_s, path});
    return QJsonDocument::fromJson(probe.standardOutput).object();
}

// Frames with a moving bar (so the encoder has work) and a click track of short 1 kHz bursts,
// pushed through the real pipeline in real-time order.
void feed(MirrorEncodingPipeline& pipeline, int fps, int seconds, int width, int height)
{
    const int frames = fps * seconds;
    for (int index = 0; index < frames; ++index) {
        // Each time is computed from the index and not by adding up a rounded step, so truncation
        // never accumulates. At 30 fps, index 30 is exactly one second after base.
        MirrorVideoFrame picture = frame(base + qint64(index) * second / fps, width, height, 40);
        char* luma = picture.planes.data();
        // The bar moves 8 pixels with each picture and starts again at the left edge after the
        // width is used up. The fill is shortened near the right edge so that it cannot run into
        // the next row.
        const int bar = (index * 8) % width;
        for (int row = 0; row < height; ++row)
            std::fill_n(luma + row * width + bar, std::min(8, width - bar), char(235));
        pipeline.queue().sync([&] { pipeline.receiveSample(picture); });
        // The audio of this frame's interval, in 48 kHz blocks of 1/fps s.
        const qint64 start = qint64(index) * 48000 / fps;
        // The picture goes in before its sound, because sound ahead of the first picture would be
        // dropped. 48000 / fps has to divide evenly for the blocks to join without gaps; the rates
        // used here give 2400, 1600, 1200 and 800 frames.
        MirrorAudioBlock sound = block(base + start * second / 48000, 48000 / fps);
        for (qint64 i = 0; i < 48000 / fps; ++i) {
            const qint64 at = start + i;
            // Each half second (24,000 frames) opens with a burst of 480 frames, which is 10 ms or
            // ten full cycles at 1 kHz. The rest is silence, and both channels are the same.
            const float value = (at % 24000) < 480 ? 0.8f * std::sin(2 * M_PI * 1000 * at / 48000.0) : 0.0f;
            sound.samples[2 * i] = sound.samples[2 * i + 1] = value;
        }
        pipeline.queue().sync([&] { pipeline.receiveAudio(sound); });
    }
}

// Each fragment is one group of pictures opened by an IDR, lasting at most its interval (L
// pictures at the chosen rate): L pictures from a source at that rate, as many as fit that time
// from a slower one, so a key frame still comes each interval.
TEST(MirrorEncodingPipelineWriterTest, FragmentsOpenWithAnIdrAndHoldOneGroupEach)
{
    struct Case {
        bool motion;
        int fps;
        int frames; // L
        int source; // pictures a second fed
        int group;  // pictures in each fragment
    };
    // The group is the fragment's time divided by the source's picture interval, rounded down. For
    // L 8 at 30/s a fragment lasts 267 ms, and a 20/s source gives one picture each 50 ms, so 5.33
    // becomes 5. For L 2 the same source fits 1.33, so 1.
    for (const Case c : {Case {false, 30, 2, 30, 2}, Case {true, 30, 8, 30, 8}, Case {false, 60, 4, 60, 4},
                         Case {false, 30, 2, 20, 1}, Case {true, 30, 8, 20, 5}, Case {false, 60, 4, 40, 2}}) {
        SCOPED_TRACE(testing::Message() << c.source << "/s into " << c.fps << "/s, L " << c.frames);
        test::TemporaryFolder folder;
        MirrorOptions options;
        options.fps = c.fps;
        options.favorMotionDetail = c.motion;
        auto session = MirrorSession::create(u"host"_s, std::nullopt, false, false);
        // Used only to show that the pipeline asked for a transport. The object belongs to the
        // pipeline, so after cancel() the pointer is compared with null but not followed; the data
        // is read from `segments`.
        CollectingTransport* collector = nullptr;
        auto segments = std::make_shared<QList<QByteArray>>();
        MirrorEncodingPipeline::Environment environment;
        environment.transport = [&](auto&&...) {
            auto transport = std::make_unique<CollectingTransport>();
            transport->segments = segments;
            collector = transport.get();
            return transport;
        };
        // The pictures fed, and no stand-in of the frame timer between them (a busy machine
        // feeds late; the timer's repeats have their own test).
        environment.timer = false;
        Failures failures;
        auto pipeline = MirrorEncodingPipeline::create(session, 320, 180, options, failures.handler(), environment);
        feed(*pipeline, c.source, 1, 320, 180);
        pipeline->cancel();
        ASSERT_NE(collector, nullptr);
        ASSERT_TRUE(failures.texts.isEmpty()) << failures.texts.join(u'|');
        // One initialization segment plus the whole fragments of one second, less one that may be
        // incomplete at the end. For 30 fps and L 8 this is 1 + 3 - 1 = 3.
        ASSERT_GE(segments->size(), 1 + c.fps / c.frames - 1) << c.fps << " " << c.motion;

        QByteArray whole;
        QList<qint64> fragmentStarts;
        for (const QByteArray& segment : *segments) {
            // The start is noted before the segment is added, which makes it the fragment's byte
            // offset in the joined file.
            fragmentStarts.append(whole.size());
            whole += segment;
        }
        // The first segment is the initialization segment and holds no pictures. With its offset
        // removed, index 0 stands for the first media fragment.
        fragmentStarts.removeFirst();
        const QString path = folder.filePath(u"whole.mp4"_s);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(whole);
        file.close();
        // Every fragment's video packets (found by their byte position), with their times.
        const test::ProcessResult packets = test::runProcess(
            test::ffprobePath(), {u"-v"_s, u"error"_s, u"-select_streams"_s, u"v"_s, u"-show_entries"_s,
                                  u"packet=pts_time,pos,flags"_s, u"-of"_s, u"csv=p=0"_s, path});
        struct Picture {
            double time;
            bool key;
        };
        QList<QList<Picture>> groups(fragmentStarts.size());
        for (const QByteArray& line : packets.standardOutput.split('\n')) {
            const QList<QByteArray> fields = line.trimmed().split(',');
            // Skips the empty piece that splitting leaves after the final newline.
            if (fields.size() < 3)
                continue;
            const qint64 position = fields[1].toLongLong();
            // Finds the last fragment that starts at or before the packet. With starts 800 and
            // 5000, position 5200 gives 2 - 1 = 1 and position 800 gives 1 - 1 = 0. A packet ahead
            // of the first fragment would give -1, which the next check rejects.
            const qsizetype fragment =
                std::upper_bound(fragmentStarts.begin(), fragmentStarts.end(), position) - fragmentStarts.begin() - 1;
            ASSERT_GE(fragment, 0);
            groups[fragment].append(Picture {fields[0].toDouble(), fields[2].startsWith('K')});
        }
        // The first picture is the first frame fed (its bar at the left edge), not a grey one
        // of the encoder's warm-up.
        const test::ProcessResult row = test::runProcess(
            test::ffmpegPath(), {u"-v"_s, u"error"_s, u"-i"_s, path, u"-frames:v"_s, u"1"_s, u"-vf"_s,
                                 u"format=gray,crop=16:1:0:90"_s, u"-f"_s, u"rawvideo"_s, u"pipe:1"_s});
        ASSERT_EQ(row.standardOutput.size(), 16) << row.standardError.constData();
        // The crop takes 16 pixels of row 90 from the left edge. In the first picture the bar
        // covers pixels 0 to 7, so pixel 2 must be bright and pixel 13 must show the dark
        // background. The wide limits leave room for lossy coding.
        EXPECT_GT(uchar(row.standardOutput[2]), 200);
        EXPECT_LT(uchar(row.standardOutput[13]), 80);
        // The first picture a key frame and no other, and as many pictures as fit the group's time.
        for (qsizetype index = 0; index + 1 < groups.size(); ++index) {
            testing::Message times;
            for (const Picture& picture : groups[index])
                times << ' ' << picture.time << (picture.key ? "K" : "");
            SCOPED_TRACE(testing::Message() << "fragment " << index << ":" << times);
            const QList<Picture>& group = groups[index];
            ASSERT_FALSE(group.isEmpty());
            EXPECT_TRUE(group.first().key);
            EXPECT_EQ(std::count_if(group.begin(), group.end(), [](const Picture& p) { return p.key; }), 1);
            EXPECT_EQ(group.size(), c.group);
        }
        QFile first(folder.filePath(u"fragment-1.mp4"_s));
        ASSERT_TRUE(first.open(QIODevice::WriteOnly));
        first.write(segments->at(0) + segments->at(1));
        first.close();
        const test::ProcessResult idr = test::runProcess(
            test::ffprobePath(),
            {u"-v"_s, u"error"_s, u"-select_streams"_s, u"v"_s, u"-show_entries"_s, u"frame=pict_type,key_frame"_s,
             u"-of"_s, u"csv=p=0"_s, folder.filePath(u"fragment-1.mp4"_s)});
        EXPECT_TRUE(idr.standardOutput.startsWith("1,I")) << idr.standardOutput.constData();

        EXPECT_EQ(test::decodeErrors(path), QString());
        const QJsonArray streams = probeStreams(path)[u"streams"_s].toArray();
        ASSERT_EQ(streams.size(), 2);
        const QJsonObject video = streams[0].toObject();
        EXPECT_EQ(video[u"codec_name"_s].toString(), u"h264"_s);
        EXPECT_EQ(video[u"profile"_s].toString(), u"High"_s);
        EXPECT_EQ(video[u"color_primaries"_s].toString(), u"bt709"_s);
        EXPECT_EQ(video[u"color_transfer"_s].toString(), u"bt709"_s);
        EXPECT_EQ(video[u"color_space"_s].toString(), u"bt709"_s);
        const QJsonObject audio = streams[1].toObject();
        EXPECT_EQ(audio[u"codec_name"_s].toString(), u"aac"_s);
        EXPECT_EQ(audio[u"profile"_s].toString(), u"LC"_s);
        EXPECT_EQ(audio[u"sample_rate"_s].toString(), u"48000"_s);
        EXPECT_EQ(audio[u"channels"_s].toInt(), 2);
    }
}

// A flash and a click made at the same moment come out of the real encoder apart by the
// user's audio-timing adjustment, within one AAC frame (the decoder's resolution here).
TEST(MirrorEncodingPipelineWriterTest, AClickComesOutAfterItsFlashByTheAdjustment)
{
    for (const int adjustment : {0, 200, -150}) {
        SCOPED_TRACE(adjustment);
        test::TemporaryFolder folder;
        MirrorOptions options;
        options.fps = 30;
        options.audioOffsetMilliseconds = adjustment;
        auto session = MirrorSession::create(u"host"_s, std::nullopt, false, false);
        auto segments = std::make_shared<QList<QByteArray>>();
        MirrorEncodingPipeline::Environment environment;
        environment.transport = [&](auto&&...) {
            auto transport = std::make_unique<CollectingTransport>();
            transport->segments = segments;
            return transport;
        };
        Failures failures;
        auto pipeline = MirrorEncodingPipeline::create(session, 320, 180, options, failures.handler(), environment);
        // Two seconds; at 1.0 s a white frame and, at the same capture time, a 10 ms click.
        for (int index = 0; index < 60; ++index) {
            const qint64 time = base + qint64(index) * second / 30;
            MirrorVideoFrame picture = frame(time, 320, 180, index == 30 ? 235 : 40);
            pipeline->queue().sync([&] { pipeline->receiveSample(picture); });
            // A thirtieth of a second is 1600 frames, so block 30 starts at frame 48,000, the same
            // moment as the white picture at index 30.
            const qint64 start = qint64(index) * 1600;
            MirrorAudioBlock sound = block(base + start * second / 48000, 1600);
            for (qint64 i = 0; i < 1600; ++i) {
                // Counted from the click's start, so the tone begins at phase zero and covers 0 to
                // 479; frames before it are negative and stay silent.
                const qint64 at = start + i - 48000;
                const float value = at >= 0 && at < 480 ? 0.8f * std::sin(2 * M_PI * 1000 * at / 48000.0) : 0.0f;
                sound.samples[2 * i] = sound.samples[2 * i + 1] = value;
            }
            pipeline->queue().sync([&] { pipeline->receiveAudio(sound); });
        }
        pipeline->cancel();
        ASSERT_TRUE(failures.texts.isEmpty()) << failures.texts.join(u'|');
        const QString path = folder.filePath(u"flash.mp4"_s);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        for (const QByteArray& segment : *segments)
            file.write(segment);
        file.close();

        // The first bright picture and the first loud AAC frame, by their decoded times.
        auto firstTime = [&](const QString& graph, const QString& tag, double threshold) -> std::optional<double> {
            // Each output line holds a frame's time and then the measured value. Lines without a
            // value are passed over, as is "-inf", the level in decibels of pure silence. The
            // result is empty if no frame exceeds the threshold.
            const test::ProcessResult probe = test::runProcess(
                test::ffprobePath(), {u"-v"_s, u"error"_s, u"-f"_s, u"lavfi"_s, graph, u"-show_entries"_s,
                                      u"frame=pts_time:frame_tags="_s + tag, u"-of"_s, u"csv=p=0"_s});
            for (const QByteArray& line : probe.standardOutput.split('\n')) {
                const QList<QByteArray> fields = line.trimmed().split(',');
                if (fields.size() >= 2 && fields[1] != "-inf" && fields[1].toDouble() > threshold)
                    return fields[0].toDouble();
            }
            return std::nullopt;
        };
        // The average luma lies near 40 for the dark pictures and near 235 for the white one, so
        // 128 separates them clearly.
        const auto flash =
            firstTime(u"movie=%1,signalstats"_s.arg(path), u"lavfi.signalstats.YAVG"_s, 128);
        // Regrouping into 1024 samples and resetting the statistics for each frame ties every peak
        // to that frame's own time. The click's amplitude of 0.8 is about -1.9 dB, well above the
        // -20 threshold.
        const auto click = firstTime(u"amovie=%1,asetnsamples=n=1024,astats=metadata=1:reset=1"_s.arg(path),
                                     u"lavfi.astats.Overall.Peak_level"_s, -20);
        ASSERT_TRUE(flash && click);
        const double aacFrame = 1024.0 / 48000;
        // The click is timed by the start of the frame that contains it, so it can read early by
        // up to 21.3 ms. Counting frames from sample 0, sample 48,000 lies in the one starting at
        // 46 * 1024 = 47,104, or 0.981 s, which is 19 ms early and still within the tolerance.
        EXPECT_NEAR(*click, *flash + adjustment / 1000.0, aacFrame) << "flash " << *flash << " click " << *click;
    }
}

TEST(MirrorEncodingPipelineWriterTest, BrowserStreamTakesTheFragmentsWithTheirVideoSpan)
{
    MirrorOptions options;
    options.browser = true;
    // The session must be created for the browser just as the options ask for it, since a mismatch
    // makes create() throw.
    auto session = MirrorSession::create(u"host"_s, std::nullopt, false, true);
    Failures failures;
    auto pipeline = MirrorEncodingPipeline::create(session, 320, 180, options, failures.handler());
    feed(*pipeline, 30, 2, 320, 180);
    EXPECT_TRUE(failures.texts.isEmpty()) << failures.texts.join(u'|');
    {
        // Checked before cancel(), while the stream is still live: the fragments fed so far must
        // have made it ready without closing the session.
        std::lock_guard guard(session->mutex());
        EXPECT_FALSE(session->closedLocked());
        EXPECT_TRUE(session->browser()->isReady());
    }
    pipeline->cancel();
}

TEST(MirrorEncodingPipelineWriterTest, VlcRouteFeedsTheRemuxerIntoTheBroadcast)
{
    test::TemporaryFolder folder;
    auto session = MirrorSession::create(u"host"_s, std::nullopt, true, false);
    Failures failures;
    auto pipeline = MirrorEncodingPipeline::create(session, 320, 180, MirrorOptions {}, failures.handler());
    feed(*pipeline, 30, 2, 320, 180);
    std::optional<qint64> join;
    // Polls up to 200 times with 50 ms between tries, about ten seconds in all, and stops as soon
    // as there is a position to join at.
    for (int wait = 0; wait < 200 && !join; ++wait) { // generous: ffmpeg starts slowly under load
        {
            // The lock is confined to this inner block so that it is released before the sleep;
            // holding it would keep other users of the session's mutex waiting.
            std::lock_guard guard(session->mutex());
            join = session->usableJoinLocked();
        }
        if (!join)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(join.has_value());
    // The frame timer keeps repeating the still last frame, so the stream never ends by itself.
    QByteArray transport;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Reads for two seconds, each time continuing at the offset the previous read returned, so the
    // pieces join without gap or overlap. Any result other than data ends the loop early, and the
    // checks below then judge what was gathered.
    for (qint64 offset = *join; std::chrono::steady_clock::now() < until;) {
        const MirrorSession::ReadResult read = session->read(offset, 0.5);
        if (read.kind != MirrorSession::ReadResult::Kind::data)
            break;
        transport += read.bytes;
        offset = read.next;
    }
    pipeline->cancel();
    EXPECT_TRUE(failures.texts.isEmpty()) << failures.texts.join(u'|');
    const QString path = folder.filePath(u"live.ts"_s);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(transport);
    file.close();
    const QJsonArray streams = probeStreams(path)[u"streams"_s].toArray();
    ASSERT_EQ(streams.size(), 2);
    EXPECT_EQ(streams[0].toObject()[u"codec_name"_s].toString(), u"h264"_s);
    EXPECT_EQ(streams[1].toObject()[u"codec_name"_s].toString(), u"aac"_s);
    EXPECT_TRUE(test::probeFrames(path).contains(u"video,1"_s));
}

} // namespace
} // namespace corvane
