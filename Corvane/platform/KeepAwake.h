#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <memory>

namespace corvane::platform {

// Keeps this computer from suspending itself while it is idle, for as long as the activity is
// held. Two locks, because idle suspend is decided in two places on Linux: logind's "idle"
// block inhibitor (held by the descriptor logind hands back, ended by closing it), and the
// desktop portal's Inhibit with the suspend flag where the session has a portal (GNOME and KDE
// decide idle suspend themselves and ignore logind's idle lock). The user's own suspend is
// never blocked: there is no "sleep" lock. Without a bus, or when either service refuses,
// nothing is held and nothing fails. Main thread only; the bus calls never block it.
class KeepAwake : public QObject {
    Q_OBJECT
public:
    // `system` carries logind, `session` the desktop portal.
    KeepAwake(QString who, QString reason, QDBusConnection system = QDBusConnection::systemBus(),
              QDBusConnection session = QDBusConnection::sessionBus(), QObject* parent = nullptr);
    ~KeepAwake() override;

    // Asks for both locks unless the activity is already held: one activity never holds two
    // of either lock.
    void begin();
    // Releases whatever is held, including locks whose grant arrives later.
    void end();
    bool isHeld() const { return m_activity != nullptr; }

private:
    struct Activity;
    void requestLogind(const std::shared_ptr<Activity>& activity);
    void requestPortal(const std::shared_ptr<Activity>& activity);

    QString m_who;
    QString m_reason;
    QDBusConnection m_system;
    QDBusConnection m_session;
    std::shared_ptr<Activity> m_activity;
};

} // namespace corvane::platform
