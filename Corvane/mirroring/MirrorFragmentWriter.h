#pragma once

#include "Corvane/mirroring/MirrorSampleWriter.h"

#include <QString>

#include <memory>

namespace corvane {

// The writer's encoder choices for one broadcast.
struct MirrorWriterSettings {
    int width = 0;
    int height = 0;
    int fps = 30;
    int segmentFrames = 2;  // frames in a group of pictures, and in a fragment
    qint64 bitRate = 0;     // average video bit rate, bit/s
    bool audio = true;
    QString preset;         // the H.264 encoder's speed preset
};

// H.264 (libx264: High, no B-frames, an IDR every `segmentFrames` frames and nowhere else,
// zero latency, the average rate with a one-second VBV, BT.709 tags) and AAC-LC at 160 kb/s
// (48 kHz stereo), muxed into fragmented MP4 in memory: the header is the initialization
// segment, and a fragment is cut as soon as the last frame of its group is muxed.
//
// Encoding runs synchronously inside the appends, on the encoder queue. libav's detail goes to
// the log; callers only see the status.
class MirrorFragmentWriter final : public MirrorSampleWriter {
public:
    static constexpr qint64 audioBitRate = 160000;
    static constexpr int audioFrameSize = 1024;

    // Opens the encoders and the muxer. Throws MirrorCaptureError "The selected video quality is
    // not supported by this computer." when the video encoder does not open at that size and
    // rate, and "System audio encoding is not supported." when the audio encoder does not open.
    explicit MirrorFragmentWriter(const MirrorWriterSettings& settings);
    ~MirrorFragmentWriter() override;

    void setSegmentHandler(SegmentHandler handler) override;
    bool hasAudio() const override;
    bool start() override;
    Status status() const override;
    bool videoReady() const override;
    bool audioReady() const override;
    bool appendVideo(const MirrorVideoFrame& frame, qint64 time) override;
    bool appendAudio(qint64 outputFrame, const float* samples, qint64 frames) override;
    void cancel() override;

private:
    struct State;
    std::unique_ptr<State> d;
};

} // namespace corvane
