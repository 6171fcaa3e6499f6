#pragma once

#include "Corvane/common/UniqueFd.h"
#include "Corvane/server/PollQueue.h"
#include "Corvane/server/net/SocketEndpoint.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace corvane {

// The searchers answered in the last second, with the limits that keep a search storm from
// turning into a response storm: a searcher's repeat within 0.1 s is ignored, keys are kept
// for 1 s, and at most 256 keys are kept at once.
class SSDPSearcherLimits {
public:
    static constexpr double repeatInterval = 0.1;
    static constexpr double memory = 1.0;
    static constexpr std::size_t maximumKeys = 256;

    // Whether a search with this key (host, port and matched targets) may be answered at
    // `now` (seconds of system uptime); an admitted key is remembered.
    bool admit(const QString& key, double now);
    void clear() { m_lastAnswered.clear(); }
    std::size_t size() const { return std::size_t(m_lastAnswered.size()); }

private:
    QHash<QString, double> m_lastAnswered;
};

// Makes the media server findable by UPnP control points: multicasts NOTIFY alive and byebye
// for the root device, the device UUID, the MediaServer type and its two services, answers
// M-SEARCH with unicast responses pointing at the device description, and keeps a one-line
// warning about discovery problems.
//
// All state lives on the discovery queue ("com.vossikhq.corvane.discovery", one thread that
// also waits for the socket and the timers) and is touched only there. start, stop,
// errorMessage and onWarningChange run their body on the queue and wait (directly when
// already on it); refresh and retry only queue their work. The queue is owned by the object
// and joined in its destructor, so queued work, timers and read handlers never outlive it;
// each of them compares the generation it captured with the current one before acting.
// Nothing here touches a QObject.
class SSDPDiscovery {
public:
    static constexpr char queueLabel[] = "com.vossikhq.corvane.discovery";
    static constexpr std::uint16_t ssdpPort = 1900;
    static constexpr int receiveBufferSize = 8192;
    static constexpr int datagramsPerReadEvent = 32;
    static constexpr int maxAge = 120;

    // The object starts stopped: no sockets, no timer. The name is not kept.
    SSDPDiscovery(QString uuid, const QString& name);
    ~SSDPDiscovery(); // stops (byebye) and joins the queue
    SSDPDiscovery(const SSDPDiscovery&) = delete;
    SSDPDiscovery& operator=(const SSDPDiscovery&) = delete;

    // Stops any current run, then announces the service at `location` from the local address
    // (whose family decides IPv4 or IPv6; `port` is the media server's and only confirms the
    // address forms a socket address). Throws Failure<StreamingError> when the sockets cannot
    // be opened, after setting the warning; the periodic timer keeps trying in that case.
    void start(const QString& address, std::uint16_t port, const QUrl& location);
    // Says byebye when the socket is open, then closes everything and clears the state.
    void stop();
    // Later, on the queue: reopens the sockets if needed and sends a burst of announcements.
    void refresh();
    // Later, on the queue: stops and starts again with the stored service, if any.
    void retry();
    // The current discovery warning.
    std::optional<QString> errorMessage();
    // Installs the callback run on the queue whenever the warning changes.
    void onWarningChange(std::function<void()> callback);

    // Runs work on the discovery queue and waits for it (directly when already there).
    template <typename F>
    auto sync(F&& work)
    {
        return m_queue->sync(std::forward<F>(work));
    }
    bool isOnQueue() const noexcept { return m_queue->isCurrent(); }

    const QString& uuid() const noexcept { return m_uuid; }
    // The five notification targets, in announcement order.
    QStringList targets() const;
    // The unique service name of a target.
    QString usn(const QString& target) const;

    // The targets an M-SEARCH asks for (all five for "ssdp:all", one for an exact target), or
    // nothing when the datagram is no well-formed search for us.
    static std::optional<QStringList> searchTargets(QByteArrayView datagram, const QStringList& targets);
    // The NOTIFY text for one target; the last three lines only for alive.
    static QByteArray notifyMessage(const QString& host, const QString& target, const QString& usn, bool alive,
                                    const QUrl& location, const QString& server);
    // The unicast answer to a search for one target.
    static QByteArray searchResponse(const QUrl& location, const QString& server, const QString& target,
                                     const QString& usn);
    // The warning for an error number of an alive send; nothing for transient errors.
    static std::optional<QString> sendWarning(int error);
    // What an alive announcement whose sends gave these error numbers (0 for success) does to
    // the warning: nothing to leave it unchanged, otherwise the new value (none clears it).
    static std::optional<std::optional<QString>> warningAfterAlive(const std::vector<int>& errors);

private:
    struct Service {
        QString address;
        std::uint16_t mediaPort = 0;
        QUrl location;
    };

    void startOnQueue(const QString& address, std::uint16_t port, const QUrl& location);
    void stopOnQueue();
    void openSocketsIfNeeded();
    void openSockets(const QString& address, std::uint16_t mediaPort);
    void configureIPv4(int fd, const QString& address);
    void configureIPv6(int fd, const QString& address);
    UniqueFd selectedSender(const QString& address);
    void advertise(bool withBurst);
    void burst();
    void announce(bool alive);
    void receive();
    int send(const QByteArray& message, const SocketEndpoint& destination, int fd) const;
    void setWarning(std::optional<QString> warning);
    QString hostHeader() const;

    QString m_uuid;
    std::unique_ptr<PollQueue> m_queue;
    // Everything below is touched only on m_queue.
    UniqueFd m_descriptor;          // bound to port 1900: receives searches, sends NOTIFY
    UniqueFd m_sendDescriptor;      // bound to the selected address: sends search responses
    PollQueue::Handle m_reader = 0; // read handler of m_descriptor
    PollQueue::Handle m_timer = 0;  // the 5-second announcement
    std::uint64_t m_generation = 0;
    std::optional<Service> m_service;
    std::function<void()> m_warningChanged;
    std::optional<QString> m_warning;
    SSDPSearcherLimits m_recentSearches;
    double m_lastBurst = 0;
    QString m_group = QStringLiteral("239.255.255.250");
    std::optional<SocketEndpoint> m_multicastDestination;
};

} // namespace corvane
