#include "Corvane/server/UPnP.h"

#include "Corvane/common/Utf8Bytes.h"
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/library/SubtitleNames.h"
#include "Corvane/platform/TextServices.h"
#include "Corvane/server/net/NetworkIdentity.h"

#include <QStringBuilder>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <set>

namespace corvane::UPnP {

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr char soapEnvelopeNamespace[] = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr char soapEncodingNamespace[] = "http://schemas.xmlsoap.org/soap/encoding/";
constexpr char dublinCoreNamespace[] = "http://purl.org/dc/elements/1.1/";

// DLNA primary flags followed by 24 zero digits: streaming (media) or interactive (images)
// transfer mode, plus background transfer, connection stall and DLNA 1.5.
constexpr char mediaFlags[] = "01700000000000000000000000000000";
constexpr char imageFlags[] = "00f00000000000000000000000000000";

struct ServiceRow {
    const char* type;
    const char* idSuffix;
    const char* pathWord;
};

constexpr ServiceRow services[] = {
    {contentDirectoryType, "ContentDirectory", "content-directory"},
    {connectionManagerType, "ConnectionManager", "connection-manager"},
};

struct Argument {
    const char* name;
    bool out;
    const char* stateVariable;
};

struct Action {
    const char* name;
    std::initializer_list<Argument> arguments;
};

struct StateVariable {
    const char* name;
    const char* dataType;
};

const std::initializer_list<Action> contentDirectoryActions = {
    {"GetSearchCapabilities", {{"SearchCaps", true, "SearchCapabilities"}}},
    {"GetSortCapabilities", {{"SortCaps", true, "SortCapabilities"}}},
    {"GetSystemUpdateID", {{"Id", true, "SystemUpdateID"}}},
    {"Browse",
     {{"ObjectID", false, "A_ARG_TYPE_ObjectID"},
      {"BrowseFlag", false, "A_ARG_TYPE_BrowseFlag"},
      {"Filter", false, "A_ARG_TYPE_Filter"},
      {"StartingIndex", false, "A_ARG_TYPE_Index"},
      {"RequestedCount", false, "A_ARG_TYPE_Count"},
      {"SortCriteria", false, "A_ARG_TYPE_SortCriteria"},
      {"Result", true, "A_ARG_TYPE_Result"},
      {"NumberReturned", true, "A_ARG_TYPE_Count"},
      {"TotalMatches", true, "A_ARG_TYPE_Count"},
      {"UpdateID", true, "A_ARG_TYPE_UpdateID"}}},
};

const std::initializer_list<StateVariable> contentDirectoryVariables = {
    {"SearchCapabilities", "string"},     {"SortCapabilities", "string"},
    {"SystemUpdateID", "ui4"},            {"A_ARG_TYPE_ObjectID", "string"},
    {"A_ARG_TYPE_BrowseFlag", "string"},  {"A_ARG_TYPE_Filter", "string"},
    {"A_ARG_TYPE_Index", "ui4"},          {"A_ARG_TYPE_Count", "ui4"},
    {"A_ARG_TYPE_SortCriteria", "string"}, {"A_ARG_TYPE_Result", "string"},
    {"A_ARG_TYPE_UpdateID", "ui4"},
};

const std::initializer_list<Action> connectionManagerActions = {
    {"GetProtocolInfo", {{"Source", true, "SourceProtocolInfo"}, {"Sink", true, "SinkProtocolInfo"}}},
    {"GetCurrentConnectionIDs", {{"ConnectionIDs", true, "CurrentConnectionIDs"}}},
    {"GetCurrentConnectionInfo",
     {{"ConnectionID", false, "A_ARG_TYPE_ConnectionID"},
      {"RcsID", true, "A_ARG_TYPE_RcsID"},
      {"AVTransportID", true, "A_ARG_TYPE_AVTransportID"},
      {"ProtocolInfo", true, "A_ARG_TYPE_ProtocolInfo"},
      {"PeerConnectionManager", true, "A_ARG_TYPE_ConnectionManager"},
      {"PeerConnectionID", true, "A_ARG_TYPE_ConnectionID"},
      {"Direction", true, "A_ARG_TYPE_Direction"},
      {"Status", true, "A_ARG_TYPE_ConnectionStatus"}}},
};

const std::initializer_list<StateVariable> connectionManagerVariables = {
    {"SourceProtocolInfo", "string"},
    {"SinkProtocolInfo", "string"},
    {"CurrentConnectionIDs", "string"},
    {"A_ARG_TYPE_ConnectionID", "i4"},
    {"A_ARG_TYPE_RcsID", "i4"},
    {"A_ARG_TYPE_AVTransportID", "i4"},
    {"A_ARG_TYPE_ProtocolInfo", "string"},
    {"A_ARG_TYPE_ConnectionManager", "string"},
    {"A_ARG_TYPE_Direction", "string"},
    {"A_ARG_TYPE_ConnectionStatus", "string"},
};

// Appends <name>text</name>; the text is written as given.
template <typename Text>
void element(QString& out, const char* name, const Text& text)
{
    const QLatin1StringView tag(name);
    out += u'<' % tag % u'>' % text % u"</" % tag % u'>';
}

QString absolute(const QUrl& url)
{
    return url.toString(QUrl::FullyEncoded);
}

} // namespace

namespace {

// What escapedUTF8 writes for each ASCII unit: 0 nothing (a control character), 1 the unit
// itself, otherwise the character reference at that index of asciiEntities.
constexpr std::string_view asciiEntities[] = {{}, {}, "&#9;", "&#10;", "&#13;", "&amp;", "&lt;", "&gt;", "&quot;", "&apos;"};
constexpr auto asciiEscapes = [] {
    std::array<unsigned char, 0x80> kinds{};
    for (int unit = 0x20; unit < 0x80; ++unit)
        kinds[unit] = 1;
    kinds['\t'] = 2;
    kinds['\n'] = 3;
    kinds['\r'] = 4;
    kinds['&'] = 5;
    kinds['<'] = 6;
    kinds['>'] = 7;
    kinds['"'] = 8;
    kinds['\''] = 9;
    return kinds;
}();

// As element text escapes ASCII: only what element text cannot carry as it is ("&", "<", and
// the ">" of a "]]>", which writeEscaped finds by what it follows; control characters as above).
constexpr auto asciiTextEscapes = [] {
    std::array<unsigned char, 0x80> kinds = asciiEscapes;
    kinds['>'] = 1;
    kinds['"'] = 1;
    kinds['\''] = 1;
    return kinds;
}();

// The same references escaped once more, as a SOAP value carries an element's escaped text.
constexpr std::string_view asciiEntitiesTwice[] = {{},           {},          "&amp;#9;",   "&amp;#10;",  "&amp;#13;",
                                                   "&amp;amp;", "&amp;lt;", "&amp;gt;", "&amp;quot;", "&amp;apos;"};

// The most bytes one UTF-16 unit takes escaped once ("&quot;") or twice ("&amp;quot;"); a
// unit outside ASCII takes at most three.
template <int times>
constexpr size_t maximumEscapedBytes = times == 1 ? 6 : 10;

// Whether escape(text) differs from the text.
bool needsEscape(QStringView text)
{
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) {
        const char16_t unit = c.unicode();
        return unit < 0x80 ? asciiEscapes[unit] != 1 : QChar::isSurrogate(unit) || unit >= 0xFFFE;
    });
}

// Writes escape(text).toUtf8() (`times` 1), or that escaped once more (2), at `out`, which has
// room for maximumEscapedBytes<times> bytes a unit; returns the end of what it wrote. Beyond
// ASCII, escaping again changes nothing. With `start` (the beginning of the element text
// `out` continues), the text is escaped once as element text is (textUTF8): a ">" only where
// it would end a "]]>".
template <int times, typename Text>
char* writeEscaped(char* out, Text text, const char* start = nullptr)
{
    const auto& entities = times == 1 ? asciiEntities : asciiEntitiesTwice;
    const auto& kinds = times == 1 && start ? asciiTextEscapes : asciiEscapes;
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t unit = text[i].unicode();
        if (unit < 0x80) {
            unsigned char kind = kinds[unit];
            if (unit == u'>' && start && out - start >= 2 && out[-1] == ']' && out[-2] == ']')
                kind = asciiEscapes[unit];
            if (kind == 1) {
                *out++ = static_cast<char>(unit);
            } else if (kind != 0) {
                const std::string_view entity = entities[kind];
                std::memcpy(out, entity.data(), entity.size());
                out += entity.size();
            }
            continue;
        }
        char32_t point = unit;
        if (QChar::isHighSurrogate(unit) && i + 1 < size && QChar::isLowSurrogate(text[i + 1].unicode()))
            point = QChar::surrogateToUcs4(unit, text[++i].unicode());
        else if (QChar::isSurrogate(unit))
            point = 0xFFFD; // an unpaired half, as a scalar conversion would read it
        else if (unit == 0xFFFE || unit == 0xFFFF)
            continue;
        forEachUtf8SchemeByte(point, [&out](unsigned char byte) { *out++ = static_cast<char>(byte); });
    }
    return out;
}

// A growing run of bytes, kept by its thread from one element to the next.
class EscapedRoom {
public:
    void clear() { m_size = 0; }
    // Room for `bytes` more at the end; `written` then takes the end of what was written.
    char* room(size_t bytes)
    {
        if (m_size + bytes > m_capacity) {
            const size_t capacity = std::max(m_size + bytes, 2 * m_capacity);
            auto grown = std::make_unique_for_overwrite<char[]>(capacity);
            if (m_size > 0)
                std::memcpy(grown.get(), m_data.get(), m_size);
            m_data = std::move(grown);
            m_capacity = capacity;
        }
        return m_data.get() + m_size;
    }
    void written(char* end) { m_size = static_cast<size_t>(end - m_data.get()); }
    const char* begin() const { return m_data.get(); }
    QByteArray bytes() const { return QByteArray(m_data.get(), qsizetype(m_size)); }

private:
    std::unique_ptr<char[]> m_data;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

} // namespace

QString escape(QStringView text)
{
    // One pass over the UTF-16 units, copying untouched runs whole: a Browse answer escapes
    // its DIDL-Lite text of a few megabytes again as the SOAP Result.
    QString out;
    out.reserve(text.size() + text.size() / 4);
    qsizetype run = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i].unicode();
        QStringView replacement;
        if (unit < 0x20) {
            // Tab, line feed and carriage return stay, as character references: written raw, a
            // reader would turn them into spaces in an attribute and a CR into LF in text.
            if (unit == u'\t')
                replacement = u"&#9;";
            else if (unit == u'\n')
                replacement = u"&#10;";
            else if (unit == u'\r')
                replacement = u"&#13;";
        } else if (unit == u'&') {
            replacement = u"&amp;";
        } else if (unit == u'<') {
            replacement = u"&lt;";
        } else if (unit == u'>') {
            replacement = u"&gt;";
        } else if (unit == u'"') {
            replacement = u"&quot;";
        } else if (unit == u'\'') {
            replacement = u"&apos;";
        } else if (QChar::isHighSurrogate(unit) && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode())) {
            ++i; // a pair stays as it is
            continue;
        } else if (QChar::isSurrogate(unit)) {
            replacement = u"\uFFFD"; // an unpaired half, as a scalar conversion would read it
        } else if (unit != 0xFFFE && unit != 0xFFFF) {
            continue;
        }
        out.append(text.sliced(run, i - run));
        out.append(replacement); // empty for a dropped unit
        run = i + 1;
    }
    out.append(text.sliced(run));
    return out;
}

QString description(const QUrl& baseURL, const QString& name, const QString& uuid, const QString& modelNumber)
{
    QString out = u"<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                  u"<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
                  u"<specVersion><major>1</major><minor>0</minor></specVersion>"_s;
    element(out, "URLBase", QString(escape(absolute(baseURL)) + u'/'));
    out += u"<device>";
    element(out, "deviceType", QLatin1StringView(deviceType));
    element(out, "friendlyName", escape(name));
    element(out, "manufacturer", u"Vossik Software, Inc.");
    element(out, "manufacturerURL", QLatin1StringView(manufacturerURL));
    element(out, "modelName", u"Corvane");
    element(out, "modelNumber", modelNumber);
    element(out, "UDN", QString(u"uuid:" % escape(uuid)));
    out += u"<serviceList>";
    for (const ServiceRow& service : services) {
        const QLatin1StringView word(service.pathWord);
        out += u"<service>";
        element(out, "serviceType", QLatin1StringView(service.type));
        element(out, "serviceId",
                QString(u"urn:upnp-org:serviceId:" % QLatin1StringView(service.idSuffix)));
        element(out, "SCPDURL", QString(u"/upnp/" % word % u".xml"));
        element(out, "controlURL", QString(u"/upnp/" % word % u"/control"));
        element(out, "eventSubURL", QString(u"/upnp/" % word % u"/events"));
        out += u"</service>";
    }
    out += u"</serviceList></device></root>";
    return out;
}

QString description(const QUrl& baseURL, const QString& name, const QString& uuid)
{
    return description(baseURL, name, uuid, NetworkIdentity::appVersion());
}

QString scpd(bool contentDirectory)
{
    const auto& actions = contentDirectory ? contentDirectoryActions : connectionManagerActions;
    const auto& variables = contentDirectory ? contentDirectoryVariables : connectionManagerVariables;
    QString out = u"<?xml version=\"1.0\"?>"
                  u"<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">"
                  u"<specVersion><major>1</major><minor>0</minor></specVersion>"
                  u"<actionList>"_s;
    for (const Action& action : actions) {
        out += u"<action>";
        element(out, "name", QLatin1StringView(action.name));
        out += u"<argumentList>";
        for (const Argument& argument : action.arguments) {
            out += u"<argument>";
            element(out, "name", QLatin1StringView(argument.name));
            element(out, "direction", argument.out ? u"out" : u"in");
            element(out, "relatedStateVariable", QLatin1StringView(argument.stateVariable));
            out += u"</argument>";
        }
        out += u"</argumentList></action>";
    }
    out += u"</actionList><serviceStateTable>";
    for (const StateVariable& variable : variables) {
        out += u"<stateVariable sendEvents=\"no\">";
        element(out, "name", QLatin1StringView(variable.name));
        element(out, "dataType", QLatin1StringView(variable.dataType));
        out += u"</stateVariable>";
    }
    out += u"</serviceStateTable></scpd>";
    return out;
}

QString soap(const QString& service, const QString& action, const SOAPValues& values)
{
    QString out = u"<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"" % QLatin1StringView(soapEnvelopeNamespace)
        % u"\" s:encodingStyle=\"" % QLatin1StringView(soapEncodingNamespace) % u"\"><s:Body><u:" % action
        % u"Response xmlns:u=\"" % service % u"\">";
    for (const auto& [name, value] : values)
        out += u'<' % name % u'>' % escape(value) % u"</" % name % u'>';
    out += u"</u:" % action % u"Response></s:Body></s:Envelope>";
    return out;
}

QString fault(int code, const QString& description)
{
    return u"<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"" % QLatin1StringView(soapEnvelopeNamespace)
        % u"\"><s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
          u"<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>"
        % QString::number(code) % u"</errorCode><errorDescription>" % escape(description)
        % u"</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
}

Caption caption(const MediaSubtitle& subtitle, const QUrl& baseURL)
{
    return {absolute(baseURL) + subtitle.route(), platform::pathExtension(subtitle.name).toLower()};
}

DIDLFacts didlFacts(const LibraryNode& node, const DurationProvider& durationOf, const SubtitleProvider& subtitleOf,
                    const ArtworkProvider& artworkOf)
{
    DIDLFacts facts;
    if (node.kind == LibraryNode::Kind::folder || node.route.value_or(QString()).startsWith(u"/mirror/"))
        return facts;
    if (artworkOf)
        facts.artwork = artworkOf(node);
    if (subtitleOf)
        facts.caption = subtitleOf(node);
    if (durationOf)
        facts.duration = durationOf(node);
    return facts;
}

QString didlHead()
{
    return u"<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" xmlns:dc=\""
        % QLatin1StringView(dublinCoreNamespace) % u"\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" xmlns:sec=\""
        % QLatin1StringView(captionNamespace) % u"\">";
}

QString didlTail()
{
    return u"</DIDL-Lite>"_s;
}

namespace {

// An element's text written through a writer: `markup` takes the element's own ASCII markup,
// `value` a text that the element escapes, `plain` a text it carries as it is (numbers and
// DLNA flags) and `number` an integer.
template <typename Writer>
void writeDidlElement(Writer& out, const LibraryNode& node, const QString& name, const QString& base, const DIDLFacts& facts)
{
    const bool folder = node.kind == LibraryNode::Kind::folder;
    out.markup(folder ? "<container id=\"" : "<item id=\"");
    out.value(node.id);
    out.markup("\" parentID=\"");
    out.value(node.parentID);
    out.markup("\" restricted=\"1\"");
    if (folder) {
        out.markup(" searchable=\"0\"");
        if (node.childCount) {
            out.markup(" childCount=\"");
            out.number(*node.childCount);
            out.markup("\"");
        }
    }
    out.markup("><dc:title>");
    out.value(node.id == u"0" ? name : node.name);
    out.markup("</dc:title><upnp:class>");
    out.value(node.upnpClass);
    out.markup("</upnp:class>");
    if (folder) {
        out.markup("</container>");
        return;
    }

    const QString mime = node.mime.value_or(u"application/octet-stream"_s);
    const QStringView route = node.route ? QStringView(*node.route) : QStringView();
    // The URL's text is the base (an absolute URL, ASCII) and the route: escaped piece by piece,
    // as the two joined.
    if (route.startsWith(u"/mirror/")) {
        // The live screen: a plain stream with no size, duration, art or caption.
        out.markup("<res protocolInfo=\"http-get:*:");
        out.value(mime);
        out.markup(":*\">");
        out.value(base);
        out.value(route);
        out.markup("</res></item>");
        return;
    }

    if (facts.artwork) {
        out.markup("<upnp:albumArtURI>");
        out.value(*facts.artwork);
        out.markup("</upnp:albumArtURI>");
    }
    if (facts.caption) {
        out.markup("<sec:CaptionInfoEx sec:type=\"");
        out.value(facts.caption->type);
        out.markup("\">");
        out.value(facts.caption->url);
        out.markup("</sec:CaptionInfoEx>");
    }
    out.markup("<res protocolInfo=\"http-get:*:");
    out.value(mime);
    out.markup(":");
    out.plain(contentFeatures(mime, true, false));
    out.markup("\" size=\"");
    out.number(node.size.value_or(0));
    out.markup("\"");
    if (facts.duration) {
        if (const auto text = duration(*facts.duration)) {
            out.markup(" duration=\"");
            out.plain(*text);
            out.markup("\"");
        }
    }
    out.markup(">");
    out.value(base);
    out.value(route);
    out.markup("</res></item>");
}

// Writes the element's text as it reads.
class TextWriter {
public:
    explicit TextWriter(QString& out) : m_out(out) {}
    void markup(std::string_view ascii) { m_out.append(QLatin1StringView(ascii.data(), qsizetype(ascii.size()))); }
    void value(QStringView text)
    {
        if (needsEscape(text))
            m_out.append(escape(text));
        else
            m_out.append(text);
    }
    void plain(QStringView text) { m_out.append(text); }
    void number(qint64 value) { m_out.append(QString::number(value)); }

private:
    QString& m_out;
};

// Writes the element straight as the bytes a SOAP value carries it in: its text escaped again
// and encoded in UTF-8 (the markup escaped once, a value twice).
class SOAPValueWriter {
public:
    explicit SOAPValueWriter(EscapedRoom& out) : m_out(out) {}
    // The element's markup and plain texts are escaped once as element text is (textUTF8); its
    // values, escaped in the element, are escaped again in full (which is the same thing: they
    // hold no ">", quote or apostrophe any more).
    void markup(std::string_view ascii) { write<1>(QLatin1StringView(ascii.data(), qsizetype(ascii.size()))); }
    void value(QStringView text) { write<2>(text); }
    void plain(QStringView text) { write<1>(text); }
    void number(qint64 value)
    {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        char* out = m_out.room(static_cast<size_t>(end - digits));
        std::memcpy(out, digits, static_cast<size_t>(end - digits));
        m_out.written(out + (end - digits));
    }

private:
    template <int times, typename Text>
    void write(Text text)
    {
        char* out = m_out.room(static_cast<size_t>(text.size()) * maximumEscapedBytes<times>);
        m_out.written(times == 1 ? writeEscaped<1>(out, text, m_out.begin()) : writeEscaped<times>(out, text));
    }
    EscapedRoom& m_out;
};

} // namespace

void appendDidlElement(QString& out, const LibraryNode& node, const QString& name, const QString& base,
                       const DIDLFacts& facts)
{
    // Room for the whole element made once (its markup and numbers take under 400 units).
    out.reserve(out.size() + 400 + node.id.size() + node.parentID.size() + name.size() + node.name.size() + node.upnpClass.size()
                + 2 * node.mime.value_or(QString()).size() + base.size() + (node.route ? node.route->size() : 0)
                + (facts.artwork ? facts.artwork->size() : 0) + (facts.caption ? facts.caption->url.size() : 0));
    TextWriter writer(out);
    writeDidlElement(writer, node, name, base, facts);
}

QByteArray didlElementUTF8(const LibraryNode& node, const QString& name, const QString& base, const DIDLFacts& facts)
{
    // Written into this thread's own room, kept from element to element: only the element's
    // bytes, which are kept, are allocated for it.
    thread_local EscapedRoom room;
    room.clear();
    SOAPValueWriter writer(room);
    writeDidlElement(writer, node, name, base, facts);
    return room.bytes();
}

QString didlElement(const LibraryNode& node, const QString& name, const QString& base, const DIDLFacts& facts)
{
    QString out;
    appendDidlElement(out, node, name, base, facts);
    return out;
}

QString didl(const QList<LibraryNode>& nodes, const QString& name, const QUrl& baseURL,
             const DurationProvider& durationOf, const SubtitleProvider& subtitleOf, const ArtworkProvider& artworkOf)
{
    const QString base = absolute(baseURL);
    QString out = didlHead();
    for (const LibraryNode& node : nodes)
        out += didlElement(node, name, base, didlFacts(node, durationOf, subtitleOf, artworkOf));
    out += didlTail();
    return out;
}

QByteArray escapedUTF8(QStringView text)
{
    // escape(text).toUtf8() in one pass, written into room for the most it can take (six bytes
    // for a unit, as in "&quot;": on the stack for a text of an element's size), then copied
    // into an array of its length (a Browse answer writes thousands of elements, each kept).
    constexpr qsizetype stackUnits = 2048;
    char stackRoom[stackUnits * maximumEscapedBytes<1>];
    std::unique_ptr<char[]> heapRoom;
    char* begin = stackRoom;
    if (text.size() > stackUnits) {
        heapRoom = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(text.size()) * maximumEscapedBytes<1>);
        begin = heapRoom.get();
    }
    char* const end = writeEscaped<1>(begin, text);
    QByteArray bytes(end - begin, Qt::Uninitialized);
    std::memcpy(bytes.data(), begin, static_cast<size_t>(end - begin));
    return bytes;
}

QByteArray textUTF8(QStringView text)
{
    const auto room = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(text.size()) * maximumEscapedBytes<1> + 1);
    char* const end = writeEscaped<1>(room.get(), text, room.get());
    return QByteArray(room.get(), end - room.get());
}

QByteArrayList soapUTF8Pieces(const QString& service, const QString& action,
                              const QList<std::pair<QString, QByteArrayList>>& values)
{
    QByteArrayList pieces;
    pieces.append(QString(u"<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\""
                          % QLatin1StringView(soapEnvelopeNamespace) % u"\" s:encodingStyle=\""
                          % QLatin1StringView(soapEncodingNamespace) % u"\"><s:Body><u:" % action % u"Response xmlns:u=\""
                          % service % u"\">")
                      .toUtf8());
    for (const auto& [name, value] : values) {
        const QByteArray tag = name.toUtf8();
        pieces.append('<' + tag + '>');
        pieces.append(value);
        pieces.append("</" + tag + '>');
    }
    pieces.append(QString(u"</u:" % action % u"Response></s:Body></s:Envelope>").toUtf8());
    return pieces;
}

QByteArray soapUTF8(const QString& service, const QString& action, const QList<std::pair<QString, QByteArray>>& values)
{
    QList<std::pair<QString, QByteArrayList>> pieces;
    pieces.reserve(values.size());
    for (const auto& [name, value] : values)
        pieces.append({name, {value}});
    return soapUTF8Pieces(service, action, pieces).join();
}

QString contentFeatures(const QString& mime, bool byteSeek, bool converted)
{
    return u"DLNA.ORG_OP=" % QLatin1StringView(byteSeek ? "01" : "00") % u";DLNA.ORG_CI="
        % QLatin1StringView(converted ? "1" : "0") % u";DLNA.ORG_FLAGS="
        % QLatin1StringView(mime.startsWith(u"image/") ? imageFlags : mediaFlags);
}

std::optional<QString> duration(double seconds)
{
    if (!std::isfinite(seconds) || seconds <= 0 || seconds >= 315360000.0)
        return std::nullopt;
    const long long ms = std::llround(seconds * 1000.0);
    const long long hours = ms / 3600000;
    const long long minutes = ms / 60000 - hours * 60;
    const long long secs = ms / 1000 - (ms / 60000) * 60;
    const long long fraction = ms % 1000;
    char text[64];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%03lld", hours, minutes, secs, fraction);
    return QString::fromLatin1(text);
}

QString protocolInfoList(const QStringList& mimeTypes)
{
    const std::set<QString> sorted(mimeTypes.begin(), mimeTypes.end());
    QStringList parts;
    parts.reserve(qsizetype(sorted.size()));
    for (const QString& type : sorted)
        parts += u"http-get:*:" % type % u":*";
    return parts.join(u',');
}

const QString& sourceProtocolInfo()
{
    static const QString info = [] {
        QStringList types = MediaLibrary::mimeTypes().values();
        types += SubtitleNames::mimeTypes().values();
        types += {u"audio/x-mpegurl"_s, u"application/vnd.apple.mpegurl"_s, u"application/octet-stream"_s,
                  u"video/*"_s,         u"audio/*"_s,                       u"image/*"_s};
        return protocolInfoList(types);
    }();
    return info;
}

} // namespace corvane::UPnP
