#pragma once

// The panels' type and colours, derived from the application font so that they follow the
// user's desktop: body (the application font), callout one pixel smaller, caption three
// smaller, headline the body in semibold, title3 three pixels larger (its weight is the
// caller's); problem texts are orange, hints are secondary (the palette's placeholder text).

#include <QColor>
#include <QFont>

class QAbstractButton;
class QPalette;
class QWidget;

namespace corvane::ui {

enum class TextStyle { body, callout, caption, headline, title3 };

QFont textFont(TextStyle style);
QColor problemColor();
QColor secondaryTextColor(const QPalette& palette);

// Gives `widget` the style's font and, for secondary texts, the secondary colour.
void applyTextStyle(QWidget* widget, TextStyle style, bool secondary = false);

// The prominent look of a confirming button: drawn in the selection colour while enabled.
void setProminent(QAbstractButton* button);

} // namespace corvane::ui
