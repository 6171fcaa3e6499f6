#pragma once

#include "Corvane/server/net/NetworkInterface.h"

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace corvane {

namespace platform {
class NetworkPathMonitor;
class SleepWatcher;
} // namespace platform

// Turns the kernel's network-path reports and logind's sleep and wake into four plain events
// for the model. A report that describes the same network as the last one is dropped, a loss
// is reported at once, and a network that is available again only once it has stayed the same
// for 500 ms. Reports are read on the thread "com.vossikhq.Corvane.network-recovery" (made with
// this object, in the network namespace of the thread that makes it); everything else, the
// callback included, happens on the GUI thread. Every stop() renews the generation, so work
// begun before it (a report on its way, the 500 ms confirmation) falls away.
class NetworkRecoveryMonitor : public QObject {
    Q_OBJECT
public:
    enum class Event { networkAvailable, networkUnavailable, willSleep, didWake };

    // `followPath` false leaves the kernel's reports out (tests script them).
    explicit NetworkRecoveryMonitor(QDBusConnection system = QDBusConnection::systemBus(), bool followPath = true,
                                    QObject* parent = nullptr);
    ~NetworkRecoveryMonitor() override;

    // Restarts monitoring: the first report after it is always new.
    void start(std::function<void(Event)> onEvent);
    // Ends monitoring and forgets all state; no callback arrives after it.
    void stop();
    // Applies one path report (the path handler's step on the GUI thread).
    void receiveNetwork(bool available, const QString& signature);
    // The sleep that willSleep announced may go on (its loss path has ended).
    void releaseSleepDelay();
    bool holdsSleepDelay() const;

    bool isRunning() const { return m_running; }
    bool sleeping() const { return m_sleeping; }
    // How long an available network must stay unchanged (tests shorten nothing else).
    std::chrono::milliseconds debounce() const { return m_debounceInterval; }
    void setDebounce(std::chrono::milliseconds interval) { m_debounceInterval = interval; }

    // The network as this computer sees it: "true" or "false", the running links
    // ("name:index"), the default routes' gateways and the usable addresses ("name:address"),
    // each list sorted and joined with ",", the four fields joined with ":".
    static QString signature(bool satisfied, QStringList links, QStringList gateways,
                             const QList<NetworkInterface>& addresses);

private:
    void pathReported(); // on the monitor's thread
    void willSleep();
    void didWake();
    void debounceEnded();
    // Runs the callback, when one is set, from a copy; answers whether one ran.
    bool notify(Event event);

    std::unique_ptr<platform::NetworkPathMonitor> m_path;
    std::unique_ptr<platform::SleepWatcher> m_sleep;
    std::function<void(Event)> m_callback;
    // Renewed by every stop(); read by the monitor's thread when it posts a report.
    std::atomic<std::uint64_t> m_pathGeneration{0};
    std::optional<QString> m_lastSignature;
    QTimer m_debounce;
    QString m_debounceSignature;
    std::chrono::milliseconds m_debounceInterval{500};
    bool m_followPath = true;
    bool m_sleeping = false;
    bool m_running = false;
};

} // namespace corvane
