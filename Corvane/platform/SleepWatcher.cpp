/*
 * Follows logind's PrepareForSleep signal and keeps a delay lock between sleeps. start()
 * subscribes and asks for the lock; the signal's true leads to willSleep(), after which the owner
 * calls releaseDelay(), and its false takes a lock again before didWake(). Each request shares a
 * Delay object with its reply callback, so giving the lock up works whether or not the grant has
 * arrived.
 */
#include "Corvane/platform/SleepWatcher.h"

#include "Corvane/platform/LogindInhibitor.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QLoggingCategory>

#include <fcntl.h>

namespace corvane::platform {

Q_LOGGING_CATEGORY(sleepLog, "corvane.platform.sleep")

namespace {

const QString logindService = QStringLiteral("org.freedesktop.login1");
const QString logindPath = QStringLiteral("/org/freedesktop/login1");
const QString logindInterface = QStringLiteral("org.freedesktop.login1.Manager");

} // namespace

// One delay lock; a grant that arrives after the lock was given up is closed at once.
struct SleepWatcher::Delay {
    // Set when the lock is given up, so that the callback of a request still under way can tell.
    bool released = false;
    UniqueFd lock;
};

SleepWatcher::SleepWatcher(QString who, QString reason, QDBusConnection system, QObject* parent)
    : QObject(parent), m_who(std::move(who)), m_reason(std::move(reason)), m_system(std::move(system))
{
}

SleepWatcher::~SleepWatcher()
{
    stop();
}

void SleepWatcher::start()
{
    if (m_watching)
        return;
    if (!m_system.isConnected()) {
        qCInfo(sleepLog) << "no system bus: sleep and wake are not followed";
        return;
    }
    m_watching = m_system.connect(logindService, logindPath, logindInterface, QStringLiteral("PrepareForSleep"), this,
                                  SLOT(prepareForSleep(bool)));
    if (!m_watching) {
        qCInfo(sleepLog) << "PrepareForSleep could not be followed:" << m_system.lastError().message();
        return;
    }
    takeDelay();
}

void SleepWatcher::stop()
{
    if (!m_watching)
        return;
    m_system.disconnect(logindService, logindPath, logindInterface, QStringLiteral("PrepareForSleep"), this,
                        SLOT(prepareForSleep(bool)));
    // Cleared before releaseDelay(), which would otherwise keep the lock of a computer that is
    // awake.
    m_watching = false;
    m_sleeping = false;
    releaseDelay();
}

void SleepWatcher::releaseDelay()
{
    // Only the announced sleep's lock: a release that comes after the wake (a loss path that
    // ended late) leaves the lock taken for the next sleep.
    if (!m_delay || (m_watching && !m_sleeping))
        return;
    // Taken out of m_delay first, so the next takeDelay() makes a fresh object and a late grant
    // for this one cannot touch it.
    const std::shared_ptr<Delay> delay = std::exchange(m_delay, nullptr);
    delay->released = true;
    delay->lock.reset();
}

bool SleepWatcher::holdsDelay() const
{
    // False while the request is still unanswered, although m_delay is already set.
    return m_delay && m_delay->lock;
}

void SleepWatcher::prepareForSleep(bool sleeping)
{
    if (!m_watching)
        return;
    // Updated before the signal goes out: a slot that calls releaseDelay() directly from
    // willSleep() needs m_sleeping to be true.
    m_sleeping = sleeping;
    if (sleeping) {
        Q_EMIT willSleep();
        return;
    }
    takeDelay();
    Q_EMIT didWake();
}

void SleepWatcher::takeDelay()
{
    // A request still waiting for its answer counts as well, so no second one is sent beside it.
    if (m_delay)
        return;
    auto delay = std::make_shared<Delay>();
    m_delay = delay;
    requestLogindInhibitor(m_system, QStringLiteral("sleep"), m_who, m_reason, QStringLiteral("delay"),
                           [delay](UniqueFd lock) {
                               // A lock that is not moved into the Delay closes when this
                               // parameter goes out of scope.
                               if (lock && !delay->released)
                                   delay->lock = std::move(lock);
                           });
}

} // namespace corvane::platform
