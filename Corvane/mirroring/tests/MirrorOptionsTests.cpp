/*
 * Checks the text form of each mirror quality and the fitting of a source size into a quality's
 * box. A table fixes exact results, broken sizes included, and a sweep then holds every listed
 * quality to the general rules.
 */
#include "Corvane/mirroring/MirrorOptions.h"

#include "tests/support/QtPrinting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvane {
namespace {

using namespace Qt::Literals::StringLiterals;

TEST(MirrorQualityTest, RawValuesRoundTripExactly)
{
    EXPECT_EQ(MirrorQualities::fromRawValue(u"720p"_s), MirrorQuality::hd);
    EXPECT_EQ(MirrorQualities::fromRawValue(u"1080p"_s), MirrorQuality::fullHD);
    EXPECT_EQ(MirrorQualities::fromRawValue(u"4K"_s), MirrorQuality::ultraHD);
    // Matching is exact: another letter case, an empty text or a leading space gives no quality.
    for (const QString& text : {u"720P"_s, u"4k"_s, u""_s, u" 720p"_s})
        EXPECT_FALSE(MirrorQualities::fromRawValue(text)) << text;
    for (MirrorQuality quality : MirrorQualities::all)
        EXPECT_EQ(MirrorQualities::fromRawValue(MirrorQualities::rawValue(quality)), quality);
}

TEST(MirrorQualityTest, DimensionsFitTheBoxEvenAndAtLeastTwo)
{
    struct Case {
        MirrorQuality quality;
        QSizeF source;
        QSize expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The tighter side sets one scale for both: 1080 / 1800 = 0.6, so 2880 becomes 1728. For 3 x
    // 4000 the scale of 0.18 leaves a width of 0.54, which the minimum raises to 2. Zero,
    // negative, NaN and infinite sides end at 2 as well.
    const Case cases[] = {
        {MirrorQuality::fullHD, {2880, 1800}, {1728, 1080}},
        {MirrorQuality::hd, {1000, 3}, {1000, 2}},
        {MirrorQuality::ultraHD, {5120, 2880}, {3840, 2160}},
        {MirrorQuality::hd, {801, 601}, {800, 600}},    // never enlarged; odd sizes rounded down
        {MirrorQuality::hd, {1, 1}, {2, 2}},
        {MirrorQuality::hd, {0, 0}, {2, 2}},
        {MirrorQuality::hd, {-5, 700}, {2, 700}},
        {MirrorQuality::hd, {std::nan(""), inf}, {2, 2}},
        {MirrorQuality::hd, {3, 4000}, {2, 720}},       // a tall strip: the height decides the scale
    };
    for (const Case& c : cases)
        EXPECT_EQ(MirrorQualities::dimensions(c.quality, c.source), c.expected) << c.source.width() << "x" << c.source.height();

    // Every size from a sweep: even, at least 2, never above the source or the box.
    for (MirrorQuality quality : MirrorQualities::all) {
        const QSize box = MirrorQualities::box(quality);
        // Both steps are odd, so even and odd sides alternate. Starting at 2 matters: a side of 1
        // becomes 2, which would break the check against the source.
        for (int w = 2; w < 6000; w += 397) {
            for (int h = 2; h < 4000; h += 211) {
                const QSize size = MirrorQualities::dimensions(quality, QSizeF(w, h));
                EXPECT_TRUE(size.width() % 2 == 0 && size.height() % 2 == 0 && size.width() >= 2 && size.height() >= 2);
                EXPECT_TRUE(size.width() <= std::min(w, box.width()) && size.height() <= std::min(h, box.height()))
                    << w << "x" << h;
            }
        }
    }
}

} // namespace
} // namespace corvane
