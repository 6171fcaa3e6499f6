#pragma once

#include "Corvane/common/Group.h"
#include "Corvane/server/ConnectionThreads.h"
#include "Corvane/library/LibraryNode.h"
#include "Corvane/library/ListedFile.h"
#include "Corvane/library/OpenMediaFile.h"
#include "Corvane/library/ResolvedMedia.h"
#include "Corvane/media-tools/PreparedCopyProtection.h"
#include "Corvane/media-tools/ThumbnailResult.h"
#include "Corvane/server/HTTPClient.h"
#include "Corvane/server/LiveMirrorSession.h"
#include "Corvane/server/LiveScreenEndpoints.h"
#include "Corvane/server/MediaQueue.h"
#include "Corvane/server/PreparedEntry.h"
#include "Corvane/server/UPnP.h"
#include "Corvane/server/net/HTTPFormatting.h"
#include "Corvane/server/net/HTTPRequest.h"

#include <QFuture>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>

#include <atomic>
#include <chrono>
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
// runs on a thread "com.vossikhq.corvane.http.client" of its own, which then waits a while for
// the next connection. Nothing here touches a QObject. The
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
    // Connection threads kept waiting for the next connection, and for how long.
    static constexpr int waitingConnectionThreads = 16;
    static constexpr std::chrono::seconds connectionThreadLinger{30};

    using StatusCallback = std::function<void(const MediaServerStatus&)>;
    // The revision of an item's preview from the file and its artwork candidates as
    // MediaLibrary::artworkCandidates gives them now (empty when that fails); the model
    // installs ThumbnailService::artworkRevision.
    using ArtworkRevision = std::function<QString(const ResolvedMedia&, const QList<MediaArtwork>&)>;
    // Makes the preview of a file (the model installs ThumbnailService::thumbnail).
    using ThumbnailProvider = std::function<QFuture<std::optional<ThumbnailResult>>(const ResolvedMedia&)>;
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
    // The TV that holds the share: the sharing receiver's address, else the receiver of the
    // published broadcast, else none. Both are read under one hold of the server lock, so the
    // answer never mixes a receiver with a broadcast of another moment.
    std::optional<QString> currentReceiverAddress() const;

    // ---- Discovery, draining and callbacks --------------------------------------------------

    void refreshDiscovery();
    SSDPDiscovery& discovery() noexcept { return *m_discovery; }
    // Completes once no connection is admitted to library content any more.
    QFuture<void> waitForLibraryRequestsToDrain();
    // Whether a connection is admitted to library content now (the library-request group
    // waited on with a zero time-out).
    bool hasLibraryRequestsInFlight() const;

    // Receives every status report, on the thread that made the change; must return quickly.
    void setOnStatusChange(StatusCallback callback);
    StatusCallback onStatusChange() const;
    void setArtworkRevision(ArtworkRevision revision);
    ArtworkRevision artworkRevision() const;
    // The mirroring engine's live-screen routes; none means those routes answer "Not found.".
    void setLiveScreenEndpoints(std::shared_ptr<LiveScreenEndpoints> endpoints);
    // The preview maker; without one no artwork URL is handed out.
    void setThumbnailProvider(ThumbnailProvider provider);
    ThumbnailProvider thumbnailProvider() const;

    // ---- Prepared copies ----------------------------------------------------------------------

    // The prepared-copy folder copies must lie in (the base the preparation service writes its
    // run folders into). Unset, it is PreparedStorageDirectory::chooseBase()'s default.
    void setPreparedStorageBase(const QString& base);
    // Registers a finished, verified copy of a library item, replacing the item's older entry,
    // and advances the library's version. Throws Failure<MediaLibraryError>: unavailable when
    // the library file changed since `originalETag`, the URL is not a file URL, the type is not
    // MP4 or Matroska, the subtitle choice differs from `subtitleSignature`, the copy lies
    // outside the prepared-copy folder, is a link, not a regular file, empty or unopenable, or
    // is not the file `verifiedOutputETag` describes; errors of the library pass through.
    void registerPrepared(const QString& id, const QString& originalETag, const QUrl& url, const QString& mime,
                          std::optional<double> durationSeconds, std::shared_ptr<PreparedCopyProtection> protection,
                          const std::optional<QString>& subtitleSignature,
                          const std::optional<QString>& verifiedOutputETag);
    // Removes the entry of an id, the entries of a copy URL, both, or (neither given) all;
    // advances the library's version when something was removed. Never fails.
    void unregisterPrepared(const std::optional<QString>& id, const std::optional<QUrl>& matchingURL);
    // The item's copy while it is valid for the library file as it is now; a stale entry is
    // dropped (without a version change). Never fails.
    std::optional<PreparedEntry> validPrepared(const ResolvedMedia& media);
    // Opens the entry's copy, checking it is still the registered file (unavailable otherwise).
    static OpenMediaFile openPrepared(const PreparedEntry& entry);
    // The node as clients see it: the copy's node while the file has a valid copy.
    LibraryNode representation(const LibraryNode& node);

    // ---- Queues, playlists and stream URLs ---------------------------------------------------

    // Registers 1 to 1000 items as a queue (at most 64 are kept, oldest dropped first). Throws
    // Failure<MediaLibraryError>: invalidArguments for 0 or more than 1000 ids, the library's
    // errors, notFound for an item without a route.
    MediaQueue createQueue(const QStringList& mediaIDs, const QString& title);
    // The playlist URL of a registered queue. Throws Failure<StreamingError>(notRunning) or
    // Failure<MediaLibraryError>(notFound) when the queue is not registered exactly so.
    QUrl queueURL(const MediaQueue& queue);
    void removeQueue(const QString& id);
    // The playlist URL of a new queue of a folder's playable files ("0": the shared top-level
    // files), titled with the folder's name. Throws like browse, createQueue and queueURL, and
    // tooManyItems above 1000 files.
    QUrl playlistURL(const QString& folderID);
    // The URL the TV plays an item at: its prepared copy's while one is valid.
    QUrl mediaURL(const QString& id);
    // The item's preview URL, or nothing without a preview maker or while stopped.
    std::optional<QUrl> artworkURL(const QString& id);
    // "/thumb/<id>/<revision>.jpg": changes with the file and with its artwork revision.
    QString artworkPath(const ResolvedMedia& media);
    // The same from a file of a browse page and its artwork, read with the page.
    QString artworkPath(const ListedFile& file, const ArtworkRevision& revision);
    // The item a URL of this server names, from the library's records alone.
    std::optional<QString> knownPlaybackMediaID(const QUrl& url);
    // The library item a played URL names, when the URL is still its current one.
    std::optional<QString> originalMediaID(const QUrl& playbackURL);
    // Whether the URL is the published live broadcast's.
    bool isLiveMirrorURL(const std::optional<QUrl>& url);
    // A URL of this server rewritten onto the running host (link-local zone included), for
    // requests made from this computer.
    std::optional<QUrl> localRequestURL(const QUrl& url);
    // The items connections are streaming now.
    QSet<QString> activeMediaIDs();

    // ---- Media responses and ContentDirectory -------------------------------------------------

    // Before a source, a subtitle or a file is taken away: cancels the connections streaming
    // from the source (previews included) or streaming the subtitle, and waits up to 3 s for
    // them to close. True when every one of them did (or there was none).
    bool cancelSourceStreams(const QString& sourceID);
    bool cancelSubtitleStreams(const QString& subtitleID);
    // Cancels the connections streaming the item (or a subtitle of it); does not wait.
    void cancelMediaStreams(const QString& mediaID);
    // One Browse page as the peer may see it: the library when `includeLibrary`, merged with
    // the published broadcast when it is meant for this peer and visible; with `files`, the
    // page's library files resolved with it. Throws Failure<MediaLibraryError>.
    LibraryPage browsePage(const QString& objectID, qint64 start, qint64 count, bool metadata, const QString& sort,
                           const QString& peer, bool includeLibrary, ListedFiles* files = nullptr);
    // Writes bytes held in memory (the live-screen endpoints), counting them as media bytes
    // when asked. With a deadline the bytes go in chunks of 64 KiB and the connection is
    // cancelled once the deadline has passed. Throws Failure<StreamingError>(cancelled).
    void send(HTTPClient& client, const char* bytes, qint64 count, bool countMediaBytes,
              std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
    // The 403 answer to a TV while another TV holds the library.
    static QString sharingRefusalText();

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
    // The same with a body already in bytes.
    static void respondBytes(HTTPClient& client, int status, const QByteArray& body, const QString& type,
                             bool head = false, const HTTPFormatting::Fields& headers = {});
    // The same for a body given as consecutive pieces, written in sends of up to 64 KiB: a
    // large answer is never gathered into one buffer (fresh memory that size costs more here
    // than writing it).
    static void respondPieces(HTTPClient& client, int status, const QByteArrayList& body, const QString& type);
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
    // After a refusal sent before the body was read: lets the peer see it instead of a reset.
    static void drainRefusedRequest(HTTPClient& client);

    // Responses served by the other parts of the server.
    void control(const HTTPRequest& request, HTTPClient& client, const QUrl& baseURL);
    void stream(const HTTPRequest& request, HTTPClient& client, const QString& id,
                const std::optional<QString>& expectedName, const std::optional<QString>& preparedRevision);
    void subtitle(const HTTPRequest& request, HTTPClient& client, const QString& mediaID, const QString& subtitleID);
    void thumbnail(const HTTPRequest& request, HTTPClient& client, const QString& id, const QString& requestedPath);
    void queuePlaylist(const HTTPRequest& request, HTTPClient& client, const QString& queueID, const QUrl& baseURL);
    void playlistResponse(HTTPClient& client, const QList<LibraryNode>& nodes, const QUrl& baseURL);

    // Media responses and control.
    void streamOpened(const HTTPRequest& request, HTTPClient& client, const OpenMediaFile& opened,
                      const QString& mediaID);
    void sendFileBody(HTTPClient& client, const OpenMediaFile& file, qint64 offset, qint64 length);
    // Adds sent media bytes to the total and reports the status at most every 0.5 s.
    void countMediaBytes(qint64 count);
    // The admitted connections that match, chosen under the server lock.
    QList<std::shared_ptr<HTTPClient>> clientsWhere(const std::function<bool(const HTTPClient&)>& matches);
    // The caption a video item offers: its first subtitle, under the base URL.
    std::optional<UPnP::Caption> caption(const LibraryNode& node, const QUrl& baseURL);
    UPnP::SOAPValues controlAction(const QString& action, const HTTPRequest& request, HTTPClient& client,
                                   const QUrl& baseURL);
    // The whole Browse answer's SOAP body in UTF-8; a page of a folder that leaves more of it
    // also leaves its next page to readAhead.
    QByteArrayList browse(const HTTPRequest& request, HTTPClient& client, const QUrl& baseURL);
    // The answer to Browse's arguments from `peer` (`answered`, when given, gets the page).
    QByteArrayList browseAnswer(const QString& objectID, qint64 start, qint64 count, bool metadata,
                                const QString& sort, const QString& peer, bool includeLibrary, const QUrl& baseURL,
                                LibraryPage* answered);
    // Once the connection's answer is sent and its socket closed, and before it leaves the
    // library requests: the next page its Browse left, answered ahead into the caches.
    void readAhead(HTTPClient& client);
    // The nodes' elements as a Browse answer carries them (escaped again as the SOAP value, in
    // UTF-8), each from the element cache while its node and the providers' facts are the same.
    void browseElements(const LibraryNode* nodes, QByteArray* elements, qsizetype count, const QString& base,
                        const std::function<UPnP::DIDLFacts(const LibraryNode&)>& factsOf);
    QString systemUpdateID() const;

    // Queues and the prepared-copy registry.
    struct QueueItem {
        QString originalETag; // the library file's ETag at registration
        LibraryNode node;     // what is served: the prepared copy's node or the file's own
    };
    struct QueueEntry {
        MediaQueue queue;
        QList<QueueItem> items;
    };
    // Drops prepared copies and queues that point into sources no longer shared.
    void pruneRegistries(const QSet<QString>& sourceIDs);
    QString playlistText(const QList<LibraryNode>& nodes, const QString& title, const QUrl& baseURL);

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
    ThumbnailProvider m_thumbnailProvider;
    std::optional<QString> m_preparedStorageBase;
    QHash<QString, PreparedEntry> m_prepared; // item id -> its registered copy
    QHash<QString, QueueEntry> m_queues;      // queue id -> queue
    QStringList m_queueOrder;                 // queue ids, oldest first

    std::counting_semaphore<16> m_mediaSlots{16};
    std::counting_semaphore<8> m_thumbnailSlots{8};
    std::counting_semaphore<24> m_thumbnailRequests{24};
    std::counting_semaphore<8> m_mirrorSlots{8};

    // Shared with the threads that leave them, so a late leave never meets a destroyed group.
    const std::shared_ptr<Group> m_workerGroup = std::make_shared<Group>();
    const std::shared_ptr<Group> m_listenerGroup = std::make_shared<Group>();
    const std::shared_ptr<Group> m_libraryGroup = std::make_shared<Group>();

    ConnectionThreads m_connectionThreads;
    std::optional<QUuid> m_observer; // set in the constructor, removed in the destructor
    std::unique_ptr<SSDPDiscovery> m_discovery;
    std::unique_ptr<PollQueue> m_acceptQueue; // last: its thread is joined first

    // Browse elements written before, by item id: an unchanged folder browsed again is mostly
    // a copy. Emptied when full, as the library's caches are.
    struct BrowseElement {
        LibraryNode node;
        UPnP::DIDLFacts facts;
        QString base;
        QByteArray bytes;
    };
    static constexpr qsizetype maximumBrowseElements = 20000;

    // The next page of a folder browsed in pages, by connection (server lock), read ahead
    // while the TV reads the page it was sent.
    struct BrowseAhead {
        QString objectID;
        qint64 start = 0;
        qint64 count = 0;
        QString sort;
        QString peer;
        QUrl baseURL;
        quint64 request = 0; // the Browse that left it: a later one ends the reading ahead
    };
    static constexpr qint64 maximumReadAhead = 10000;
    static constexpr qint64 readAheadRange = 256;
    QHash<QUuid, BrowseAhead> m_browseAheads;
    std::atomic<quint64> m_browseRequests = 0; // Browse requests begun
    std::mutex m_elementLock; // guards m_browseElements alone; never held with another lock
    QHash<QString, BrowseElement> m_browseElements;

    // Tests only (server lock): runs on a connection's thread once its request has ended and
    // before the connection closes, so a test can keep a connection open past a drain.
    std::function<void(const HTTPClient&)> m_closingHookForTests;

    friend struct MediaServerTestAccess;
};

} // namespace corvane
