#include "Corvane/ui/playback/PlaybackTime.h"

#include <cmath>
#include <cstdint>

namespace corvane::ui {

QString PlaybackTime::text(double seconds)
{
    // Checked before converting: a double outside the integer's range converts to nothing
    // defined. 2^63 is exactly representable as a double.
    if (std::isnan(seconds) || std::isinf(seconds) || seconds < 0 || seconds >= 9223372036854775808.0)
        return QStringLiteral("0:00");
    const auto s = static_cast<long long>(seconds);
    if (s < 3600)
        return QString::asprintf("%lld:%02lld", s / 60, s % 60);
    return QString::asprintf("%lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
}

} // namespace corvane::ui
