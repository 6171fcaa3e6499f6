#include "VossikImageResources/VossikImageResources.h"
#include "maker-framework/ui/VossikGlyphs.h"
#include "tests/support/QtPrinting.h"

#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <gtest/gtest.h>

using namespace vossik;

namespace {

// The pixels of a resource drawn at `pixels` square, for comparing what a glyph draws.
QImage drawn(const QString& path, int pixels)
{
    return QIcon(path).pixmap(pixels, pixels).toImage().convertToFormat(QImage::Format_ARGB32);
}

QImage drawn(const QIcon& icon, int pixels)
{
    return icon.pixmap(pixels, pixels).toImage().convertToFormat(QImage::Format_ARGB32);
}

bool hasInk(const QImage& image)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 0)
                return true;
    return false;
}

} // namespace

TEST(VossikImageResources, VectorsAndTemplatesAreFoundByNameOnly)
{
    struct Case {
        const char* name;
        bool vector;
        bool bitmap;
    };
    const Case cases[] = {
        {"settings", true, false},
        {"close", true, false},
        {"display-resize", false, true}, // shipped as a PNG template only
        {"gearshape", false, false},     // a symbol name, not an icon name
        {"no-such-icon", false, false},
        {"", false, false},
        {"../SVG/settings", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<QString> vector = VossikImageResources::vector(QString::fromUtf8(c.name));
        const std::optional<QString> bitmap = VossikImageResources::bitmap(QString::fromUtf8(c.name));
        EXPECT_EQ(vector.has_value(), c.vector);
        EXPECT_EQ(bitmap.has_value(), c.bitmap);
        if (vector) {
            EXPECT_TRUE(QSvgRenderer(*vector).isValid());
        }
        if (bitmap) {
            EXPECT_EQ(QImage(*bitmap).size(), QSize(32, 32));
        }
    }
}

TEST(VossikImageResources, EveryAliasHasAnIconThatDraws)
{
    for (const char* symbol : {"arrow.down.circle", "arrow.triangle.2.circlepath", "bubble.left.and.bubble.right", "cable.connector",
                               "checkmark", "display.resize", "doc.on.doc", "doc.text", "envelope", "gearshape", "info.circle",
                               "magnifyingglass", "minus", "pencil", "plus", "questionmark.circle", "square.and.arrow.up", "star",
                               "terminal", "trash", "xmark"}) {
        SCOPED_TRACE(symbol);
        const QString icon = VossikGlyphs::iconName(QString::fromUtf8(symbol));
        EXPECT_NE(icon, QString::fromUtf8(symbol));
        const std::optional<QString> path = VossikImageResources::vector(icon) ? VossikImageResources::vector(icon) : VossikImageResources::bitmap(icon);
        ASSERT_TRUE(path.has_value());
        EXPECT_TRUE(hasInk(drawn(*path, 16)));
    }
}

TEST(VossikGlyphs, NamesAndSizesGiveTheIconAtThatSizeAsATemplate)
{
    struct Case {
        const char* name;
        double size;
        const char* icon; // nullptr: no glyph
        bool vector;
    };
    const Case cases[] = {
        {"gearshape", 16, "settings", true},
        {"settings", 16, "settings", true}, // an icon by its own name
        {"xmark", 24, "close", true},
        {"display.resize", 16, "display-resize", false}, // falls back to the bitmap
        {"gearshape", 0, nullptr, false},
        {"gearshape", -4, nullptr, false},
        {"no.such.symbol", 16, nullptr, false},
        {"no.such.symbol", 16, nullptr, false}, // asked again: still nothing, nothing kept
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.size));
        const std::optional<VossikGlyph> glyph = VossikGlyphs::image(QString::fromUtf8(c.name), c.size, QStringLiteral("Einstellungen"));
        if (!c.icon) {
            EXPECT_FALSE(glyph.has_value());
            continue;
        }
        ASSERT_TRUE(glyph.has_value());
        EXPECT_EQ(glyph->size, QSizeF(c.size, c.size));
        EXPECT_TRUE(glyph->icon.isMask());
        EXPECT_EQ(glyph->description, QStringLiteral("Einstellungen"));
        const QString icon = QString::fromUtf8(c.icon);
        const QString path = c.vector ? *VossikImageResources::vector(icon) : *VossikImageResources::bitmap(icon);
        const int pixels = int(c.size);
        EXPECT_EQ(drawn(glyph->icon, pixels), drawn(path, pixels));
        EXPECT_TRUE(hasInk(drawn(glyph->icon, pixels)));
    }
}

TEST(VossikGlyphs, EachCallGivesAnIndependentCopy)
{
    std::optional<VossikGlyph> small = VossikGlyphs::image(QStringLiteral("plus"), 12, QStringLiteral("Add"));
    const std::optional<VossikGlyph> large = VossikGlyphs::image(QStringLiteral("plus"), 32, QStringLiteral("Add item"));
    ASSERT_TRUE(small && large);
    EXPECT_EQ(small->size, QSizeF(12, 12));
    EXPECT_EQ(large->size, QSizeF(32, 32));
    EXPECT_EQ(large->description, QStringLiteral("Add item"));
    small->icon.setIsMask(false);
    EXPECT_TRUE(large->icon.isMask());
    EXPECT_TRUE(VossikGlyphs::image(QStringLiteral("plus"), 12, {})->icon.isMask());
}
