// The browser broadcast's routes: the join page, the code check at "/watch", the live page,
// the resources under "/screen/<token>/" and the framed fragment stream.

#include "Corvane/mirroring/BrowserMirrorPlayer.h"
#include "Corvane/mirroring/MirrorBrowserStream.h"
#include "Corvane/mirroring/MirrorScreenEndpoints.h"
#include "Corvane/mirroring/MirrorSession.h"
#include "Corvane/mirroring/MirrorStreamSocket.h"
#include "Corvane/server/HTTPClient.h"
#include "Corvane/server/MediaServer.h"
#include "Corvane/server/net/HTTPFormatting.h"
#include "Corvane/server/net/HTTPRequest.h"
#include "Corvane/server/net/LocalNetwork.h"

#include <QScopeGuard>
#include <QUrlQuery>
#include <QtEndian>

namespace corvane {

using namespace Qt::Literals::StringLiterals;

namespace {

const QString unavailableText = u"Broadcast unavailable."_s;
const QString htmlType = u"text/html; charset=utf-8"_s;
const QString textType = u"text/plain; charset=utf-8"_s;

// "X-Content-Type-Options: nosniff" is in every head the server writes.
const HTTPFormatting::Fields& protectiveFields()
{
    // default-src 'none' blocks whatever the later directives do not name, so a page that needs a
    // new kind of resource needs a new entry here. blob: lets the video element play from an
    // object URL, and form-action 'self' lets a form submit to this server.
    static const HTTPFormatting::Fields fields {
        {u"Cache-Control"_s, u"private, no-store"_s},
        {u"Referrer-Policy"_s, u"no-referrer"_s},
        {u"X-Frame-Options"_s, u"DENY"_s},
        {u"Content-Security-Policy"_s,
         u"default-src 'none'; script-src 'self'; style-src 'unsafe-inline'; media-src 'self' blob:; "
         "connect-src 'self'; frame-ancestors 'none'; form-action 'self'; base-uri 'none'"_s},
    };
    return fields;
}

void answer(HTTPClient& client, int status, const QString& body, const QString& type,
            const HTTPFormatting::Fields& extra = {})
{
    HTTPFormatting::Fields fields = protectiveFields();
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        fields.insert(it.key(), it.value());
    MediaServer::respond(client, status, body, type, false, fields);
}

// An absent broadcast, an unknown path and a screen request from the wrong peer share this one
// answer, so the requester cannot tell which it was.
void unavailable(HTTPClient& client)
{
    answer(client, 404, unavailableText, textType);
}

// The TV the broadcast belongs to: the one holding the library, else the broadcast's own.
std::optional<QString> expectedReceiver(MediaServer& server, const MirrorSession& session)
{
    // None when nobody holds the library and no TV has claimed the broadcast; callers then skip
    // their peer comparison.
    const SharingReceiver holder = server.sharingReceiver();
    return holder.address ? holder.address : session.receiverAddress();
}

// Accepts the code as a path part ("/watch/12345678") or as a query ("/watch?code=12345678"),
// where the first "code" item wins. None means no code was submitted, while "code=" yields an
// empty string, which is checked and refused like a wrong code.
std::optional<QString> codeOf(const QStringList& parts, const HTTPRequest& request)
{
    if (parts.size() == 2 && parts[0] == u"watch")
        return parts[1];
    if (parts.size() != 1 || parts[0] != u"watch")
        return std::nullopt;
    const qsizetype question = request.target.indexOf(u'?');
    if (question < 0)
        return std::nullopt;
    const QUrlQuery query(request.target.mid(question + 1));
    for (const auto& [name, value] : query.queryItems(QUrl::FullyDecoded)) {
        if (name == u"code")
            return value;
    }
    return std::nullopt;
}

} // namespace

void MirrorScreenEndpoints::browserMirrorResource(MediaServer& server, const QStringList& parts,
                                                  const HTTPRequest& request, HTTPClient& client)
{
    const auto session = std::dynamic_pointer_cast<MirrorSession>(server.liveMirror());
    if (!session || !session->browser()) {
        unavailable(client);
        return;
    }
    // Recorded at once, so that withdrawing the broadcast cancels this connection.
    client.setLiveMirrorToken(session->token());
    const std::shared_ptr<MirrorBrowserStream> stream = session->browser();

    if (parts.isEmpty()) {
        answer(client, 200, BrowserMirrorPlayer::joinPage(false), htmlType);
        return;
    }
    const std::optional<QString> code = codeOf(parts, request);
    if (code) {
        const std::optional<QString> receiver = expectedReceiver(server, *session);
        if (receiver && !LocalNetwork::samePeer(*receiver, client.peerAddress())) {
            answer(client, 403, MediaServer::sharingRefusalText(), textType);
            return;
        }
        // A HEAD request has its code checked but does not claim the broadcast, so a probe of the
        // link cannot make its sender the receiver.
        const bool head = client.headRequest();
        StreamAdmission admission;
        {
            // join takes the stream's lock inside the server's lock. The stream must therefore not
            // call back into the server while holding its own lock, or the two could deadlock.
            std::lock_guard guard(server.lock());
            admission = server.admitStream(client, !head, session.get(), [&] {
                return stream->join(*code, client.peerAddress(), head);
            });
        }
        // Reported after the guard's scope has ended, so the server lock taken above is not held
        // during the call.
        if (admission.claimed)
            server.reportStatus();
        if (admission.admitted) {
            answer(client, 200, BrowserMirrorPlayer::livePage(session->token()), htmlType);
            return;
        }
    }
    // A refused code falls through to here. "/watch?code=..." gets the join page again with status
    // 404 and the retry text, plain "/watch" gets it with 200, and a refused "/watch/<code>" has
    // two parts and ends in the plain 404 below.
    if (parts.size() == 1 && parts[0] == u"watch") {
        answer(client, code ? 404 : 200, BrowserMirrorPlayer::joinPage(code.has_value()), htmlType);
        return;
    }
    // The token must be that of the current session, so addresses from an earlier broadcast get a
    // 404.
    if (parts.size() == 3 && parts[0] == u"screen" && parts[1] == session->token()) {
        screenResource(server, session, parts[2], client);
        return;
    }
    unavailable(client);
}

void MirrorScreenEndpoints::screenResource(MediaServer& server, const std::shared_ptr<MirrorSession>& session,
                                           const QString& name, HTTPClient& client)
{
    {
        const std::optional<QString> receiver = expectedReceiver(server, *session);
        // The broadcast can be replaced or the library taken by another TV after the caller looked
        // the session up, so both are checked again before a slot is taken.
        if (!server.isRunning() || client.isCancelledOrClosed() || server.liveMirror() != session
            || (receiver && !LocalNetwork::samePeer(*receiver, client.peerAddress()))) {
            unavailable(client);
            return;
        }
    }
    // Held until this method returns, which includes a batch's or playlist's wait and the whole
    // life of a fragment stream.
    const MirrorSlot slot(server);
    if (!slot) {
        answer(client, 503, u"Receiver busy."_s, textType);
        return;
    }
    MirrorBrowserStream& stream = *session->browser();
    if (name == u"stream") {
        streamBrowserFragments(server, stream, *session, client, protectiveFields());
        return;
    }
    const bool head = client.headRequest();
    // Only GET waits for media that is not made yet; HEAD is answered from what is kept now. The
    // callback ends the wait when the TV closes its connection, so that the slot is not held for
    // nobody.
    const std::optional<MirrorBrowserStream::Resource> resource =
        stream.resource(name, client.peerAddress(), !head, [&client] { return client.cancelIfPeerClosed(); });
    if (!resource) {
        if (client.isCancelledOrClosed())
            return; // the TV went away while its batch waited
        unavailable(client);
        return;
    }
    HTTPFormatting::Fields fields = protectiveFields();
    fields.insert(u"Content-Type"_s, resource->type);
    fields.insert(u"Content-Length"_s, QString::number(resource->size()));
    // Set for "live-N.m4s" batches only. It names the first fragment after the batch, which the
    // client cannot work out itself because a batch's fragment count varies.
    if (resource->nextSequence)
        fields.insert(u"X-Corvane-Next-Sequence"_s, QString::number(*resource->nextSequence));
    client.setWroteHeader();
    MediaServer::send(client, HTTPFormatting::header(200, fields));
    if (head)
        return;
    const bool media = resource->type == u"video/mp4";
    for (const QByteArray& part : std::as_const(resource->parts)) {
        if (!part.isEmpty())
            server.send(client, part.constData(), part.size(), media);
    }
    // Only media counts as a delivery: fetching the playlist, the edge number or "init.mp4" leaves
    // the session's last delivery time alone. The time is taken after the parts were handed to
    // send.
    if (name.endsWith(u".m4s")) {
        std::lock_guard guard(session->mutex());
        session->setLastDeliveryLocked(session->now());
    }
}

void MirrorScreenEndpoints::streamBrowserFragments(MediaServer& server, MirrorBrowserStream& stream,
                                                   MirrorSession& session, HTTPClient& client,
                                                   const HTTPFormatting::Fields& headers)
{
    using Admission = MirrorBrowserStream::StreamAdmission::Kind;
    using Read = MirrorBrowserStream::StreamRead::Kind;
    const bool head = client.headRequest();
    // The connection's id identifies the reader, so a second connection from the same TV counts as
    // another reader and is told the stream is busy.
    const std::optional<QUuid> reader = head ? std::nullopt : std::optional<QUuid>(client.id());
    const MirrorBrowserStream::StreamAdmission admission = stream.openStream(client.peerAddress(), reader);
    if (admission.kind != Admission::accepted) {
        const bool busy = admission.kind == Admission::busy;
        HTTPFormatting::Fields fields = headers;
        if (busy)
            fields.insert(u"Retry-After"_s, u"1"_s);
        MediaServer::respond(client, busy ? 503 : 404, busy ? u"Receiver already streaming."_s : unavailableText,
                             textType, false, fields);
        return;
    }
    // Gives the stream back on each return below, otherwise later connections would be refused as
    // busy. It is set up after the refusals, since a refused connection holds nothing to release.
    const auto release = qScopeGuard([&] {
        if (reader)
            stream.endStream(*reader);
    });
    prepareStreamSocket(client.descriptor(), streamSendBuffer);
    HTTPFormatting::Fields fields = headers;
    // There is no Content-Length because the body lasts as long as the broadcast; the client finds
    // the fragment borders from the length written before each one.
    fields.insert(u"Content-Type"_s, u"application/octet-stream"_s);
    fields.insert(u"Accept-Ranges"_s, u"none"_s);
    client.setWroteHeader();
    MediaServer::send(client, HTTPFormatting::header(200, fields));
    if (head)
        return;

    LiveDelivery delivery(server, session);
    // Starts at the newest kept fragment, so a viewer joins near the live edge. The number
    // advances only after a fragment was sent; an idle read asks for the same one again.
    for (qint64 sequence = admission.sequence; !client.isCancelledOrClosed() && delivery.sessionOpen();) {
        const MirrorBrowserStream::StreamRead read = stream.readStream(*reader, sequence);
        if (read.kind == Read::idle) {
            if (client.cancelIfPeerClosed())
                return;
            continue;
        }
        if (read.kind == Read::ended)
            return; // closed, taken over, or more than 3 fragments behind: the player reconnects
        // One deadline covers the length and the body together, so a slow length leaves less time
        // for the fragment.
        const auto deadline = std::chrono::steady_clock::now() + frameDeadline;
        char length[4];
        // A fragment of 70000 bytes is preceded by the bytes 00 01 11 70. The stream's fragment
        // limit of 12582912 bytes keeps the cast to 32 bits lossless.
        qToBigEndian<quint32>(quint32(read.bytes.size()), length);
        server.send(client, length, 4, true, deadline);
        server.send(client, read.bytes.constData(), read.bytes.size(), true, deadline);
        delivery.delivered();
        ++sequence;
    }
}

} // namespace corvane
