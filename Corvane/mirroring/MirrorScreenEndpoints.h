#pragma once

#include "Corvane/server/LiveScreenEndpoints.h"
#include "Corvane/server/net/HTTPFormatting.h"

#include <chrono>
#include <memory>

#include <QString>
#include <QStringList>

namespace corvane {

class MediaServer;
class HTTPClient;
class MirrorBrowserStream;
class MirrorSession;
struct HTTPRequest;

// The media server's live-screen routes, as the mirroring engine serves them: the MPEG-TS
// stream of a VLC broadcast at "/mirror/<token>/live.ts", and for a browser broadcast the join
// page ("/"), the code check ("/watch"), the live page and the resources and framed fragment
// stream under "/screen/<token>/". The model installs one with
// MediaServer::setLiveScreenEndpoints at start-up.
//
// Each request runs on its connection's thread and holds one of the server's 8 mirror slots
// for its whole life; a live stream keeps the thread until it ends. No state is kept between
// requests.
class MirrorScreenEndpoints : public LiveScreenEndpoints {
public:
    static constexpr double transportReadWait = 0.2;
    static constexpr int streamSendBuffer = 131072;
    static constexpr std::chrono::seconds frameDeadline {2};

    void browserMirrorResource(MediaServer& server, const QStringList& parts, const HTTPRequest& request,
                               HTTPClient& client) override;
    void mirrorResource(MediaServer& server, const HTTPRequest& request, HTTPClient& client, const QString& token,
                        const QString& name) override;

    // The framed fragment stream ("stream"): each fragment as its 4-byte big-endian length and
    // its bytes, at most 2 s per frame. `headers` are the fields every browser answer carries.
    static void streamBrowserFragments(MediaServer& server, MirrorBrowserStream& stream, MirrorSession& session,
                                       HTTPClient& client, const HTTPFormatting::Fields& headers);

private:
    static void streamTransport(MediaServer& server, HTTPClient& client, MirrorSession& session, qint64 offset);
    static void screenResource(MediaServer& server, const std::shared_ptr<MirrorSession>& session,
                               const QString& name, HTTPClient& client);
};

} // namespace corvane
