/*
 * Turns the user's audio offset into frames and cuts each captured block to the part that can
 * still be written.
 */
#include "Corvane/mirroring/MirrorAudioTimeline.h"

#include <algorithm>

namespace corvane {

MirrorAudioTimeline MirrorAudioTimeline::fromMilliseconds(int milliseconds)
{
    const int clamped = std::clamp(milliseconds, -maximumAdjustmentMilliseconds, maximumAdjustmentMilliseconds);
    return MirrorAudioTimeline {qint64(clamped) * (sampleRate / 1000)};
}

std::optional<MirrorAudioTimeline::Placement> MirrorAudioTimeline::placement(qint64 sourceFrame, qint64 count,
                                                                             qint64 after) const
{
    if (count <= 0)
        return std::nullopt;
    qint64 start = 0;
    qint64 end = 0;
    if (__builtin_add_overflow(sourceFrame, adjustmentFrames, &start) || __builtin_add_overflow(start, count, &end))
        return std::nullopt;
    // With an adjustment of 480, sourceFrame 0, count 960 and after 600, start is 480 and end
    // 1440; output becomes 600, so 120 frames are trimmed and 840 kept.
    const qint64 output = std::max({start, after, std::max<qint64>(adjustmentFrames, 0)});
    if (output >= end)
        return std::nullopt;
    return Placement {output, output - start, end - output};
}

} // namespace corvane
