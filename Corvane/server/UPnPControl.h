#pragma once

// The stateless rules of ContentDirectory and ConnectionManager control: which service a
// control URL names, which action a SOAPACTION header asks for, how the Browse arguments and
// the connection id are read, how a page is cut, and which UPnP fault answers a failure. The
// media server's control handler puts them together with the library and its own state.

#include "Corvane/library/LibraryNode.h"
#include "Corvane/library/ListedFile.h"
#include "Corvane/library/MediaLibraryError.h"
#include "Corvane/server/SOAPFields.h"
#include "Corvane/server/UPnP.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace corvane {
class MediaLibrary;
}

namespace corvane::UPnPControl {

enum class Service { contentDirectory, connectionManager };

inline constexpr char contentDirectoryControlPath[] = "/upnp/content-directory/control";
inline constexpr char connectionManagerControlPath[] = "/upnp/connection-manager/control";

// The service of a control URL (exact path), or nothing.
std::optional<Service> serviceForPath(const QString& path);
// The service type URN.
QString serviceType(Service service);
// The actions a service offers, in document order.
const QStringList& actions(Service service);

// The action a SOAPACTION header value names for the service: the value with its surrounding
// double quotes removed must be exactly the service type, "#" and one of the service's
// actions. Nothing otherwise (answered with fault 401 "Invalid Action").
std::optional<QString> action(Service service, const QString& soapAction);

// A UPnP error to answer with (sent as a SOAP fault with HTTP status 500).
struct Fault {
    int code = 0;
    QString description;

    bool operator==(const Fault&) const = default;
};

Fault invalidAction();
Fault invalidArgs();
Fault invalidConnection();
// A library failure: its code by case, its user sentence as the description.
Fault fault(MediaLibraryError error);

// The arguments of one Browse request.
struct BrowseArguments {
    QString objectID;
    bool metadata = false; // BrowseMetadata rather than BrowseDirectChildren
    qint64 start = 0;
    qint64 count = 0; // 0: to the end
    QString sort;

    bool operator==(const BrowseArguments&) const = default;
};

// Reads Browse's arguments from the collected SOAP fields; `Filter` is ignored. Throws
// Failure<MediaLibraryError> (invalidArguments) for a missing object id or browse flag,
// another flag, or an index or count that is not a plain decimal number up to 4294967295.
BrowseArguments browseArguments(const SOAPFields::Values& fields);

// The ConnectionID of GetCurrentConnectionInfo: a 32-bit signed decimal with an optional
// sign, or nothing when it is missing or malformed.
std::optional<std::int32_t> connectionID(const SOAPFields::Values& fields);
// The fixed answer for connection 0.
UPnP::SOAPValues currentConnectionInfo();

// The update id: library version plus broadcast revision, as 32-bit unsigned with wrap-around.
QString updateID(quint32 libraryVersion, quint32 liveMirrorRevision);

// A page of a list of n nodes: from min(start, n), `count` of them (0: all), total n.
LibraryPage page(const QList<LibraryNode>& nodes, qint64 start, qint64 count);

// One Browse page of what a TV may see: the library (unless the library gate hid it from this
// TV) merged with the live broadcast's item (when one is listed for this TV). With the library
// alone the page is the library's own browse; otherwise the top container is made here, named
// "Corvane" beside the library or `serverName` without it, and the broadcast's item comes
// first among its children. Sorting beside a broadcast is by title only. With `files`, the
// library's files of the page are resolved into it as MediaLibrary::browse does. Throws
// Failure<MediaLibraryError>.
LibraryPage browsePage(MediaLibrary& library, const BrowseArguments& arguments, bool includeLibrary,
                       const std::optional<LibraryNode>& broadcast, const QString& serverName,
                       ListedFiles* files = nullptr);

} // namespace corvane::UPnPControl
