#pragma once

#include "Corvane/mirroring/MirrorUptime.h"
#include "Corvane/server/LiveMirrorSession.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUuid>

#include <condition_variable>
#include <functional>
#include <deque>
#include <mutex>
#include <optional>

namespace corvane {

// One broadcast for the TV's web browser: the encoder's fragmented MP4 (an initialization
// segment, then a fragment about every half second) kept in a window of at least 20 s,
// grouped into HLS segments of about 1 s, and served as a playlist, HLS segments, batches of
// fragments and one long-lived fragment stream. An eight-digit code guards it: the first TV
// that enters it (by GET) becomes the only receiver; wrong codes are limited to ten a minute.
//
// Threads: the encoder queue appends; the media server's connection threads read; the owning
// session closes it with its own lock held (session lock, then this stream's lock). Every
// operation takes the stream's lock for its whole length and releases it only while waiting;
// none takes another lock inside it. See THREADING.md beside this file.
class MirrorBrowserStream final : public BrowserMirrorStream {
public:
    static constexpr qint64 maximumInitializationBytes = 1048576;
    static constexpr qint64 maximumFragmentBytes = 12582912;
    static constexpr double maximumFragmentDuration = 2.5;
    static constexpr double keptSeconds = 20;
    static constexpr int maximumFragments = 400;
    static constexpr qint64 maximumKeptBytes = 100663296;
    static constexpr double groupSeconds = 1;
    static constexpr double playlistSeconds = 6;
    static constexpr int maximumWrongCodes = 10;
    static constexpr double attemptWindowSeconds = 60;
    static constexpr double streamReadWait = 0.25;
    static constexpr double batchWait = 2.0;
    // A playlist asked for again before a newer group is listed waits at most this long for one
    // (a group closes within 2.5 s, and the playlist is rebuilt at most once a second).
    static constexpr double playlistWait = 3.5;
    static constexpr int streamLag = 3;
    static constexpr int batchWindow = 8;
    static constexpr int batchFragments = 4;

    // One HTTP answer: its body in parts (the kept blocks themselves, not copies), its type,
    // and for a batch the sequence the player asks for next.
    struct Resource {
        QList<QByteArray> parts;
        QString type;
        std::optional<qint64> nextSequence;

        qint64 size() const;
        QByteArray joined() const;
    };

    struct StreamAdmission {
        enum class Kind { accepted, unavailable, busy };
        Kind kind = Kind::unavailable;
        qint64 sequence = 0; // accepted: the newest kept fragment
    };

    struct StreamRead {
        enum class Kind { fragment, idle, ended };
        Kind kind = Kind::ended;
        QByteArray bytes; // fragment
    };

    // Draws the code; `clock` is the uptime source of the window rules (the system's if none).
    explicit MirrorBrowserStream(UptimeSource clock = {});

    // The first initialization segment only (at most 1 MiB); false when refused.
    bool appendInitialization(const QByteArray& bytes);
    // One media fragment and its duration in seconds; false when refused.
    bool appendSegment(const QByteArray& bytes, double duration);

    bool isReady() const override;
    bool join(const QString& code, const QString& peer, bool head) override;

    // The fragment stream: admission (`reader` none for HEAD, which never takes the stream),
    // one read of the wanted fragment (waiting at most 0.25 s), and its release.
    StreamAdmission openStream(const QString& peer, const std::optional<QUuid>& reader);
    StreamRead readStream(const QUuid& reader, qint64 sequence);
    void endStream(const QUuid& reader);

    // A named resource for the receiver ("edge", "index.m3u8", "init.mp4", "hls-N.m4s",
    // "live-N.m4s", "N.m4s"), or none. With `waitForSegment`, a live batch of the fragment not
    // yet made waits up to 2 s for it, and a playlist asked for again when the receiver already
    // has the newest one waits up to 3.5 s for a newer one (a browser's own HLS player that
    // reloads at once to start playing gives up on a live playlist that has not moved on); both
    // end as soon as `abandoned` answers true (asked every 0.25 s: the requester closed its
    // connection).
    std::optional<Resource> resource(const QString& name, const QString& peer, bool waitForSegment,
                                     const std::function<bool()>& abandoned = {});

    // Ends the broadcast for good: drops the media and the claim and wakes every waiter.
    void close();

    // Uptime of the last accepted fragment (creation time before the first).
    double updated() const;
    // The claimed receiver, for the application's status.
    std::optional<QString> receiver() const;

private:
    struct Segment {
        qint64 sequence;
        double duration;
        QByteArray data;
    };
    struct HLSGroup {
        qint64 sequence;
        qint64 start;
        qint64 end;
        double duration;
    };
    struct Published {
        Resource resource;
        qint64 firstRaw;
        qint64 lastGroup;
        double at;
    };
    using Lock = std::unique_lock<std::mutex>;

    bool isReceiverLocked(const QString& peer) const;
    const Segment* keptLocked(qint64 sequence) const;
    void finishGroup();
    std::optional<Resource> playlist();
    void waitForNewerPlaylist(Lock& lock, const std::function<bool()>& abandoned);
    std::optional<Resource> liveBatch(Lock& lock, qint64 first, bool waitForSegment,
                                      const std::function<bool()>& abandoned);
    std::optional<Resource> hlsGroup(qint64 sequence) const;

    const UptimeSource m_clock;
    mutable std::mutex m_lock; // guards everything below
    std::condition_variable m_changed;
    std::optional<QUuid> m_streamingReader;
    std::deque<HLSGroup> m_groups;
    qint64 m_nextGroup = 0;
    qint64 m_pendingStart = 0;
    double m_pendingDuration = 0;
    qint64 m_pendingBytes = 0;
    std::optional<Published> m_published;
    std::optional<qint64> m_receiverGroup; // the newest group of the last playlist the receiver got
    std::optional<QByteArray> m_initialization;
    std::deque<Segment> m_segments;
    double m_keptDuration = 0;
    qint64 m_nextSequence = 0;
    qint64 m_byteCount = 0;
    std::optional<QString> m_receiver;
    int m_failures = 0;
    double m_attemptWindow = 0;
    bool m_closed = false;
    double m_updated = 0;
};

// "N" of a resource name when it is written canonically (digits only, no leading zero, no
// sign), else none.
std::optional<qint64> canonicalSequence(QStringView text);

} // namespace corvane
