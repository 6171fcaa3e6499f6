#pragma once

// What every live-screen stream shares: one of the server's mirror slots, and the socket
// settings of a long-lived stream.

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

// A live stream's socket: a write that stays blocked for 1 s fails (a TV that stopped reading
// is dropped), a send buffer of `sendBuffer` bytes, and no Nagle delay on small writes.
void prepareStreamSocket(int fd, int sendBuffer);

} // namespace corvane
