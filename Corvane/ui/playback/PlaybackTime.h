#pragma once

#include <QString>

namespace corvane::ui {

// The time texts of the playback views: "m:ss" below an hour, "h:mm:ss" from an hour on
// (hours unbounded). Whole seconds, truncated; anything negative, not a number, infinite or
// beyond the 64-bit range shows "0:00".
struct PlaybackTime {
    static QString text(double seconds);
};

} // namespace corvane::ui
