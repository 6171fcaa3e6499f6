#include "Corvane/server/UPnP.h"

#include "Corvane/library/LibraryNode.h"

#include "Corvane/server/net/NetworkIdentity.h"

#include "tests/support/QtPrinting.h"

#include <QXmlStreamReader>

#include <gmock/gmock.h>

#include <cmath>
#include <limits>

using namespace corvane;
using namespace Qt::Literals::StringLiterals;

namespace {

LibraryNode folderNode(const QString& id, const QString& parent, const QString& name, std::optional<int> children = {})
{
    LibraryNode node;
    node.id = id;
    node.parentID = parent;
    node.name = name;
    node.kind = LibraryNode::Kind::folder;
    node.upnpClass = u"object.container.storageFolder"_s;
    node.childCount = children;
    return node;
}

LibraryNode fileNode(const QString& id, const QString& name, std::optional<QString> mime, std::optional<qint64> size,
                     std::optional<QString> route, const QString& upnpClass = u"object.item.videoItem"_s)
{
    LibraryNode node;
    node.id = id;
    node.parentID = u"src-1"_s;
    node.sourceID = u"src-1"_s;
    node.name = name;
    node.kind = LibraryNode::Kind::file;
    node.size = size;
    node.mime = std::move(mime);
    node.upnpClass = upnpClass;
    node.route = std::move(route);
    return node;
}

const QString didlHead = u"<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
                         "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
                         "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
                         "xmlns:sec=\"http://www.sec.co.kr/\">"_s;

} // namespace

TEST(UPnPEscape, EscapesMarkupAndDropsCharactersXMLCannotCarry)
{
    const struct {
        QString input;
        QString expected;
    } cases[] = {
        {u"a<b & 'c'"_s, u"a&lt;b &amp; &apos;c&apos;"_s},
        {u"&amp;"_s, u"&amp;amp;"_s},
        {u"\"x\" > y"_s, u"&quot;x&quot; &gt; y"_s},
        {u"a\u0001b\uFFFFc\uFFFEd"_s, u"abcd"_s},
        {QString::fromUtf8("t\tl\nc\rz\x1f\x7f"), QString::fromUtf8("t&#9;l&#10;c&#13;z\x7f")},
        {QString::fromUtf8("Caf\xc3\xa9 \xf0\x9f\x8e\xac"), QString::fromUtf8("Caf\xc3\xa9 \xf0\x9f\x8e\xac")},
        {QString(QChar(0)) + u"x"_s, u"x"_s},
        {QString(QChar(0xD800)) + u"a"_s + QChar(0xDC00), u"\uFFFDa\uFFFD"_s}, // unpaired halves
    };
    for (const auto& c : cases)
        EXPECT_EQ(UPnP::escape(c.input), c.expected) << c.input.toStdString();
}

// Escaped straight into UTF-8: the bytes of the escaped text, for every ASCII character, every
// width of UTF-8, pairs and lone halves of surrogates (at the end too) and the dropped units,
// in texts of an element's length and far longer.
TEST(UPnPEscape, EscapedUTF8IsTheEscapedTextsUTF8)
{
    QString ascii;
    for (char16_t unit = 0; unit < 0x80; ++unit)
        ascii.append(QChar(unit));
    const QString texts[] = {
        ascii,
        ascii.repeated(40) + u"\"\U0001F600"_s,
        u"caf\u00e9 \u65e5\u672c \U0001F600 \u07FF\u0800\uFFFD"_s,
        QString(QChar(0xD83D)) + u"x"_s + QChar(0xDE00) + QChar(0xFFFE) + QChar(0xFFFF) + QChar(0xD83D),
        QString(QChar(0xDE00)),
        u""_s,
    };
    for (const QString& text : texts)
        EXPECT_EQ(UPnP::escapedUTF8(text), UPnP::escape(text).toUtf8()) << text.toStdString();
}

TEST(UPnPEscape, XMLReadersGiveTheTextBackInElementsAndAttributes)
{
    // Raw, a tab or line break in an attribute would read as a space and a CR in text as LF.
    const QString texts[] = {
        u"line\nbreak"_s, u"cr\rlf\r\n"_s, u"\ttab\t"_s, u"  spaced  "_s,
        u"a<b>&c\"d'e"_s, u"]]>"_s, u"\uFEFFbom"_s, QString::fromUtf8("Caf\xc3\xa9 \xf0\x9f\x8e\xac"),
    };
    for (const QString& text : texts) {
        const QString document = u"<r a=\""_s + UPnP::escape(text) + u"\">"_s + UPnP::escape(text) + u"</r>"_s;
        QXmlStreamReader reader(document);
        ASSERT_TRUE(reader.readNextStartElement()) << document.toStdString();
        EXPECT_EQ(reader.attributes().value(u"a"_s).toString(), text);
        EXPECT_EQ(reader.readElementText(), text);
        EXPECT_FALSE(reader.hasError()) << reader.errorString().toStdString();
    }

    // Escaped as element text (a Browse answer's Result): quotes, apostrophes and ">" stay as
    // they are, except the ">" that would end a "]]>".
    struct Text {
        QString text;
        QByteArray bytes;
    };
    const Text elementTexts[] = {
        {u"a<b>&c\"d'e"_s, "a&lt;b>&amp;c\"d'e"},
        {u"]]>"_s, "]]&gt;"},
        {u"]>]]]>>]] >"_s, "]>]]]&gt;>]] >"},
        {u"\tx\r\n"_s, "&#9;x&#13;&#10;"},
    };
    for (const Text& t : elementTexts)
        EXPECT_EQ(UPnP::textUTF8(t.text), t.bytes) << t.text.toStdString();
    QString ascii;
    for (char16_t unit = 0x20; unit < 0x80; ++unit)
        ascii.append(QChar(unit));
    for (const QString& text : {texts[0], texts[1], texts[2], texts[3], texts[4], texts[5], texts[6], texts[7],
                                ascii + u"]]>]]]>"_s, u"<r>]]></r>"_s}) {
        const QByteArray document = "<r>" + UPnP::textUTF8(text) + "</r>";
        QXmlStreamReader reader(document);
        ASSERT_TRUE(reader.readNextStartElement()) << document.toStdString();
        EXPECT_EQ(reader.readElementText(), text);
        EXPECT_FALSE(reader.hasError()) << reader.errorString().toStdString() << ": " << document.toStdString();
    }
}

TEST(UPnPDocuments, DeviceDescriptionIsByteExact)
{
    const QString text = UPnP::description(QUrl(u"http://192.168.1.20:8765"_s), u"Corvane — Anna's <Laptop> & Co"_s,
                                           u"4f1c2d3e-0000-4000-8000-00000000abcd"_s, u"2.1+<b>"_s);
    const QString expected =
        u"<?xml version=\"1.0\" encoding=\"utf-8\"?>"
        "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
        "<specVersion><major>1</major><minor>0</minor></specVersion>"
        "<URLBase>http://192.168.1.20:8765/</URLBase>"
        "<device>"
        "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
        "<friendlyName>Corvane — Anna&apos;s &lt;Laptop&gt; &amp; Co</friendlyName>"
        "<manufacturer>Vossik Software, Inc.</manufacturer>"
        "<manufacturerURL>https://www.vossikhq.com/</manufacturerURL>"
        "<modelName>Corvane</modelName>"
        "<modelNumber>2.1+<b></modelNumber>"
        "<UDN>uuid:4f1c2d3e-0000-4000-8000-00000000abcd</UDN>"
        "<serviceList>"
        "<service>"
        "<serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>"
        "<serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId>"
        "<SCPDURL>/upnp/content-directory.xml</SCPDURL>"
        "<controlURL>/upnp/content-directory/control</controlURL>"
        "<eventSubURL>/upnp/content-directory/events</eventSubURL>"
        "</service>"
        "<service>"
        "<serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType>"
        "<serviceId>urn:upnp-org:serviceId:ConnectionManager</serviceId>"
        "<SCPDURL>/upnp/connection-manager.xml</SCPDURL>"
        "<controlURL>/upnp/connection-manager/control</controlURL>"
        "<eventSubURL>/upnp/connection-manager/events</eventSubURL>"
        "</service>"
        "</serviceList>"
        "</device>"
        "</root>"_s;
    EXPECT_EQ(text, expected);

    // The model number is the application's version, written as it stands.
    EXPECT_EQ(UPnP::description(QUrl(u"http://192.168.1.20:8765"_s), u"n"_s, u"u"_s),
              UPnP::description(QUrl(u"http://192.168.1.20:8765"_s), u"n"_s, u"u"_s, NetworkIdentity::appVersion()));

    // URLBase is the absolute base URL plus exactly one slash, IPv6 included.
    EXPECT_THAT(UPnP::description(QUrl(u"http://[fe80::1]:8765"_s), u"n"_s, u"u"_s, u"1"_s).toStdString(),
                testing::HasSubstr("<URLBase>http://[fe80::1]:8765/</URLBase>"));
}

TEST(UPnPDocuments, ContentDirectoryServiceDescriptionIsByteExact)
{
    const auto argument = [](const char* name, const char* direction, const char* variable) {
        return u"<argument><name>"_s + QLatin1StringView(name) + u"</name><direction>"_s + QLatin1StringView(direction)
            + u"</direction><relatedStateVariable>"_s + QLatin1StringView(variable) + u"</relatedStateVariable></argument>"_s;
    };
    const auto variable = [](const char* name, const char* type) {
        return u"<stateVariable sendEvents=\"no\"><name>"_s + QLatin1StringView(name) + u"</name><dataType>"_s
            + QLatin1StringView(type) + u"</dataType></stateVariable>"_s;
    };
    const QString expected = u"<?xml version=\"1.0\"?><scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">"
                             "<specVersion><major>1</major><minor>0</minor></specVersion><actionList>"_s
        + u"<action><name>GetSearchCapabilities</name><argumentList>"_s
        + argument("SearchCaps", "out", "SearchCapabilities") + u"</argumentList></action>"_s
        + u"<action><name>GetSortCapabilities</name><argumentList>"_s
        + argument("SortCaps", "out", "SortCapabilities") + u"</argumentList></action>"_s
        + u"<action><name>GetSystemUpdateID</name><argumentList>"_s + argument("Id", "out", "SystemUpdateID")
        + u"</argumentList></action>"_s + u"<action><name>Browse</name><argumentList>"_s
        + argument("ObjectID", "in", "A_ARG_TYPE_ObjectID") + argument("BrowseFlag", "in", "A_ARG_TYPE_BrowseFlag")
        + argument("Filter", "in", "A_ARG_TYPE_Filter") + argument("StartingIndex", "in", "A_ARG_TYPE_Index")
        + argument("RequestedCount", "in", "A_ARG_TYPE_Count")
        + argument("SortCriteria", "in", "A_ARG_TYPE_SortCriteria") + argument("Result", "out", "A_ARG_TYPE_Result")
        + argument("NumberReturned", "out", "A_ARG_TYPE_Count") + argument("TotalMatches", "out", "A_ARG_TYPE_Count")
        + argument("UpdateID", "out", "A_ARG_TYPE_UpdateID") + u"</argumentList></action>"_s
        + u"</actionList><serviceStateTable>"_s + variable("SearchCapabilities", "string")
        + variable("SortCapabilities", "string") + variable("SystemUpdateID", "ui4")
        + variable("A_ARG_TYPE_ObjectID", "string") + variable("A_ARG_TYPE_BrowseFlag", "string")
        + variable("A_ARG_TYPE_Filter", "string") + variable("A_ARG_TYPE_Index", "ui4")
        + variable("A_ARG_TYPE_Count", "ui4") + variable("A_ARG_TYPE_SortCriteria", "string")
        + variable("A_ARG_TYPE_Result", "string") + variable("A_ARG_TYPE_UpdateID", "ui4")
        + u"</serviceStateTable></scpd>"_s;
    EXPECT_EQ(UPnP::scpd(true), expected);
}

TEST(UPnPDocuments, ConnectionManagerServiceDescriptionIsByteExact)
{
    const QString expected =
        u"<?xml version=\"1.0\"?><scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">"
        "<specVersion><major>1</major><minor>0</minor></specVersion><actionList>"
        "<action><name>GetProtocolInfo</name><argumentList>"
        "<argument><name>Source</name><direction>out</direction><relatedStateVariable>SourceProtocolInfo</relatedStateVariable></argument>"
        "<argument><name>Sink</name><direction>out</direction><relatedStateVariable>SinkProtocolInfo</relatedStateVariable></argument>"
        "</argumentList></action>"
        "<action><name>GetCurrentConnectionIDs</name><argumentList>"
        "<argument><name>ConnectionIDs</name><direction>out</direction><relatedStateVariable>CurrentConnectionIDs</relatedStateVariable></argument>"
        "</argumentList></action>"
        "<action><name>GetCurrentConnectionInfo</name><argumentList>"
        "<argument><name>ConnectionID</name><direction>in</direction><relatedStateVariable>A_ARG_TYPE_ConnectionID</relatedStateVariable></argument>"
        "<argument><name>RcsID</name><direction>out</direction><relatedStateVariable>A_ARG_TYPE_RcsID</relatedStateVariable></argument>"
        "<argument><name>AVTransportID</name><direction>out</direction><relatedStateVariable>A_ARG_TYPE_AVTransportID</relatedStateVariable></argument>"
        "<argument><name>ProtocolInfo</name><direction>out</direction><relatedStateVariable>A_ARG_TYPE_ProtocolInfo</relatedStateVariable></argument>"
        "<argument><name>PeerConnectionManager</name><direction>out</direction><relatedStateVariable>A_ARG_TYPE_ConnectionManager</relatedStateVariable></argument>"
        "<argument><name>PeerConnectionID</name><direction>out</direction><relatedStateVariable>A_ARG_TYPE_ConnectionID</relatedStateVariable></argument>"
        "<argument><name>Direction</name><direction>out</direction><relatedStateVariable>A_ARG_TYPE_Direction</relatedStateVariable></argument>"
        "<argument><name>Status</name><direction>out</direction><relatedStateVariable>A_ARG_TYPE_ConnectionStatus</relatedStateVariable></argument>"
        "</argumentList></action>"
        "</actionList><serviceStateTable>"
        "<stateVariable sendEvents=\"no\"><name>SourceProtocolInfo</name><dataType>string</dataType></stateVariable>"
        "<stateVariable sendEvents=\"no\"><name>SinkProtocolInfo</name><dataType>string</dataType></stateVariable>"
        "<stateVariable sendEvents=\"no\"><name>CurrentConnectionIDs</name><dataType>string</dataType></stateVariable>"
        "<stateVariable sendEvents=\"no\"><name>A_ARG_TYPE_ConnectionID</name><dataType>i4</dataType></stateVariable>"
        "<stateVariable sendEvents=\"no\"><name>A_ARG_TYPE_RcsID</name><dataType>i4</dataType></stateVariable>"
        "<stateVariable sendEvents=\"no\"><name>A_ARG_TYPE_AVTransportID</name><dataType>i4</dataType></stateVariable>"
        "<stateVariable sendEvents=\"no\"><name>A_ARG_TYPE_ProtocolInfo</name><dataType>string</dataType></stateVariable>"
        "<stateVariable sendEvents=\"no\"><name>A_ARG_TYPE_ConnectionManager</name><dataType>string</dataType></stateVariable>"
        "<stateVariable sendEvents=\"no\"><name>A_ARG_TYPE_Direction</name><dataType>string</dataType></stateVariable>"
        "<stateVariable sendEvents=\"no\"><name>A_ARG_TYPE_ConnectionStatus</name><dataType>string</dataType></stateVariable>"
        "</serviceStateTable></scpd>"_s;
    EXPECT_EQ(UPnP::scpd(false), expected);
}

TEST(UPnPDocuments, SOAPResponsesAndFaultsAreByteExact)
{
    const QString envelope = u"<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
                             "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                             "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"_s;
    EXPECT_EQ(UPnP::soap(QLatin1StringView(UPnP::contentDirectoryType), u"GetSearchCapabilities"_s,
                         {{u"SearchCaps"_s, QString()}}),
              envelope
                  + u"<u:GetSearchCapabilitiesResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
                    "<SearchCaps></SearchCaps></u:GetSearchCapabilitiesResponse></s:Body></s:Envelope>"_s);
    EXPECT_EQ(UPnP::soap(QLatin1StringView(UPnP::contentDirectoryType), u"Browse"_s,
                         {{u"Result"_s, u"<DIDL-Lite/>"_s}, {u"NumberReturned"_s, u"1"_s}}),
              envelope
                  + u"<u:BrowseResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
                    "<Result>&lt;DIDL-Lite/&gt;</Result><NumberReturned>1</NumberReturned>"
                    "</u:BrowseResponse></s:Body></s:Envelope>"_s);
    EXPECT_EQ(UPnP::soap(QLatin1StringView(UPnP::connectionManagerType), u"Ping"_s, {}),
              envelope
                  + u"<u:PingResponse xmlns:u=\"urn:schemas-upnp-org:service:ConnectionManager:1\">"
                    "</u:PingResponse></s:Body></s:Envelope>"_s);

    EXPECT_EQ(UPnP::fault(701, u"No such object & <more>"_s),
              u"<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
              "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
              "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>701</errorCode>"
              "<errorDescription>No such object &amp; &lt;more&gt;</errorDescription></UPnPError>"
              "</detail></s:Fault></s:Body></s:Envelope>"_s);
}

// A Browse answer is written element by element straight into UTF-8: the same bytes as the
// whole DIDL-Lite text escaped as a SOAP value and encoded at once, names that need escaping,
// characters outside the BMP and stray surrogates included.
TEST(UPnPDocuments, SOAPBodyWrittenInPiecesIsByteExact)
{
    const auto file = [](const QString& name, const QString& id) {
        LibraryNode node;
        node.id = id;
        node.parentID = u"shared"_s;
        node.name = name;
        node.upnpClass = u"object.item.videoItem"_s;
        node.mime = u"video/mp4"_s;
        node.size = 1234;
        node.route = u"/library/"_s + id + u"/x.mp4"_s;
        return node;
    };
    LibraryNode folder;
    folder.id = u"0"_s;
    folder.parentID = u"-1"_s;
    folder.kind = LibraryNode::Kind::folder;
    folder.childCount = 2;
    const QList<LibraryNode> nodes{folder, file(u"Tom & \"Jerry\" <1>.mp4"_s, u"item-a"_s),
                                   file(u"Caf\u00e9 \U0001F3AC.mp4"_s, u"item-b"_s),
                                   file(u"odd"_s + QChar(0xD800) + u"\x01.mp4"_s, u"item-c"_s)};
    const QUrl base(u"http://10.0.0.2:8765"_s);
    const UPnP::ArtworkProvider artwork = [](const LibraryNode& node) -> std::optional<QString> {
        return u"http://10.0.0.2:8765/thumb/"_s + node.id + u"/r.jpg?a=1&b=2"_s;
    };
    const UPnP::SubtitleProvider caption = [](const LibraryNode& node) -> std::optional<UPnP::Caption> {
        return UPnP::Caption{u"http://10.0.0.2:8765/subtitle/"_s + node.id, u"srt"_s};
    };
    const UPnP::DurationProvider duration = [](const LibraryNode&) -> std::optional<double> { return 61.5; };

    QByteArray result = UPnP::escapedUTF8(UPnP::didlHead());
    for (const LibraryNode& node : nodes)
        result += UPnP::escapedUTF8(UPnP::didlElement(node, u"Corvane \u2014 Den"_s, base.toString(QUrl::FullyEncoded),
                                                      UPnP::didlFacts(node, duration, caption, artwork)));
    result += UPnP::escapedUTF8(UPnP::didlTail());
    const QString service = QLatin1StringView(UPnP::contentDirectoryType);
    EXPECT_EQ(UPnP::soapUTF8(service, u"Browse"_s, {{u"Result"_s, result}, {u"NumberReturned"_s, UPnP::escapedUTF8(u"4")}}),
              UPnP::soap(service, u"Browse"_s,
                         {{u"Result"_s, UPnP::didl(nodes, u"Corvane \u2014 Den"_s, base, duration, caption, artwork)},
                          {u"NumberReturned"_s, u"4"_s}})
                  .toUtf8());
}

// A Browse answer's elements are written straight into the bytes the SOAP value carries: the
// same bytes as each element's text escaped as element text and encoded, for every ASCII character, characters
// beyond the BMP, lone halves of surrogates and dropped units in every field, in folders,
// files with and without art, caption and duration, and the live screen.
TEST(UPnPDocuments, ElementsWrittenStraightIntoTheSOAPValueAreByteExact)
{
    QString ascii;
    for (char16_t unit = 0; unit < 0x80; ++unit)
        ascii.append(QChar(unit));
    const QString odd = QChar(0xDC00) + u"caf\u00e9 \u65e5 \U0001F3AC \u07FF\u0800"_s + QChar(0xFFFE) + QChar(0xFFFF) + u"&'\"<>\t\r\n"_s
                        + QChar(0xD800);
    const auto node = [](LibraryNode::Kind kind, const QString& text, const QString& route) {
        LibraryNode node;
        node.kind = kind;
        node.id = u"item-"_s + text;
        node.parentID = u"parent-"_s + text;
        node.name = text;
        node.upnpClass = u"object.item.videoItem"_s + text;
        node.mime = u"video/mp4"_s + text;
        node.size = 9'876'543'210;
        node.route = route;
        return node;
    };
    LibraryNode top = node(LibraryNode::Kind::folder, odd, QString());
    top.id = u"0"_s;
    top.childCount = 12;
    LibraryNode plainFile = node(LibraryNode::Kind::file, u"x"_s, u"/library/x"_s);
    plainFile.mime.reset();
    plainFile.size.reset();
    const struct {
        LibraryNode node;
        UPnP::DIDLFacts facts;
    } cases[] = {
        {top, {}},
        {node(LibraryNode::Kind::folder, ascii, QString()), {}},
        {node(LibraryNode::Kind::file, ascii, u"/library/"_s + ascii), {ascii + odd, UPnP::Caption{odd, ascii}, 61.5}},
        {node(LibraryNode::Kind::file, odd, u"/library/"_s + odd), {odd, UPnP::Caption{ascii, odd}, 3725.25}},
        {node(LibraryNode::Kind::file, odd, u"/mirror/"_s + odd), {}},
        {plainFile, {std::nullopt, std::nullopt, -1.0}},
    };
    const QString name = u"Corvane \u2014 Den & <co>"_s + QChar(0xD800);
    const QString base = u"http://10.0.0.2:8765"_s;
    for (const auto& c : cases) {
        EXPECT_EQ(UPnP::didlElementUTF8(c.node, name, base, c.facts),
                  UPnP::textUTF8(UPnP::didlElement(c.node, name, base, c.facts)))
            << c.node.id.toStdString();
    }
}

TEST(UPnPDIDL, ContainersCarrySearchableAndOnlyAKnownChildCount)
{
    const QList<LibraryNode> nodes = {
        folderNode(u"0"_s, u"-1"_s, u"ignored"_s, 2),
        folderNode(u"src-1"_s, u"0"_s, u"Movies & <Shows>"_s),
        folderNode(u"item-empty"_s, u"src-1"_s, u"Empty"_s, 0),
    };
    EXPECT_EQ(UPnP::didl(nodes, u"Corvane — Desk"_s, QUrl(u"http://192.168.1.20:8765"_s), {}, {}, {}),
              didlHead
                  + u"<container id=\"0\" parentID=\"-1\" restricted=\"1\" searchable=\"0\" childCount=\"2\">"
                    "<dc:title>Corvane — Desk</dc:title><upnp:class>object.container.storageFolder</upnp:class></container>"
                    "<container id=\"src-1\" parentID=\"0\" restricted=\"1\" searchable=\"0\">"
                    "<dc:title>Movies &amp; &lt;Shows&gt;</dc:title><upnp:class>object.container.storageFolder</upnp:class></container>"
                    "<container id=\"item-empty\" parentID=\"src-1\" restricted=\"1\" searchable=\"0\" childCount=\"0\">"
                    "<dc:title>Empty</dc:title><upnp:class>object.container.storageFolder</upnp:class></container>"
                    "</DIDL-Lite>"_s);
}

TEST(UPnPDIDL, ItemsCarryArtCaptionAndResourceAskingProvidersInOrder)
{
    const QList<LibraryNode> nodes = {
        fileNode(u"item-a"_s, u"Film \"1\".mkv"_s, u"video/x-matroska"_s, 1048576,
                 u"/library/item-a/Film%20%221%22.mkv"_s),
        fileNode(u"item-b"_s, u"blob"_s, std::nullopt, std::nullopt, std::nullopt),
        fileNode(u"item-c"_s, u"Poster.jpg"_s, u"image/jpeg"_s, 0, u"/library/item-c/Poster.jpg"_s,
                 u"object.item.imageItem.photo"_s),
        fileNode(u"live-mirror-t1"_s, u"Screen"_s, u"video/mp2t"_s, 99, u"/mirror/t1/live.ts"_s,
                 u"object.item.videoItem.videoBroadcast"_s),
    };
    QStringList asked;
    const auto artwork = [&](const LibraryNode& node) -> std::optional<QString> {
        asked += u"art:"_s + node.id;
        if (node.id == u"item-a")
            return u"http://192.168.1.20:8765/artwork/x?a=1&b=2"_s;
        return node.id == u"live-mirror-t1" ? std::optional<QString>(u"http://x/"_s) : std::nullopt;
    };
    const auto subtitle = [&](const LibraryNode& node) -> std::optional<UPnP::Caption> {
        asked += u"sub:"_s + node.id;
        if (node.id == u"item-a" || node.id == u"live-mirror-t1")
            return UPnP::Caption{u"http://192.168.1.20:8765/subtitles/item-a/s.srt"_s, u"srt"_s};
        return std::nullopt;
    };
    const auto duration = [&](const LibraryNode& node) -> std::optional<double> {
        asked += u"dur:"_s + node.id;
        if (node.id == u"item-a")
            return 5025.5;
        if (node.id == u"item-c")
            return 0.0; // no duration text for zero
        return std::nullopt;
    };
    const QString text =
        UPnP::didl(nodes, u"Root"_s, QUrl(u"http://192.168.1.20:8765"_s), duration, subtitle, artwork);
    EXPECT_EQ(text,
              didlHead
                  + u"<item id=\"item-a\" parentID=\"src-1\" restricted=\"1\">"
                    "<dc:title>Film &quot;1&quot;.mkv</dc:title><upnp:class>object.item.videoItem</upnp:class>"
                    "<upnp:albumArtURI>http://192.168.1.20:8765/artwork/x?a=1&amp;b=2</upnp:albumArtURI>"
                    "<sec:CaptionInfoEx sec:type=\"srt\">http://192.168.1.20:8765/subtitles/item-a/s.srt</sec:CaptionInfoEx>"
                    "<res protocolInfo=\"http-get:*:video/x-matroska:DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
                    "DLNA.ORG_FLAGS=01700000000000000000000000000000\" size=\"1048576\" duration=\"1:23:45.500\">"
                    "http://192.168.1.20:8765/library/item-a/Film%20%221%22.mkv</res></item>"
                    "<item id=\"item-b\" parentID=\"src-1\" restricted=\"1\">"
                    "<dc:title>blob</dc:title><upnp:class>object.item.videoItem</upnp:class>"
                    "<res protocolInfo=\"http-get:*:application/octet-stream:DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
                    "DLNA.ORG_FLAGS=01700000000000000000000000000000\" size=\"0\">http://192.168.1.20:8765</res></item>"
                    "<item id=\"item-c\" parentID=\"src-1\" restricted=\"1\">"
                    "<dc:title>Poster.jpg</dc:title><upnp:class>object.item.imageItem.photo</upnp:class>"
                    "<res protocolInfo=\"http-get:*:image/jpeg:DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
                    "DLNA.ORG_FLAGS=00f00000000000000000000000000000\" size=\"0\">"
                    "http://192.168.1.20:8765/library/item-c/Poster.jpg</res></item>"
                    "<item id=\"live-mirror-t1\" parentID=\"src-1\" restricted=\"1\">"
                    "<dc:title>Screen</dc:title><upnp:class>object.item.videoItem.videoBroadcast</upnp:class>"
                    "<res protocolInfo=\"http-get:*:video/mp2t:*\">http://192.168.1.20:8765/mirror/t1/live.ts</res></item>"
                    "</DIDL-Lite>"_s);
    // Art, caption, duration per item; never for the live screen.
    EXPECT_EQ(asked, (QStringList{u"art:item-a"_s, u"sub:item-a"_s, u"dur:item-a"_s, u"art:item-b"_s, u"sub:item-b"_s,
                                  u"dur:item-b"_s, u"art:item-c"_s, u"sub:item-c"_s, u"dur:item-c"_s}));
}

TEST(UPnPDIDL, CaptionOfASubtitleFile)
{
    MediaSubtitle subtitle;
    subtitle.id = u"item-sub"_s;
    subtitle.mediaID = u"item-film"_s;
    subtitle.name = u"Film (2019).EN.SRT"_s;
    subtitle.revision = u"item-rev"_s;
    const UPnP::Caption caption = UPnP::caption(subtitle, QUrl(u"http://[fe80::1]:8765"_s));
    EXPECT_EQ(caption.url, u"http://[fe80::1]:8765/subtitle/item-film/item-sub/item-rev/Film%20%282019%29.EN.SRT"_s);
    EXPECT_EQ(caption.type, u"srt"_s);
}

TEST(UPnPDIDL, DurationTextOnlyForSensibleLengths)
{
    const struct {
        double seconds;
        std::optional<QString> text;
    } cases[] = {
        {5025.5, u"1:23:45.500"_s},
        {59.9996, u"0:01:00.000"_s},
        {90061.25, u"25:01:01.250"_s},
        {0.0004, u"0:00:00.000"_s},
        {0.0005, u"0:00:00.001"_s},
        {315359999.0, u"87599:59:59.000"_s},
        {0.0, std::nullopt},
        {-1.0, std::nullopt},
        {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
        {315360000.0, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UPnP::duration(c.seconds), c.text) << c.seconds;
}

TEST(UPnPDIDL, ContentFeaturesFollowSeekConversionAndImageFlags)
{
    EXPECT_EQ(UPnP::contentFeatures(u"video/mp4"_s, true, false),
              u"DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000"_s);
    EXPECT_EQ(UPnP::contentFeatures(u"image/jpeg"_s, false, false),
              u"DLNA.ORG_OP=00;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00f00000000000000000000000000000"_s);
    EXPECT_EQ(UPnP::contentFeatures(u"audio/mpeg"_s, false, true),
              u"DLNA.ORG_OP=00;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01700000000000000000000000000000"_s);
    // The image test is case-sensitive.
    EXPECT_EQ(UPnP::contentFeatures(u"Image/png"_s, true, true),
              u"DLNA.ORG_OP=01;DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01700000000000000000000000000000"_s);
}

TEST(UPnPProtocolInfo, ListIsSortedAndFreeOfDuplicates)
{
    EXPECT_EQ(UPnP::protocolInfoList({u"video/mp4"_s, u"audio/aac"_s, u"video/mp4"_s, u"image/*"_s}),
              u"http-get:*:audio/aac:*,http-get:*:image/*:*,http-get:*:video/mp4:*"_s);
    EXPECT_EQ(UPnP::protocolInfoList({}), QString());
}

TEST(UPnPProtocolInfo, SourceProtocolInfoListsLibrarySubtitleAndGenericTypes)
{
    // The library's 33 distinct media types, the two subtitle types and six generic ones.
    EXPECT_EQ(UPnP::sourceProtocolInfo(),
              u"http-get:*:application/mxf:*,"
        "http-get:*:application/octet-stream:*,"
        "http-get:*:application/vnd.apple.mpegurl:*,"
        "http-get:*:application/x-subrip:*,"
        "http-get:*:audio/*:*,"
        "http-get:*:audio/aac:*,"
        "http-get:*:audio/ac3:*,"
        "http-get:*:audio/aiff:*,"
        "http-get:*:audio/flac:*,"
        "http-get:*:audio/mp4:*,"
        "http-get:*:audio/mpeg:*,"
        "http-get:*:audio/ogg:*,"
        "http-get:*:audio/vnd.dts:*,"
        "http-get:*:audio/wav:*,"
        "http-get:*:audio/x-ape:*,"
        "http-get:*:audio/x-matroska:*,"
        "http-get:*:audio/x-mpegurl:*,"
        "http-get:*:audio/x-ms-wma:*,"
        "http-get:*:image/*:*,"
        "http-get:*:image/avif:*,"
        "http-get:*:image/bmp:*,"
        "http-get:*:image/gif:*,"
        "http-get:*:image/heic:*,"
        "http-get:*:image/heif:*,"
        "http-get:*:image/jpeg:*,"
        "http-get:*:image/png:*,"
        "http-get:*:image/tiff:*,"
        "http-get:*:image/webp:*,"
        "http-get:*:text/vtt:*,"
        "http-get:*:video/*:*,"
        "http-get:*:video/3gpp:*,"
        "http-get:*:video/mp2t:*,"
        "http-get:*:video/mp4:*,"
        "http-get:*:video/mpeg:*,"
        "http-get:*:video/ogg:*,"
        "http-get:*:video/quicktime:*,"
        "http-get:*:video/webm:*,"
        "http-get:*:video/x-flv:*,"
        "http-get:*:video/x-matroska:*,"
        "http-get:*:video/x-ms-wmv:*,"
        "http-get:*:video/x-msvideo:*"_s);
    EXPECT_EQ(&UPnP::sourceProtocolInfo(), &UPnP::sourceProtocolInfo());
}
