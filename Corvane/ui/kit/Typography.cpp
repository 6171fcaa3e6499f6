#include "Corvane/ui/kit/Typography.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPalette>
#include <QWidget>

namespace corvane::ui {
namespace {

QFont smallerBy(QFont font, int steps)
{
    if (font.pixelSize() > 0)
        font.setPixelSize(qMax(8, font.pixelSize() - steps));
    else
        font.setPointSizeF(qMax(6.0, font.pointSizeF() - steps * 0.75));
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
        return smallerBy(body, 1);
    case TextStyle::caption:
        return smallerBy(body, 3);
    case TextStyle::headline:
        return semibold(body);
    case TextStyle::title3:
        return smallerBy(body, -3);
    }
    return body;
}

QColor problemColor()
{
    return QColor(0xe6, 0x7e, 0x00);
}

QColor secondaryTextColor(const QPalette& palette)
{
    return palette.color(QPalette::PlaceholderText);
}

void applyTextStyle(QWidget* widget, TextStyle style, bool secondary)
{
    widget->setFont(textFont(style));
    if (secondary) {
        QPalette palette = widget->palette();
        palette.setColor(QPalette::WindowText, secondaryTextColor(palette));
        palette.setColor(QPalette::Text, secondaryTextColor(palette));
        widget->setPalette(palette);
    }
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
