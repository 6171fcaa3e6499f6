#pragma once

// Helpers of the media-response and ContentDirectory tests: a shared folder with a video, its
// subtitle, a song and an empty file; SOAP requests; and streams a test keeps stalled.

#include "Corvane/server/tests/MediaServerTesting.h"

#include "tests/support/TemporaryFolder.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>

namespace corvane::test {

// Deterministic bytes that differ from position to position.
QByteArray patternBytes(qsizetype size);

// The first text of an element (by local name) anywhere in an XML text; empty when absent.
QString elementText(const QString& xml, const QString& localName);

// A SOAP action request: `service` is "content-directory" or "connection-manager".
QByteArray soapRequest(const QString& host, std::uint16_t port, const QString& service, const QString& action,
                       const QByteArray& arguments, const QString& path = {});
// A Browse body's arguments.
QByteArray browseArguments(const QString& objectID, const QString& flag = QStringLiteral("BrowseDirectChildren"),
                           const QString& start = QStringLiteral("0"), const QString& count = QStringLiteral("0"),
                           const QString& sort = {});

// A request whose response the test does not read: the client's receive buffer is tiny, so
// the server's send blocks once the socket buffers are full and the stream stays in flight.
class StalledStream {
public:
    StalledStream(const QString& host, std::uint16_t port, const QByteArray& request);
    // Reads everything until the server closes (at most `timeout`) and returns the bytes.
    QByteArray drain(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    int descriptor() const { return m_fd.get(); }

private:
    UniqueFd m_fd;
};

// A loopback server sharing a folder "Shared" (source id "shared-root") holding a video with a
// sidecar subtitle, a song and an empty video, listed once so their ids are known.
class SharedFolderFixture {
public:
    static constexpr const char* sourceID = "shared-root";

    SharedFolderFixture();

    static QString idOf(const QString& name);
    // The route of a shared file, e.g. "/library/item-…/Film%20One.mp4".
    static QString route(const QString& name);
    Response get(const QString& path, const QByteArray& extraLines = {}) { return served.get(path, extraLines); }
    Response head(const QString& path, const QByteArray& extraLines = {});
    QString host() const { return QStringLiteral("127.0.0.1"); }

    TemporaryFolder folder;
    QString film;       // "Film One.mp4", 300,000 bytes
    QByteArray filmBytes;
    QString subtitle;   // "Film One.srt"
    QString song;       // "Song.mp3"
    QString empty;      // "Empty.mp4", no bytes
    LoopbackServer served;
};

} // namespace corvane::test
