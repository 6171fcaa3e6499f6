#pragma once

// The panels' type and colours, derived from the application font so that they follow the
// user's desktop: body (the application font), callout and caption one step smaller (a step is
// a tenth of the body size), never under 9 pt at 96 dpi (12 px) unless the body itself is
// smaller, headline the body in semibold, title3 three steps larger (its weight is the
// caller's), title2 about 1.3 times the body in semibold, largeTitle twice the body (its weight
// is the caller's); problem texts are orange, hints are
// secondary (the palette's placeholder text).

#include <QColor>
#include <QFont>

class QAbstractButton;
class QPalette;
class QWidget;

namespace corvane::ui {

enum class TextStyle { body, callout, caption, headline, title3, title2, largeTitle };

QFont textFont(TextStyle style);
// The system's fixed-width font at the style's size.
QFont monospacedFont(TextStyle style);
// A sheet's title: a little larger than the third title level (2 px, or 1.5 pt), in semibold.
QFont sheetTitleFont();
QColor problemColor();
QColor secondaryTextColor(const QPalette& palette);

// Draws `widget`'s text in `color`, on a window's background as on a view's base.
void setTextColor(QWidget* widget, const QColor& color);
// The colour `widget`'s text is drawn in (its foreground role's).
QColor textColor(const QWidget* widget);

// Gives `widget` the style's font and, for secondary texts, the secondary colour.
void applyTextStyle(QWidget* widget, TextStyle style, bool secondary = false);

// The prominent look of a confirming button: drawn in the selection colour while enabled.
void setProminent(QAbstractButton* button);

} // namespace corvane::ui
