#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QString>

#include <memory>

namespace corvane::test {

// Two private buses standing in for the system and the session bus: the first carries
// python3-dbusmock's logind, the second (unless left out) a desktop portal: by default one whose
// Inhibit interface records what is held, or one with the ScreenCast interface
// (portal_screencast.py says how a test drives it). Nothing of this machine's own buses is touched. Everything
// stops when the object goes (or the test process dies).
class DBusMockBuses {
public:
    struct Inhibitor {
        QString what, who, why, mode; // logind's fields; for the portal: why and, in `what`, the flags
    };

    enum class Portal { none, inhibit, screenCast };

    explicit DBusMockBuses(bool withPortal = true);
    explicit DBusMockBuses(Portal portal);
    ~DBusMockBuses();

    // Empty when both buses and their mocks run; otherwise why not (for GTEST_SKIP).
    QString failure() const { return m_failure; }
    QDBusConnection system() const;
    QDBusConnection session() const;
    QString systemAddress() const { return m_systemAddress; }
    QString sessionAddress() const { return m_sessionAddress; }

    // logind's mock sends PrepareForSleep(sleeping) from its own connection; empty, or the error.
    QString emitPrepareForSleep(bool sleeping) const;

    // Calls a method of the portal mock's own interface (org.freedesktop.DBus.Mock); its reply.
    QDBusMessage callPortalMock(const QString& method, const QVariantList& arguments = {}) const;

    // The inhibitors the mocks hold now.
    QList<Inhibitor> logindInhibitors() const;
    QList<Inhibitor> portalInhibitors() const;

private:
    struct Processes;
    std::unique_ptr<Processes> m_processes;
    QString m_failure;
    QString m_systemAddress;
    QString m_sessionAddress;
    QString m_systemName;
    QString m_sessionName;
};

} // namespace corvane::test
