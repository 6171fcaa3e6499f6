#pragma once

#include <QStringList>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace corvane::platform {

// Tells when the computer's network path may have changed: once when monitoring starts and
// again after every batch of link, IPv4/IPv6 address and route messages the kernel sends on a
// NETLINK_ROUTE socket (after the socket overflowed too: the receiver re-reads everything).
// The report carries no facts; the receiver reads the path itself (runningLinks(),
// defaultGateways(), the usable addresses), on the monitor's thread.
//
// The thread ("com.vossikhq.Corvane.network-recovery") is made by the constructor and lives
// with the object: it belongs to the network namespace of the thread that made the object,
// and its socket and reads see that namespace. start() and stop() may be called from any
// thread; a report already running when stop() returns may still end, but no report begins
// after it. The callback must not call start() or stop().
class NetworkPathMonitor {
public:
    static constexpr char threadLabel[] = "com.vossikhq.Corvane.network-recovery";

    explicit NetworkPathMonitor(std::function<void()> onReport);
    ~NetworkPathMonitor(); // stops and joins the thread
    NetworkPathMonitor(const NetworkPathMonitor&) = delete;
    NetworkPathMonitor& operator=(const NetworkPathMonitor&) = delete;

    // Opens the socket and reports at once; a running monitor reports again.
    void start();
    // Closes the socket; returns once no report runs.
    void stop();

    // Running links other than loopback, as "name:index" in the calling thread's namespace.
    static QStringList runningLinks();
    // The gateways of the default IPv4 and IPv6 routes of the main table, as address text
    // (IPv6 link-local with "%interface"), in the calling thread's namespace.
    static QStringList defaultGateways();

private:
    void run();
    void wake();
    bool openSocket();

    std::function<void()> m_onReport;
    std::mutex m_lock;
    std::condition_variable m_idle;
    bool m_wanted = false;     // guarded by m_lock
    bool m_restart = false;    // guarded by m_lock: report again though already running
    bool m_quit = false;       // guarded by m_lock
    bool m_reporting = false;  // guarded by m_lock
    std::uint64_t m_stops = 0; // guarded by m_lock
    int m_wakeFd = -1;
    int m_socket = -1;     // only on the thread
    bool m_active = false; // only on the thread: monitoring began (the socket may have failed)
    std::thread m_thread;
};

} // namespace corvane::platform
