#pragma once

#include <QByteArrayView>
#include <QHash>
#include <QString>
#include <QStringList>

namespace corvane {

// Reads the few arguments the control handler needs out of an incoming SOAP body. Outside
// input: the body is refused before parsing when it is too large, not UTF-8, or carries a
// document-type or entity declaration, and while parsing when it nests too deep, holds too
// much text in one element or names a collected argument twice. The envelope itself is not
// validated: a collected element counts wherever it stands, and only the text after its last
// child element counts.
class SOAPFields {
public:
    using Values = QHash<QString, QString>;

    static constexpr qsizetype maximumBodyBytes = 262144;
    static constexpr int maximumDepth = 16;
    static constexpr qsizetype maximumTextBytes = 16384;

    // The element names that are collected (by local name, namespace prefix dropped).
    static const QStringList& collectedNames();

    // The collected fields, each trimmed of surrounding white space. Throws
    // Failure<StreamingError> (invalidRequest) for every refusal.
    static Values parse(QByteArrayView body);
};

} // namespace corvane
