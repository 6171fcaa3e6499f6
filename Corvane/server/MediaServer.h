#pragma once

#include "Corvane/common/Group.h"
#include "Corvane/library/LibraryNode.h"
#include "Corvane/library/ResolvedMedia.h"
#include "Corvane/server/HTTPClient.h"
#include "Corvane/server/LiveMirrorSession.h"
#include "Corvane/server/LiveScreenEndpoints.h"
#include "Corvane/server/net/HTTPFormatting.h"
#include "Corvane/server/net/HTTPRequest.h"

#include <QFuture>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>

namespace corvane {

class MediaLibrary;
class PollQueue;
class SSDPDiscovery;

// The server's published state.
struct MediaServerStatus {
    bool isRunning = false;
    std::optional<QUrl> baseURL; // the running URL, IPv6 zone included
    int activeStreams = 0;
    quint64 bytesSent = 0;
    std::optional<QString> discoveryWarning; // only while running

    bool operator==(const MediaServerStatus&) const = default;
};

// The TV that has claimed the library: the peer address text of its connection.
struct SharingReceiver {
    std::optional<QString> address;

    bool operator==(const SharingReceiver&) const = default;
};

// The outcome of a stream admission.
struct StreamAdmission {
    bool admitted = false;
    bool claimed = false; // this admission made the peer the sharing receiver
};

// The local HTTP/1.1 server through which the TV reaches the shared library. It listens on one
// local address, accepts only peers on the local network, serves every connection on a thread
// of its own (one request per connection, at most 48 connections), admits one TV at a time to
// the library, publishes one live screen broadcast, and announces itself by SSDP.
//
// Threads: start() and stop() run on the caller's thread (the model's file-work queue); the
// listener is watched on the accept queue ("com.vossikhq.corvane.http.accept"); each connection
// runs on a thread "com.vossikhq.corvane.http.client". Nothing here touches a QObject. The
// server lock guards every mutable field; it is held only for short reads and updates, never
// across socket I/O, a wait, a call into SSDP or a callback. See THREADING.md beside this file.
class MediaServer {
public:
    static constexpr char acceptQueueLabel[] = "com.vossikhq.corvane.http.accept";
    static constexpr char clientThreadLabel[] = "com.vossikhq.corvane.http.client";
    static constexpr std::uint16_t defaultPort = 8765;
    static constexpr int maximumConnections = 48;
    static constexpr int acceptsPerEvent = 32;
    static constexpr int listenBacklog = 32;

    using StatusCallback = std::function<void(const MediaServerStatus&)>;
    using ArtworkRevision = std::function<QString(const ResolvedMedia&)>;
    using Validation = std::function<bool()>;

    // `permitLoopbackForTests` lets loopback addresses count as local for the listener and its
    // peers (false in the product); `enableDiscovery` makes start() announce by SSDP.
    MediaServer(MediaLibrary& library, QString name, QString uuid, bool permitLoopbackForTests = false,
                bool enableDiscovery = true);
    // Removes the library observer, stops, and waits for every connection thread to end.
    ~MediaServer();
    MediaServer(const MediaServer&) = delete;
    MediaServer& operator=(const MediaServer&) = delete;

    MediaLibrary& library() const noexcept { return m_library; }
    const QString& name() const noexcept { return m_name; }
    const QString& uuid() const noexcept { return m_uuid; }

    // ---- Lifecycle ----------------------------------------------------------------------

    // Listens on the address (port 8765 when none is given, falling back to a port the system
    // picks when 8765 is taken) and starts SSDP. Throws Failure<StreamingError>: invalidAddress
    // for an address that is not local (a running server stays running), cannotListen with
    // the system's text when the socket cannot listen (the server is then stopped).
    void start(const QString& address, std::optional<std::uint16_t> port = std::nullopt);
    // Says goodbye by SSDP, closes the listener and cancels every connection; gives the
    // listener 2 s and the connection threads 3 s. True when both finished in time.
    bool stop();
    bool isRunning() const;
    MediaServerStatus status();
    // The URL the listener runs at, IPv6 zone included (for requests from this computer).
    std::optional<QUrl> runningURL() const;
    // The URL given to TVs: the running URL with any IPv6 zone dropped.
    std::optional<QUrl> advertisedBaseURL() const;

    // ---- Sharing admission and the live broadcast ------------------------------------------

    void setLibraryExposed(bool exposed);
    bool libraryExposed() const;
    // Forgets the TV that claimed the library; only while stopped.
    void clearSharingReceiver();
    SharingReceiver sharingReceiver() const;
    // Whether the peer may be served: no TV holds the library, or this peer does.
    bool canShare(const QString& address) const;
    // Publishes a ready broadcast and returns its absolute URL, or nothing when it is refused.
    std::optional<QUrl> publishLiveMirror(const std::shared_ptr<LiveMirrorSession>& mirror);
    // Removes (and closes) the published broadcast, or only `mirror` when one is given and
    // published; cancels the connections that watch it.
    void removeLiveMirror(const std::shared_ptr<LiveMirrorSession>& mirror = nullptr);
    std::shared_ptr<LiveMirrorSession> liveMirror() const;
    std::uint32_t liveMirrorRevision() const;

    // ---- Discovery, draining and callbacks --------------------------------------------------

    void refreshDiscovery();
    SSDPDiscovery& discovery() noexcept { return *m_discovery; }
    // Completes once no connection is admitted to library content any more.
    QFuture<void> waitForLibraryRequestsToDrain();

    // Receives every status report, on the thread that made the change; must return quickly.
    void setOnStatusChange(StatusCallback callback);
    StatusCallback onStatusChange() const;
    void setArtworkRevision(ArtworkRevision revision);
    ArtworkRevision artworkRevision() const;
    // The mirroring engine's live-screen routes; none means those routes answer "Not found.".
    void setLiveScreenEndpoints(std::shared_ptr<LiveScreenEndpoints> endpoints);

    // ---- For the request handlers ------------------------------------------------------------

    // The server lock, for the handlers that must hold it around admitStream.
    std::mutex& lock() const noexcept { return m_lock; }
    // The library gate; server lock held. Never claims the library.
    bool admitLibraryRequest(HTTPClient& client);
    // Admission to a stream (with `mirror`, to that published broadcast); server lock held. The
    // caller reports the status after unlocking when the result says claimed.
    StreamAdmission admitStream(HTTPClient& client, bool claim, const LiveMirrorSession* mirror,
                                const Validation& validate = {});
    // Cancels the connections and waits until each has closed its socket, 3 s in all.
    static bool cancelAndDrain(const QList<std::shared_ptr<HTTPClient>>& clients);
    // Writes a block of bytes to a connection (every head and small body goes through here).
    static void send(HTTPClient& client, QByteArrayView data);
    // A complete short answer: head with Content-Type and Content-Length, then the body unless
    // `head` or the connection's HEAD flag is set. Marks the head as written.
    static void respond(HTTPClient& client, int status, const QString& text,
                        const QString& type = QStringLiteral("text/plain; charset=utf-8"), bool head = false,
                        const HTTPFormatting::Fields& headers = {});
    // Reports the status through onStatusChange (never call with the server lock held).
    void reportStatus();
    // Media streams in progress (the stream endpoints count themselves in and out).
    void addActiveStreams(int delta);
    // Semaphores of the endpoints: file and subtitle streams, previews, live-screen streams.
    std::counting_semaphore<16>& mediaSlots() noexcept { return m_mediaSlots; }
    std::counting_semaphore<8>& thumbnailSlots() noexcept { return m_thumbnailSlots; }
    std::counting_semaphore<24>& thumbnailRequests() noexcept { return m_thumbnailRequests; }
    std::counting_semaphore<8>& mirrorSlots() noexcept { return m_mirrorSlots; }

    // ---- Route table ---------------------------------------------------------------------------

    // Whether a Host value names the advertised base URL (IPv6 compared by address).
    static bool matchesHost(const QString& value, const QUrl& baseURL);

private:
    struct Listener;

    // Core.
    void acceptClients(int listenerFd);
    void startConnection(int fd, const QString& peer);
    void serve(const std::shared_ptr<HTTPClient>& client);
    // The end of a connection: out of `clients`, and out of the library work it was admitted to.
    void unregister(const HTTPClient& client);
    bool isOwnAddressLocked(const QString& peer) const;
    std::optional<QString> effectiveReceiverLocked() const;
    void advanceRevisionLocked();
    void libraryChanged();

    // Route table.
    HTTPRequest readRequest(HTTPClient& client);
    void route(const HTTPRequest& request, HTTPClient& client);
    void folderPlaylist(const HTTPRequest& request, HTTPClient& client, const QUrl& baseURL);
    void firstSharedFile(const HTTPRequest& request, HTTPClient& client);
    static void fallbackAnswer(HTTPClient& client, bool libraryFailure);

    // Responses served by the other parts of the server.
    void control(const HTTPRequest& request, HTTPClient& client, const QUrl& baseURL);
    void stream(const HTTPRequest& request, HTTPClient& client, const QString& id,
                const std::optional<QString>& expectedName, const std::optional<QString>& preparedRevision);
    void subtitle(const HTTPRequest& request, HTTPClient& client, const QString& mediaID, const QString& subtitleID);
    void thumbnail(const HTTPRequest& request, HTTPClient& client, const QString& id, const QString& requestedPath);
    void queuePlaylist(const HTTPRequest& request, HTTPClient& client, const QString& queueID, const QUrl& baseURL);
    void playlistResponse(HTTPClient& client, const QList<LibraryNode>& nodes, const QUrl& baseURL);
    LibraryNode representation(const LibraryNode& node);
    std::optional<QString> validPreparedRevision(const ResolvedMedia& media);
    void pruneRegistries(const QSet<QString>& sourceIDs);

    MediaLibrary& m_library;
    const QString m_name;
    const QString m_uuid;
    const bool m_allowLoopback;
    const bool m_enableDiscovery;

    mutable std::mutex m_lock; // the server lock: guards every field from here to the semaphores

    std::shared_ptr<Listener> m_listener;                  // present exactly while running
    QHash<QUuid, std::shared_ptr<HTTPClient>> m_clients;   // admitted connections
    QHash<QUuid, std::shared_ptr<HTTPClient>> m_previewProviders; // connections waiting for a preview
    std::optional<QUrl> m_runningURL;
    QString m_runningAddress;
    int m_activeStreams = 0;
    quint64 m_totalBytes = 0;
    double m_lastStatusTime = 0;
    StatusCallback m_statusCallback;
    ArtworkRevision m_revisionProvider;
    std::shared_ptr<LiveScreenEndpoints> m_liveScreen;
    bool m_libraryExposed = true;
    QSet<QUuid> m_libraryRequests;
    SharingReceiver m_sharingReceiver;
    std::shared_ptr<LiveMirrorSession> m_liveMirror;
    std::uint32_t m_liveMirrorRevision = 0;

    std::counting_semaphore<16> m_mediaSlots{16};
    std::counting_semaphore<8> m_thumbnailSlots{8};
    std::counting_semaphore<24> m_thumbnailRequests{24};
    std::counting_semaphore<8> m_mirrorSlots{8};

    // Shared with the threads that leave them, so a late leave never meets a destroyed group.
    const std::shared_ptr<Group> m_workerGroup = std::make_shared<Group>();
    const std::shared_ptr<Group> m_listenerGroup = std::make_shared<Group>();
    const std::shared_ptr<Group> m_libraryGroup = std::make_shared<Group>();

    std::optional<QUuid> m_observer; // set in the constructor, removed in the destructor
    std::unique_ptr<SSDPDiscovery> m_discovery;
    std::unique_ptr<PollQueue> m_acceptQueue; // last: its thread is joined first

    friend struct MediaServerTestAccess;
};

} // namespace corvane
