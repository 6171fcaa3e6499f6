#pragma once

#include "Corvane/mirroring/MirrorAudioTimeline.h"
#include "Corvane/mirroring/MirrorFragmentWriter.h"
#include "Corvane/mirroring/MirrorOptions.h"
#include "Corvane/mirroring/MirrorSampleWriter.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace corvane {

class MirrorSession;
class PollQueue;

// Where a VLC broadcast's fragments go: the MPEG-TS remuxer. Safe to use from any thread.
class MirrorSegmentTransport {
public:
    virtual ~MirrorSegmentTransport() = default;
    // Starts the remuxer; throws an exception whose what() describes why it did not start.
    virtual void start() = 0;
    // Hands over the initialization segment or one fragment; false when it cannot take it in time.
    virtual bool submit(const QByteArray& segment) = 0;
    // Stops it without a failure text; later calls do nothing.
    virtual void stop() = 0;
};

// What a broadcast needs besides the session and options; every member has a default.
struct MirrorEncoderEnvironment {
    std::function<std::unique_ptr<MirrorSegmentTransport>(const std::shared_ptr<MirrorSession>&, const QString& tool,
                                                          const std::function<void(const QString&)>& failure)>
    transport; // the VLC route's transport (the MPEG-TS remuxer if none; null: segments dropped)
    std::function<std::unique_ptr<MirrorSampleWriter>(const MirrorWriterSettings&)> writer;       // the libav writer if none
    std::function<qint64()> clock;            // the monotonic clock if none
    std::optional<QString> ffmpeg; // the tool checked for the VLC route (the build's if none)
    bool timer = true;          // run the frame timer (tests drive `tick` themselves)
};


// Turns captured frames and system sound into live fragmented MP4 and hands each segment to the
// broadcast: to the browser stream for the TV's browser, to the remuxer for VLC. It keeps a
// steady timeline: the last frame is repeated while the screen is still, sound is placed on a
// 48 kHz timeline shifted by the audio adjustment, and gaps in the sound are filled with silence.
// Any failure closes the broadcast with one sentence and stops the pipeline; one pipeline serves
// exactly one broadcast and never restarts.
//
// Threads: the frame and audio callbacks, the frame timer and the stop run on the encoder queue
// (`queue()`), which owns every field except the failure callback and the session. The failure
// callback is called with no lock held.
class MirrorEncodingPipeline : public std::enable_shared_from_this<MirrorEncodingPipeline> {
public:
    static constexpr const char* queueLabel = "com.vossikhq.corvane.mirror.encoder";

    using FailureHandler = std::function<void(const QString& text)>;
    using HostClock = std::function<qint64()>; // nanoseconds, monotonic
    using Environment = MirrorEncoderEnvironment;

    // The frames in a fragment (and a group of pictures): max(1, round(fps / D)), D being 15, or
    // with motion detail 2 for the browser and 4 for VLC.
    static int segmentFrames(const MirrorOptions& options);
    // The average video bit rate of the options' quality and rate.
    static qint64 bitRate(const MirrorOptions& options);
    // The H.264 speed preset two cores sustain at the options' quality and rate.
    static QString preset(const MirrorOptions& options);

    // Throws MirrorCaptureError with the set-up failures' sentences. A size of 0 x 0 leaves the
    // encoder to setPictureSize (a source whose size is known only once its capture opened).
    static std::shared_ptr<MirrorEncodingPipeline> create(std::shared_ptr<MirrorSession> session, int width,
                                                          int height, const MirrorOptions& options,
                                                          FailureHandler failure, Environment environment);
    static std::shared_ptr<MirrorEncodingPipeline> create(std::shared_ptr<MirrorSession> session, int width,
                                                          int height, const MirrorOptions& options,
                                                          FailureHandler failure);
    ~MirrorEncodingPipeline();

    PollQueue& queue() const;
    // Makes the encoder for pictures of this size when create() had none, before the capture
    // delivers; throws MirrorCaptureError like create(). Any thread but the encoder queue.
    void setPictureSize(int width, int height);
    // Returns once the encoder's warm-up, queued on the encoder queue at creation, has run: the
    // capture starts after it, so that no frame waits behind it. Any thread but the encoder queue.
    void waitUntilWarm();

    // ---- The capture's callbacks: encoder queue only (anywhere else stops the process) -----
    void receiveSample(const MirrorVideoFrame& frame);
    void receiveAudio(const MirrorAudioBlock& block);
    // Queues a frame from the capture's thread; a frame that finds a newer one queued behind it
    // is not encoded (a slow encoder loses frames instead of adding delay).
    void enqueueSample(MirrorVideoFrame frame);
    void enqueueAudio(MirrorAudioBlock block);
    // The frame timer's step; the timer calls it every 1/fps s.
    void tick();

    // The capture stopped with an error; any thread. Closes the broadcast with the text.
    void streamDidStop(const QString& description);
    // Stops the pipeline on its queue and returns when it has stopped; a second call does nothing.
    void cancel();

    // Captured frames that were not encoded (any thread): a newer frame was already queued
    // behind them, or a repeat of the still screen had already been placed at their time.
    qint64 droppedFrames() const { return m_dropped.load(); }

    static const QString sourceGoneText;
    static const QString browserReceiverText;
    static const QString browserSegmentText;
    static const QString transportBehindText;

private:
    struct Token {};

public:
    MirrorEncodingPipeline(Token, std::shared_ptr<MirrorSession> session, const MirrorOptions& options,
                           FailureHandler failure, Environment environment);

private:
    void makeWriter(int width, int height);
    void receiveFrame(const MirrorVideoFrame& frame);
    void appendFrame(qint64 time, bool captured); // captured: a new frame, not a repeat
    bool primeAudioDelay();
    void fillMissingAudio(qint64 endFrame);
    void route(const MirrorSegment& segment);
    void failWith(const QString& text);
    bool closeSession(const QString& text);
    bool sessionClosed() const;
    void stopWriter();
    qint64 now() const;
    void requireQueue() const;

    const std::shared_ptr<MirrorSession> m_session;
    const FailureHandler m_failure;
    const int m_fps;
    const bool m_browser;
    const MirrorAudioTimeline m_audioTimeline;
    const HostClock m_clock;
    const bool m_runTimer;
    std::unique_ptr<PollQueue> m_queue;
    std::unique_ptr<MirrorSegmentTransport> m_transport;
    MirrorWriterSettings m_settings; // the encoder's settings but its size
    std::function<std::unique_ptr<MirrorSampleWriter>(const MirrorWriterSettings&)> m_makeWriter;
    std::unique_ptr<MirrorSampleWriter> m_writer; // set once, on the queue
    std::atomic<int> m_queuedFrames {0};
    std::atomic<qint64> m_dropped {0};

    // Encoder queue only.
    std::optional<qint64> m_epoch;            // capture time of the first frame (ns)
    std::optional<MirrorVideoFrame> m_latestFrame;
    std::optional<qint64> m_latestCaptureTime; // ns
    std::optional<qint64> m_latestArrival;     // host clock, ns
    std::optional<qint64> m_lastVideo;         // output time, 1/90,000 s
    qint64 m_nextAudioFrame = 0;
    std::optional<qint64> m_latestAudioArrival; // host clock, ns
    std::vector<float> m_silence;              // one 1,024-frame block, made on first need
    quint64 m_timer = 0;
    bool m_cancelled = false;
};

} // namespace corvane
