#pragma once

// Text builders for every XML document the media server sends to UPnP control points: the
// device description, the two service descriptions, SOAP responses and faults, DIDL-Lite,
// and the DLNA protocol-info texts. They hold no state, never fail, and write each document
// as one string with no whitespace between tags, in a fixed element order.

#include "Corvane/library/LibraryNode.h"
#include "Corvane/library/MediaSubtitle.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <QUrl>

#include <functional>
#include <optional>
#include <utility>

namespace corvane::UPnP {

inline constexpr char deviceType[] = "urn:schemas-upnp-org:device:MediaServer:1";
inline constexpr char contentDirectoryType[] = "urn:schemas-upnp-org:service:ContentDirectory:1";
inline constexpr char connectionManagerType[] = "urn:schemas-upnp-org:service:ConnectionManager:1";

// The caption-extension namespace that TVs read `sec:CaptionInfoEx` from.
inline constexpr char captionNamespace[] = "http://www.sec.co.kr/";
// The maker's web address, written in the device description's manufacturerURL.
inline constexpr char manufacturerURL[] = "https://www.vossikhq.com/";

// A caption file offered with a video: its absolute URL and its type word ("srt", "vtt").
struct Caption {
    QString url;
    QString type;

    bool operator==(const Caption&) const = default;
};

// The caption of a video's subtitle: the subtitle's route under the base URL, and the
// lower-cased extension of its file name as the type word.
Caption caption(const MediaSubtitle& subtitle, const QUrl& baseURL);

// Per-item facts the DIDL-Lite writer asks for; each may answer nothing.
using DurationProvider = std::function<std::optional<double>(const LibraryNode&)>;
using SubtitleProvider = std::function<std::optional<Caption>(const LibraryNode&)>;
using ArtworkProvider = std::function<std::optional<QString>(const LibraryNode&)>;

using SOAPValues = QList<std::pair<QString, QString>>;

// XML text escaping, also used for attribute values: drops the control characters XML 1.0
// cannot carry (all below U+0020 but tab, line feed and carriage return) and U+FFFE/U+FFFF,
// then escapes & < > " ' (the ampersand first, so nothing is escaped twice) and writes tab,
// line feed and carriage return as character references, so an XML reader gives every kept
// character back as it was, in element text and attribute values alike.
QString escape(QStringView text);

// The device description; `uuid` is the device UUID without the "uuid:" prefix and `baseURL`
// the advertised base URL (scheme, host and port, no path).
QString description(const QUrl& baseURL, const QString& name, const QString& uuid);
// Same, with the model number given (the public form passes the application's version).
QString description(const QUrl& baseURL, const QString& name, const QString& uuid, const QString& modelNumber);

// The service description of ContentDirectory (true) or ConnectionManager (false).
QString scpd(bool contentDirectory);

// A SOAP action response for `action` of the service type `service`; one child element per
// value pair, in order, with the escaped value as its text.
QString soap(const QString& service, const QString& action, const SOAPValues& values);

// A SOAP fault carrying a UPnP error code and description (sent with HTTP status 500).
QString fault(int code, const QString& description);

// A DIDL-Lite document with one element per node, in the given order. `name` titles the root
// container "0"; the providers supply, for items that are not the live screen, an album-art
// URL, a caption and a duration in seconds (asked in that order).
QString didl(const QList<LibraryNode>& nodes, const QString& name, const QUrl& baseURL,
             const DurationProvider& duration, const SubtitleProvider& subtitle, const ArtworkProvider& artwork);

// What the providers of didl() answer for one node.
struct DIDLFacts {
    std::optional<QString> artwork;
    std::optional<Caption> caption;
    std::optional<double> duration;

    bool operator==(const DIDLFacts&) const = default;
};
// Asks the providers for a node (not for the live screen, whose element carries none).
DIDLFacts didlFacts(const LibraryNode& node, const DurationProvider& duration, const SubtitleProvider& subtitle,
                    const ArtworkProvider& artwork);
// The text before the elements of a DIDL-Lite document, and after them.
QString didlHead();
QString didlTail();
// One node's element of a DIDL-Lite document; `base` is the base URL's absolute text.
QString didlElement(const LibraryNode& node, const QString& name, const QString& base, const DIDLFacts& facts);
// The same element appended to `out`.
void appendDidlElement(QString& out, const LibraryNode& node, const QString& name, const QString& base,
                       const DIDLFacts& facts);

// textUTF8(didlElement(...)) written at once: the element as a Browse answer's Result
// carries it.
QByteArray didlElementUTF8(const LibraryNode& node, const QString& name, const QString& base, const DIDLFacts& facts);

// escape(text).toUtf8(): a SOAP value's text as written into a response body.
QByteArray escapedUTF8(QStringView text);
// The same text escaped as element text needs, in UTF-8: "&" and "<" (and the ">" of a "]]>")
// as references, quotes, apostrophes and ">" as they are, the rest as escapedUTF8 writes it.
// An XML reader reads back the same text; a Browse answer's Result, a whole document
// escaped, is about a seventh shorter than escaped in full.
QByteArray textUTF8(QStringView text);
// soap(service, action, values).toUtf8() for values given as escapedUTF8 of their texts, or
// of their texts' consecutive pieces.
QByteArray soapUTF8(const QString& service, const QString& action, const QList<std::pair<QString, QByteArray>>& values);
// The same bytes in consecutive pieces, each value given as the pieces it is written in, so a
// large answer is never copied into one buffer.
QByteArrayList soapUTF8Pieces(const QString& service, const QString& action,
                              const QList<std::pair<QString, QByteArrayList>>& values);

// The DLNA fourth field of a protocol info, also the "contentFeatures.dlna.org" header value.
QString contentFeatures(const QString& mime, bool byteSeek, bool converted);

// The DIDL `duration` text ("H:MM:SS.mmm"), or nothing unless 0 < seconds < ten years.
std::optional<QString> duration(double seconds);

// "http-get:*:<type>:*" for each distinct type, sorted, joined with ",".
QString protocolInfoList(const QStringList& mimeTypes);

// The ConnectionManager's source protocol info: the library's media types, the subtitle types
// and a few generic ones. Built once per process.
const QString& sourceProtocolInfo();

} // namespace corvane::UPnP
