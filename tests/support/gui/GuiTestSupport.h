#pragma once

// Helpers for widget tests run by the GUI test main (corvane_add_tests(... GUI)).

#include "tests/support/EventLoopWaiting.h"

#include <QColor>
#include <QString>

class QWidget;

namespace corvane::test {

// Saves a picture of `widget` (laid out and polished first) as build/ui-shots/<name>.png and
// returns the file's path; empty when it could not be written.
QString saveGrab(QWidget* widget, const QString& name);

// The colour `widget` draws its text or symbol in, read from a grab of it: the drawn pixel
// farthest from its background (the grab's most frequent colour). Invalid when nothing but
// background is drawn.
QColor inkColour(QWidget* widget);

// Whether two colours are within `tolerance` of each other in every channel.
bool closeColours(const QColor& a, const QColor& b, int tolerance = 40);

} // namespace corvane::test
