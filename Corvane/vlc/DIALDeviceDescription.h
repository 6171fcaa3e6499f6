#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QStringView>

namespace corvane {

// Reads the UPnP device description a DIAL device serves at the LOCATION of its search
// answer: keeps the friendly name, model name and manufacturer of the top-level device and
// decides whether the device is a Fire TV. One object per document, fed by one read and
// then discarded. Used only by the Fire TV search, which refuses documents with a document
// type or entity declarations before they get here.
class DIALDeviceDescription {
public:
    static constexpr int maximumDepth = 32;
    static constexpr int maximumValueLength = 256; // in code points

    // Runs an event-driven XML reader (namespaces processed, so prefixes do not matter; no
    // external entities) over the document, calling the element and text handlers below.
    // False when the document is not well-formed or the reading was aborted.
    bool read(const QByteArray& document);

    // The reader's callbacks. Element names are local names. startElement answers false to
    // abort the reading (nesting deeper than 32 elements).
    bool startElement(QStringView name);
    void characters(QStringView text);
    void cdata(const QByteArray& block);
    void endElement(QStringView name);

    // The kept values, by element name ("friendlyName", "modelName", "manufacturer"): text on
    // one line with single spaces; only non-empty values are present.
    const QHash<QString, QString>& fields() const { return m_fields; }
    QString field(const QString& name) const { return m_fields.value(name); }

    bool isFireTV() const;

private:
    QHash<QString, QString> m_fields;
    QStringList m_path;
    QString m_value;
    int m_valueLength = 0; // code points in m_value
};

} // namespace corvane
