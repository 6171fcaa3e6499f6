#pragma once

// Helpers for widget tests run by the GUI test main (corvane_add_tests(... GUI)).

#include "tests/support/EventLoopWaiting.h"

#include <QString>

class QWidget;

namespace corvane::test {

// Saves a picture of `widget` (laid out and polished first) as build/ui-shots/<name>.png and
// returns the file's path; empty when it could not be written.
QString saveGrab(QWidget* widget, const QString& name);

} // namespace corvane::test
