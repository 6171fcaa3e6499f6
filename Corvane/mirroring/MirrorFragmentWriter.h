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
    int segmentFrames = 2;  // at most so many frames, and their time at `fps`, in a group of pictures and a fragment
    qint64 bitRate = 0;     // average video bit rate, bit/s
    bool audio = true;
    QString preset;         // the H.264 encoder's speed preset
};

// H.264 (libx264: High, no B-frames, an IDR every `segmentFrames` frames, or sooner where a
// source slower than `fps` would make a group last longer than `segmentFrames`/`fps` seconds,
// and nowhere else; zero latency, the average rate with a one-second VBV, BT.709 tags) and
// AAC-LC at 160 kb/s (48 kHz stereo), muxed into fragmented MP4 in memory: the header is the
// initialization segment, and a fragment is cut as soon as the last frame of a full group is
// muxed, or before the first frame of a group that a group ended by time is followed by.
//
// Encoding runs synchronously inside the appends, on the encoder queue. libav's detail goes to
// the log; callers only see the status.
class MirrorFragmentWriter final : public MirrorSampleWriter {
public:
    static constexpr qint64 audioBitRate = 160000;
    static constexpr int audioFrameSize = 1024;
    // Two groups at the shortest L, ending on a predicted picture as the real stream does: after
    // them the first real frames find libx264's memory in place (three left a fault burst on
    // the second real frame at L = 2).
    static constexpr int warmUpPictures = 4;

    // Opens the encoders and the muxer. Throws MirrorCaptureError "The selected video quality is
    // not supported by this computer." when the video encoder does not open at that size and
    // rate, and "System audio encoding is not supported." when the audio encoder does not open.
    explicit MirrorFragmentWriter(const MirrorWriterSettings& settings);
    ~MirrorFragmentWriter() override;

    void setSegmentHandler(SegmentHandler handler) override;
    bool hasAudio() const override;
    // Encodes `warmUpPictures` mid-grey pictures at times before 0 and discards their packets.
    // libx264 touches most of its memory (picture pools, reference and look-ahead planes) on its
    // first pictures; done here, before the capture delivers, that cost no longer falls on the
    // broadcast's first frames. The header, the fragments and their timestamps are the same as
    // without it (the version SEI libx264 puts before its first packet goes with the throwaway
    // ones). Rate control sees the throwaway pictures as nearly free, so the first half second
    // gets more bits than from a cold start (within the VBV buffer: the bound holds).
    void warmUp() override;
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
