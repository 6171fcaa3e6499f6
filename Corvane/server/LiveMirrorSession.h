#pragma once

// The media server's side of a live screen broadcast. The mirroring engine derives its
// broadcast and browser stream from these classes; the server publishes one broadcast at a
// time, lists it in ContentDirectory, admits its viewers and closes it when sharing stops.

#include "Corvane/library/LibraryNode.h"

#include <QString>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace corvane {

// The HLS stream of a broadcast for the TV's web browser, behind an eight-digit code.
class BrowserMirrorStream {
public:
    explicit BrowserMirrorStream(QString code) : m_code(std::move(code)) {}
    virtual ~BrowserMirrorStream() = default;
    BrowserMirrorStream(const BrowserMirrorStream&) = delete;
    BrowserMirrorStream& operator=(const BrowserMirrorStream&) = delete;

    // The eight-digit broadcast code; fixed.
    const QString& code() const noexcept { return m_code; }

    // Called with the owning broadcast's lock held: the stream is open and holds its
    // initialization segment and at least one fragment.
    virtual bool isReady() const = 0;
    // The code check of the join page, run under the server lock as the validation of a
    // stream admission. True when the code is accepted for the peer; it then also claims the
    // stream for that peer. `head` is true for a HEAD request, which must not claim.
    virtual bool join(const QString& code, const QString& peer, bool head) = 0;

private:
    const QString m_code;
};

// One live screen broadcast. Its own lock (the mutex of `condition`) may be taken while the
// server lock is held, never the reverse.
class LiveMirrorSession {
public:
    struct Setup {
        QString token;                         // fixed; names the broadcast in routes and ids
        QString title;                         // the Browse title
        bool browse = false;                   // listed in ContentDirectory Browse
        std::optional<QString> receiverAddress; // the TV the broadcast was started for
        std::shared_ptr<BrowserMirrorStream> browserStream; // present for the TV's browser
    };

    explicit LiveMirrorSession(Setup setup);
    virtual ~LiveMirrorSession();
    LiveMirrorSession(const LiveMirrorSession&) = delete;
    LiveMirrorSession& operator=(const LiveMirrorSession&) = delete;

    const QString& token() const noexcept { return m_setup.token; }
    const QString& title() const noexcept { return m_setup.title; }
    bool browse() const noexcept { return m_setup.browse; }
    const std::optional<QString>& receiverAddress() const noexcept { return m_setup.receiverAddress; }
    BrowserMirrorStream* browserStream() const noexcept { return m_setup.browserStream.get(); }

    // The broadcast's lock and the condition its readers wait on for new data.
    std::mutex& mutex() const noexcept { return m_mutex; }
    std::condition_variable& condition() const noexcept { return m_condition; }

    // ---- Lock held ------------------------------------------------------------------------
    bool closedLocked() const noexcept { return m_closed; }
    const std::optional<QString>& failureLocked() const noexcept { return m_failure; }
    // Closes the broadcast once (later calls do nothing), keeps the failure text and wakes
    // every reader waiting on `condition`.
    void closeLocked(std::optional<QString> failure = std::nullopt);
    // An offset in the MPEG-TS buffer where a new VLC reader can start (a PAT, a PMT and a
    // key frame have been seen), or nothing yet.
    virtual std::optional<qint64> usableJoinLocked() const = 0;
    // Ready for publication: the browser stream is ready, or (without one) a reader can join.
    bool readyLocked() const;

    // ---- No lock needed -------------------------------------------------------------------
    // "/watch/<code>" with a browser stream, else "/mirror/<token>/live.ts".
    QString route() const;
    // The Browse entry: id "live-mirror-<token>" below the top container.
    LibraryNode node() const;
    // Whether the peer may see the broadcast in Browse: listed, meant for that peer (or for
    // nobody in particular), not closed and ready.
    bool visible(const QString& peer) const;

protected:
    // Lets the derived broadcast release what it holds when it is closed; lock held.
    virtual void didCloseLocked() {}

private:
    const Setup m_setup;
    mutable std::mutex m_mutex;                 // guards m_closed, m_failure and the derived state
    mutable std::condition_variable m_condition;
    bool m_closed = false;
    std::optional<QString> m_failure;
};

} // namespace corvane
