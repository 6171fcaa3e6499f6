#pragma once

#include "Corvane/common/Group.h"

#include <QByteArrayView>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace corvane {

// One accepted connection of the media server. It carries exactly one request; the thread that
// serves it reads, answers and finally closes it with finish().
//
// The descriptor, id and peer text are fixed at creation. Every other field is guarded by the
// connection's own lock, which may be taken while the server lock is held, never the reverse.
// cancel() may come from any thread at any time: it shuts the socket down (the descriptor stays
// open until finish()), so the serving thread's next receive or send fails and it cleans up.
class HTTPClient {
public:
    // Takes ownership of the connected socket; enters `finished()` until finish() closes it.
    HTTPClient(int descriptor, QString peerAddress);
    ~HTTPClient(); // closes the socket if finish() never did
    HTTPClient(const HTTPClient&) = delete;
    HTTPClient& operator=(const HTTPClient&) = delete;

    const QUuid& id() const noexcept { return m_id; }
    int descriptor() const noexcept { return m_descriptor; }
    // The peer's numeric address text ("" when it could not be written).
    const QString& peerAddress() const noexcept { return m_peerAddress; }

    // Marks the connection cancelled and shuts the socket down in both directions; cancels the
    // preview task working for it. Later calls only repeat the marking.
    void cancel();
    // Closes the socket once and leaves `finished()`; later calls do nothing.
    void finish();
    // True (and cancelled) when the peer has closed its side or the socket failed; false while
    // the peer is still there. Never blocks.
    bool cancelIfPeerClosed();
    // Writes every byte, or fails with StreamingError::cancelled (the connection is then
    // cancelled) when it is cancelled or closed, the peer is gone or the 15 s send time-out
    // passes. Uses MSG_NOSIGNAL: a vanished peer never raises SIGPIPE.
    void write(QByteArrayView bytes);

    bool isCancelled() const;
    bool isClosed() const;
    bool isCancelledOrClosed() const;

    // Response bookkeeping of the route table.
    void setHeadRequest(bool head);
    bool headRequest() const;
    void setWroteHeader();
    bool wroteHeader() const;

    // What the connection streams, so that withdrawing a source, a subtitle or a broadcast can
    // find and cancel it.
    void setRootID(std::optional<QString> id);
    std::optional<QString> rootID() const;
    void setStreamingSubtitleID(std::optional<QString> id);
    std::optional<QString> streamingSubtitleID() const;
    // Stores the id unless the connection is already cancelled or closed (then clears it).
    void setActiveMediaID(const QString& id);
    // The body has ended: the connection streams nothing any more.
    void clearActiveMediaID();
    std::optional<QString> streamingMediaID() const;
    void setLiveMirrorToken(std::optional<QString> token);
    std::optional<QString> liveMirrorToken() const;
    // The cancellation of the preview task working for this connection; run by cancel().
    void setThumbnailTask(std::function<void()> cancelTask);

    // Left once, when finish() has closed the socket.
    Group& finished() noexcept { return m_finished; }

private:
    const QUuid m_id;
    const int m_descriptor;
    const QString m_peerAddress;

    mutable std::mutex m_lock; // guards everything below
    bool m_closed = false;
    bool m_cancelled = false;
    std::optional<QString> m_rootID;
    std::optional<QString> m_streamingSubtitleID;
    std::optional<QString> m_streamingMediaID;
    std::optional<QString> m_liveMirrorToken;
    std::function<void()> m_thumbnailTask;
    bool m_wroteHeader = false;
    bool m_headRequest = false;

    Group m_finished;
};

} // namespace corvane
