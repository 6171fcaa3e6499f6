#pragma once

#include <QtGlobal>

#include <optional>

namespace corvane {

// Where a block of captured sound lands on the broadcast's 48 kHz output timeline, shifted by
// the user's audio-timing adjustment. Output frame 0 is the first video frame.
struct MirrorAudioTimeline {
    static constexpr qint64 sampleRate = 48000;
    static constexpr int maximumAdjustmentMilliseconds = 500;

    // The adjustment in 48 kHz frames; positive means audio later than video.
    qint64 adjustmentFrames = 0;

    struct Placement {
        qint64 outputFrame = 0; // where the kept part starts on the output timeline
        qint64 trimFrames = 0;  // frames dropped from the front of the block
        qint64 frameCount = 0;  // frames kept

        bool operator==(const Placement&) const = default;
    };

    // The adjustment of `milliseconds`, clamped to ±500 ms.
    static MirrorAudioTimeline fromMilliseconds(int milliseconds);

    // The block of `count` frames that starts at `sourceFrame` (relative to the first video
    // frame), given that output frames before `after` are already written. Audio never
    // overlaps what is written and never starts before the primed silence (or before 0 when
    // the adjustment is negative). None when nothing of the block is left (or on overflow).
    std::optional<Placement> placement(qint64 sourceFrame, qint64 count, qint64 after) const;
};

} // namespace corvane
