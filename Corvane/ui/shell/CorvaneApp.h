#pragma once

// The application object: it makes the one model of the process and the delegate, opens the
// main window by its identifier ("main": raised when it exists, otherwise made anew; a
// closed main window is deleted), keeps running when the last window closes, hands the model
// to the delegate and starts the model's start-up each time the main window is shown, and
// turns termination requests (Quit, SIGTERM, SIGINT) and activation by a second launch into
// the delegate's answers. It owns the menu bar's commands, placed in the main window's bar,
// and the About, Software Update and Settings windows (each made when first opened, raised while it
// exists, fixed to its content's size, centred on the main window), which take the same
// shortcuts, and the program's presence on the desktop while the main window is closed (a tray
// icon, or one notification that it keeps sharing: DesktopPresence).

#include "Corvane/ui/settings/SettingsWindow.h"
#include "Corvane/ui/shell/AboutWindow.h"
#include "Corvane/ui/shell/CorvaneAppDelegate.h"
#include "Corvane/ui/shell/MainWindow.h"
#include "Corvane/ui/shell/SoftwareUpdateWindow.h"

#include <QAction>
#include <QObject>
#include <QPointer>
#include <QSize>

#include <memory>

namespace corvane {
class AppModel;
}

namespace corvane::ui {

class CorvaneCommands;
class DesktopPresence;

class CorvaneApp : public QObject {
    Q_OBJECT
public:
    static constexpr QSize defaultMainWindowSize{1160, 800};

    // Takes the model the process keeps until it ends.
    explicit CorvaneApp(std::unique_ptr<AppModel> model, QObject* parent = nullptr);
    ~CorvaneApp() override;

    // Opens the window with this identifier ("main", "about", "software-update", "settings"):
    // brought to
    // the front when it exists, otherwise made.
    void openWindow(const QString& identifier);
    MainWindow* mainWindow() const { return m_main; }
    AboutWindow* aboutWindow() const { return m_about; }
    SoftwareUpdateWindow* softwareUpdateWindow() const { return m_softwareUpdate; }
    SettingsWindow* settingsWindow() const { return m_settings; }
    CorvaneCommands& commands() const { return *m_commands; }
    DesktopPresence& presence() const { return *m_presence; }
    AppModel& model() const { return *m_model; }
    CorvaneAppDelegate& delegate() { return m_delegate; }

    // A termination request from the Quit command or a signal.
    void requestTermination();
    // A second launch asked this program to show itself: the reopen rule, then the
    // untitled-file rule where the first leaves it to the default, then the open main
    // window to the front.
    void activate();

Q_SIGNALS:
    // The process is to end with this exit code.
    void finished(int exitCode);

private:
    void openMainWindow();
    void mainWindowShown();
    // Shows a secondary window, made by `make` when there is none.
    template <typename Window, typename Make>
    void openSecondary(QPointer<Window>& window, Make make);

    CorvaneAppDelegate m_delegate;
    std::unique_ptr<AppModel> m_model;
    QPointer<MainWindow> m_main;
    QPointer<AboutWindow> m_about;
    QPointer<SoftwareUpdateWindow> m_softwareUpdate;
    QPointer<SettingsWindow> m_settings;
    std::unique_ptr<CorvaneCommands> m_commands;
    std::unique_ptr<DesktopPresence> m_presence;
    // Ctrl+Q in the secondary windows (the main window has its own).
    QAction m_quitAction;
};

} // namespace corvane::ui
