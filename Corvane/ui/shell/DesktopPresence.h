#pragma once

// What keeps a running Corvane visible and reachable while its main window is closed (it goes
// on sharing the user's files then). Where the desktop has a system tray (a status-notifier
// host, or an XEmbed tray on X11), Corvane shows its icon there for as long as it runs; the
// icon's menu shows the main window again ("Show Corvane"), holds the Sharing menu's items
// and ends the program ("Quit Corvane"); a click on the icon shows the main window too. Where
// it has none, the first time the main window closes while sharing, one notification through
// the desktop's notification service (org.freedesktop.Notifications) says that Corvane keeps
// sharing and how to quit it; the call is sent without waiting for an answer, and a desktop
// without the service simply shows nothing.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QAction;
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
    // The main window has closed (the program keeps running).
    void mainWindowClosed();

private:
    void notifyStillSharing();

    AppModel& m_model;
    std::function<void()> m_showMain;
    std::unique_ptr<QMenu> m_menu;
    QSystemTrayIcon* m_tray = nullptr;
    bool m_told = false;
};

} // namespace corvane::ui
