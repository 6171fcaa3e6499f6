/*
 * Decides whether a late playback answer may still be applied and whether an armed resume may
 * still seek. A ticket taken when a request starts holds the session, command and number of that
 * moment, and accepting it raises the bar for later answers. Resume requests are checked once when
 * made, then against every state offered.
 */
#include "Corvane/vlc/VlcResponseGate.h"

#include <cmath>

namespace corvane {

VlcResponseGate::VlcResponseGate() : m_epoch(QUuid::createUuid()), m_command(QUuid::createUuid()) {}

VlcResponseGate::Ticket VlcResponseGate::ticket()
{
    ++m_nextSequence; // wraps on overflow
    return {m_epoch, m_command, m_nextSequence};
}

bool VlcResponseGate::isCurrent(const Ticket& ticket) const
{
    // With tickets 1 and 2 out, accepting 2 makes 1 stale, and the strict comparison keeps 2 from
    // being accepted twice.
    return ticket.epoch == m_epoch && ticket.command == m_command && ticket.sequence > m_acceptedSequence;
}

bool VlcResponseGate::accept(const Ticket& ticket)
{
    if (!isCurrent(ticket))
        return false;
    m_acceptedSequence = ticket.sequence;
    return true;
}

void VlcResponseGate::beginCommand()
{
    m_command = QUuid::createUuid();
}

void VlcResponseGate::invalidateSession()
{
    m_epoch = QUuid::createUuid();
    m_command = QUuid::createUuid();
    // Numbering can restart because the new epoch already rules out every older ticket, whatever
    // its number.
    m_nextSequence = 0;
    m_acceptedSequence = 0;
}

std::optional<VlcResumeRequest> VlcResumeRequest::make(const QUrl& uri, double positionSeconds,
                                                       Clock::time_point requestedAt)
{
    if (!std::isfinite(positionSeconds) || positionSeconds <= 0 || positionSeconds > VlcProtocol::maximumSeekSeconds)
        return std::nullopt;
    return VlcResumeRequest{uri, positionSeconds, requestedAt + lifetime};
}

std::optional<double> VlcResumeRequest::seekTarget(const VlcPlaybackState& state, Clock::time_point now) const
{
    if (now > expiresAt)
        return std::nullopt;
    if (!VlcProtocol::sameMediaURL(state.uri, uri))
        return std::nullopt;
    if (!std::isfinite(state.durationSeconds) || state.durationSeconds <= 0)
        return std::nullopt;
    if (state.durationSeconds <= positionSeconds)
        return std::nullopt;
    return positionSeconds;
}

} // namespace corvane
