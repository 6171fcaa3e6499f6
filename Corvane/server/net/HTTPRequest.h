#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QMap>
#include <QSet>
#include <QString>

namespace corvane {

// One HTTP/1.x request head, parsed and checked strictly.
struct HTTPRequest {
    HTTPRequest() = default;
    // Parses a request head: the bytes before the blank line that ends it. Throws
    // Failure<StreamingError> (invalidRequest) when any rule fails; which one is not said.
    explicit HTTPRequest(QByteArrayView header);

    // The field names that may occur more than once; their values are joined with ", ".
    static const QSet<QString>& listFields();

    // The value of a field by its lower-case name, empty when absent.
    QString header(const QString& lowerCaseName) const { return headers.value(lowerCaseName); }
    bool hasHeader(const QString& lowerCaseName) const { return headers.contains(lowerCaseName); }

    QString method;                 // as sent, case kept
    QString target;                 // as sent, query included, not decoded
    QString path;                   // the target before "?", percent-decoded
    QMap<QString, QString> headers; // lower-case names; values trimmed of spaces and tabs
    qint64 contentLength = 0;       // "content-length", 0 when absent (at most 256 KiB)
    QByteArray body;                // filled by the connection reader, empty after parsing
};

} // namespace corvane
