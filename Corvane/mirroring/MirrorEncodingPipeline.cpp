/*
 * Takes captured pictures and sound on one work queue, places both on a timeline that begins with
 * the first usable picture, and feeds them to an encoder whose segments go to the session's
 * browser stream or to a transport. A timer repeats the last picture while the source stands still
 * and fills missing sound with silence, so that both tracks keep advancing. The timeline and
 * writer state belongs to the queue, while closing the session is guarded by the session's mutex,
 * and only the call that closes it reports a failure. A writer must exist before pictures are
 * accepted.
 */
#include "Corvane/mirroring/MirrorEncodingPipeline.h"

#include "Corvane/media-tools/MediaHelperError.h"
#include "Corvane/media-tools/MediaHelpers.h"
#include "Corvane/mirroring/MirrorBrowserStream.h"
#include "Corvane/mirroring/MirrorCaptureError.h"
#include "Corvane/mirroring/MirrorFragmentWriter.h"
#include "Corvane/mirroring/MirrorSession.h"
#include "Corvane/mirroring/MirrorTransportRemuxer.h"
#include "Corvane/server/PollQueue.h"

#include <QFileInfo>

#include <chrono>
#include <thread>

namespace corvane {

const QString MirrorEncodingPipeline::sourceGoneText =
    u"The selected screen or window is no longer available. Start mirroring again."_qs;
const QString MirrorEncodingPipeline::browserReceiverText = u"The browser receiver could not be created."_qs;
const QString MirrorEncodingPipeline::browserSegmentText =
    u"Corvane could not publish a complete browser video segment. Try a lower quality."_qs;
const QString MirrorEncodingPipeline::transportBehindText =
    u"The live transport encoder fell behind. Try a lower quality."_qs;

namespace {

constexpr qint64 nanosecondsPerSecond = 1000000000;
constexpr qint64 audioRate = MirrorAudioTimeline::sampleRate;
constexpr qint64 silenceFrames = 1024;
constexpr qint64 audioLeadFrames = 4800;      // silence stops 100 ms short of the video
constexpr qint64 audioQuietNanoseconds = 100000000; // sound older than this counts as a gap
constexpr int maximumSilenceBlocks = 4;

const QString videoEncodingText = u"Video encoding failed."_qs;
const QString videoEncoderText = u"Video encoder failed."_qs;
const QString audioEncodingText = u"Audio encoding failed."_qs;
const QString videoStartText = u"Could not start the video encoder."_qs;
const QString transportStartText = u"Could not start the low-latency stream encoder: "_qs;
const QString alignText = u"Could not align captured system audio."_qs;
const QString synchronizeText = u"Could not synchronize captured system audio."_qs;
const QString silenceText = u"Could not initialize the system audio track."_qs;

// value * rate / 1e9 rounded toward zero, or none when it does not fit 64 bits.
std::optional<qint64> scaledDown(qint64 nanoseconds, qint64 rate)
{
    // The product needs 128 bits: at a rate of 48000, a 64-bit one would overflow after about 53
    // hours of nanoseconds.
    const __int128 product = __int128(nanoseconds) * rate / nanosecondsPerSecond;
    if (product > INT64_MAX || product < INT64_MIN)
        return std::nullopt;
    return qint64(product);
}

// The same, rounded half away from zero.
std::optional<qint64> scaledRounded(qint64 nanoseconds, qint64 rate)
{
    __int128 product = __int128(nanoseconds) * rate;
    // Integer division truncates toward zero, so half the divisor is added with the product's own
    // sign: at a rate of 1000, 1500000 ns becomes 2 and -1500000 ns becomes -2.
    product += product < 0 ? -nanosecondsPerSecond / 2 : nanosecondsPerSecond / 2;
    product /= nanosecondsPerSecond;
    if (product > INT64_MAX || product < INT64_MIN)
        return std::nullopt;
    return qint64(product);
}

// The VLC route's remuxer behind the pipeline's transport interface.
class RemuxerTransport final : public MirrorSegmentTransport {
public:
    explicit RemuxerTransport(std::shared_ptr<MirrorTransportRemuxer> remuxer) : m_remuxer(std::move(remuxer)) {}
    void start() override { m_remuxer->start(); }
    bool submit(const QByteArray& segment) override { return m_remuxer->submit(segment); }
    void stop() override { m_remuxer->stopOnce(); }

private:
    const std::shared_ptr<MirrorTransportRemuxer> m_remuxer;
};

qint64 monotonicNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

int MirrorEncodingPipeline::segmentFrames(const MirrorOptions& options)
{
    // Adding half the divisor rounds to the nearest whole frame. At 30 fps this gives 2 frames
    // normally, and with motion detail 15 for the browser or 8 for the transport; max keeps very
    // low rates at one frame.
    const int divisor = !options.favorMotionDetail ? 15 : options.browser ? 2 : 4;
    return std::max(1, (options.fps + divisor / 2) / divisor);
}

qint64 MirrorEncodingPipeline::bitRate(const MirrorOptions& options)
{
    // Only exactly 60 fps gets the higher figures; any other rate gets the lower ones.
    const bool fast = options.fps == 60;
    switch (options.quality) {
    case MirrorQuality::hd:
        return fast ? 5000000 : 3000000;
    case MirrorQuality::fullHD:
        return fast ? 10000000 : 6000000;
    case MirrorQuality::ultraHD:
        return fast ? 24000000 : 18000000;
    }
    return 3000000;
}

QString MirrorEncodingPipeline::preset(const MirrorOptions& options)
{
    // Pixels a second decide what two cores keep up with (see bench/mirroring-encoder).
    switch (options.quality) {
    case MirrorQuality::hd:
        return options.fps == 60 ? u"superfast"_qs : u"veryfast"_qs;
    case MirrorQuality::fullHD:
        return options.fps == 60 ? u"ultrafast"_qs : u"superfast"_qs;
    case MirrorQuality::ultraHD:
        return u"ultrafast"_qs;
    }
    return u"veryfast"_qs;
}

std::shared_ptr<MirrorEncodingPipeline> MirrorEncodingPipeline::create(std::shared_ptr<MirrorSession> session,
                                                                       int width, int height,
                                                                       const MirrorOptions& options,
                                                                       FailureHandler failure, Environment environment)
{
    auto pipeline = std::make_shared<MirrorEncodingPipeline>(Token {}, session, options, failure, environment);
    if (options.browser) {
        if (!session->browser())
            throw MirrorCaptureError(browserReceiverText);
    } else {
        const QString tool = environment.ffmpeg.value_or(MediaHelpers().ffmpeg());
        const QFileInfo info(tool);
        // Checked now because the transport starts only with the first picture, when the capture
        // is already running.
        if (!info.isFile() || !info.isExecutable())
            throw MirrorCaptureError(sentence(MediaHelperError::missingTools));
        if (environment.transport) {
            pipeline->m_transport = environment.transport(session, tool, failure);
        } else {
            try {
                pipeline->m_transport =
                    std::make_unique<RemuxerTransport>(MirrorTransportRemuxer::create(session, tool, failure));
            } catch (const Failure<MediaHelperError>& error) {
                throw MirrorCaptureError(error.sentence());
            }
        }
    }
    pipeline->m_settings.fps = options.fps;
    pipeline->m_settings.segmentFrames = segmentFrames(options);
    pipeline->m_settings.bitRate = bitRate(options);
    pipeline->m_settings.audio = options.audio;
    pipeline->m_settings.preset = preset(options);
    pipeline->m_makeWriter = std::move(environment.writer);
    // Without a size the writer is left to setPictureSize; until then receiveSample drops the
    // pictures.
    if (width > 0 || height > 0)
        pipeline->makeWriter(width, height);
    return pipeline;
}

std::shared_ptr<MirrorEncodingPipeline> MirrorEncodingPipeline::create(std::shared_ptr<MirrorSession> session,
                                                                       int width, int height,
                                                                       const MirrorOptions& options,
                                                                       FailureHandler failure)
{
    return create(std::move(session), width, height, options, std::move(failure), Environment {});
}

// m_fps is kept at 1 or more because the timer interval and the repeat times divide by it.
MirrorEncodingPipeline::MirrorEncodingPipeline(Token, std::shared_ptr<MirrorSession> session,
                                               const MirrorOptions& options, FailureHandler failure,
                                               Environment environment)
    : m_session(std::move(session))
    , m_failure(std::move(failure))
    , m_fps(std::max(1, options.fps))
    , m_browser(options.browser)
    , m_audioTimeline(MirrorAudioTimeline::fromMilliseconds(options.audioOffsetMilliseconds))
    , m_clock(environment.clock ? environment.clock : HostClock(monotonicNow))
    , m_runTimer(environment.timer)
    , m_queue(std::make_unique<PollQueue>(queueLabel))
{
}

void MirrorEncodingPipeline::makeWriter(int width, int height)
{
    MirrorWriterSettings settings = m_settings;
    settings.width = width;
    settings.height = height;
    std::unique_ptr<MirrorSampleWriter> writer =
        m_makeWriter ? m_makeWriter(settings) : std::make_unique<MirrorFragmentWriter>(settings);
    // The pipeline owns the writer, so a strong reference in its handler would be a cycle that
    // keeps both alive.
    std::weak_ptr<MirrorEncodingPipeline> weak = weak_from_this();
    writer->setSegmentHandler([weak](const MirrorSegment& segment) {
        if (auto strong = weak.lock())
            strong->route(segment);
    });
    // The encoder queue owns the writer: handed over there. The encoder's first pictures cost
    // several times what later ones do: that is paid next on the queue, before the capture starts
    // (it waits for `waitUntilWarm`), not by the broadcast's first frames.
    m_queue->sync([&] {
        // The first writer stays: if a size is given again, the new writer is discarded when this
        // method returns.
        if (!m_writer)
            m_writer = std::move(writer);
    });
    m_queue->async([weak] {
        if (auto strong = weak.lock(); strong && !strong->m_cancelled && strong->m_writer)
            strong->m_writer->warmUp();
    });
}

void MirrorEncodingPipeline::setPictureSize(int width, int height)
{
    // makeWriter syncs onto this queue, so the caller has to be outside it.
    if (m_queue->isCurrent())
        qFatal("MirrorEncodingPipeline: setPictureSize on the encoder queue");
    makeWriter(width, height);
}

MirrorEncodingPipeline::~MirrorEncodingPipeline()
{
    if (m_queue->isCurrent()) {
        // The last owner let go inside the queue's own work: the queue cannot join its own
        // thread, so another thread does once this work returns.
        stopWriter();
        // The thread's body is empty on purpose: the queue is destroyed together with the lambda
        // that holds it, on that thread.
        std::thread([queue = std::move(m_queue)] {}).detach();
        return;
    }
    // Tasks still queued hold weak references that no longer lock at this point, so they do
    // nothing. The writer is still stopped on its own queue.
    m_queue->sync([this] { stopWriter(); });
    m_queue.reset();
}

PollQueue& MirrorEncodingPipeline::queue() const
{
    return *m_queue;
}

void MirrorEncodingPipeline::waitUntilWarm()
{
    // The empty task gets its turn only after the work queued before it, including the warm-up
    // from makeWriter.
    m_queue->sync([] {});
}

void MirrorEncodingPipeline::requireQueue() const
{
    if (!m_queue->isCurrent())
        qFatal("MirrorEncodingPipeline: a capture callback ran off the encoder queue");
}

qint64 MirrorEncodingPipeline::now() const
{
    return m_clock();
}

bool MirrorEncodingPipeline::sessionClosed() const
{
    // The answer may be outdated once the lock is released, which is why closeSession checks again
    // under the same lock in which it closes.
    std::lock_guard lock(m_session->mutex());
    return m_session->closedLocked();
}

// Returns true only to the call that actually closed the session. Callers use that to report a
// failure once, even when several find one at the same time.
bool MirrorEncodingPipeline::closeSession(const QString& text)
{
    std::lock_guard lock(m_session->mutex());
    if (m_session->closedLocked())
        return false;
    m_session->closeLocked(text);
    return true;
}

void MirrorEncodingPipeline::failWith(const QString& text)
{
    // The handler runs after closeSession has released the mutex. The writer is stopped even when
    // the session was already closed, and since that touches queue state, failWith belongs on the
    // queue.
    if (closeSession(text) && m_failure)
        m_failure(text);
    stopWriter();
}

void MirrorEncodingPipeline::enqueueSample(MirrorVideoFrame frame)
{
    // Counted before it is queued, so that appendFrame, while busy with an older picture, sees
    // that a newer one is waiting and skips the older.
    ++m_queuedFrames;
    std::weak_ptr<MirrorEncodingPipeline> weak = weak_from_this();
    m_queue->async([weak, frame = std::move(frame)] {
        if (auto strong = weak.lock()) {
            // Taken off the count first, or the picture would see itself as a newer one waiting
            // and be dropped.
            --strong->m_queuedFrames;
            strong->receiveSample(frame);
        }
    });
}

void MirrorEncodingPipeline::enqueueAudio(MirrorAudioBlock block)
{
    std::weak_ptr<MirrorEncodingPipeline> weak = weak_from_this();
    m_queue->async([weak, block = std::move(block)] {
        if (auto strong = weak.lock())
            strong->receiveAudio(block);
    });
}

void MirrorEncodingPipeline::receiveSample(const MirrorVideoFrame& frame)
{
    requireQueue();
    // The status is an optional raw number; a missing one, or one outside 0 to 5, drops the
    // picture before the cast to the enum below.
    if (m_cancelled || !m_writer || sessionClosed() || !frame.status || *frame.status < 0 || *frame.status > 5)
        return;
    switch (MirrorFrameStatus(*frame.status)) {
    case MirrorFrameStatus::blank:
    case MirrorFrameStatus::suspended:
    case MirrorFrameStatus::stopped:
        failWith(sourceGoneText);
        return;
    case MirrorFrameStatus::complete:
    case MirrorFrameStatus::started:
        if (frame.hasImage())
            receiveFrame(frame);
        return;
    case MirrorFrameStatus::idle:
        return; // the frame timer repeats the last frame
    }
}

void MirrorEncodingPipeline::receiveFrame(const MirrorVideoFrame& frame)
{
    // Capture times must strictly rise; a picture with an equal or earlier time is ignored.
    if (m_cancelled || sessionClosed() || (m_latestCaptureTime && frame.time <= *m_latestCaptureTime))
        return;
    m_latestFrame = frame;
    m_latestCaptureTime = frame.time;
    // Arrival is read from the pipeline's clock, while the capture time comes with the picture.
    // tick() measures how long the source has been still from the first and adds that to the
    // second.
    m_latestArrival = now();
    if (m_epoch) {
        if (const auto time = scaledRounded(frame.time - *m_epoch, MirrorSampleWriter::videoTimescale))
            appendFrame(*time, true);
        return;
    }
    // The first picture sets time zero for both tracks. Sound that arrives earlier is dropped in
    // receiveAudio.
    m_epoch = frame.time;
    // The transport starts before the writer so that it is running when the first segment is
    // routed to it.
    if (m_transport) {
        try {
            m_transport->start();
        } catch (const std::exception& error) {
            failWith(transportStartText + QString::fromUtf8(error.what()));
            return;
        }
    }
    if (!m_writer->start()) {
        if (!m_cancelled)
            failWith(videoStartText);
        return;
    }
    appendFrame(0, true);
    if (m_cancelled || !m_runTimer)
        return;
    // At 30 fps this is 33333333 ns. The timer holds only a weak reference, so it does not keep
    // the pipeline alive.
    const auto interval = std::chrono::nanoseconds(nanosecondsPerSecond / m_fps);
    std::weak_ptr<MirrorEncodingPipeline> weak = weak_from_this();
    m_timer = m_queue->every(interval, interval, [weak] {
        if (auto strong = weak.lock())
            strong->tick();
    });
}

void MirrorEncodingPipeline::appendFrame(qint64 time, bool captured)
{
    if (!m_latestFrame)
        return;
    // Only captured frames count as dropped: a repeat that is not needed is no loss.
    if ((m_lastVideo && time <= *m_lastVideo) || !m_writer->videoReady() || m_queuedFrames.load() > 0) {
        if (captured)
            ++m_dropped;
        return;
    }
    // m_lastVideo moves only on success, so a refused picture leaves its time free for the next
    // one.
    if (m_writer->appendVideo(*m_latestFrame, time)) {
        m_lastVideo = time;
        return;
    }
    if (m_writer->status() == MirrorSampleWriter::Status::failed)
        failWith(videoEncodingText);
}

void MirrorEncodingPipeline::tick()
{
    requireQueue();
    if (m_cancelled || sessionClosed() || !m_epoch)
        return;
    if (m_writer->status() == MirrorSampleWriter::Status::failed) {
        failWith(videoEncoderText);
        return;
    }
    if (!m_latestArrival || !m_latestCaptureTime)
        return;
    const qint64 still = now() - *m_latestArrival;
    if (still < 0)
        return;
    // Where the video stands now: a last picture captured 2 s after the epoch that arrived 0.5 s
    // ago gives 2.5 s.
    const qint64 position = (*m_latestCaptureTime - *m_epoch) + still;
    const bool quiet = !m_latestAudioArrival || now() - *m_latestAudioArrival > audioQuietNanoseconds;
    if (quiet) {
        // The end of the silence in audio frames, shifted by the configured offset and held back
        // by the lead. At 48000 frames a second, 2.5 s is frame 120000, so without an offset
        // silence may reach 115200. An overflow skips the filling for this tick.
        qint64 end = 0;
        const auto frames = scaledDown(position, audioRate);
        if (frames && !__builtin_add_overflow(*frames, m_audioTimeline.adjustmentFrames, &end)
            && !__builtin_sub_overflow(end, audioLeadFrames, &end))
            fillMissingAudio(end);
    }
    // Repeats begin only after two frame intervals without a picture, 66666666 ns at 30 fps, so a
    // slightly late picture is not preceded by a repeat.
    if (!m_cancelled && still >= 2 * nanosecondsPerSecond / m_fps) {
        // The position is snapped down to the frame grid: 2.51 s at 30 fps is frame 75, that is
        // 2.5 s. A second tick within the same slot yields the same time, which appendFrame
        // rejects.
        if (const auto frames = scaledDown(position, m_fps))
            appendFrame(*frames * MirrorSampleWriter::videoTimescale / m_fps, false);
    }
}

void MirrorEncodingPipeline::receiveAudio(const MirrorAudioBlock& block)
{
    requireQueue();
    if (m_cancelled || sessionClosed() || !m_epoch || !m_writer->hasAudio())
        return;
    const auto sourceFrame = scaledRounded(block.time - *m_epoch, audioRate);
    if (!sourceFrame)
        return;
    // Noted even if the block is not written below, because it shows that the source is delivering
    // sound and tick() should hold back its silence.
    m_latestAudioArrival = now();
    if (!m_writer->audioReady() || !primeAudioDelay())
        return;
    const qint64 count = block.samples.size() / 2;
    const auto placement = m_audioTimeline.placement(*sourceFrame, count, m_nextAudioFrame);
    if (!placement)
        return;
    // A block is whole stereo frames; a torn one cannot be placed on the timeline.
    if (block.samples.size() % 2 != 0 || placement->frameCount > INT32_MAX) {
        failWith(placement->trimFrames < 1 ? synchronizeText : alignText);
        return;
    }
    // Samples are interleaved stereo, two floats a frame, so trimming 10 frames skips 20 floats.
    const float* kept = block.samples.constData() + 2 * placement->trimFrames;
    if (m_writer->audioReady() && m_writer->appendAudio(placement->outputFrame, kept, placement->frameCount)) {
        // m_nextAudioFrame is the end of the sound written so far. Captured blocks and silence
        // both advance it, and only after the writer has accepted them.
        m_nextAudioFrame = placement->outputFrame + placement->frameCount;
        return;
    }
    if (m_writer->status() == MirrorSampleWriter::Status::failed)
        failWith(audioEncodingText);
}

// Writes a positive audio offset as leading silence, once, while the track is still empty: an
// adjustment of 4800 frames appends 9600 zero floats and moves m_nextAudioFrame to 4800. Zero or
// negative adjustments need nothing and return true. False means that no sound may be appended
// yet, so callers give up and a later call tries again.
bool MirrorEncodingPipeline::primeAudioDelay()
{
    const qint64 adjustment = m_audioTimeline.adjustmentFrames;
    if (adjustment < 1 || m_nextAudioFrame != 0)
        return true;
    if (!m_writer->hasAudio() || !m_writer->audioReady())
        return false;
    std::vector<float> silence;
    try {
        silence.assign(size_t(2 * adjustment), 0.0f);
    } catch (const std::bad_alloc&) {
        failWith(silenceText);
        return false;
    }
    if (m_writer->appendAudio(0, silence.data(), adjustment)) {
        m_nextAudioFrame = adjustment;
        return true;
    }
    if (m_writer->status() == MirrorSampleWriter::Status::failed)
        failWith(audioEncodingText);
    return false;
}

void MirrorEncodingPipeline::fillMissingAudio(qint64 endFrame)
{
    // Silence goes out in whole blocks only, so nothing is written unless 1024 frames fit between
    // the end of the track and endFrame. The room is tested after primeAudioDelay because that
    // call may move m_nextAudioFrame.
    if (!m_writer->hasAudio() || !m_writer->audioReady() || endFrame <= silenceFrames - 1 || !primeAudioDelay()
        || endFrame - silenceFrames < m_nextAudioFrame)
        return;
    if (m_silence.empty()) {
        try {
            m_silence.assign(size_t(2 * silenceFrames), 0.0f);
        } catch (const std::bad_alloc&) {
            failWith(silenceText);
            return;
        }
    }
    // A call writes at most 4096 frames, so a long gap is filled over several ticks instead of in
    // one long stretch. With the track empty and endFrame at 2500, blocks go to 0 and 1024; a
    // third would end at 3072 and is left for later.
    for (int block = 0; block < maximumSilenceBlocks; ++block) {
        if (endFrame - silenceFrames < m_nextAudioFrame || !m_writer->audioReady())
            return;
        if (!m_writer->appendAudio(m_nextAudioFrame, m_silence.data(), silenceFrames)) {
            if (m_writer->status() == MirrorSampleWriter::Status::failed)
                failWith(audioEncodingText);
            return;
        }
        m_nextAudioFrame += silenceFrames;
    }
}

void MirrorEncodingPipeline::route(const MirrorSegment& segment)
{
    if (sessionClosed())
        return;
    if (m_browser) {
        MirrorBrowserStream* browser = m_session->browser().get();
        // Stays false for a media segment without a positive duration and when there is no browser
        // stream; both end the broadcast just like a rejected append.
        bool accepted = false;
        if (segment.type == MirrorSegment::Type::initialization)
            accepted = browser && browser->appendInitialization(segment.bytes);
        else if (segment.videoDuration && *segment.videoDuration > 0)
            accepted = browser && browser->appendSegment(segment.bytes, *segment.videoDuration);
        if (!accepted && closeSession(browserSegmentText) && m_failure)
            m_failure(browserSegmentText);
        return;
    }
    // Only the call that closes the session reports and stops the transport. stopWriter is not
    // used here because its state belongs to the queue; segments that still arrive are dropped by
    // the closed check above.
    if (m_transport && !m_transport->submit(segment.bytes) && closeSession(transportBehindText)) {
        if (m_failure)
            m_failure(transportBehindText);
        m_transport->stop();
    }
}

void MirrorEncodingPipeline::streamDidStop(const QString& description)
{
    // Touches only the session, under its mutex, and the handler, not the queue's state; stopping
    // the encoder is left to cancel(). After a deliberate stop the session is already closed, so
    // the description is not reported.
    if (closeSession(description) && m_failure)
        m_failure(description);
}

void MirrorEncodingPipeline::cancel()
{
    // Returns once stopWriter has run on the queue; repeated calls find m_cancelled set and change
    // nothing.
    m_queue->sync([this] { stopWriter(); });
}

void MirrorEncodingPipeline::stopWriter()
{
    if (m_cancelled)
        return;
    // Set before anything is torn down, so that a nested call returns at once and tasks still
    // queued drop their pictures and sound.
    m_cancelled = true;
    if (m_timer) {
        m_queue->cancel(m_timer);
        m_timer = 0;
    }
    m_latestFrame.reset();
    {
        // The session closes before the transport and the writer stop, so route() discards any
        // segment that still comes out while they wind down.
        std::lock_guard lock(m_session->mutex());
        m_session->closeLocked();
    }
    if (m_transport)
        m_transport->stop();
    if (m_writer)
        m_writer->cancel();
}

} // namespace corvane
