#pragma once

// The application object: it opens the main window by its identifier ("main": raised when it
// exists, otherwise made anew; a closed main window is deleted), keeps running when the last
// window closes, and turns termination requests (Quit, SIGTERM, SIGINT) and activation by a
// second launch into the application's answers.

#include <QObject>
#include <QPointer>
#include <QSize>

#include "Corvane/ui/shell/MainWindow.h"

namespace corvane::ui {


class CorvaneApp : public QObject {
    Q_OBJECT
public:
    static constexpr QSize defaultMainWindowSize{1160, 800};

    explicit CorvaneApp(QObject* parent = nullptr);
    ~CorvaneApp() override;

    // Opens the window with this identifier; only "main" exists so far.
    void openWindow(const QString& identifier);
    MainWindow* mainWindow() const { return m_main; }

    // A termination request from the Quit command or a signal.
    void requestTermination();
    // A second launch asked this program to show itself.
    void activate();

Q_SIGNALS:
    // The process is to end with this exit code.
    void finished(int exitCode);

private:
    void openMainWindow();

    QPointer<MainWindow> m_main;
};

} // namespace corvane::ui
