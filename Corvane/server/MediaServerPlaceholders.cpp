// Responses this build does not serve yet: preview bodies.
// Each answers as an unknown path does ("Not found."), so every route already has its final
// place in the table and its final admission rules. Each function is replaced by its real body as the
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

void MediaServer::thumbnail(const HTTPRequest&, HTTPClient& client, const QString&, const QString&)
{
    notServed(client);
}

} // namespace corvane
