// The route table: reading the one request of a connection, the Host rule, dispatch by method
// and path, the small answers and the connection's fallback answer.

#include "Corvane/server/MediaServer.h"

#include "Corvane/common/Error.h"
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/server/UPnP.h"
#include "Corvane/server/net/IPv6Address.h"
#include "Corvane/server/net/StreamingError.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <poll.h>
#include <sys/socket.h>

namespace corvane {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace {

// Reads one HTTP request from a connection and picks the handler that answers it. The reader
// collects head and body within size and time limits; the router then checks the Host value,
// answers device descriptions and live-screen paths, and only after library admission passes on to
// playlists, subtitles, thumbnails and media streams. Refusals are thrown as failures or sent as
// small text answers. The answer helpers mark the header as written before sending, and the
// fallback answer relies on that mark to avoid sending a second response on the same connection.
constexpr auto requestDeadline = 10s;
constexpr qsizetype receiveBufferSize = 8192;
constexpr qsizetype maximumHead = 32768;
constexpr qsizetype maximumPlaylistEntries = 1000;

const QString plainText = u"text/plain; charset=utf-8"_s;
const QString xmlText = u"text/xml; charset=utf-8"_s;

[[noreturn]] void invalidRequest()
{
    fail(StreamingError(StreamingError::invalidRequest));
}

// Reads what the peer sends into `received`, within the request's limits.
class RequestReader {
public:
    explicit RequestReader(HTTPClient& client) : m_client(client) {}

    void receive(QByteArray& received, qsizetype most)
    {
        // Checked before each read, so a peer that sends a few bytes at a time cannot keep the
        // request open by making steady progress.
        if (m_client.isCancelledOrClosed() || std::chrono::steady_clock::now() >= m_deadline)
            invalidRequest();
        char buffer[receiveBufferSize];
        ssize_t got;
        do {
            got = ::recv(m_client.descriptor(), buffer, size_t(std::min(most, receiveBufferSize)), 0);
        } while (got < 0 && errno == EINTR);
        // 0: the peer closed early; < 0: a failure, the 5 s receive time-out included.
        if (got <= 0)
            invalidRequest();
        received.append(buffer, got);
    }

private:
    HTTPClient& m_client;
    // Set once at construction and shared by the head and body reads of a request; receiving data
    // never extends it.
    const std::chrono::steady_clock::time_point m_deadline = std::chrono::steady_clock::now() + requestDeadline;
};

// The host text of a Host value exactly as written: inside the brackets of an IPv6 literal,
// otherwise everything before the port.
QString writtenHost(const QString& value)
{
    // For "[::1]:8080" the bracket closes at index 4, so mid(1, 3) gives "::1". A missing closing
    // bracket gives a null string.
    if (value.startsWith(u'[')) {
        const qsizetype close = value.indexOf(u']');
        return close < 0 ? QString() : value.mid(1, close - 1);
    }
    return value.section(u':', 0, 0);
}

QString baseHost(const QUrl& baseURL)
{
    // QUrl gives an IPv6 host without brackets and with its zone after a plain "%".
    return baseURL.host();
}

} // namespace

HTTPRequest MediaServer::readRequest(HTTPClient& client)
{
    RequestReader reader(client);
    QByteArray received;
    qsizetype headEnd = -1;
    while ((headEnd = received.indexOf("\r\n\r\n")) < 0) {
        // Stops at 32768 bytes without a blank line, which also keeps the size asked for below at
        // 1 or more. A zero-length read would return 0 and look like a closed peer.
        if (received.size() > maximumHead - 1)
            invalidRequest();
        reader.receive(received, maximumHead - received.size());
    }
    HTTPRequest request(QByteArrayView(received).first(headEnd));
    // Reads are not aligned to the head, so the first body bytes may already be here. With headEnd
    // at 120, the four separator bytes end at 123 and the body starts at 124.
    request.body = received.mid(headEnd + 4);
    // More bytes than the announced body: a second request in the same packet is refused.
    if (request.contentLength < 0 || request.body.size() > request.contentLength)
        invalidRequest();
    // Asks only for what is still missing, so the body never grows past the announced length. With
    // 20000 announced and 5000 already here, the first read asks for 15000 and is capped at 8192.
    while (request.body.size() < request.contentLength)
        reader.receive(request.body, request.contentLength - request.body.size());
    return request;
}

// Accepts a Host value only if it is a bare host with an optional port and names the same host as
// the advertised URL.
bool MediaServer::matchesHost(const QString& value, const QUrl& baseURL)
{
    // These characters must go before parsing because they change how the URL is split. "@host",
    // for one, has an empty user name, which the checks on the parsed URL would not notice.
    if (std::any_of(value.cbegin(), value.cend(), [](QChar c) { return c.isSpace() || c == u'/' || c == u'@'; }))
        return false;
    const QUrl url(u"http://"_s + value, QUrl::StrictMode);
    if (!url.isValid() || !url.userName().isEmpty() || !url.password().isEmpty() || !url.path().isEmpty()
        || url.hasQuery() || url.hasFragment() || url.host().isEmpty() || baseURL.host().isEmpty())
        return false;

    // Taken from the raw value because url.host() returns a form that QUrl has normalised.
    const QString host = writtenHost(value);
    const auto given = IPv6Address::parse(host);
    const auto base = IPv6Address::parse(baseHost(baseURL));
    // Two IPv6 literals are compared by their bytes, so "::1" equals "0:0:0:0:0:0:0:1". If either
    // side is not IPv6, the texts must be identical.
    if (given && base) {
        if (given->bytes != base->bytes)
            return false;
    } else if (host != baseHost(baseURL)) {
        return false;
    }
    // A value without a port passes whatever the base port is. With a base port of 8200, "host"
    // and "host:8200" match and "host:80" does not; a base URL without a port counts as 80.
    return url.port() < 0 || url.port() == baseURL.port(80);
}

void MediaServer::route(const HTTPRequest& request, HTTPClient& client)
{
    const std::optional<QUrl> baseURL = advertisedBaseURL();
    if (!baseURL)
        fail(StreamingError(StreamingError::cancelled));
    // A request that carries no Host header skips this check.
    if (request.hasHeader(u"host"_s) && !matchesHost(request.header(u"host"_s), *baseURL)) {
        respond(client, 403, u"Use the computer’s displayed local address."_s);
        return;
    }

    const QString& method = request.method;
    const QString& path = request.path;
    // Must come before the method check below, which would otherwise refuse control requests with
    // 405.
    if (method == u"POST" && path.startsWith(u"/upnp/")) {
        control(request, client, *baseURL);
        return;
    }
    if (method != u"GET" && method != u"HEAD") {
        respond(client, 405, u"This server is read-only."_s, plainText, false, {{u"Allow"_s, u"GET, HEAD, POST"_s}});
        return;
    }
    if (path == u"/description.xml") {
        respond(client, 200, UPnP::description(*baseURL, m_name, m_uuid), xmlText);
        return;
    }
    if (path == u"/upnp/content-directory.xml" || path == u"/upnp/connection-manager.xml") {
        respond(client, 200, UPnP::scpd(path.contains(u"content-directory")), xmlText);
        return;
    }

    // Empty parts are dropped, so doubled or trailing slashes do not change the counts tested
    // below; "/prepared/a/b/c" has four parts.
    const QStringList parts = path.split(u'/', Qt::SkipEmptyParts);
    std::shared_ptr<LiveScreenEndpoints> liveScreen;
    bool browserBroadcast = false;
    {
        // Copies the shared pointer under the lock, so the endpoints stay alive while they answer
        // without it, even if the server drops its own reference meanwhile.
        std::lock_guard guard(m_lock);
        liveScreen = m_liveScreen;
        browserBroadcast = m_liveMirror && m_liveMirror->browserStream();
    }
    const bool browserRoute = !parts.isEmpty() && (parts[0] == u"watch" || parts[0] == u"screen");
    // The root path shows the join page only while a browser broadcast runs; otherwise it falls
    // through to the plain status text.
    const bool joinPage = path == u"/" && browserBroadcast;
    const bool mirrorRoute = parts.size() == 3 && parts[0] == u"mirror";
    if (browserRoute || joinPage || mirrorRoute) {
        if (!liveScreen)
            respond(client, 404, u"Not found."_s);
        else if (mirrorRoute)
            liveScreen->mirrorResource(*this, request, client, parts[1], parts[2]);
        else
            liveScreen->browserMirrorResource(*this, joinPage ? QStringList() : parts, request, client);
        return;
    }
    if (path == u"/") {
        respond(client, 200, u"Corvane’s local server is running."_s);
        return;
    }

    // Everything below shows library content: only to the TV that holds the library.
    bool admitted;
    {
        // Admission is decided under the lock, which is released before any reply, since sending
        // can block on a slow peer.
        std::lock_guard guard(m_lock);
        admitted = admitLibraryRequest(client);
    }
    if (!admitted) {
        if (canShare(client.peerAddress()))
            respond(client, 404, u"This media is not currently shared."_s);
        else
            respond(client, 403, sharingRefusalText());
        return;
    }

    if (path == u"/playlist.m3u" || path.startsWith(u"/playlist/")) {
        folderPlaylist(request, client, *baseURL);
        return;
    }
    // The last two parts are not passed on: subtitle() compares the whole request path with the
    // file's current route, so an outdated one fails there.
    if (parts.size() == 5 && parts[0] == u"subtitle") {
        subtitle(request, client, parts[1], parts[2]);
        return;
    }
    if (parts.size() == 2 && parts[0] == u"queue" && parts[1].endsWith(u".m3u")) {
        queuePlaylist(request, client, parts[1].chopped(4), *baseURL);
        return;
    }
    if (parts.size() == 3 && parts[0] == u"thumb") {
        thumbnail(request, client, parts[1], path);
        return;
    }
    if (parts.size() == 3 && parts[0] == u"library") {
        stream(request, client, parts[1], parts[2], std::nullopt);
        return;
    }
    if (parts.size() == 4 && parts[0] == u"prepared") {
        // The URL has the revision before the file name, while stream() takes the name first,
        // hence parts[3] ahead of parts[2].
        stream(request, client, parts[1], parts[3], parts[2]);
        return;
    }
    if (path == u"/play") {
        firstSharedFile(request, client);
        return;
    }
    respond(client, 404, u"Not found."_s);
}

void MediaServer::folderPlaylist(const HTTPRequest& request, HTTPClient& client, const QUrl& baseURL)
{
    QString folderID = u"0"_s;
    if (request.path != u"/playlist.m3u") {
        // "/playlist/abc.m3u" leaves "abc.m3u", and chopping four characters gives the folder id
        // "abc".
        folderID = request.path.mid(QStringLiteral("/playlist/").size());
        if (request.path.endsWith(u".m3u"))
            folderID.chop(4);
    }
    const LibraryPage page = m_library.browse(folderID, 0, 0, false, QString());
    QList<LibraryNode> nodes;
    for (const LibraryNode& node : page.nodes) {
        // Folders and images are left out; a file without a known MIME type stays in.
        if (node.kind == LibraryNode::Kind::file && !(node.mime && node.mime->startsWith(u"image/")))
            nodes.append(representation(node));
    }
    // Counted after filtering: 1000 entries pass, while 1001 refuse the whole playlist instead of
    // shortening it.
    if (nodes.size() > maximumPlaylistEntries)
        fail(MediaLibraryError::tooManyItems);
    playlistResponse(client, nodes, baseURL);
}

void MediaServer::firstSharedFile(const HTTPRequest& request, HTTPClient& client)
{
    const std::optional<ResolvedMedia> first = m_library.firstFile();
    if (!first) {
        respond(client, 404, u"Open Browse in VLC and choose a file from the shared folders."_s);
        return;
    }
    // Prefers a valid prepared copy. stream() looks the entry up again and fails with notFound if
    // the revision has changed in between. No name is passed, so none is checked.
    const std::optional<PreparedEntry> prepared = validPrepared(*first);
    stream(request, client, first->id(), std::nullopt,
           prepared ? std::optional<QString>(prepared->revision) : std::nullopt);
}

void MediaServer::respond(HTTPClient& client, int status, const QString& text, const QString& type, bool head,
                          const HTTPFormatting::Fields& headers)
{
    // Encoded before the length is taken, because Content-Length counts bytes: the curly
    // apostrophe used in these texts is one character but three bytes.
    respondBytes(client, status, text.toUtf8(), type, head, headers);
}

void MediaServer::respondBytes(HTTPClient& client, int status, const QByteArray& body, const QString& type, bool head,
                               const HTTPFormatting::Fields& headers)
{
    HTTPFormatting::Fields fields = headers;
    fields.insert(u"Content-Type"_s, type);
    // Gives the full body size even when the body is withheld for a HEAD request.
    fields.insert(u"Content-Length"_s, QString::number(body.size()));
    // Set before sending, so that a send failing halfway through the header still keeps
    // fallbackAnswer() from adding a second one.
    client.setWroteHeader();
    send(client, HTTPFormatting::header(status, fields));
    if (!head && !client.headRequest())
        send(client, body);
}

void MediaServer::respondPieces(HTTPClient& client, int status, const QByteArrayList& body, const QString& type)
{
    qsizetype length = 0;
    for (const QByteArray& piece : body)
        length += piece.size();
    HTTPFormatting::Fields fields;
    fields.insert(u"Content-Type"_s, type);
    fields.insert(u"Content-Length"_s, QString::number(length));
    client.setWroteHeader();
    QByteArray buffer = HTTPFormatting::header(status, fields);
    if (client.headRequest()) {
        send(client, buffer);
        return;
    }
    // The header goes out with the body's first pieces: a small answer is one send, and the
    // peer is woken once for it.
    constexpr qsizetype sendSize = 64 * 1024;
    buffer.reserve(sendSize);
    for (const QByteArray& piece : body) {
        // Flushes before the buffer would pass 64 KiB. With a 300-byte header and pieces of 40000
        // and 30000 bytes, 40300 bytes go out first and the last 30000 follow.
        if (buffer.size() + piece.size() > sendSize && !buffer.isEmpty()) {
            send(client, buffer);
            buffer.resize(0);
        }
        // A piece this large is sent directly, without copying. Order holds because the test above
        // has already flushed whatever was waiting.
        if (piece.size() >= sendSize)
            send(client, piece);
        else
            buffer += piece;
    }
    if (!buffer.isEmpty())
        send(client, buffer);
}

void MediaServer::fallbackAnswer(HTTPClient& client, bool libraryFailure)
{
    try {
        if (client.wroteHeader())
            return;
        // A library failure is answered without checking the connection first; send() throws on a
        // closed one and the catch below absorbs it.
        if (libraryFailure)
            respond(client, 404, u"This item is no longer available."_s);
        else if (!client.isCancelledOrClosed()) {
            respond(client, 400, u"The request could not be read."_s);
            drainRefusedRequest(client);
        }
    } catch (...) {
        // The peer is gone; nothing more can be said to it.
    }
}

void MediaServer::drainRefusedRequest(HTTPClient& client)
{
    // A request refused before its body was read (an oversized SOAP body, say) leaves the
    // peer still sending. Closing with unread bytes makes the kernel answer with a reset, which
    // can destroy our refusal before the peer reads it. So say we are done writing, then read
    // and drop what is still coming, for a short, bounded while, until the peer closes.
    if (client.isCancelledOrClosed() || ::shutdown(client.descriptor(), SHUT_WR) != 0)
        return;
    constexpr auto drainTime = std::chrono::milliseconds(1000);
    constexpr qsizetype drainBytes = 4 * 1024 * 1024;
    const auto deadline = std::chrono::steady_clock::now() + drainTime;
    char buffer[16384];
    qsizetype drained = 0;
    while (drained < drainBytes) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Also keeps a negative time-out from reaching poll(), which would then wait without
        // limit.
        if (left.count() <= 0)
            return;
        pollfd descriptor{client.descriptor(), POLLIN, 0};
        const int ready = ::poll(&descriptor, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return;
        // Non-blocking because poll() can report readiness with nothing to read; a blocking call
        // could then outlast the deadline.
        const ssize_t n = ::recv(client.descriptor(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return; // the peer closed (or failed): nothing is left to reset
        drained += n;
    }
}

} // namespace corvane
