/*
 * Tests the sharing path step by step and turns the outcomes into rows: server state, device
 * description, discovery, file access, media headers, then a byte range at the file's end. Where a
 * later step needs what an earlier one failed to give, the run ends with the rows gathered so far;
 * a bad description or a discovery warning does not end it. HTTP requests go through bounded(),
 * which turns failures into an empty result. Blocking library work goes through the caller's
 * fileSteps and hands its findings back in shared objects.
 */
#include "Corvane/model/ConnectionDiagnostics.h"

#include "Corvane/common/Cancellation.h"
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/vlc/BoundedHTTPClient.h"

#include <QDateTime>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include <unistd.h>

namespace corvane::ConnectionDiagnostics {

namespace {

using namespace std::chrono_literals;

constexpr qint64 descriptionCap = 64 * 1024;
// Also the largest range asked for at the file's end, so a correct reply just fits. A server that
// ignores the range and sends a longer file goes over the cap, which counts as a failed request.
constexpr qint64 mediaCap = 4096;
constexpr std::chrono::milliseconds requestTimeout = 2s;
constexpr int candidateFolders = 8;

const QString listenerID = QStringLiteral("listener");
const QString listenerTitle = QStringLiteral("Sharing listener");
// Shared by the seeking row and the media access failure row. A run adds at most one of the two,
// so the id stays unique within a report.
const QString rangeID = QStringLiteral("range");
const QString mediaAccessTitle = QStringLiteral("Media HTTP access");
const QString mediaAccessFailed =
    QStringLiteral("The bounded media request failed or exceeded its deadline. Recheck sharing and source access.");
// Looked for as plain text, not through an XML parser, so the element has to appear in exactly
// this spelling, without a prefix or inner spaces.
const QString mediaServerType = QStringLiteral("<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>");

ConnectionCheck row(const QString& id, const QString& title, ConnectionCheckStatus status, const QString& message)
{
    return ConnectionCheck{id, title, status, message};
}

// Takes the time at the call, so a report is dated when its run ends and not when it began.
ConnectionCheckReport finished(QList<ConnectionCheck> checks)
{
    return ConnectionCheckReport{QDateTime::currentDateTimeUtc(), std::move(checks)};
}

// One bounded request as a TV would make it; nothing for every failure (time-out, cancel, a
// body over the cap, a refused connection, an address the client will not use).
QCoro::Task<std::optional<HTTPClientResponse>> bounded(BoundedHTTPClient& client, QUrl url, QString method,
                                                       QList<QPair<QString, QString>> headers, qint64 cap,
                                                       std::stop_token stop)
{
    // A stop request is swallowed like any other failure, so the caller cannot tell it from a
    // time-out by the result.
    try {
        // The policy and the body are named locals, so they live in the coroutine's frame until
        // the request is over; the URL, method and headers, taken by value, last as long.
        const CertificatePolicy policy = CertificatePolicy::system();
        const std::optional<QByteArray> body;
        HTTPClientResponse response =
            co_await client.request(url, method, body, headers, policy, cap, requestTimeout, stop);
        co_return response;
    } catch (...) {
        co_return std::nullopt;
    }
}

// A non-negative 64-bit decimal integer, digits only.
std::optional<qint64> contentLength(const std::optional<QString>& text)
{
    // The digit test comes first because toLongLong() alone would also accept "+5", "-5" or
    // surrounding blanks.
    if (!text || text->isEmpty() || !std::all_of(text->begin(), text->end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return std::nullopt;
    bool ok = false;
    // A number past the 64-bit range, such as 9223372036854775808, clears `ok` and gives nothing.
    const qint64 value = text->toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

// What the source step found, filled on the file-work queue.
struct SourceProbe {
    // The file asked for or else the candidate picked; still empty afterwards when there was
    // neither.
    std::optional<QString> itemID;
    bool readable = false;
};

// Opens the item and reads its first byte (an empty file is readable without a read); the
// descriptor is closed before this returns.
bool readsFirstByte(MediaLibrary& library, const QString& id)
{
    try {
        const OpenMediaFile file = library.openFile(id);
        // Reading an empty file would return 0 bytes, which the test at the end would take for a
        // failure.
        if (file.media().size < 1)
            return true;
        char byte = 0;
        ssize_t read = 0;
        // A signal can interrupt the read before a byte arrives. That says nothing about the file,
        // so the read is repeated.
        do {
            read = ::pread(file.descriptor(), &byte, 1, 0);
        } while (read < 0 && errno == EINTR);
        // A result of 0 means the end of the file was met although its size promised a byte; it
        // counts as unreadable, like an error.
        return read == 1;
    } catch (...) {
        return false;
    }
}

} // namespace

std::optional<QString> diagnosticCandidate(MediaLibrary& library)
{
    if (const std::optional<ResolvedMedia> first = library.firstFile())
        return first->id();
    const QList<SharedSource> sources = library.sources();
    // The eight are places in the source list, whatever their kind: with three single files ahead
    // of ten folders, indexes 3 to 7 are visited, which makes five folders.
    const qsizetype folders = std::min<qsizetype>(candidateFolders, sources.size());
    for (qsizetype index = 0; index < folders; ++index) {
        const SharedSource& source = sources.at(index);
        if (source.kind != LibraryNode::Kind::folder)
            continue;
        try {
            // The immediate children in the order a TV browses them; subfolders are not searched.
            const LibraryPage page = library.browse(source.id, 0, 0, false, QString());
            // A folder that holds no files directly gives no candidate, and the search moves on to
            // the next source.
            for (const LibraryNode& node : page.nodes) {
                if (node.kind == LibraryNode::Kind::file)
                    return node.id;
            }
        } catch (...) {
            // An unreadable source is passed over silently.
        }
    }
    return std::nullopt;
}

// The server and the client are held by reference across the waits, so the caller must keep both
// alive until the run ends. The other arguments are the coroutine's own copies.
QCoro::Task<ConnectionCheckReport> run(DiagnosticsServer& server, std::optional<QString> mediaID,
                                       BoundedHTTPClient& client, FileSteps fileSteps, std::stop_token stop)
{
    QList<ConnectionCheck> checks;
    // Built ahead because three ways out share it: no media URL, no answer to HEAD, and the end
    // after the range request. The return for a stopped server words its own row under the same
    // id; the remaining early returns add none.
    const ConnectionCheck tvRow = row(QStringLiteral("tv-reachability"), QStringLiteral("TV connection"),
        ConnectionCheckStatus::skipped,
        QStringLiteral("These checks run on the computer. Paired VLC status and a playback test on the TV check the "
                       "remaining network and decoder path."));

    // 1. The server's state: stopped, nothing is asked.
    const MediaServerStatus status = server.status();
    // Both are needed, since a running server without a base URL leaves no address to ask.
    if (!status.isRunning || !status.baseURL) {
        checks.append(row(listenerID, listenerTitle, ConnectionCheckStatus::failed,
            QStringLiteral("The local server is unavailable. Check your network and run this check again.")));
        checks.append(row(QStringLiteral("tv-reachability"), QStringLiteral("TV connection"), ConnectionCheckStatus::skipped,
            QStringLiteral("A local check cannot confirm the TV connection. Reconnect to paired VLC to check that "
                           "separately.")));
        co_return finished(std::move(checks));
    }

    // 2. The listener and its device description.
    QUrl descriptionURL = *status.baseURL;
    // setPath() replaces the whole path, so the base path is carried over with one slash at its
    // end: "/a" and "/a/" both give "/a/description.xml", and an empty path gives
    // "/description.xml".
    QString basePath = descriptionURL.path();
    if (!basePath.endsWith(u'/'))
        basePath += u'/';
    descriptionURL.setPath(basePath + QStringLiteral("description.xml"));
    const QString get = QStringLiteral("GET");
    const QList<QPair<QString, QString>> noHeaders;
    const std::optional<HTTPClientResponse> description =
        co_await bounded(client, descriptionURL, get, noHeaders, descriptionCap, stop);
    // No reply and a wrong reply get different advice, but neither ends the run: the file and its
    // media URL are still tested.
    if (!description) {
        checks.append(row(listenerID, listenerTitle, ConnectionCheckStatus::failed,
            QStringLiteral("The local listener could not be reached within the time limit. Check the selected network "
                           "and the computer\u2019s firewall settings.")));
    } else if (description->status == 200 && description->text().contains(mediaServerType)) {
        checks.append(row(listenerID, listenerTitle, ConnectionCheckStatus::passed,
            QStringLiteral("The computer answered its local media-server request.")));
    } else {
        checks.append(row(listenerID, listenerTitle, ConnectionCheckStatus::failed,
            QStringLiteral("The local listener returned an unexpected response. Check the selected network interface.")));
    }

    // 3. Discovery, as the server reported it.
    const QString discoveryID = QStringLiteral("discovery");
    const QString discoveryTitle = QStringLiteral("Network discovery");
    // Comes from the status read at the start, so a warning that arises during the description
    // request is not seen here.
    if (status.discoveryWarning)
        checks.append(row(discoveryID, discoveryTitle, ConnectionCheckStatus::warning, *status.discoveryWarning));
    else
        checks.append(row(discoveryID, discoveryTitle, ConnectionCheckStatus::passed,
            QStringLiteral("Sharing has no reported discovery error. The TV must still be on the same reachable local "
                           "network.")));

    // 4. The cancellation point.
    if (stop.stop_requested())
        co_return finished(std::move(checks));

    // 5. The shared file.
    const QString sourceID = QStringLiteral("source");
    const QString sourceTitle = QStringLiteral("Shared file access");
    // Skipped and not failed, because no file has been tried yet.
    if (!server.libraryExposed()) {
        checks.append(row(sourceID, sourceTitle, ConnectionCheckStatus::skipped,
            QStringLiteral("Waiting for the local media server. Check that your computer is connected to the same "
                           "network as your TV.")));
        co_return finished(std::move(checks));
    }
    // Shared with the closure, so the work can still write to it if this coroutine is destroyed
    // while the step waits in the queue.
    auto probe = std::make_shared<SourceProbe>();
    probe->itemID = mediaID;
    // Picking and reading happen in one step, so a candidate is opened right after it was found.
    // The server is captured by reference and must outlive the queued step.
    std::function<void()> readSource = [probe, &server] {
        if (!probe->itemID)
            probe->itemID = diagnosticCandidate(server.library());
        if (probe->itemID)
            probe->readable = readsFirstByte(server.library(), *probe->itemID);
    };
    co_await fileSteps(std::move(readSource));
    // Empty only when no file was given and none was found. A given id that cannot be opened goes
    // on to the failed row below.
    if (!probe->itemID) {
        checks.append(row(sourceID, sourceTitle, ConnectionCheckStatus::skipped,
            QStringLiteral("Select a shared movie or audio file to check file access and seeking.")));
        co_return finished(std::move(checks));
    }
    if (!probe->readable) {
        checks.append(row(sourceID, sourceTitle, ConnectionCheckStatus::failed,
            QStringLiteral("The shared file is unavailable. Reconnect its disk or choose the file or folder again.")));
        co_return finished(std::move(checks));
    }
    checks.append(row(sourceID, sourceTitle, ConnectionCheckStatus::passed,
        QStringLiteral("The selected source grant is active and the file can be read.")));

    // 6.-9. The media URL as this computer reaches it, its headers and a range at its end; a
    // request that fails becomes the one "Media HTTP access" row.
    const ConnectionCheck mediaFailure = row(rangeID, mediaAccessTitle, ConnectionCheckStatus::failed, mediaAccessFailed);
    auto requestURL = std::make_shared<std::optional<QUrl>>();
    // Finding the URL may block, so it is a file step of its own. The id is copied into the
    // closure, and the slot is shared for the same lifetime reason as the probe.
    std::function<void()> lookUp = [requestURL, &server, id = *probe->itemID] {
        // There are two ways to get no URL: mediaURL() throws, or localRequestURL() returns
        // nothing. Both leave the slot empty and lead to the same failure row.
        try {
            *requestURL = server.localRequestURL(server.mediaURL(id));
        } catch (...) {
            requestURL->reset();
        }
    };
    co_await fileSteps(std::move(lookUp));
    if (!*requestURL) {
        checks.append(mediaFailure);
        checks.append(tvRow);
        co_return finished(std::move(checks));
    }
    const QUrl mediaURL = **requestURL;

    const QString head = QStringLiteral("HEAD");
    const std::optional<HTTPClientResponse> headers = co_await bounded(client, mediaURL, head, noHeaders, mediaCap, stop);
    if (!headers) {
        checks.append(mediaFailure);
        checks.append(tvRow);
        co_return finished(std::move(checks));
    }
    const std::optional<qint64> length = contentLength(headers->header(QStringLiteral("content-length")));
    const std::optional<QString> etag = headers->header(QStringLiteral("etag"));
    const QString headersID = QStringLiteral("headers");
    const QString headersTitle = QStringLiteral("Media headers");
    // The range request needs the length to compute its offsets and the tag to name the version,
    // so the run cannot go on without them. The unit is compared exactly, and a missing header
    // fails too. Any body bytes are a failure, since a reply to HEAD carries none.
    if (headers->status != 200 || !headers->data.isEmpty() || !length
        || headers->header(QStringLiteral("accept-ranges")) != QStringLiteral("bytes") || !etag) {
        checks.append(row(headersID, headersTitle, ConnectionCheckStatus::failed,
            QStringLiteral("The media URL did not return complete seekable-file headers.")));
        co_return finished(std::move(checks));
    }
    checks.append(row(headersID, headersTitle, ConnectionCheckStatus::passed,
        QStringLiteral("HEAD returned the full file length, a version identifier and byte-range support without "
                       "downloading the movie.")));

    const QString seekingTitle = QStringLiteral("Far-offset seeking");
    const qint64 total = *length;
    // Has to come before the arithmetic below: with a length of 0 the last offset would be -1, and
    // no valid range exists.
    if (total == 0) {
        checks.append(row(rangeID, seekingTitle, ConnectionCheckStatus::warning,
            QStringLiteral("The selected file is empty, so there are no bytes to seek.")));
        co_return finished(std::move(checks));
    }
    // For a file of 10000 bytes, count is 4096, start 5904 and last 9999, so the request says
    // "bytes=5904-9999" with both ends included. A file of 100 bytes is asked for whole, as
    // "bytes=0-99".
    const qint64 count = std::min(total, mediaCap);
    const qint64 start = total - count;
    const QString last = QString::number(total - 1);
    // If-Range asks for the part only while the file still carries the tag HEAD returned. If it
    // has changed, the server answers with status 200 and the whole file, which either exceeds the
    // cap or fails the status test below.
    const QList<QPair<QString, QString>> rangeHeaders{
        {QStringLiteral("Range"), QStringLiteral("bytes=") + QString::number(start) + u'-' + last},
        {QStringLiteral("If-Range"), *etag}};
    const std::optional<HTTPClientResponse> range = co_await bounded(client, mediaURL, get, rangeHeaders, mediaCap, stop);
    // No usable reply says nothing about seeking itself, so the general access row is used.
    if (!range) {
        checks.append(mediaFailure);
    } else {
        // For the 10000-byte file this is "bytes 5904-9999/10000", and the header has to match it
        // character for character.
        const QString expected = QStringLiteral("bytes ") + QString::number(start) + u'-' + last + u'/' + QString::number(total);
        // The status, the position, the version and the byte count must all agree. A 200 reply
        // fails even for a file under 4096 bytes, where the data would be the same, because it
        // shows that the range was not honoured.
        const bool seeks = range->status == 206 && range->header(QStringLiteral("content-range")) == expected
            && range->header(QStringLiteral("etag")) == etag && range->data.size() == count;
        if (seeks)
            checks.append(row(rangeID, seekingTitle, ConnectionCheckStatus::passed,
                QStringLiteral("A range at the end of the file returned only the requested bytes. Playback-time "
                               "seeking also depends on the file's index and VLC.")));
        else
            checks.append(row(rangeID, seekingTitle, ConnectionCheckStatus::failed,
                QStringLiteral("The end-of-file request did not return the expected byte range. The file may have "
                               "changed during the check; retry once.")));
    }
    // 10. What these checks cannot see.
    checks.append(tvRow);
    co_return finished(std::move(checks));
}

} // namespace corvane::ConnectionDiagnostics
