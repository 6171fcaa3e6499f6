// Responses this build does not serve yet: SOAP control, file, subtitle and preview bodies,
// queue playlists, the M3U text of folder playlists and the prepared-copy registry. Each
// answers as an unknown path does ("Not found."), an unknown queue fails as the route table
// expects, and the registry is empty, so every route already has its final place in the
// table and its final admission rules. Each function is replaced by its real body as the
// response it stands for is built.

#include "Corvane/server/MediaServer.h"

#include "Corvane/common/Error.h"
#include "Corvane/library/MediaLibraryError.h"

namespace corvane {

using namespace Qt::Literals::StringLiterals;

namespace {

void notServed(HTTPClient& client)
{
    MediaServer::respond(client, 404, u"Not found."_s);
}

} // namespace

void MediaServer::control(const HTTPRequest&, HTTPClient& client, const QUrl&)
{
    notServed(client);
}

void MediaServer::stream(const HTTPRequest&, HTTPClient& client, const QString&, const std::optional<QString>&,
                         const std::optional<QString>&)
{
    notServed(client);
}

void MediaServer::subtitle(const HTTPRequest&, HTTPClient& client, const QString&, const QString&)
{
    notServed(client);
}

void MediaServer::thumbnail(const HTTPRequest&, HTTPClient& client, const QString&, const QString&)
{
    notServed(client);
}

void MediaServer::queuePlaylist(const HTTPRequest&, HTTPClient&, const QString&, const QUrl&)
{
    // No queue is registered yet, so every queue is unknown.
    fail(MediaLibraryError::notFound);
}

void MediaServer::playlistResponse(HTTPClient& client, const QList<LibraryNode>&, const QUrl&)
{
    notServed(client);
}

LibraryNode MediaServer::representation(const LibraryNode& node)
{
    return node; // no prepared copy is registered
}

std::optional<QString> MediaServer::validPreparedRevision(const ResolvedMedia&)
{
    return std::nullopt;
}

void MediaServer::pruneRegistries(const QSet<QString>&)
{
    // Nothing registered that could point into a withdrawn source.
}

} // namespace corvane
