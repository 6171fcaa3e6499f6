// Media responses: library files, prepared copies and subtitles with one byte range,
// conditional requests and DLNA headers; the 16 media slots; the bounded byte sender of the
// live-screen endpoints; and cancelling the streams of a source, a subtitle or a file.

#include "Corvane/server/MediaServer.h"

#include "Corvane/common/Error.h"
#include "Corvane/common/SigpipeBlock.h"
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/server/FileResponse.h"
#include "Corvane/server/UPnP.h"
#include "Corvane/server/net/HTTPText.h"
#include "Corvane/server/net/StreamingError.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QScopeGuard>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane {

using namespace Qt::Literals::StringLiterals;

namespace {

Q_LOGGING_CATEGORY(lcStream, "com.vossikhq.corvane.http.stream", QtInfoMsg)

constexpr qint64 chunkSize = 65536;
// One sendfile() call moves at most this much. The kernel copies no bytes through us, so a
// larger step costs no memory; it saves the per-step checks (locks of the connection, the
// library and the server) that dominate at memory speed. A cancel still stops the stream at
// once: it shuts the socket down, which ends a blocked call.
constexpr qint64 zeroCopyStep = 1024 * 1024;
constexpr int bodySendBuffer = 2 * 1024 * 1024;
constexpr double statusInterval = 0.5; // seconds between status reports while bytes flow

[[noreturn]] void cancelled()
{
    fail(StreamingError(StreamingError::cancelled));
}

// One of the server's media slots, taken without waiting and given back when the response ends.
class MediaSlot {
public:
    explicit MediaSlot(std::counting_semaphore<16>& slots) : m_slots(slots), m_taken(slots.try_acquire()) {}
    ~MediaSlot()
    {
        if (m_taken)
            m_slots.release();
    }
    MediaSlot(const MediaSlot&) = delete;
    MediaSlot& operator=(const MediaSlot&) = delete;
    explicit operator bool() const { return m_taken; }

private:
    std::counting_semaphore<16>& m_slots;
    const bool m_taken;
};

void busy(HTTPClient& client)
{
    MediaServer::respond(client, 503, u"Too many media streams. Try again shortly."_s,
                         u"text/plain; charset=utf-8"_s, false, {{u"Retry-After"_s, u"2"_s}});
}

// A route percent-decoded as the request parser decodes paths; nothing when it does not decode.
std::optional<QString> decodedRoute(const QString& route)
{
    const QByteArray encoded = route.toUtf8();
    QByteArray decoded;
    for (qsizetype i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%') {
            decoded.append(encoded[i]);
            continue;
        }
        const int high = i + 2 < encoded.size() ? http::hexValue(encoded[i + 1]) : -1;
        const int low = high >= 0 ? http::hexValue(encoded[i + 2]) : -1;
        if (low < 0)
            return std::nullopt;
        decoded.append(char(high * 16 + low));
        i += 2;
    }
    if (decoded.contains('\0') || !http::isValidUTF8(decoded))
        return std::nullopt;
    return QString::fromUtf8(decoded);
}

} // namespace

QString MediaServer::sharingRefusalText()
{
    return u"Corvane is sharing with another TV. Choose Stop Sharing on the computer to switch TVs."_s;
}

void MediaServer::stream(const HTTPRequest& request, HTTPClient& client, const QString& id,
                         const std::optional<QString>& expectedName, const std::optional<QString>& preparedRevision)
{
    const MediaSlot slot(m_mediaSlots);
    if (!slot) {
        busy(client);
        return;
    }
    client.setRootID(m_library.locator(id).sourceID);
    if (client.isCancelledOrClosed())
        cancelled();
    const OpenMediaFile original = m_library.openFile(id);

    // Declared in this order so that, however the response ends, the copy is closed and its
    // reader lease released before the slot is given back.
    std::optional<OpenMediaFile> copy;
    std::unique_ptr<PreparedCopyReader> lease;
    if (preparedRevision) {
        const std::optional<PreparedEntry> entry = validPrepared(original.media());
        if (!entry || entry->revision != *preparedRevision)
            fail(MediaLibraryError::notFound);
        if (entry->protection) {
            lease = entry->protection->acquireReader();
            if (!lease)
                fail(MediaLibraryError::notFound); // retired: about to be deleted
        }
        copy.emplace(openPrepared(*entry));
    }
    const OpenMediaFile& served = copy ? *copy : original;
    if (expectedName && served.media().name() != *expectedName)
        fail(MediaLibraryError::notFound);
    streamOpened(request, client, served, id);
}

void MediaServer::subtitle(const HTTPRequest& request, HTTPClient& client, const QString& mediaID,
                           const QString& subtitleID)
{
    const MediaSlot slot(m_mediaSlots);
    if (!slot) {
        busy(client);
        return;
    }
    client.setRootID(m_library.locator(mediaID).sourceID);
    client.setStreamingSubtitleID(subtitleID);
    if (client.isCancelledOrClosed())
        cancelled();
    const OpenMediaFile file = m_library.openSubtitle(subtitleID, mediaID);
    // The whole URL must be current: subtitle id, revision and file name.
    const std::optional<QString> route = file.media().node.route ? decodedRoute(*file.media().node.route) : std::nullopt;
    if (!route || *route != request.path)
        fail(MediaLibraryError::notFound);
    // Counted under the video's id, so that stopping the video stops its subtitle too.
    streamOpened(request, client, file, mediaID);
}

std::optional<UPnP::Caption> MediaServer::caption(const LibraryNode& node, const QUrl& baseURL)
{
    if (node.upnpClass != u"object.item.videoItem")
        return std::nullopt;
    try {
        const QList<MediaSubtitle> subtitles = m_library.subtitles(node.id);
        if (subtitles.isEmpty())
            return std::nullopt;
        return UPnP::caption(subtitles.first(), baseURL);
    } catch (const Failure<MediaLibraryError>&) {
        return std::nullopt; // a failing look-up only leaves the caption out
    }
}

void MediaServer::streamOpened(const HTTPRequest& request, HTTPClient& client, const OpenMediaFile& opened,
                               const QString& mediaID)
{
    const ResolvedMedia& media = opened.media();
    client.setRootID(media.sourceID());
    if (!m_library.hasSource(media.sourceID()) || client.isCancelledOrClosed())
        cancelled();

    std::optional<QString> captionURL;
    if (const std::optional<QUrl> base = advertisedBaseURL()) {
        if (const auto found = caption(media.node, *base))
            captionURL = found->url;
    }
    const FileResponse response = FileResponse::decide(request, media, FileResponse::fileFields(media, captionURL));
    if (!response.servesFile()) {
        client.setWroteHeader();
        send(client, HTTPFormatting::header(response.status, response.fields));
        if (!client.headRequest())
            send(client, response.text);
        return;
    }

    StreamAdmission admission;
    {
        std::lock_guard guard(m_lock);
        admission = admitStream(client, request.method == u"GET" && response.length >= 1, nullptr);
    }
    if (admission.claimed)
        reportStatus();
    if (!admission.admitted) {
        respond(client, 403, sharingRefusalText());
        return;
    }

    client.setWroteHeader();
    send(client, HTTPFormatting::header(response.status, response.fields));
    if (client.headRequest() || response.length == 0)
        return;

    client.setActiveMediaID(mediaID);
    addActiveStreams(1);
    reportStatus();
    // However the body ends: complete, cut short or thrown.
    const auto ended = qScopeGuard([&] {
        addActiveStreams(-1);
        reportStatus();
        client.clearActiveMediaID();
    });
    try {
        sendFileBody(client, opened, response.offset, response.length);
    } catch (...) {
        // A body cut short (its source taken away, a cancel, a stop) must end at the TV at once:
        // closing with a reset drops what the large send buffer still holds, where a plain
        // close would deliver it for seconds more.
        const linger reset{1, 0};
        ::setsockopt(client.descriptor(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        throw;
    }
}

void MediaServer::sendFileBody(HTTPClient& client, const OpenMediaFile& file, qint64 offset, qint64 length)
{
    const QString sourceID = file.media().sourceID();
    const SigpipeBlock sigpipe;
    // Every connection starts with a fixed 256 KiB send buffer, which on Linux also switches the
    // kernel's own buffer sizing off and holds one stream to about half of what a fast link
    // carries. A file body asks for the size that sizing would reach (the kernel doubles it,
    // and caps it at net.core.wmem_max).
    ::setsockopt(client.descriptor(), SOL_SOCKET, SO_SNDBUF, &bodySendBuffer, sizeof bodySendBuffer);
    bool zeroCopy = true; // sendfile() until the file or socket turns out not to support it
    QByteArray buffer;

    while (length > 0) {
        if (client.isCancelledOrClosed() || !m_library.hasSource(sourceID))
            cancelled();
        if (zeroCopy) {
            // Positioned: the descriptor's own offset never moves, so streams never share one.
            off_t position = off_t(offset);
            const ssize_t moved =
                ::sendfile(client.descriptor(), file.descriptor(), &position, size_t(std::min(length, zeroCopyStep)));
            if (moved < 0 && errno == EINTR)
                continue;
            if (moved < 0 && (errno == EINVAL || errno == ENOSYS)) {
                zeroCopy = false;
                continue;
            }
            if (moved == 0) {
                // The file is shorter than announced: the client sees fewer bytes.
                qCDebug(lcStream) << "file ended early for" << client.peerAddress();
                client.cancel();
                return;
            }
            if (moved < 0) {
                const int error = errno;
                client.cancel();
                if (error == EIO) // the file could not be read: end quietly, as for a short file
                    return;
                cancelled(); // the peer went away or stalled past the send time-out
            }
            countMediaBytes(moved);
            offset += moved;
            length -= moved;
            continue;
        }

        if (buffer.isEmpty())
            buffer.resize(chunkSize);
        ssize_t got;
        do {
            got = ::pread(file.descriptor(), buffer.data(), size_t(std::min(length, chunkSize)), off_t(offset));
        } while (got < 0 && errno == EINTR);
        if (got <= 0) {
            client.cancel();
            return;
        }
        send(client, buffer.constData(), got, true);
        offset += got;
        length -= got;
    }
}

void MediaServer::send(HTTPClient& client, const char* bytes, qint64 count, bool countMediaBytes,
                       std::optional<std::chrono::steady_clock::time_point> deadline)
{
    qint64 sent = 0;
    while (sent < count) {
        if (client.isCancelledOrClosed())
            cancelled();
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
            client.cancel();
            cancelled();
        }
        // With a deadline, chunks keep the deadline in view between calls.
        const qint64 offer = deadline ? std::min(count - sent, chunkSize) : count - sent;
        const ssize_t written = ::send(client.descriptor(), bytes + sent, size_t(offer), MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            client.cancel();
            cancelled();
        }
        sent += written;
        if (countMediaBytes)
            this->countMediaBytes(written);
    }
}

void MediaServer::countMediaBytes(qint64 count)
{
    bool report = false;
    {
        std::lock_guard guard(m_lock);
        m_totalBytes += quint64(count);
        const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
        if (now - m_lastStatusTime > statusInterval) {
            m_lastStatusTime = now;
            report = true;
        }
    }
    if (report)
        reportStatus();
}

bool MediaServer::cancelSourceStreams(const QString& sourceID)
{
    QList<std::shared_ptr<HTTPClient>> selected;
    {
        std::lock_guard guard(m_lock);
        // One entry per connection id; a connection both streaming and waiting for a preview
        // is taken from the clients.
        QHash<QUuid, std::shared_ptr<HTTPClient>> candidates = m_previewProviders;
        for (auto it = m_clients.cbegin(); it != m_clients.cend(); ++it)
            candidates.insert(it.key(), it.value());
        for (const auto& client : std::as_const(candidates)) {
            if (client->rootID() == sourceID)
                selected.append(client);
        }
    }
    return cancelAndDrain(selected);
}

QList<std::shared_ptr<HTTPClient>> MediaServer::clientsWhere(const std::function<bool(const HTTPClient&)>& matches)
{
    QList<std::shared_ptr<HTTPClient>> selected;
    std::lock_guard guard(m_lock);
    for (const auto& client : std::as_const(m_clients)) {
        if (matches(*client))
            selected.append(client);
    }
    return selected;
}

bool MediaServer::cancelSubtitleStreams(const QString& subtitleID)
{
    return cancelAndDrain(clientsWhere([&](const HTTPClient& client) { return client.streamingSubtitleID() == subtitleID; }));
}

void MediaServer::cancelMediaStreams(const QString& mediaID)
{
    const auto selected = clientsWhere([&](const HTTPClient& client) {
        return !client.isCancelledOrClosed() && client.streamingMediaID() == mediaID;
    });
    for (const auto& client : selected)
        client->cancel();
}

} // namespace corvane
