#pragma once

// A program's controls as a screen reader meets them: the session's accessibility bus
// (at-spi-bus-launcher, started on an XvfbSession's bus before the program) and a reader of it
// (atspi_driver.py, python3-pyatspi). A test finds a control by its accessible name and role
// and then clicks or types at its place with xdotool, as a person would; a control without a
// name cannot be found, which is the accessibility fault a screen reader's user meets too.
// Qt programs started from the session afterwards expose their controls
// (QT_LINUX_ACCESSIBILITY_ALWAYS_ON).

#include "tests/support/xvfb/XvfbSession.h"

#include <QList>
#include <QRect>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class QProcess;

namespace corvane::test {

// One control on the screen.
struct AccessibleControl {
    QString name;
    QString role;   // AT-SPI's role name: "push button", "text", "table cell", "dialog", ...
    QString window; // the name of its top-level window
    QString text;   // what a text control holds
    QRect rect;     // on the screen
    bool enabled = false;
    bool focused = false;
    bool checked = false;
    bool selected = false;
};

// What to look for: regular expressions for the window's and the control's names, and a role
// name; empty ones match anything.
struct ControlQuery {
    QString window;
    QString role;
    QString name;
};

class AccessibleDesktop {
public:
    // `application`: a regular expression for the application's accessible name.
    AccessibleDesktop(XvfbSession& session, QString application);
    ~AccessibleDesktop();
    AccessibleDesktop(const AccessibleDesktop&) = delete;
    AccessibleDesktop& operator=(const AccessibleDesktop&) = delete;

    // Empty when the bus and the reader run; otherwise what failed.
    const QString& error() const { return m_error; }

    // The showing controls that match, in the order of the tree.
    QList<AccessibleControl> find(const ControlQuery& query) const;
    // The first showing control that matches and satisfies `condition`, waiting for it.
    std::optional<AccessibleControl> waitFor(const ControlQuery& query,
                                             const std::function<bool(const AccessibleControl&)>& condition = {},
                                             std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;
    // Waits until no showing control matches.
    bool waitUntilGone(const ControlQuery& query, std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;
    // The showing controls, indented, for failure messages.
    QString tree() const;

private:
    QByteArray ask(const QByteArray& line) const;

    XvfbSession& m_session;
    QString m_application;
    QString m_error;
    QProcess* m_driver = nullptr;
};

} // namespace corvane::test
