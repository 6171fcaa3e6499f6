/*
 * Maps each mirror quality to its text and its target box, and works out the even capture size
 * that fits a source into that box.
 */
#include "Corvane/mirroring/MirrorOptions.h"

#include <algorithm>
#include <cmath>

namespace corvane::MirrorQualities {

using namespace Qt::Literals::StringLiterals;

QString rawValue(MirrorQuality quality)
{
    switch (quality) {
    case MirrorQuality::hd:
        return u"720p"_s;
    case MirrorQuality::fullHD:
        return u"1080p"_s;
    case MirrorQuality::ultraHD:
        return u"4K"_s;
    }
    return {};
}

std::optional<MirrorQuality> fromRawValue(const QString& text)
{
    for (MirrorQuality quality : all) {
        if (rawValue(quality) == text)
            return quality;
    }
    return std::nullopt;
}

QSize box(MirrorQuality quality)
{
    switch (quality) {
    case MirrorQuality::hd:
        return {1280, 720};
    case MirrorQuality::fullHD:
        return {1920, 1080};
    case MirrorQuality::ultraHD:
        return {3840, 2160};
    }
    return {};
}

namespace {

int evenAtLeastTwo(double value)
{
    // A size that is not a finite number (or does not fit an int) is no size at all.
    if (!std::isfinite(value) || value < 2 || value > 1e9)
        return 2;
    // Truncated first, then made even: 1366 x 768 at 720p scales by 1280/1366, so the height of
    // 719.6 becomes 719, then 718.
    const int truncated = int(value);
    return std::max(2, truncated - truncated % 2);
}

} // namespace

QSize dimensions(MirrorQuality quality, QSizeF source)
{
    const QSize target = box(quality);
    const double w = source.width();
    const double h = source.height();
    double scale = 1;
    // An axis below 1, or one that is not a number, has no say in the scale, which also avoids
    // dividing by zero; evenAtLeastTwo() then turns that axis into 2.
    if (w >= 1)
        scale = std::min(scale, target.width() / w);
    if (h >= 1)
        scale = std::min(scale, target.height() / h);
    return {evenAtLeastTwo(w * scale), evenAtLeastTwo(h * scale)};
}

} // namespace corvane::MirrorQualities
