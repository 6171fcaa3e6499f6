#pragma once

// What keeps a running Corvane visible and reachable while its main window is closed (it goes
// on sharing the user's files then). Where the desktop has a system tray, Corvane shows its
// icon there; the icon's menu shows the main window again ("Show Corvane"), holds the Sharing
// menu's items and ends the program ("Quit Corvane"); a click on the icon shows the main window
// too. The tray is followed as it comes and goes: a status-notifier watcher
// (org.kde.StatusNotifierWatcher) that appears on the session bus after the start gets the
// icon, and one that goes away takes it along. An XEmbed tray of X11 is looked for once, at the
// start, only while no watcher runs. Whenever the main window is closed while sharing and no
// tray shows the icon (closed without one, or the tray went away with the window closed), one
// notification through the desktop's notification service (org.freedesktop.Notifications) says
// that Corvane keeps sharing and how to quit it; it is not repeated until a tray has shown the
// icon again. The call is sent without waiting for an answer, and a desktop without the service
// simply shows nothing.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QAction;
class QDBusServiceWatcher;
class QMenu;
class QSystemTrayIcon;

namespace corvane {
class AppModel;
}

namespace corvane::ui {

class DesktopPresence : public QObject {
    Q_OBJECT
public:
    static const QString notificationSummary;
    static const QString notificationBody;

    // `sharing`: the Sharing menu, whose items the tray's menu shares; `quit`: the program's
    // Quit; `showMain`: opens the main window (or brings it to the front).
    DesktopPresence(AppModel& model, QMenu* sharing, QAction* quit, std::function<void()> showMain,
                    QObject* parent = nullptr);
    ~DesktopPresence() override;

    bool showsTrayIcon() const;
    // The main window has opened, or closed (the program keeps running).
    void mainWindowOpened();
    void mainWindowClosed();

private:
    void showTrayIcon();
    void removeTrayIcon();
    // With the window closed while sharing and no icon in a tray: the one notification.
    void tellIfNoSign();
    void notifyStillSharing();

    AppModel& m_model;
    std::function<void()> m_showMain;
    std::unique_ptr<QMenu> m_menu;
    QSystemTrayIcon* m_tray = nullptr;
    QDBusServiceWatcher* m_watcher = nullptr;
    bool m_windowOpen = true;
    bool m_told = false;
};

} // namespace corvane::ui
