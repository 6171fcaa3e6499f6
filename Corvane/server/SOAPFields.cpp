#include "Corvane/server/SOAPFields.h"

#include "Corvane/common/Error.h"
#include "Corvane/server/net/HTTPText.h"
#include "Corvane/server/net/StreamingError.h"

#include <QXmlStreamReader>

namespace corvane {

using namespace Qt::Literals::StringLiterals;

namespace {

[[noreturn]] void refuse()
{
    fail(StreamingError(StreamingError::invalidRequest));
}

} // namespace

const QStringList& SOAPFields::collectedNames()
{
    static const QStringList names{u"ObjectID"_s,      u"BrowseFlag"_s,   u"Filter"_s,      u"StartingIndex"_s,
                                   u"RequestedCount"_s, u"SortCriteria"_s, u"ConnectionID"_s};
    return names;
}

SOAPFields::Values SOAPFields::parse(QByteArrayView body)
{
    if (body.size() > maximumBodyBytes || !http::isValidUTF8(body))
        refuse();
    // Declarations never reach the parser, so no entity can be declared, expanded or loaded.
    // Their markup is ASCII (and case-sensitive to the parser): looked for in the bytes, in
    // any case.
    const QLatin1StringView bytes(body.data(), body.size());
    if (bytes.contains("<!DOCTYPE"_L1, Qt::CaseInsensitive) || bytes.contains("<!ENTITY"_L1, Qt::CaseInsensitive))
        refuse();
    const QString text = QString::fromUtf8(body);

    // Reading from the decoded text: an encoding named in the XML declaration cannot make the
    // parser read the bytes as anything but the UTF-8 they were checked to be.
    QXmlStreamReader reader(text);
    reader.setNamespaceProcessing(true);
    Values values;
    int depth = 0;
    QString collected;
    qsizetype collectedBytes = 0;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            if (++depth > maximumDepth)
                refuse();
            collected.clear();
            collectedBytes = 0;
            break;
        case QXmlStreamReader::Characters: {
            // CDATA arrives here too; it is part of the checked UTF-8 text.
            const QStringView chunk = reader.text();
            collectedBytes += chunk.toUtf8().size();
            if (collectedBytes > maximumTextBytes)
                refuse();
            collected.append(chunk);
            break;
        }
        case QXmlStreamReader::EndElement: {
            const QString name = reader.name().toString();
            if (collectedNames().contains(name)) {
                if (values.contains(name))
                    refuse();
                values.insert(name, collected.trimmed());
            }
            --depth;
            collected.clear();
            collectedBytes = 0;
            break;
        }
        case QXmlStreamReader::DTD:
        case QXmlStreamReader::EntityReference:
            refuse(); // unreachable after the text check above; refused all the same
        default:
            break;
        }
    }
    if (reader.hasError())
        refuse();
    return values;
}

} // namespace corvane
