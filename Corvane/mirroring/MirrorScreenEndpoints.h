#pragma once

#include "Corvane/server/LiveScreenEndpoints.h"

#include <QString>
#include <QStringList>

namespace corvane {

class MediaServer;
class HTTPClient;
class MirrorSession;
struct HTTPRequest;

// The media server's live-screen routes, as the mirroring engine serves them: the MPEG-TS
// stream of a VLC broadcast at "/mirror/<token>/live.ts". The model installs one with
// MediaServer::setLiveScreenEndpoints at start-up.
//
// Each request runs on its connection's thread and holds one of the server's 8 mirror slots
// for its whole life; a live stream keeps the thread until it ends. No state is kept between
// requests.
class MirrorScreenEndpoints : public LiveScreenEndpoints {
public:
    static constexpr double transportReadWait = 0.2;
    static constexpr int streamSendBuffer = 131072;

    void browserMirrorResource(MediaServer& server, const QStringList& parts, const HTTPRequest& request,
                               HTTPClient& client) override;
    void mirrorResource(MediaServer& server, const HTTPRequest& request, HTTPClient& client, const QString& token,
                        const QString& name) override;

private:
    static void streamTransport(MediaServer& server, HTTPClient& client, MirrorSession& session, qint64 offset);
};

} // namespace corvane
