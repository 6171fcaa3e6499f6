// The server's URL vocabulary: stream, playlist and artwork URLs for the TV, the registry of
// queues VLC reads as M3U playlists, and the way back from a URL VLC reports to the item.

#include "Corvane/server/MediaServer.h"

#include "Corvane/common/Error.h"
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/server/MediaPlaylistFormatting.h"
#include "Corvane/server/MediaRoutes.h"
#include "Corvane/server/net/MediaURL.h"
#include "Corvane/server/net/StreamingError.h"

namespace corvane {

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr qsizetype maximumQueues = 64;
const QString playlistType = u"audio/x-mpegurl; charset=utf-8"_s;

[[noreturn]] void notRunning()
{
    fail(StreamingError(StreamingError::notRunning));
}

// The base URL's text followed directly by a path, as a URL; nothing when it does not parse.
std::optional<QUrl> joined(const QUrl& base, const QString& path)
{
    const QUrl url(base.toString(QUrl::FullyEncoded) + path, QUrl::StrictMode);
    return url.isValid() ? std::optional<QUrl>(url) : std::nullopt;
}

bool playable(const LibraryNode& node)
{
    if (node.kind != LibraryNode::Kind::file || !node.mime)
        return false;
    return node.mime->startsWith(u"video/") || node.mime->startsWith(u"audio/") || *node.mime == u"application/mxf";
}

// A played URL of the server running at `running` (no user, query or fragment): its decoded
// path split at "/", when it has at least `minimum` pieces.
std::optional<QStringList> playedPieces(const std::optional<QUrl>& running, const QUrl& url, qsizetype minimum)
{
    if (!running || !belongsToServer(url, *running, false))
        return std::nullopt;
    QStringList pieces = url.path(QUrl::FullyDecoded).split(u'/', Qt::SkipEmptyParts);
    if (pieces.size() < minimum)
        return std::nullopt;
    return pieces;
}

// Whether the running URL with `expectedPath` names the same decoded path as `url`.
bool samePath(const QUrl& running, const QString& expectedPath, const QUrl& url)
{
    const auto expected = joined(running, expectedPath);
    return expected && expected->path(QUrl::FullyDecoded) == url.path(QUrl::FullyDecoded);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Queues

MediaQueue MediaServer::createQueue(const QStringList& mediaIDs, const QString& title)
{
    if (mediaIDs.isEmpty() || mediaIDs.size() > MediaQueue::maximumItems)
        fail(MediaLibraryError::invalidArguments);

    // Every item is resolved before the lock is taken; one failure registers nothing.
    QList<QueueItem> items;
    items.reserve(mediaIDs.size());
    for (const QString& id : mediaIDs) {
        const ResolvedMedia media = m_library.resolveFile(id);
        const std::optional<PreparedEntry> prepared = validPrepared(media);
        const LibraryNode& node = prepared ? prepared->media.node : media.node;
        if (!node.route)
            fail(MediaLibraryError::notFound);
        items.append(QueueItem{media.etag, node});
    }

    MediaQueue queue{QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(),
                     MediaPlaylistFormatting::title(title), mediaIDs};
    std::lock_guard guard(m_lock);
    m_queues.insert(queue.id, QueueEntry{queue, std::move(items)});
    m_queueOrder.append(queue.id);
    while (m_queueOrder.size() > maximumQueues)
        m_queues.remove(m_queueOrder.takeFirst());
    return queue;
}

QUrl MediaServer::queueURL(const MediaQueue& queue)
{
    const std::optional<QUrl> base = advertisedBaseURL();
    if (!base)
        notRunning();
    {
        std::lock_guard guard(m_lock);
        const auto it = m_queues.constFind(queue.id);
        if (it == m_queues.constEnd() || it->queue != queue)
            fail(MediaLibraryError::notFound);
    }
    const auto url = joined(*base, MediaRoutes::queuePath(queue.id));
    if (!url)
        fail(MediaLibraryError::notFound);
    return *url;
}

void MediaServer::removeQueue(const QString& id)
{
    std::lock_guard guard(m_lock);
    m_queues.remove(id);
    m_queueOrder.removeAll(id);
}

QUrl MediaServer::playlistURL(const QString& folderID)
{
    const bool top = folderID == u"0";
    // The library's default browse order; "0" lists the readable roots in their order.
    QStringList ids;
    for (const LibraryNode& node : m_library.browse(folderID, 0, 0, false, QString()).nodes) {
        if (playable(node))
            ids.append(node.id);
    }
    if (ids.size() > MediaQueue::maximumItems)
        fail(MediaLibraryError::tooManyItems);
    const QString title = top ? u"Corvane"_s : m_library.browse(folderID, 0, 0, true, QString()).nodes.constFirst().name;
    return queueURL(createQueue(ids, title));
}

void MediaServer::queuePlaylist(const HTTPRequest&, HTTPClient& client, const QString& queueID, const QUrl& baseURL)
{
    std::optional<QueueEntry> entry;
    {
        std::lock_guard guard(m_lock);
        const auto it = m_queues.constFind(queueID);
        if (it == m_queues.constEnd())
            fail(MediaLibraryError::notFound);
        entry = *it;
    }

    // A queue stops playing as soon as one of its files changed, vanished or lost the
    // prepared copy it was registered with.
    QList<LibraryNode> nodes;
    nodes.reserve(entry->items.size());
    for (const QueueItem& item : entry->items) {
        const ResolvedMedia media = m_library.resolveFile(item.node.id);
        if (media.etag != item.originalETag)
            fail(MediaLibraryError::notFound);
        if (item.node.route && item.node.route->startsWith(u"/prepared/")) {
            const std::optional<PreparedEntry> prepared = validPrepared(media);
            if (!prepared || prepared->media.node.route != item.node.route)
                fail(MediaLibraryError::notFound);
        }
        nodes.append(item.node);
    }
    respond(client, 200, playlistText(nodes, entry->queue.title, baseURL), playlistType);
}

void MediaServer::playlistResponse(HTTPClient& client, const QList<LibraryNode>& nodes, const QUrl& baseURL)
{
    respond(client, 200, playlistText(nodes, u"Corvane"_s, baseURL), playlistType);
}

QString MediaServer::playlistText(const QList<LibraryNode>& nodes, const QString& title, const QUrl& baseURL)
{
    return MediaPlaylistFormatting::m3u(nodes, title, baseURL, [this](const QString& id) { return artworkURL(id); });
}

// ---------------------------------------------------------------------------------------------
// Stream and artwork URLs

QUrl MediaServer::mediaURL(const QString& id)
{
    const std::optional<QUrl> base = advertisedBaseURL();
    if (!base)
        notRunning();
    const ResolvedMedia media = m_library.resolveFile(id);
    const std::optional<PreparedEntry> prepared = validPrepared(media);
    const LibraryNode& node = prepared ? prepared->media.node : media.node;
    if (!node.route)
        fail(MediaLibraryError::notFound);
    const auto url = joined(*base, *node.route);
    if (!url)
        fail(MediaLibraryError::notFound);
    return *url;
}

QString MediaServer::artworkPath(const ResolvedMedia& media)
{
    const ArtworkRevision revision = artworkRevision();
    if (!revision)
        return MediaRoutes::artworkPath(media.node.id, media.etag, QString());
    ListedFile file{media, {}};
    try {
        file.artwork = m_library.artworkCandidates(media.node.id);
    } catch (const Failure<MediaLibraryError>&) {
        // An item whose artwork cannot be listed has none.
    }
    return artworkPath(file, revision);
}

QString MediaServer::artworkPath(const ListedFile& file, const ArtworkRevision& revision)
{
    return MediaRoutes::artworkPath(file.media.node.id, file.media.etag, revision ? revision(file.media, file.artwork) : QString());
}

std::optional<QUrl> MediaServer::artworkURL(const QString& id)
{
    if (!thumbnailProvider())
        return std::nullopt;
    const std::optional<QUrl> base = advertisedBaseURL();
    if (!base)
        return std::nullopt;
    return joined(*base, artworkPath(m_library.resolveFile(id)));
}

// ---------------------------------------------------------------------------------------------
// From a played URL back to the item

std::optional<QString> MediaServer::knownPlaybackMediaID(const QUrl& url)
{
    const std::optional<QUrl> running = runningURL();
    const std::optional<QStringList> pieces = playedPieces(running, url, 3);
    if (!pieces)
        return std::nullopt;
    const QString& id = pieces->at(1);

    // The library's records alone: no file is touched.
    QString expected;
    try {
        expected = m_library.knownFileRoute(id);
    } catch (const Failure<MediaLibraryError>&) {
        return std::nullopt;
    }
    if (pieces->at(0) == u"prepared") {
        std::lock_guard guard(m_lock);
        const auto it = m_prepared.constFind(id);
        if (it == m_prepared.constEnd() || !it->media.node.route)
            return std::nullopt;
        expected = *it->media.node.route;
    } else if (pieces->at(0) != u"library") {
        return std::nullopt;
    }
    return samePath(*running, expected, url) ? std::optional<QString>(id) : std::nullopt;
}

std::optional<QString> MediaServer::originalMediaID(const QUrl& playbackURL)
{
    const std::optional<QUrl> running = runningURL();
    const std::optional<QStringList> pieces = playedPieces(running, playbackURL, 2);
    if (!pieces)
        return std::nullopt;
    std::optional<ResolvedMedia> media;
    try {
        media = m_library.resolveFile(pieces->at(1));
    } catch (const Failure<MediaLibraryError>&) {
        return std::nullopt;
    }

    std::optional<QString> expected;
    if (pieces->at(0) == u"library") {
        expected = media->node.route;
    } else if (pieces->at(0) == u"prepared") {
        if (const auto prepared = validPrepared(*media))
            expected = prepared->media.node.route;
    }
    if (!expected || !samePath(*running, *expected, playbackURL))
        return std::nullopt;
    return media->node.id;
}

bool MediaServer::isLiveMirrorURL(const std::optional<QUrl>& url)
{
    if (!url)
        return false;
    std::shared_ptr<LiveMirrorSession> mirror = liveMirror();
    if (!mirror)
        return false;
    const std::optional<QUrl> base = advertisedBaseURL();
    if (!base)
        return false;
    const auto published = joined(*base, mirror->route());
    return published && sameMediaURL(url, published);
}

std::optional<QUrl> MediaServer::localRequestURL(const QUrl& url)
{
    const std::optional<QUrl> running = runningURL();
    if (!running || !belongsToServer(url, *running, true))
        return std::nullopt;
    // A link-local host regains its zone, so a request from this computer reaches the listener.
    QUrl local = url;
    local.setHost(running->host());
    if (!local.isValid())
        return std::nullopt;
    return local;
}

QSet<QString> MediaServer::activeMediaIDs()
{
    QList<std::shared_ptr<HTTPClient>> clients;
    {
        std::lock_guard guard(m_lock);
        if (!m_listener)
            return {};
        clients = m_clients.values();
    }
    QSet<QString> ids;
    for (const auto& client : clients) {
        // A cancelled or closed connection has already cleared its media id.
        if (const auto id = client->streamingMediaID(); id && !client->isCancelledOrClosed())
            ids.insert(*id);
    }
    return ids;
}

} // namespace corvane
