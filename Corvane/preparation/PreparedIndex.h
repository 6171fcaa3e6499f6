#pragma once

#include <cstdint>
#include <functional>

namespace corvane {

// Decides whether a finished copy really has its seek index in front of its media data, by
// reading the copy's own container structure with bounded positioned reads:
//   - MP4: a "moov" comes before the first "mdat", that "mdat" has a payload, the "moov" holds
//     at least one track, every track holds a non-empty chunk-offset table, and every chunk
//     offset points into the payload of that first "mdat";
//   - Matroska: in the first Segment, Cues come before the first Cluster, hold at least one
//     CuePoint, every CuePoint has a CueTime and CueTrackPositions naming a non-zero track and
//     a position at which a Cluster really starts, and that first Cluster is not empty.
// At most 262,144 headers and 128 MiB of chunk offsets are read per call, in reads of at most
// 64 KiB. Nothing is written and the descriptor's offset never moves.
class PreparedIndex {
public:
    using Check = std::function<void()>;

    static constexpr std::int64_t headerBudget = 262144;
    static constexpr std::int64_t indexBytesBudget = 134217728;

    // True when the front index is verified; false when the structure is sound but the index
    // is not in front. A malformed structure throws Failure<MediaPreparationError>(invalidIndex);
    // whatever `check` throws (it runs before every header read and every block of chunk
    // offsets) passes through unchanged.
    static bool hasFrontIndex(int descriptor, std::uint64_t size, bool mp4, const Check& check = {});

    PreparedIndex() = delete;
};

} // namespace corvane
