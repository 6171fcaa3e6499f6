#include "maker-framework/VossikXMLReader.h"

#include "maker-framework/VossikError.h"

#include <QStringDecoder>
#include <QXmlStreamReader>

#include <algorithm>
#include <optional>

namespace vossik {
namespace {

bool isBlank(QStringView text)
{
    for (const QChar c : text)
        if (!c.isSpace())
            return false;
    return true;
}

// Builds the tree from the parser's events; `bad` is set by any rule the document breaks.
class TreeBuilder {
public:
    TreeBuilder(bool strict, const QSet<QString>& plainContentFields)
        : m_strict(strict), m_plainContentFields(plainContentFields)
    {
    }

    bool bad() const { return m_bad; }
    bool complete() const { return !m_bad && m_stack.isEmpty() && m_root.has_value(); }
    VossikXMLNode takeRoot() { return std::move(*m_root); }

    // Each returns false when the parse must stop at once.
    bool startElement(const QString& name, const QXmlStreamAttributes& attributes)
    {
        ++m_count;
        if (m_stack.size() >= VossikXMLReader::maximumDepth || m_count > VossikXMLReader::maximumElements)
            return abort();
        VossikXMLNode node;
        node.name = name;
        for (const QXmlStreamAttribute& attribute : attributes)
            node.attributes.insert(attribute.qualifiedName().toString(), attribute.value().toString());
        m_stack.append(std::move(node));
        return true;
    }

    bool characters(QStringView text, bool cdata)
    {
        if (cdata && m_strict)
            return abort();
        if (m_stack.isEmpty()) {
            // Stray text outside the root fails the parse at its end, without stopping it.
            if (!isBlank(text))
                m_bad = true;
            return true;
        }
        m_stack.last().text += text;
        return true;
    }

    bool comment()
    {
        if (m_strict && !m_stack.isEmpty())
            return abort();
        return true;
    }

    bool endElement()
    {
        if (m_stack.isEmpty()) {
            m_bad = true;
            return true;
        }
        VossikXMLNode node = m_stack.takeLast();
        if (m_stack.isEmpty()) {
            if (m_root)
                m_bad = true; // a second root
            m_root = std::move(node);
            return true;
        }
        if (insidePlainContent()) {
            const QString lower = node.name.toLower();
            if (lower != QLatin1String("script") && lower != QLatin1String("style")) {
                m_stack.last().text += node.text;
                m_stack.last().text += QLatin1Char('\n');
            }
            return true;
        }
        m_stack.last().children.append(std::move(node));
        return true;
    }

private:
    bool abort()
    {
        m_bad = true;
        return false;
    }

    bool insidePlainContent() const
    {
        if (m_plainContentFields.isEmpty())
            return false;
        for (const VossikXMLNode& open : m_stack)
            if (m_plainContentFields.contains(open.name.toLower()))
                return true;
        return false;
    }

    const bool m_strict;
    const QSet<QString>& m_plainContentFields;
    QList<VossikXMLNode> m_stack; // open elements, outermost first
    std::optional<VossikXMLNode> m_root;
    bool m_bad = false;
    int m_count = 0;
};

VossikError invalidDocument()
{
    return VossikError::invalid(QStringLiteral("The XML response is invalid."));
}

VossikError unverified()
{
    return VossikError::invalid(QStringLiteral("The XML response could not be verified."));
}

// The checks made before any parsing, over the bytes: they throw the same error whatever
// the parse would find.
bool decodesAsUtf8(const QByteArray& data)
{
    // One decoder over the whole document, a piece at a time into one small buffer, so the
    // rule is the decoder's own (a sequence cut short at the very end is held, not refused).
    QStringDecoder utf8(QStringDecoder::Utf8);
    constexpr qsizetype piece = VossikXMLReader::defaultPieceBytes;
    QString buffer(utf8.requiredSpace(piece), Qt::Uninitialized);
    for (qsizetype at = 0; at < data.size() && !utf8.hasError(); at += piece)
        utf8.appendToBuffer(buffer.data(), QByteArrayView(data).sliced(at, std::min(piece, data.size() - at)));
    return !utf8.hasError();
}

bool holdsDeclaration(const QByteArray& data)
{
    // Both names start with "<!", which are written as themselves in the text (no other
    // character folds to them, and UTF-8 never uses their bytes inside a sequence), so only the
    // few characters after each "<!" need comparing, case-insensitively as text.
    for (qsizetype at = data.indexOf("<!"); at >= 0; at = data.indexOf("<!", at + 2)) {
        // The window starts at "<", so it decodes as the same characters as the whole document
        // does there; an initial byte-order mark inside it is a character like any other.
        QStringDecoder window(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
        const QString next = window.decode(QByteArrayView(data).sliced(at, std::min<qsizetype>(40, data.size() - at)));
        if (next.startsWith(QLatin1String("<!doctype"), Qt::CaseInsensitive)
            || next.startsWith(QLatin1String("<!entity"), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

// What a parse of the text, handed to the reader `pieceBytes` at a time, ends with.
struct Outcome {
    bool verified = false;
    bool sawEverything = true; // false when the reader ended the document before the last piece
};

Outcome read(const QByteArray& data, qsizetype pieceBytes, TreeBuilder& tree)
{
    // The reader is given decoded text, so an encoding declaration cannot change how the bytes
    // are read; it never loads anything from outside the document. Feeding it small pieces keeps
    // its buffers small: a whole document's worth of fresh memory costs more than the parse.
    QXmlStreamReader xml;
    xml.setNamespaceProcessing(false);
    QStringDecoder utf8(QStringDecoder::Utf8);
    qsizetype fed = 0;
    bool running = true;
    while (running) {
        switch (xml.readNext()) {
        case QXmlStreamReader::StartElement:
            running = tree.startElement(xml.qualifiedName().toString(), xml.attributes());
            break;
        case QXmlStreamReader::EndElement:
            running = tree.endElement();
            break;
        case QXmlStreamReader::Characters:
            running = tree.characters(xml.text(), xml.isCDATA());
            break;
        case QXmlStreamReader::Comment:
            running = tree.comment();
            break;
        case QXmlStreamReader::EndDocument:
            // The reader ends the document where its input runs out after the root element, so
            // it must have been given everything by then.
            if (fed < data.size())
                return {false, false};
            return {tree.complete(), true};
        case QXmlStreamReader::Invalid:
            if (xml.error() == QXmlStreamReader::PrematureEndOfDocumentError && fed < data.size()) {
                // A piece ends just after a ">": the reader misses a "]]>" in text that is split
                // between two pieces, while it completes a token cut after its end as it should.
                const qsizetype close = data.indexOf('>', std::min(fed + pieceBytes, data.size()) - 1);
                const qsizetype end = close < 0 ? data.size() : close + 1;
                xml.addData(utf8.decode(QByteArrayView(data).sliced(fed, end - fed)));
                fed = end;
            } else {
                running = false;
            }
            break;
        case QXmlStreamReader::DTD:
        case QXmlStreamReader::EntityReference:
            running = false;
            break;
        default: // document start, processing instructions
            break;
        }
    }
    return {};
}

} // namespace

VossikXMLNode VossikXMLReader::parse(const QByteArray& data, qint64 limit, bool strict,
                                     const QSet<QString>& plainContentFields, qsizetype pieceBytes)
{
    if (data.isEmpty() || data.size() > limit || !decodesAsUtf8(data))
        throw invalidDocument();
    // Refused anywhere, even inside text or comments, so no declaration reaches the parser.
    if (holdsDeclaration(data))
        throw invalidDocument();

    std::optional<TreeBuilder> tree(std::in_place, strict, plainContentFields);
    Outcome outcome = read(data, std::max<qsizetype>(pieceBytes, 1), *tree);
    if (!outcome.sawEverything) {
        // A piece ended just after the root element: only the whole text can say what follows.
        tree.emplace(strict, plainContentFields);
        outcome = read(data, data.size(), *tree);
    }
    if (!outcome.verified)
        throw unverified();
    return tree->takeRoot();
}

} // namespace vossik
