#pragma once

#include <QByteArray>
#include <QList>
#include <QtGlobal>

#include <functional>
#include <optional>

namespace corvane {

// How the screen capture reports a frame; the raw values are the capture's own.
enum class MirrorFrameStatus {
    complete = 0,  // a new picture
    idle = 1,      // nothing changed on screen
    blank = 2,     // the source shows nothing (a minimized window)
    suspended = 3, // the source is suspended
    started = 4,   // the first frame after the capture started
    stopped = 5,   // the source went away
};

// One captured picture in NV12: `stride` bytes a row, the luma plane of `height` rows followed
// by the interleaved chroma plane of `height / 2` rows. The bytes are shared, never copied.
struct MirrorVideoFrame {
    int width = 0;
    int height = 0;
    int stride = 0;
    QByteArray planes;
    qint64 time = 0;       // capture time, nanoseconds on the monotonic clock
    std::optional<int> status = int(MirrorFrameStatus::complete); // none: no status attached

    // Whether the planes hold a whole picture of the stated size.
    bool hasImage() const
    {
        return width > 0 && height > 0 && stride >= width && planes.size() >= qint64(stride) * (height + height / 2);
    }
};

// One block of captured system sound: 48 kHz stereo, 32-bit float, interleaved.
struct MirrorAudioBlock {
    QList<float> samples;
    qint64 time = 0; // capture time of the first frame, nanoseconds on the monotonic clock
};

// One piece of the fragmented MP4 the writer makes: the initialization segment once, then one
// media fragment per group of pictures.
struct MirrorSegment {
    enum class Type { initialization, media };
    Type type = Type::media;
    QByteArray bytes;
    // A media fragment's video span in seconds (its video packets' durations); none when it
    // holds no video.
    std::optional<double> videoDuration;
};

// The encoder and muxer behind the pipeline. All of it runs on the encoder queue; the segment
// handler is called from inside the append that completed the segment (or from `start`).
class MirrorSampleWriter {
public:
    enum class Status { created, writing, failed, cancelled };
    using SegmentHandler = std::function<void(const MirrorSegment&)>;

    static constexpr qint64 videoTimescale = 90000;

    virtual ~MirrorSampleWriter() = default;

    virtual void setSegmentHandler(SegmentHandler handler) = 0;
    virtual bool hasAudio() const = 0;
    // Runs the encoder over a few throwaway pictures before `start`, so that its first real
    // frames cost what later ones do; nothing it makes reaches a segment. Does nothing by default.
    virtual void warmUp() {}
    // Writes the initialization segment; false when the writer cannot start.
    virtual bool start() = 0;
    virtual Status status() const = 0;
    virtual bool videoReady() const = 0;
    virtual bool audioReady() const = 0;
    // The frame at `time` (in 1/90,000 s from the first frame, later than every earlier one).
    virtual bool appendVideo(const MirrorVideoFrame& frame, qint64 time) = 0;
    // `frames` stereo frames starting at 48 kHz output frame `outputFrame`, not before the end
    // of the audio already appended; a gap before it is filled with zeros.
    virtual bool appendAudio(qint64 outputFrame, const float* samples, qint64 frames) = 0;
    // Stops writing; pending output is discarded.
    virtual void cancel() = 0;
};

} // namespace corvane
