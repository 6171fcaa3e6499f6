#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

namespace vossik {

// One element of a parsed maker feed.
struct VossikXMLNode {
    QString name;                   // as written (namespaces are not processed)
    QMap<QString, QString> attributes;
    QString text;                   // character data directly inside, in document order, untrimmed
    QList<VossikXMLNode> children;  // child elements in order (none inside a plain-content field)

    friend bool operator==(const VossikXMLNode&, const VossikXMLNode&) = default;
};

// Reads the maker's small XML replies under hard limits: a byte cap, at most 4096 elements,
// nesting at most 16 deep, no document type or entity declarations, one root element and no
// stray text. Inside plain-content fields child markup is flattened into text and script
// and style elements are dropped. Strict mode also refuses CDATA sections and comments
// inside elements. Each parse is independent, so parses may run on any thread at once.
class VossikXMLReader {
public:
    static constexpr int maximumElements = 4096;
    static constexpr int maximumDepth = 16;

    // Throws VossikError::invalid: "The XML response is invalid." (empty, over `limit`
    // bytes, not UTF-8, a declaration) or "The XML response could not be verified."
    // (everything the parse itself finds). `plainContentFields` holds lower-case names.
    // The text reaches the underlying reader in pieces of at least `pieceBytes`, each ending
    // after a ">"; the result never depends on their size (the tests and the fuzzer hold parses
    // in small pieces to whole ones).
    static VossikXMLNode parse(const QByteArray& data, qint64 limit, bool strict,
                               const QSet<QString>& plainContentFields = {}, qsizetype pieceBytes = defaultPieceBytes);

    static constexpr qsizetype defaultPieceBytes = 16 * 1024;
};

} // namespace vossik
