#pragma once

// A private X display for running a whole program as a user would: Xvfb on a display number
// it picks itself, the openbox window manager, and a private D-Bus session bus, with
// xdotool to find windows and send input and a screenshot of the screen.
//
// Everything listens on path sockets only (Xvfb with "-nolisten local", the bus on
// unix:path=...): abstract sockets belong to a network namespace, so a program started
// inside the network rig's namespaces could not reach them. Programs started through the
// session get an environment of their own (DISPLAY, the bus address, XDG folders inside
// the session's folder, QT_QPA_PLATFORM=xcb) and never see the desktop of whoever runs the
// tests. Every process the session started is stopped when it goes away, and dies with
// the test process should that crash (PR_SET_PDEATHSIG).

#include "tests/support/MediaFixtures.h"
#include "tests/support/TemporaryFolder.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QProcessEnvironment>
#include <QSize>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

class QProcess;

namespace corvane::test {

class XvfbSession {
public:
    struct Options {
        QSize screen{1280, 800};
        bool windowManager = true;
    };
    using Result = ProcessResult;

    XvfbSession();
    explicit XvfbSession(Options options);
    ~XvfbSession(); // stops every program it started, then openbox, the bus and Xvfb
    XvfbSession(const XvfbSession&) = delete;
    XvfbSession& operator=(const XvfbSession&) = delete;

    // Empty when the session is up; otherwise what failed (for a test's failure message).
    const QString& error() const { return m_error; }
    bool isUp() const { return m_error.isEmpty(); }

    QString display() const { return m_display; }       // ":N"
    QString busAddress() const { return m_busAddress; } // "unix:path=..."
    QString socketPath() const;                         // /tmp/.X11-unix/XN
    const QString& folder() const { return m_folder.path(); }
    QProcessEnvironment environment() const;
    // Adds a variable to the environment of the programs started from now on.
    void setVariable(const QString& name, const QString& value) { m_variables.insert(name, value); }

    // Starts a program on the display; the session owns it and stops it at the end.
    // Its output is kept apart (stdout and stderr) for the test to read.
    QProcess* start(const QString& program, const QStringList& arguments = {});
    // Runs a program on the display to its end.
    Result run(const QString& program, const QStringList& arguments,
        std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;
    Result xdotool(const QStringList& arguments) const { return run(QStringLiteral("xdotool"), arguments); }

    // The first visible window whose title matches the regular expression `title`, waiting
    // for it up to `deadline`.
    std::optional<quint32> waitForWindow(const QString& title,
        std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;

    // Makes `window` the window manager's active window and gives it the keyboard, as a click
    // on it would, and waits until both are seen: the window manager names it active
    // (_NET_ACTIVE_WINDOW) and the server's input focus is on it. Keys typed next reach the
    // window manager's bindings (Alt+F4) and then the window. False, with what was seen in
    // `seen`, when that did not come about within `deadline`.
    bool activate(quint32 window, QString* seen = nullptr,
        std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;
    // The active window, the input focus and the visible windows named `title` as they are now,
    // for a test's failure message.
    QString describeFocus(const QString& title) const;

    // The whole screen as it is now (read from the server, so it shows what a person sees).
    QImage screenshot() const;
    // Saves the screen as build/ui-shots/<name>.png (or <folder>/<name>.png there) and returns
    // the path (empty on failure).
    QString saveScreenshot(const QString& name, const QString& folder = {}) const;

    // The ids of every process the session started and has not yet reaped.
    QList<qint64> processIds() const;

private:
    QProcess* spawn(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment);
    bool startServer(const Options& options);
    bool startBus();
    bool startWindowManager();
    void stopAll();

    TemporaryFolder m_folder;
    QString m_error;
    QString m_display;
    QString m_busAddress;
    QProcessEnvironment m_variables;
    std::unique_ptr<QProcess> m_server;
    std::unique_ptr<QProcess> m_bus;
    std::unique_ptr<QProcess> m_windowManager;
    std::vector<std::unique_ptr<QProcess>> m_programs;
};

} // namespace corvane::test
