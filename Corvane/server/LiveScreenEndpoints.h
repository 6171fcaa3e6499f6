#pragma once

#include <QString>
#include <QStringList>

namespace corvane {

class HTTPClient;
class MediaServer;
struct HTTPRequest;

// The live-screen routes of the media server, implemented by the mirroring engine and
// installed with MediaServer::setLiveScreenEndpoints at start-up. Both run on the
// connection's thread, write at most one response through the server (MediaServer::send),
// admit their viewer with MediaServer::admitStream and may throw: a failure before any head
// was written gets the connection's fallback answer. Until endpoints are installed these
// routes answer "Not found.".
class LiveScreenEndpoints {
public:
    virtual ~LiveScreenEndpoints() = default;

    // "/watch/…", "/screen/…", and "/" while a browser broadcast is published (no parts):
    // the join page, its code check, the live page and its resources.
    virtual void browserMirrorResource(MediaServer& server, const QStringList& parts, const HTTPRequest& request,
                                       HTTPClient& client) = 0;
    // "/mirror/<token>/<name>": the live MPEG-TS stream for VLC ("live.ts").
    virtual void mirrorResource(MediaServer& server, const HTTPRequest& request, HTTPClient& client,
                                const QString& token, const QString& name) = 0;
};

} // namespace corvane
