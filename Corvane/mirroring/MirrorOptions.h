#pragma once

#include <QSize>
#include <QSizeF>
#include <QString>

#include <array>
#include <optional>

namespace corvane {

// The size class of a mirrored picture: a target box the capture is fitted into, and (in the
// encoder) the bit rate.
enum class MirrorQuality {
    hd,      // "720p", 1280 x 720
    fullHD,  // "1080p", 1920 x 1080
    ultraHD, // "4K", 3840 x 2160
};

namespace MirrorQualities {

// Every quality, in the order the mirroring sheet lists them.
inline constexpr std::array<MirrorQuality, 3> all {MirrorQuality::hd, MirrorQuality::fullHD, MirrorQuality::ultraHD};

QString rawValue(MirrorQuality quality);
// Exactly "720p", "1080p" or "4K" (letter case counts); none for anything else.
std::optional<MirrorQuality> fromRawValue(const QString& text);
// The target box.
QSize box(MirrorQuality quality);
// The capture size for a source of `source` pixels: scaled down (never up) to fit the box
// with the aspect ratio kept, truncated, then made even; never below 2 on either axis.
QSize dimensions(MirrorQuality quality, QSizeF source);

} // namespace MirrorQualities

// Every choice of a broadcast besides its source, with the values a new mirroring sheet
// starts from.
struct MirrorOptions {
    MirrorQuality quality = MirrorQuality::hd;
    int fps = 30;                     // 30 or 60
    bool audio = true;                // capture and encode the system's sound
    int audioOffsetMilliseconds = 0;  // positive: audio later than video
    bool cursor = true;               // draw the pointer into the picture
    bool browse = false;              // list the VLC broadcast in Browse instead of sending it
    bool browser = false;             // to the TV's web browser (HLS) instead of VLC (MPEG-TS)
    bool favorMotionDetail = false;   // deeper capture queue, longer fragments; more delay

    bool operator==(const MirrorOptions&) const = default;
};

} // namespace corvane
