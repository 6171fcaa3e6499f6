#pragma once

// Helpers for widget tests run by the GUI test main (corvane_add_tests(... GUI)).

#include <QString>

#include <chrono>
#include <functional>

class QWidget;

namespace corvane::test {

// Saves a picture of `widget` (laid out and polished first) as build/ui-shots/<name>.png and
// returns the file's path; empty when it could not be written.
QString saveGrab(QWidget* widget, const QString& name);

// Runs the event loop until `condition` holds or `deadline` passes; returns the condition's
// last value. Deadlines are generous: machines running the tests may be busy.
bool waitUntil(const std::function<bool()>& condition,
    std::chrono::milliseconds deadline = std::chrono::seconds(10));

// Runs the event loop once over everything queued so far (deferred deletes included).
void processEvents();

} // namespace corvane::test
