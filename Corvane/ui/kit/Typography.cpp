#include "Corvane/ui/kit/Typography.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFontDatabase>
#include <QPalette>
#include <QWidget>

namespace corvane::ui {
namespace {

// 9 pt at 96 dpi: the smallest type a helper text gets, whatever the desktop's font.
constexpr int smallestPixels = 12;
constexpr double smallestPoints = 9.0;

// One step is a tenth of the body size (at least one pixel), so the sizes keep their ratio on
// a large desktop font and a smaller style never drops under the smallest readable size.
QFont resized(QFont font, int steps)
{
    if (font.pixelSize() > 0) {
        const int body = font.pixelSize();
        const int step = qMax(1, (body + 5) / 10);
        font.setPixelSize(qMax(qMin(body, smallestPixels), body - steps * step));
    } else {
        const double body = font.pointSizeF();
        const double step = qMax(0.75, body / 10);
        font.setPointSizeF(qMax(qMin(body, smallestPoints), body - steps * step));
    }
    return font;
}

QFont scaled(QFont font, double factor)
{
    if (font.pixelSize() > 0)
        font.setPixelSize(qRound(font.pixelSize() * factor));
    else
        font.setPointSizeF(font.pointSizeF() * factor);
    return font;
}

QFont semibold(QFont font)
{
    font.setWeight(QFont::DemiBold);
    return font;
}

} // namespace

QFont textFont(TextStyle style)
{
    const QFont body = QApplication::font();
    switch (style) {
    case TextStyle::body:
        return body;
    case TextStyle::callout:
    case TextStyle::caption:
        return resized(body, 1);
    case TextStyle::headline:
        return semibold(body);
    case TextStyle::title3:
        return resized(body, -3);
    case TextStyle::title2:
        return semibold(scaled(body, 1.3));
    case TextStyle::largeTitle:
        return scaled(body, 2.0);
    }
    return body;
}

QFont sheetTitleFont()
{
    QFont font = textFont(TextStyle::title3);
    if (font.pixelSize() > 0)
        font.setPixelSize(font.pixelSize() + 2);
    else
        font.setPointSizeF(font.pointSizeF() + 1.5);
    font.setWeight(QFont::DemiBold);
    return font;
}

QFont monospacedFont(TextStyle style)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    const QFont sized = textFont(style);
    if (sized.pixelSize() > 0)
        font.setPixelSize(sized.pixelSize());
    else
        font.setPointSizeF(sized.pointSizeF());
    return font;
}

QColor problemColor()
{
    return QColor(0xe6, 0x7e, 0x00);
}

QColor secondaryTextColor(const QPalette& palette)
{
    return palette.color(QPalette::PlaceholderText);
}

void setTextColor(QWidget* widget, const QColor& color)
{
    // A label draws with the role that suits its background: WindowText on a window, Text on a
    // view's base (the Fire TV panel). Both are set, in the active and the inactive group, so
    // the colour shows wherever the widget sits; disabled text keeps the style's own look.
    QPalette palette = widget->palette();
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::WindowText, color);
        palette.setColor(group, QPalette::Text, color);
    }
    widget->setPalette(palette);
}

QColor textColor(const QWidget* widget)
{
    return widget->palette().color(widget->foregroundRole());
}

void applyTextStyle(QWidget* widget, TextStyle style, bool secondary)
{
    widget->setFont(textFont(style));
    if (secondary)
        setTextColor(widget, secondaryTextColor(widget->palette()));
}

void setProminent(QAbstractButton* button)
{
    QPalette palette = button->palette();
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::Button, palette.color(group, QPalette::Highlight));
        palette.setColor(group, QPalette::ButtonText, palette.color(group, QPalette::HighlightedText));
    }
    button->setPalette(palette);
}

} // namespace corvane::ui
