/*
 * Merges network reports and sleep notices into one stream of events for a single callback. A path
 * report is read and reduced to a signature on the monitor's thread, then queued to this object's
 * thread, where receiveNetwork() compares it with the last one. A loss is announced directly,
 * while an available network first waits out the debounce timer. Sleep silences network events
 * until waking, and start() must come before anything is reported.
 */
#include "Corvane/model/NetworkRecoveryMonitor.h"

#include "Corvane/model/LocalInterfaces.h"

#include "Corvane/platform/NetworkPathMonitor.h"
#include "Corvane/platform/SleepWatcher.h"
#include "Corvane/server/net/LocalNetwork.h"

#include <QLoggingCategory>
#include <QMetaObject>
#include <QPointer>

#include <algorithm>

namespace corvane {

Q_LOGGING_CATEGORY(recoveryLog, "corvane.model.network-recovery")

QList<NetworkInterface> readLocalInterfaces()
{
    // A failed read gives an empty list, which pathReported() then treats as no usable network.
    try {
        return LocalNetwork::interfaces();
    } catch (const std::exception& error) {
        qCInfo(recoveryLog) << "the interfaces could not be read:" << error.what();
        return {};
    }
}

NetworkRecoveryMonitor::NetworkRecoveryMonitor(QDBusConnection system, bool followPath, QObject* parent)
    : QObject(parent),
      m_path(std::make_unique<platform::NetworkPathMonitor>([this] { pathReported(); })),
      m_sleep(std::make_unique<platform::SleepWatcher>(QStringLiteral("Corvane"),
                                                        QStringLiteral("Stopping media sharing before sleep"),
                                                        std::move(system)))
{
    m_followPath = followPath;
    m_debounce.setSingleShot(true);
    // Qt's default coarse timer may be off by 5 percent, which is 25 ms of a 500 ms wait.
    m_debounce.setTimerType(Qt::PreciseTimer);
    connect(&m_debounce, &QTimer::timeout, this, &NetworkRecoveryMonitor::debounceEnded);
    connect(m_sleep.get(), &platform::SleepWatcher::willSleep, this, &NetworkRecoveryMonitor::willSleep);
    connect(m_sleep.get(), &platform::SleepWatcher::didWake, this, &NetworkRecoveryMonitor::didWake);
}

NetworkRecoveryMonitor::~NetworkRecoveryMonitor()
{
    // No report begins after this, and none is still running: nothing posts to a gone object.
    m_path->stop();
}

QString NetworkRecoveryMonitor::signature(bool satisfied, QStringList links, QStringList gateways,
                                          const QList<NetworkInterface>& addresses)
{
    QStringList named;
    for (const NetworkInterface& entry : addresses)
        named.append(entry.name + u':' + entry.address);
    // Sorting makes the text independent of the order the system lists things in: links "wlan0:3"
    // and "eth0:2" give "eth0:2,wlan0:3" either way round, so a mere reordering does not look like
    // a new network.
    links.sort();
    gateways.sort();
    named.sort();
    return (satisfied ? QStringLiteral("true") : QStringLiteral("false")) + u':' + links.join(u',') + u':'
           + gateways.join(u',') + u':' + named.join(u',');
}

void NetworkRecoveryMonitor::start(std::function<void(Event)> onEvent)
{
    // Clears the old callback, signature and sleep flag first, so a restart begins like a first
    // start.
    stop();
    m_callback = std::move(onEvent);
    m_running = true;
    if (m_followPath)
        m_path->start();
    m_sleep->start();
}

void NetworkRecoveryMonitor::stop()
{
    // Reports already queued carry the old number and are dropped on delivery: one posted under 3
    // no longer matches once this makes it 4.
    ++m_pathGeneration;
    m_debounce.stop();
    m_path->stop();
    m_sleep->stop();
    m_callback = {};
    m_lastSignature.reset();
    m_sleeping = false;
    m_running = false;
}

void NetworkRecoveryMonitor::pathReported()
{
    // On the monitor's thread, in its network namespace. A usable address is what sharing
    // needs, so it decides whether the path counts as satisfied.
    const QList<NetworkInterface> addresses = readLocalInterfaces();
    const bool satisfied = !addresses.isEmpty();
    const QString text = signature(satisfied, platform::NetworkPathMonitor::runningLinks(),
                                   platform::NetworkPathMonitor::defaultGateways(), addresses);
    const QPointer<NetworkRecoveryMonitor> self(this);
    // Queued, so the state and the callback are touched only on this object's thread. The checks
    // run at delivery, because a stop() may have come in between.
    QMetaObject::invokeMethod(
        this,
        [self, satisfied, text, generation = m_pathGeneration.load()] {
            if (self && self->m_running && self->m_pathGeneration.load() == generation)
                self->receiveNetwork(satisfied, text);
        },
        Qt::QueuedConnection);
}

void NetworkRecoveryMonitor::receiveNetwork(bool available, const QString& signature)
{
    // A repeat returns before the timer is touched, so it does not prolong the wait.
    if (m_lastSignature == signature)
        return;
    m_lastSignature = signature;
    // A different network voids the pending confirmation. With A at 0 ms and B at 300 ms, only B
    // is announced, at 800 ms; if the network is lost at 300 ms instead, A is never announced.
    m_debounce.stop();
    if (m_sleeping)
        return; // recorded, not announced
    if (!available) {
        notify(Event::networkUnavailable);
        return;
    }
    m_debounceSignature = signature;
    m_debounce.start(m_debounceInterval);
}

void NetworkRecoveryMonitor::debounceEnded()
{
    // Confirms only the network the timer was started for, and nothing during sleep.
    if (m_sleeping || m_lastSignature != m_debounceSignature)
        return;
    notify(Event::networkAvailable);
}

bool NetworkRecoveryMonitor::notify(Event event)
{
    if (!m_callback)
        return false;
    // The callback may stop or restart this monitor, which replaces m_callback while it runs:
    // it runs from a copy of its own.
    const std::function<void(Event)> callback = m_callback;
    callback(event);
    return true;
}

void NetworkRecoveryMonitor::willSleep()
{
    if (!m_running)
        return;
    // Set before the callback runs, so reports that arrive from here on are recorded without an
    // event.
    m_sleeping = true;
    m_debounce.stop();
    // Without a callback nobody would answer with releaseSleepDelay(), and the held delay would
    // keep the computer from sleeping on time, so it is released at once.
    if (!notify(Event::willSleep))
        m_sleep->releaseDelay();
}

void NetworkRecoveryMonitor::didWake()
{
    if (!m_running)
        return;
    m_sleeping = false;
    m_debounce.stop();
    m_lastSignature.reset(); // the first report after waking counts as new
    notify(Event::didWake);
}

void NetworkRecoveryMonitor::releaseSleepDelay()
{
    m_sleep->releaseDelay();
}

bool NetworkRecoveryMonitor::holdsSleepDelay() const
{
    return m_sleep->holdsDelay();
}

} // namespace corvane
