#pragma once

#include "Corvane/vlc/VlcProtocol.h"

#include <QUrl>
#include <QUuid>

#include <chrono>
#include <cstdint>
#include <optional>

namespace corvane {

// Keeps the TV client from acting on playback answers that come too late: answers from an
// earlier session of requests, answers to polls started before the latest play or transport
// command, and answers older than one already applied. Used on the GUI thread only.
class VlcResponseGate {
public:
    struct Ticket {
        QUuid epoch;
        QUuid command;
        std::uint64_t sequence = 0;
        friend bool operator==(const Ticket&, const Ticket&) = default;
    };

    VlcResponseGate();

    // Taken when a playback-status request starts.
    Ticket ticket();
    bool isCurrent(const Ticket& ticket) const;
    // Marks the ticket's answer as applied; false (and nothing changes) when it is stale.
    bool accept(const Ticket& ticket);
    // Called just before play or a transport command is sent.
    void beginCommand();
    // Called when every outstanding request is dropped.
    void invalidateSession();

    const QUuid& epoch() const { return m_epoch; }
    const QUuid& command() const { return m_command; }

private:
    QUuid m_epoch;
    QUuid m_command;
    std::uint64_t m_nextSequence = 0;
    std::uint64_t m_acceptedSequence = 0;
};

// The resume position armed when a URL is sent. Times are monotonic, so a wall clock set
// back or forward never keeps a resume alive or ends it early.
struct VlcResumeRequest {
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds lifetime{30};

    QUrl uri;
    double positionSeconds = 0;
    Clock::time_point expiresAt;

    // Absent unless the position is finite, above 0 and at most VlcProtocol::maximumSeekSeconds.
    static std::optional<VlcResumeRequest> make(const QUrl& uri, double positionSeconds, Clock::time_point requestedAt);

    // The position to seek to now: only until expiresAt (inclusive), for the same media, when
    // VLC knows the length and the length is beyond the position.
    std::optional<double> seekTarget(const VlcPlaybackState& state, Clock::time_point now) const;

    friend bool operator==(const VlcResumeRequest&, const VlcResumeRequest&) = default;
};

} // namespace corvane
