// ContentDirectory and ConnectionManager control: the SOAP dispatcher, Browse answers built on
// the library (and the published live broadcast), and the fixed ConnectionManager actions.

#include "Corvane/server/MediaServer.h"

#include "Corvane/common/Error.h"
#include "Corvane/common/ParallelRanges.h"
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/server/SOAPFields.h"
#include "Corvane/server/UPnP.h"
#include "Corvane/server/UPnPControl.h"
#include "Corvane/server/net/LocalNetwork.h"

#include <QLoggingCategory>

namespace corvane {

using namespace Qt::Literals::StringLiterals;

namespace {

Q_LOGGING_CATEGORY(lcControl, "com.vossikhq.corvane.http.control", QtInfoMsg)

const QString xmlText = u"text/xml; charset=utf-8"_s;

// A fault chosen by an action itself rather than by a library failure.
struct FaultAnswer {
    UPnPControl::Fault fault;
};

} // namespace

void MediaServer::control(const HTTPRequest& request, HTTPClient& client, const QUrl& baseURL)
{
    const std::optional<UPnPControl::Service> service = UPnPControl::serviceForPath(request.path);
    if (!service) {
        respond(client, 404, u"Not found."_s);
        return;
    }
    UPnPControl::Fault fault;
    try {
        const std::optional<QString> action = UPnPControl::action(*service, request.header(u"soapaction"_s));
        if (!action)
            throw FaultAnswer{UPnPControl::invalidAction()};
        if (*action == u"Browse") {
            respondPieces(client, 200, browse(request, client, baseURL), xmlText);
            return;
        }
        const UPnP::SOAPValues values = controlAction(*action, request, client, baseURL);
        respond(client, 200, UPnP::soap(UPnPControl::serviceType(*service), *action, values), xmlText);
        return;
    } catch (const FaultAnswer& answer) {
        fault = answer.fault;
    } catch (const Failure<MediaLibraryError>& failure) {
        fault = UPnPControl::fault(failure.code());
    } catch (const std::exception& error) {
        // A refused SOAP body, or a success answer that could not be written.
        qCDebug(lcControl) << "control request from" << client.peerAddress() << "failed:" << error.what();
        fault = UPnPControl::invalidArgs();
    }
    respond(client, 500, UPnP::fault(fault.code, fault.description), xmlText);
}

UPnP::SOAPValues MediaServer::controlAction(const QString& action, const HTTPRequest& request, HTTPClient& client,
                                            const QUrl& baseURL)
{
    if (action == u"GetSearchCapabilities")
        return {{u"SearchCaps"_s, QString()}};
    if (action == u"GetSortCapabilities")
        return {{u"SortCaps"_s, u"dc:title"_s}};
    if (action == u"GetSystemUpdateID")
        return {{u"Id"_s, systemUpdateID()}};
    if (action == u"GetProtocolInfo")
        return {{u"Source"_s, UPnP::sourceProtocolInfo()}, {u"Sink"_s, QString()}};
    if (action == u"GetCurrentConnectionIDs")
        return {{u"ConnectionIDs"_s, u"0"_s}};
    // GetCurrentConnectionInfo: the only connection is 0.
    const std::optional<std::int32_t> id = UPnPControl::connectionID(SOAPFields::parse(request.body));
    if (!id)
        throw FaultAnswer{UPnPControl::invalidArgs()};
    if (*id != 0)
        throw FaultAnswer{UPnPControl::invalidConnection()};
    return UPnPControl::currentConnectionInfo();
}

QString MediaServer::systemUpdateID() const
{
    // Read one after the other, never nested: the library's lock, then the server's.
    const quint32 version = m_library.version();
    return UPnPControl::updateID(version, liveMirrorRevision());
}

QByteArrayList MediaServer::browse(const HTTPRequest& request, HTTPClient& client, const QUrl& baseURL)
{
    const quint64 requestNumber = ++m_browseRequests;
    const UPnPControl::BrowseArguments arguments = UPnPControl::browseArguments(SOAPFields::parse(request.body));
    bool includeLibrary;
    {
        std::lock_guard guard(m_lock);
        includeLibrary = admitLibraryRequest(client);
    }
    LibraryPage page;
    QByteArrayList answer = browseAnswer(arguments.objectID, arguments.start, arguments.count, arguments.metadata,
                                         arguments.sort, client.peerAddress(), includeLibrary, baseURL, &page);
    // A page of a folder that leaves more of it: the TV asks for the next one as soon as it
    // has read this one, which it is about to do.
    const qint64 next = arguments.start + page.nodes.size();
    if (includeLibrary && !arguments.metadata && arguments.objectID != u"0" && arguments.count > 0
        && !page.nodes.isEmpty() && next < page.total) {
        std::lock_guard guard(m_lock);
        m_browseAheads.insert(client.id(),
                              BrowseAhead{arguments.objectID, next,
                                          std::min({arguments.count, maximumReadAhead, qint64(page.total) - next}),
                                          arguments.sort, client.peerAddress(), baseURL, requestNumber});
    }
    return answer;
}

void MediaServer::readAhead(HTTPClient& client)
{
    std::optional<BrowseAhead> ahead;
    {
        std::lock_guard guard(m_lock);
        const auto found = m_browseAheads.find(client.id());
        if (found == m_browseAheads.end())
            return;
        ahead = std::move(*found);
        m_browseAheads.erase(found);
    }
    // In short ranges, each answered as the TV's request would be and dropped: what the answer
    // reads and writes stays in the library's and the element caches, which the TV's own
    // request finds again (checked there, as for any earlier page). The library's lock is
    // held for one range at a time. Any Browse begun since, a cancelled connection (sharing
    // stopped, the library withdrawn) or a failure ends it; the TV's request does the rest.
    const qint64 end = ahead->start + ahead->count;
    for (qint64 at = ahead->start; at < end; at += readAheadRange) {
        if (client.isCancelled() || m_browseRequests != ahead->request)
            return;
        try {
            browseAnswer(ahead->objectID, at, std::min(readAheadRange, end - at), false, ahead->sort, ahead->peer, true,
                         ahead->baseURL, nullptr);
        } catch (const std::exception&) {
            return;
        }
    }
}

QByteArrayList MediaServer::browseAnswer(const QString& objectID, qint64 start, qint64 count, bool metadata,
                                         const QString& sort, const QString& peer, bool includeLibrary,
                                         const QUrl& baseURL, LibraryPage* answered)
{
    // With previews, the page's files are resolved as the page is read, each file's status
    // read once: its preview URL is named from the file and its artwork as they are now, and
    // the preview endpoint checks both again when the TV fetches the picture.
    const bool previews = bool(thumbnailProvider());
    const ArtworkRevision revision = previews ? artworkRevision() : ArtworkRevision();
    ListedFiles listed{bool(revision), {}};
    const LibraryPage page =
        browsePage(objectID, start, count, metadata, sort, peer, includeLibrary, previews ? &listed : nullptr);
    if (answered)
        *answered = page;

    // The registered copies as the page begins, taken once (shared, not copied): an item
    // without one is itself, with no look-up of its own, and a page without any shares the
    // library's nodes.
    QHash<QString, PreparedEntry> prepared;
    {
        std::lock_guard guard(m_lock);
        prepared = m_prepared;
    }
    QList<LibraryNode> nodes = page.nodes;
    if (!prepared.isEmpty()) {
        for (qsizetype i = 0; i < page.nodes.size(); ++i) {
            if (prepared.contains(page.nodes[i].id))
                nodes[i] = representation(page.nodes[i]);
        }
    }

    const auto duration = [&prepared](const LibraryNode& node) -> std::optional<double> {
        const auto entry = prepared.constFind(node.id);
        return entry == prepared.constEnd() ? std::nullopt : entry->durationSeconds;
    };
    // Looked up on the library's nodes by id: a prepared copy stands in for its original.
    const QHash<QString, MediaSubtitle> subtitles = m_library.firstSubtitles(page.nodes);
    const auto subtitle = [&](const LibraryNode& node) -> std::optional<UPnP::Caption> {
        const auto found = subtitles.constFind(node.id);
        if (node.upnpClass != u"object.item.videoItem" || found == subtitles.constEnd())
            return std::nullopt;
        return UPnP::caption(*found, baseURL);
    };
    const QString base = baseURL.toString();
    const auto artwork = [&](const LibraryNode& node) -> std::optional<QString> {
        if (!previews || node.kind != LibraryNode::Kind::file)
            return std::nullopt;
        const auto file = listed.byID.constFind(node.id);
        if (file == listed.byID.constEnd())
            return std::nullopt;
        return base + artworkPath(**file, revision);
    };

    // The Result is the DIDL-Lite text escaped as a SOAP value: written element by element,
    // each escaped on its own (an element begins and ends with markup, so nothing is cut in
    // two), the same bytes as escaping the whole text at once. The elements stay pieces (kept
    // ones are shared, not copied) until they are written.
    const QString absoluteBase = baseURL.toString(QUrl::FullyEncoded);
    QByteArrayList result;
    result.reserve(nodes.size() + 2);
    result.append(UPnP::textUTF8(UPnP::didlHead()));
    {
        // Room for as many elements as are kept, made at once, not by growing the table as
        // they come (each growth moves every element kept).
        std::lock_guard guard(m_elementLock);
        m_browseElements.reserve(maximumBrowseElements);
    }
    // Each element is written on its own, so a long page's are shared among a few threads
    // (the providers and the element table take their own locks), each into its own place.
    result.resize(nodes.size() + 1);
    QByteArray* const places = result.data() + 1;
    const std::function<UPnP::DIDLFacts(const LibraryNode&)> facts = [&](const LibraryNode& node) {
        return UPnP::didlFacts(node, duration, subtitle, artwork);
    };
    const LibraryNode* const written = nodes.constData();
    forEachRange(nodes.size(), 64, 4, [&](long long begin, long long end) {
        browseElements(written + begin, places + begin, end - begin, absoluteBase, facts);
    });
    result.append(UPnP::textUTF8(UPnP::didlTail()));
    return UPnP::soapUTF8Pieces(UPnPControl::serviceType(UPnPControl::Service::contentDirectory), u"Browse"_s,
                                {{u"Result"_s, result},
                                 {u"NumberReturned"_s, {UPnP::escapedUTF8(QString::number(nodes.size()))}},
                                 {u"TotalMatches"_s, {UPnP::escapedUTF8(QString::number(page.total))}},
                                 {u"UpdateID"_s, {UPnP::escapedUTF8(systemUpdateID())}}});
}

void MediaServer::browseElements(const LibraryNode* nodes, QByteArray* elements, qsizetype count, const QString& base,
                                 const std::function<UPnP::DIDLFacts(const LibraryNode&)>& factsOf)
{
    std::vector<UPnP::DIDLFacts> facts;
    facts.reserve(static_cast<size_t>(count));
    for (qsizetype i = 0; i < count; ++i)
        facts.push_back(factsOf(nodes[i]));
    // The kept elements are looked up, and the new ones kept, under one hold of the lock each.
    std::vector<qsizetype> written;
    {
        std::lock_guard guard(m_elementLock);
        for (qsizetype i = 0; i < count; ++i) {
            const auto kept = m_browseElements.constFind(nodes[i].id);
            if (kept != m_browseElements.constEnd() && kept->node == nodes[i] && kept->facts == facts[i]
                && kept->base == base)
                elements[i] = kept->bytes;
            else
                written.push_back(i);
        }
    }
    if (written.empty())
        return;
    for (const qsizetype i : written)
        elements[i] = UPnP::didlElementUTF8(nodes[i], m_name, base, facts[i]);
    std::lock_guard guard(m_elementLock);
    for (const qsizetype i : written) {
        // The top container's title is the server's name: written anew every time.
        if (nodes[i].id == u"0")
            continue;
        if (m_browseElements.size() >= maximumBrowseElements && !m_browseElements.contains(nodes[i].id))
            m_browseElements.clear();
        m_browseElements.insert(nodes[i].id, BrowseElement{nodes[i], std::move(facts[i]), base, elements[i]});
    }
}

LibraryPage MediaServer::browsePage(const QString& objectID, qint64 start, qint64 count, bool metadata,
                                    const QString& sort, const QString& peer, bool includeLibrary, ListedFiles* files)
{
    std::shared_ptr<LiveMirrorSession> mirror;
    std::optional<QString> receiver;
    {
        std::lock_guard guard(m_lock);
        mirror = m_liveMirror;
        receiver = m_sharingReceiver.address;
        if (!receiver && mirror)
            receiver = mirror->receiverAddress();
    }
    std::optional<LibraryNode> broadcast;
    if (mirror && (!receiver || LocalNetwork::samePeer(*receiver, peer)) && mirror->visible(peer))
        broadcast = mirror->node();
    return UPnPControl::browsePage(m_library, UPnPControl::BrowseArguments{objectID, metadata, start, count, sort},
                                   includeLibrary, broadcast, m_name, files);
}

} // namespace corvane
