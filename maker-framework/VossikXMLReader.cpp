#include "maker-framework/VossikXMLReader.h"

#include "maker-framework/VossikError.h"

#include <QStringDecoder>
#include <QXmlStreamReader>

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

} // namespace

VossikXMLNode VossikXMLReader::parse(const QByteArray& data, qint64 limit, bool strict,
                                     const QSet<QString>& plainContentFields)
{
    if (data.isEmpty() || data.size() > limit)
        throw invalidDocument();
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString text = utf8.decode(data);
    if (utf8.hasError())
        throw invalidDocument();
    // Refused anywhere, even inside text or comments, so no declaration reaches the parser.
    if (text.contains(QLatin1String("<!doctype"), Qt::CaseInsensitive)
        || text.contains(QLatin1String("<!entity"), Qt::CaseInsensitive))
        throw invalidDocument();

    // The reader is given the decoded text, so an encoding declaration cannot change how
    // the bytes are read; it never loads anything from outside the document.
    QXmlStreamReader xml(text);
    xml.setNamespaceProcessing(false);
    TreeBuilder tree(strict, plainContentFields);
    bool running = true;
    while (running && !xml.atEnd()) {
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
        case QXmlStreamReader::DTD:
        case QXmlStreamReader::EntityReference:
        case QXmlStreamReader::Invalid:
            running = false;
            break;
        default: // document start and end, processing instructions
            break;
        }
    }
    if (!running || xml.hasError() || !tree.complete())
        throw unverified();
    return tree.takeRoot();
}

} // namespace vossik
