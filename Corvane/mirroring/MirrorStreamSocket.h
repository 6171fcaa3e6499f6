#pragma once

// What every live-screen stream shares: one of the server's mirror slots, and the socket
// settings of a long-lived stream.

#include "Corvane/mirroring/MirrorSession.h"
#include "Corvane/server/MediaServer.h"

#include <semaphore>

namespace corvane {

// One of the server's 8 mirror slots, taken without waiting and given back when the request
// ends.
class MirrorSlot {
public:
    explicit MirrorSlot(MediaServer& server) : m_slots(server.mirrorSlots()), m_taken(m_slots.try_acquire()) {}
    ~MirrorSlot()
    {
        if (m_taken)
            m_slots.release();
    }
    MirrorSlot(const MirrorSlot&) = delete;
    MirrorSlot& operator=(const MirrorSlot&) = delete;
    explicit operator bool() const { return m_taken; }

private:
    std::counting_semaphore<8>& m_slots;
    const bool m_taken;
};

// One live stream's accounting: the server's active streams while it runs, and the broadcast's
// receivers from its first delivery; both given back exactly once when it ends, with a status
// report after each change of the server's count.
class LiveDelivery {
public:
    LiveDelivery(MediaServer& server, MirrorSession& session) : m_server(server), m_session(session)
    {
        m_server.addActiveStreams(1);
        m_server.reportStatus();
    }
    ~LiveDelivery()
    {
        if (m_counted) {
            std::lock_guard guard(m_session.mutex());
            m_session.removeReaderLocked();
        }
        m_server.addActiveStreams(-1);
        m_server.reportStatus();
    }
    LiveDelivery(const LiveDelivery&) = delete;
    LiveDelivery& operator=(const LiveDelivery&) = delete;

    // Bytes reached the TV: counts it as a receiver the first time, and notes the time.
    void delivered()
    {
        std::lock_guard guard(m_session.mutex());
        if (!m_counted)
            m_session.addReaderLocked();
        m_counted = true;
        m_session.setLastDeliveryLocked(m_session.now());
    }
    bool sessionOpen() const
    {
        std::lock_guard guard(m_session.mutex());
        return !m_session.closedLocked();
    }

private:
    MediaServer& m_server;
    MirrorSession& m_session;
    bool m_counted = false;
};

// A live stream's socket: a write that stays blocked for 1 s fails (a TV that stopped reading
// is dropped), a send buffer of `sendBuffer` bytes, and no Nagle delay on small writes.
void prepareStreamSocket(int fd, int sendBuffer);

} // namespace corvane
