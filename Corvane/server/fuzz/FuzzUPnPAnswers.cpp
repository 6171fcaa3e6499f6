// libFuzzer target: the escaping of the UPnP answers. Names, ids, types and URLs made from the
// fuzzer's bytes go into a DIDL-Lite document, which goes as the Result of a Browse answer, and
// into a fault; every document must parse as XML and give each text back as written (see
// xmlText), the DIDL-Lite document whole as the Result's text.
#include "FuzzText.h"

#include "Corvane/server/UPnP.h"

#include <QXmlStreamReader>

#include <optional>

using namespace corvane;
using fuzzing::check;
using fuzzing::xmlText;

namespace {

struct Entry {
    QString tag;
    QString id;
    QString parentID;
    QString title;
    QString upnpClass;
    std::optional<QString> art;
    std::optional<QString> captionType;
    std::optional<QString> captionURL;
    std::optional<QString> protocolInfo;
    std::optional<QString> res;

    bool operator==(const Entry&) const = default;
};

// Reads the parsed DIDL-Lite back into entries; traps on any XML error.
QList<Entry> readDIDL(const QString& document)
{
    QXmlStreamReader reader(document);
    reader.setNamespaceProcessing(true);
    QList<Entry> entries;
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QStringView name = reader.name();
        if (name == u"container" || name == u"item") {
            Entry entry;
            entry.tag = name.toString();
            entry.id = reader.attributes().value(QStringLiteral("id")).toString();
            entry.parentID = reader.attributes().value(QStringLiteral("parentID")).toString();
            entries.append(entry);
        } else if (entries.isEmpty()) {
            continue;
        } else if (name == u"title") {
            entries.last().title = reader.readElementText();
        } else if (name == u"class") {
            entries.last().upnpClass = reader.readElementText();
        } else if (name == u"albumArtURI") {
            entries.last().art = reader.readElementText();
        } else if (name == u"CaptionInfoEx") {
            entries.last().captionType = reader.attributes()
                                          .value(QString::fromLatin1(UPnP::captionNamespace), QStringLiteral("type"))
                                          .toString();
            entries.last().captionURL = reader.readElementText();
        } else if (name == u"res") {
            entries.last().protocolInfo = reader.attributes().value(QStringLiteral("protocolInfo")).toString();
            entries.last().res = reader.readElementText();
        }
    }
    check(!reader.hasError());
    return entries;
}

// The text of every element with one of `names` (local names), in document order.
QStringList elementTexts(const QString& document, const QStringList& names)
{
    QXmlStreamReader reader(document);
    reader.setNamespaceProcessing(true);
    QStringList texts;
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement && names.contains(reader.name().toString()))
            texts.append(reader.readElementText());
    }
    check(!reader.hasError());
    return texts;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const QUrl base(QStringLiteral("http://10.203.0.1:8200"));
    const QString rootName = fuzzing::text(input, 64);
    struct Extras {
        std::optional<QString> art;
        std::optional<UPnP::Caption> caption;
        std::optional<double> seconds;
    };
    QList<LibraryNode> nodes;
    QList<Extras> extras;
    const int count = input.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < count; ++i) {
        LibraryNode node;
        node.id = input.ConsumeBool() ? QStringLiteral("0") : fuzzing::text(input, 32);
        node.parentID = fuzzing::text(input, 32);
        node.name = fuzzing::text(input, 128);
        node.kind = input.ConsumeBool() ? LibraryNode::Kind::folder : LibraryNode::Kind::file;
        node.upnpClass = fuzzing::text(input, 32);
        if (input.ConsumeBool())
            node.mime = fuzzing::text(input, 32);
        if (input.ConsumeBool())
            node.childCount = input.ConsumeIntegral<int>();
        node.size = input.ConsumeIntegral<qint64>();
        const std::uint8_t routeKind = input.ConsumeIntegralInRange(0, 2);
        node.route = (routeKind == 0 ? QStringLiteral("/mirror/") : QString()) + fuzzing::text(input, 64);
        Extras extra;
        if (input.ConsumeBool())
            extra.art = fuzzing::text(input, 64);
        if (input.ConsumeBool())
            extra.caption = UPnP::Caption {fuzzing::text(input, 64), fuzzing::text(input, 8)};
        if (input.ConsumeBool())
            extra.seconds = input.ConsumeFloatingPoint<double>();
        nodes.append(node);
        extras.append(extra);
    }
    const auto extraOf = [&](const LibraryNode& node) -> const Extras& {
        const qsizetype index = nodes.indexOf(node);
        check(index >= 0);
        return extras[index];
    };
    const QString didl = UPnP::didl(
        nodes, rootName, base, [&](const LibraryNode& node) { return extraOf(node).seconds; },
        [&](const LibraryNode& node) { return extraOf(node).caption; },
        [&](const LibraryNode& node) { return extraOf(node).art; });

    QList<Entry> expected;
    const QString prefix = base.toString(QUrl::FullyEncoded);
    for (qsizetype i = 0; i < nodes.size(); ++i) {
        const LibraryNode& node = nodes[i];
        const Extras& extra = extras[nodes.indexOf(node)]; // equal nodes share the first one's facts
        Entry entry;
        const bool folder = node.kind == LibraryNode::Kind::folder;
        entry.tag = folder ? QStringLiteral("container") : QStringLiteral("item");
        entry.id = xmlText(node.id);
        entry.parentID = xmlText(node.parentID);
        entry.title = xmlText(node.id == u"0" ? rootName : node.name);
        entry.upnpClass = xmlText(node.upnpClass);
        if (!folder) {
            const QString mime = node.mime.value_or(QStringLiteral("application/octet-stream"));
            const bool mirror = node.route->startsWith(u"/mirror/");
            if (!mirror) {
                entry.art = extra.art ? std::optional(xmlText(*extra.art)) : std::nullopt;
                if (extra.caption) {
                    entry.captionType = xmlText(extra.caption->type);
                    entry.captionURL = xmlText(extra.caption->url);
                }
            }
            entry.protocolInfo = xmlText(QStringLiteral("http-get:*:") + mime + u':'
                                         + (mirror ? QStringLiteral("*") : UPnP::contentFeatures(mime, true, false)));
            entry.res = xmlText(prefix + *node.route);
        }
        expected.append(entry);
    }
    check(readDIDL(didl) == expected);

    // The same document as the Result of a Browse answer: escaped once more, read back whole.
    const QString answer = UPnP::soap(QLatin1StringView(UPnP::contentDirectoryType), QStringLiteral("Browse"),
                                      {{QStringLiteral("Result"), didl},
                                       {QStringLiteral("NumberReturned"), QString::number(nodes.size())},
                                       {QStringLiteral("TotalMatches"), QString::number(nodes.size())},
                                       {QStringLiteral("UpdateID"), QStringLiteral("1")}});
    check(elementTexts(answer, {QStringLiteral("Result")}) == QStringList {didl});

    const QString description = fuzzing::text(input, 128);
    const QString fault = UPnP::fault(input.ConsumeIntegral<int>(), description);
    check(elementTexts(fault, {QStringLiteral("errorDescription")}) == QStringList {xmlText(description)});
    return 0;
}
