/*
 * Turns the pieces of a UPnP control request into typed values and answers them with pages of
 * nodes or fault codes. A request path picks the service, the SOAPAction header is matched against
 * that service's action names, and the parsed SOAP fields become browse arguments or a connection
 * ID. Browsing then merges the media library with an optional broadcast node that appears as a
 * child of the root "0". Bad input is either reported through fail() with a library error, which
 * maps to a UPnP code here, or returned as an empty optional. The only state kept between calls is
 * the constant action lists.
 */
#include "Corvane/server/UPnPControl.h"

#include "Corvane/common/Error.h"
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/server/net/HTTPText.h"

#include <algorithm>
#include <limits>

namespace corvane::UPnPControl {

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr qint64 maximumIndex = 4294967295LL;

// Absent: 0. Present: ASCII digits only (no sign, not empty), at most 4294967295.
qint64 index(const SOAPFields::Values& fields, const QString& name)
{
    const auto it = fields.constFind(name);
    if (it == fields.constEnd())
        return 0;
    // Parsed as 64-bit, so values just above the limit are still read and then refused. The
    // dereference below relies on fail() not returning.
    const std::optional<qint64> value = http::decimalInt64(*it);
    if (!value || *value > maximumIndex)
        fail(MediaLibraryError::invalidArguments);
    return *value;
}

} // namespace

// The match is exact and case-sensitive, so a trailing slash or a query string yields nothing.
std::optional<Service> serviceForPath(const QString& path)
{
    if (path == QLatin1String(contentDirectoryControlPath))
        return Service::contentDirectory;
    if (path == QLatin1String(connectionManagerControlPath))
        return Service::connectionManager;
    return std::nullopt;
}

QString serviceType(Service service)
{
    return QString::fromLatin1(service == Service::contentDirectory ? UPnP::contentDirectoryType
                                                                    : UPnP::connectionManagerType);
}

// The lists are built on first use and live until exit, so the returned reference stays valid.
// action() accepts only names found here.
const QStringList& actions(Service service)
{
    static const QStringList contentDirectory{u"GetSearchCapabilities"_s, u"GetSortCapabilities"_s,
                                              u"GetSystemUpdateID"_s, u"Browse"_s};
    static const QStringList connectionManager{u"GetProtocolInfo"_s, u"GetCurrentConnectionIDs"_s,
                                               u"GetCurrentConnectionInfo"_s};
    return service == Service::contentDirectory ? contentDirectory : connectionManager;
}

// Strips the surrounding quotes, then needs exactly one '#' with this service's type before it and
// a listed action after it. For ContentDirectory, its type followed by "#Browse" gives "Browse"; a
// second '#' or the other service's type gives nothing.
std::optional<QString> action(Service service, const QString& soapAction)
{
    qsizetype first = 0;
    qsizetype last = soapAction.size();
    while (first < last && soapAction[first] == u'"')
        ++first;
    // The bound on first matters when the header is all quotes: the range ends up empty, splits
    // into one piece and is refused.
    while (last > first && soapAction[last - 1] == u'"')
        --last;
    const QStringList pieces = QStringView(soapAction).sliced(first, last - first).toString().split(u'#');
    if (pieces.size() != 2 || pieces[0] != serviceType(service) || !actions(service).contains(pieces[1]))
        return std::nullopt;
    return pieces[1];
}

Fault invalidAction()
{
    return {401, u"Invalid Action"_s};
}

Fault invalidArgs()
{
    return {402, u"Invalid Args"_s};
}

Fault invalidConnection()
{
    return {706, u"Invalid connection reference"_s};
}

Fault fault(MediaLibraryError error)
{
    int code = 402;
    switch (error) {
    case MediaLibraryError::invalidArguments:
    case MediaLibraryError::unsupportedMedia:
    case MediaLibraryError::unsupportedSubtitle:
        code = 402;
        break;
    case MediaLibraryError::notFound:
    case MediaLibraryError::unavailable:
    case MediaLibraryError::symbolicLink:
        code = 701;
        break;
    case MediaLibraryError::notContainer:
        code = 710;
        break;
    case MediaLibraryError::unsupportedSort:
        code = 709;
        break;
    case MediaLibraryError::tooManyItems:
        code = 501;
        break;
    }
    return {code, sentence(error)};
}

// ObjectID and BrowseFlag are required and the flag must match exactly; missing indexes become 0
// and a missing sort becomes empty text.
BrowseArguments browseArguments(const SOAPFields::Values& fields)
{
    const auto objectID = fields.constFind(u"ObjectID"_s);
    const auto flag = fields.constFind(u"BrowseFlag"_s);
    if (objectID == fields.constEnd() || flag == fields.constEnd()
        || (*flag != u"BrowseMetadata" && *flag != u"BrowseDirectChildren"))
        fail(MediaLibraryError::invalidArguments);
    BrowseArguments arguments;
    arguments.objectID = *objectID;
    arguments.metadata = *flag == u"BrowseMetadata";
    arguments.start = index(fields, u"StartingIndex"_s);
    arguments.count = index(fields, u"RequestedCount"_s);
    arguments.sort = fields.value(u"SortCriteria"_s);
    return arguments;
}

std::optional<std::int32_t> connectionID(const SOAPFields::Values& fields)
{
    const auto it = fields.constFind(u"ConnectionID"_s);
    if (it == fields.constEnd())
        return std::nullopt;
    QStringView text = *it;
    bool negative = false;
    if (!text.isEmpty() && (text.front() == u'+' || text.front() == u'-')) {
        negative = text.front() == u'-';
        text = text.sliced(1);
    }
    const std::optional<qint64> magnitude = http::decimalInt64(text);
    if (!magnitude)
        return std::nullopt;
    // The sign is applied in 64 bits before the range check, so -2147483648 is accepted while
    // 2147483648 is refused.
    const qint64 value = negative ? -*magnitude : *magnitude;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return std::int32_t(value);
}

// The pairs' order matters, because the SOAP response writes its elements in the order given.
UPnP::SOAPValues currentConnectionInfo()
{
    return {{u"RcsID"_s, u"-1"_s},
            {u"AVTransportID"_s, u"-1"_s},
            {u"ProtocolInfo"_s, u"http-get:*:*:*"_s},
            {u"PeerConnectionManager"_s, QString()},
            {u"PeerConnectionID"_s, u"-1"_s},
            {u"Direction"_s, u"Output"_s},
            {u"Status"_s, u"OK"_s}};
}

// The unsigned sum wraps, so 4294967295 and 1 give "0". A change in either counter alone still
// changes the text.
QString updateID(quint32 libraryVersion, quint32 liveMirrorRevision)
{
    return QString::number(quint32(libraryVersion + liveMirrorRevision));
}

// A count of 0 means everything from start. With 10 nodes, start 8 and count 5, the end is clamped
// from 13 to 10, giving 2 nodes and a total of 10. A start past the end gives an empty page with
// the full total.
LibraryPage page(const QList<LibraryNode>& nodes, qint64 start, qint64 count)
{
    const qint64 total = nodes.size();
    const qint64 first = std::min(start, total);
    const qint64 end = count == 0 ? total : std::min(first + std::min(count, total), total);
    return LibraryPage{nodes.mid(first, end - first), int(total)};
}

LibraryPage browsePage(MediaLibrary& library, const BrowseArguments& arguments, bool includeLibrary,
                       const std::optional<LibraryNode>& broadcast, const QString& serverName, ListedFiles* files)
{
    // Without a broadcast nothing has to be merged, so the library does the paging and sorting
    // itself.
    if (includeLibrary && !broadcast)
        return library.browse(arguments.objectID, arguments.start, arguments.count, arguments.metadata, arguments.sort,
                              files);

    // Checked here because some answers below never reach the library.
    const QString& sort = arguments.sort;
    if (!sort.isEmpty() && sort != u"+dc:title" && sort != u"-dc:title")
        fail(MediaLibraryError::unsupportedSort);
    // Tested before the library, so the broadcast's id takes precedence. It has no children to
    // list, hence the error for anything but metadata.
    if (broadcast && arguments.objectID == broadcast->id) {
        if (!arguments.metadata)
            fail(MediaLibraryError::notContainer);
        return LibraryPage{{*broadcast}, 1};
    }
    if (arguments.objectID != u"0") {
        if (!includeLibrary)
            fail(MediaLibraryError::notFound);
        return library.browse(arguments.objectID, arguments.start, arguments.count, arguments.metadata, sort, files);
    }

    const qsizetype listed = broadcast ? 1 : 0;
    if (arguments.metadata) {
        LibraryNode top;
        top.id = u"0"_s;
        top.parentID = u"-1"_s;
        top.kind = LibraryNode::Kind::folder;
        if (includeLibrary) {
            // Only the child count is taken from the library's root; an absent node or count is
            // treated as 0. With 12 library children and a broadcast the result is 13.
            const LibraryPage library0 = library.browse(u"0"_s, 0, 0, true, QString());
            top.name = u"Corvane"_s;
            top.upnpClass = u"object.container.storageFolder"_s;
            top.childCount = library0.nodes.value(0).childCount.value_or(0) + int(listed);
        } else {
            top.name = serverName;
            top.upnpClass = u"object.container"_s;
            top.childCount = int(listed);
        }
        return LibraryPage{{top}, 1};
    }

    // The broadcast comes first whatever the sort, and the library's root is requested from 0 with
    // count 0 so that paging runs over the merged list. Start 1 therefore begins at the library's
    // first child when a broadcast is present.
    QList<LibraryNode> children;
    if (broadcast)
        children.append(*broadcast);
    if (includeLibrary)
        children.append(library.browse(u"0"_s, 0, 0, false, sort, files).nodes);
    return page(children, arguments.start, arguments.count);
}

} // namespace corvane::UPnPControl
