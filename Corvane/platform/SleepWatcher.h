#pragma once

#include "Corvane/common/UniqueFd.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <memory>

namespace corvane::platform {

// Tells when this computer is about to sleep and when it woke, from logind's PrepareForSleep
// signal on the system bus. The signal is subscribed by logind's service name, so the bus
// library delivers it only from the connection that owns "org.freedesktop.login1": no other
// program on the bus can make sharing stop. While watching, a "sleep" delay inhibitor is held
// (never a block), so the program can stop sharing before the computer sleeps; the owner lets
// the sleep go on with releaseDelay() once it has done so (logind's own maximum delay bounds
// the wait), and the lock is taken again on wake. Without a bus nothing is reported and nothing
// fails. Main thread only; the bus calls never block it.
class SleepWatcher : public QObject {
    Q_OBJECT
public:
    SleepWatcher(QString who, QString reason, QDBusConnection system = QDBusConnection::systemBus(),
                 QObject* parent = nullptr);
    ~SleepWatcher() override;

    void start();
    void stop();
    // The sleep announced by willSleep() may go on; after the wake it does nothing.
    void releaseDelay();
    bool holdsDelay() const;

Q_SIGNALS:
    void willSleep();
    void didWake();

private Q_SLOTS:
    void prepareForSleep(bool sleeping);

private:
    struct Delay;
    void takeDelay();

    QString m_who;
    QString m_reason;
    QDBusConnection m_system;
    bool m_watching = false;
    bool m_sleeping = false; // between PrepareForSleep(true) and (false)
    std::shared_ptr<Delay> m_delay;
};

} // namespace corvane::platform
