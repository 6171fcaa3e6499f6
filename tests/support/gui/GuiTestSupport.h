#pragma once

// Helpers for widget tests run by the GUI test main (corvane_add_tests(... GUI)).

#include "tests/support/EventLoopWaiting.h"

#include <QColor>
#include <QHash>
#include <QList>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QStringList>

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

// Where the controls of a window stay while it goes through its states: every visible button,
// check box, switch, picker, slider and field under a root, keyed by object name (an unnamed one
// by its class under its nearest named ancestor; a repeated key gets "#2", "#3"... in tree
// order), with the screen position where it was first seen. `moved()` looks again and names
// every control now elsewhere than where it was first seen; a control first seen now is only
// recorded. Scroll bars are not controls here (they come with the content).
class ControlPlaces {
public:
    explicit ControlPlaces(QWidget* root);

    // Leaves out the controls inside `message` (a message's own dismiss button goes with its
    // text), wherever the message is placed. Call it before the first `moved()`.
    void ignoreInside(QWidget* message);

    // "name: (x, y) -> (x, y)" for each control that moved; empty when none did.
    QStringList moved();
    // The controls seen so far.
    QStringList names() const;

private:
    QHash<QString, QPoint> look() const;

    QWidget* m_root;
    QList<QPointer<QWidget>> m_ignored;
    QHash<QString, QPoint> m_places;
};

// The controls `ControlPlaces` follows under `root` and their screen positions, now, leaving out
// those inside the `ignored` widgets.
QHash<QString, QPoint> visibleControlPlaces(QWidget* root, const QList<QPointer<QWidget>>& ignored = {});

// The forms (QFormLayout) under `root`, its own included, whose last row shows nothing (its
// widgets hidden): Qt 6.4 lays such a row out in a place past the end of the form's rows, memory
// that is not the form's, read and written on every layout pass. Each as "<form's widget>: <row's
// widget>" by object name.
QStringList formsEndingInAHiddenRow(QWidget* root);

} // namespace corvane::test
