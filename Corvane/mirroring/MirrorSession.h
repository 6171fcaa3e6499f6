#pragma once

#include "Corvane/mirroring/MirrorUptime.h"
#include "Corvane/server/LiveMirrorSession.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <deque>
#include <memory>
#include <optional>

namespace corvane {

class MirrorBrowserStream;

// One live broadcast of this computer's screen, as the media server publishes it. For VLC it
// keeps the last 2 s (at most 12 MiB) of the remuxer's MPEG-TS in chunks of whole 188-byte
// packets and finds the points where a new viewer can join (a PAT, then the PMT, then the
// start of a video key frame); for the TV's browser it owns the browser stream instead and
// the MPEG-TS buffer stays empty. It is closed once, keeping the first failure text, and never
// reopened.
//
// Threads: the remuxer's reader thread appends, the media server's connection threads read,
// the encoder queue and the model close. Every field below is guarded by the broadcast's lock
// (`mutex()`); `read` waits on `condition()`, which appends and the close wake. Lock order:
// server lock, then this lock, then the browser stream's. See THREADING.md beside this file.
class MirrorSession final : public LiveMirrorSession {
public:
    static constexpr qint64 packetSize = 188;
    static constexpr qint64 maximumBytes = 12582912;
    static constexpr double maximumAge = 2.0;
    static constexpr qint64 maximumAppendBytes = 1048576;
    static constexpr double maximumReadWait = 0.5;
    static constexpr qint64 maximumJoinDistance = 0x2F00; // 64 packets from the PAT to the key frame
    static constexpr int patPID = 0;
    static constexpr int pmtPID = 0x1000;
    static constexpr int videoPID = 0x100;

    struct Chunk {
        qint64 start;     // stream offset of the first byte, a multiple of 188
        QByteArray bytes; // whole packets
        double created;   // uptime when appended
    };

    struct ReadResult {
        enum class Kind { data, finished, behind, timedOut };
        Kind kind = Kind::finished;
        QByteArray bytes; // data: from the offset to the end of its chunk
        qint64 next = 0;  // data: the offset just after `bytes`
    };

    // A new broadcast for the computer called `computer` (titled "Linux – <computer>"), meant
    // for `receiver` when one is given. With `browser` it carries a browser stream (with its
    // code) and is never listed in Browse; otherwise it is listed when `browse` is set.
    // `clock` is the uptime source of the age rules (the system's if none).
    static std::shared_ptr<MirrorSession> create(const QString& computer, std::optional<QString> receiver, bool browse,
                                                 bool browser, UptimeSource clock = {});
    ~MirrorSession() override;

    // The browser stream of a browser broadcast, else null.
    const std::shared_ptr<MirrorBrowserStream>& browser() const noexcept { return m_browser; }

    // Where this peer's MPEG-TS response starts: the join point, when the peer may watch
    // (it is the receiver, or there is none and the broadcast is listed) and one exists.
    std::optional<qint64> openReader(const QString& peer) const;
    // The bytes at `offset` (at most one chunk), waiting up to `wait` seconds (0 to 0.5) when
    // the offset is the end of the stream.
    ReadResult read(qint64 offset, double wait);
    // MPEG-TS from the remuxer (1 to 1,048,576 bytes). False when refused: closed, empty or too
    // long, or invalid (then the broadcast closes with "The live transport encoder returned
    // invalid data.").
    bool appendTransport(QByteArrayView bytes);

    // ---- Lock held ------------------------------------------------------------------------
    std::optional<qint64> usableJoinLocked() const override;
    int readersLocked() const noexcept { return m_readers; }
    void addReaderLocked() noexcept { ++m_readers; }
    void removeReaderLocked() noexcept
    {
        if (m_readers > 0)
            --m_readers;
    }
    std::optional<double> lastDeliveryLocked() const noexcept { return m_lastDelivery; }
    void setLastDeliveryLocked(double uptime) noexcept { m_lastDelivery = uptime; }
    double latestLocked() const noexcept { return m_latest; }
    qint64 endOffsetLocked() const noexcept { return m_endOffset; }

    // The broadcast's uptime source.
    double now() const { return m_clock(); }

    static const QString invalidTransportText;

protected:
    void didCloseLocked() override;

private:
    struct Token {};

public:
    MirrorSession(Token, Setup setup, std::shared_ptr<MirrorBrowserStream> browser, UptimeSource clock);

private:
    void pruneLocked(double now) const;
    bool admitsPeer(const QString& peer) const;

    const UptimeSource m_clock;
    const std::shared_ptr<MirrorBrowserStream> m_browser;
    // Guarded by mutex(). The buffer is mutable because every look at it first prunes it.
    mutable std::deque<Chunk> m_chunks;
    QByteArray m_remainder;
    qint64 m_endOffset = 0;
    std::optional<qint64> m_lastPAT;
    std::optional<qint64> m_lastPMT;
    std::optional<qint64> m_joinOffset;
    int m_readers = 0;
    std::optional<double> m_lastDelivery;
    double m_latest = 0;
};

} // namespace corvane
