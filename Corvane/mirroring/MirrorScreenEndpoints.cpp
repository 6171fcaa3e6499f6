/*
 * Answers a request for the live MPEG-TS stream and feeds it on the calling thread until either
 * side ends. mirrorResource() passes the request through a fixed row of gates: a free slot, a
 * matching session with a join point, a session still open, and the server's admission. Only then
 * does streamTransport() take over, pulling chunks from the session by byte offset and sending
 * them on. mirrorResource() releases the session's lock before it takes the server's.
 */
#include "Corvane/mirroring/MirrorScreenEndpoints.h"

#include "Corvane/mirroring/MirrorSession.h"
#include "Corvane/mirroring/MirrorStreamSocket.h"
#include "Corvane/server/HTTPClient.h"
#include "Corvane/server/MediaServer.h"
#include "Corvane/server/net/HTTPFormatting.h"
#include "Corvane/server/net/HTTPRequest.h"

#include <QScopeGuard>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace corvane {

using namespace Qt::Literals::StringLiterals;

namespace {

const QString plainType = u"text/plain; charset=utf-8"_s;

void unavailableTransport(HTTPClient& client)
{
    MediaServer::respond(client, 404, u"Live stream unavailable."_s, plainType, false,
                         {{u"Cache-Control"_s, u"no-store"_s}});
}

} // namespace

void prepareStreamSocket(int fd, int sendBuffer)
{
    // A send on this socket blocks for one second at most, so a TV that stops reading hands
    // control back to the caller.
    const timeval timeout {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void MirrorScreenEndpoints::mirrorResource(MediaServer& server, const HTTPRequest& request, HTTPClient& client,
                                           const QString& token, const QString& name)
{
    const MirrorSlot slot(server);
    if (!slot) {
        MediaServer::respond(client, 503, u"Live stream busy."_s, plainType, false,
                             {{u"Retry-After"_s, u"1"_s}, {u"Cache-Control"_s, u"no-store"_s}});
        return;
    }
    // Recorded first, so that withdrawing the broadcast cancels this connection.
    client.setLiveMirrorToken(token);

    std::shared_ptr<MirrorSession> session;
    // A wrong name, a wrong token, a peer not admitted and a broadcast with nothing to join all
    // leave this empty and get the same 404, so the answer does not tell which it was. Once it is
    // set, the session is known to be non-null.
    std::optional<qint64> join;
    if (name == u"live.ts") {
        session = std::dynamic_pointer_cast<MirrorSession>(server.liveMirror());
        if (session && session->token() == token)
            join = session->openReader(client.peerAddress());
    }
    if (!join || client.isCancelledOrClosed()) {
        unavailableTransport(client);
        return;
    }
    // A broadcast that closed meanwhile is as gone as an unpublished one (it is not another
    // TV's, which is what the sharing answer would tell the viewer).
    {
        std::lock_guard guard(session->mutex());
        if (session->closedLocked()) {
            unavailableTransport(client);
            return;
        }
    }
    StreamAdmission admission;
    {
        std::lock_guard guard(server.lock());
        admission = server.admitStream(client, request.method == u"GET", session.get());
    }
    if (admission.claimed)
        server.reportStatus();
    if (!admission.admitted) {
        MediaServer::respond(client, 403, MediaServer::sharingRefusalText());
        return;
    }

    client.setWroteHeader();
    MediaServer::send(client, HTTPFormatting::header(200, {{u"Content-Type"_s, u"video/mp2t"_s},
                                                           {u"Cache-Control"_s, u"private, no-store"_s},
                                                           {u"Accept-Ranges"_s, u"none"_s}}));
    if (client.headRequest())
        return;
    streamTransport(server, client, *session, *join);
}

void MirrorScreenEndpoints::streamTransport(MediaServer& server, HTTPClient& client, MirrorSession& session,
                                            qint64 offset)
{
    using Kind = MirrorSession::ReadResult::Kind;
    prepareStreamSocket(client.descriptor(), streamSendBuffer);
    LiveDelivery delivery(server, session);
    while (!client.isCancelledOrClosed() && delivery.sessionOpen()) {
        const MirrorSession::ReadResult read = session.read(offset, transportReadWait);
        if (read.kind == Kind::timedOut) {
            // Nothing new: notice a TV that has closed its side even on a still screen.
            if (client.cancelIfPeerClosed())
                return;
            continue;
        }
        if (read.kind != Kind::data)
            return; // finished, or more than 2 s / 12 MiB behind: the TV reconnects
        // The read may have waited up to 0.2 s, so both conditions are tested again before
        // anything is sent.
        if (client.isCancelledOrClosed() || !delivery.sessionOpen())
            return;
        server.send(client, read.bytes.constData(), read.bytes.size(), true);
        delivery.delivered();
        // A read runs to its chunk's end: joining at 376 in a chunk of 1,880 bytes that starts at
        // 0 sends 1,504 bytes and goes on at 1,880.
        offset = read.next;
    }
}

} // namespace corvane
