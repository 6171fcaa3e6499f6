#include "Corvane/server/net/HTTPRequest.h"

#include "Corvane/common/Error.h"
#include "Corvane/server/net/HTTPText.h"
#include "Corvane/server/net/StreamingError.h"

#include <QList>

namespace corvane {
namespace {

constexpr qsizetype maximumHeadLength = 32768;
constexpr qsizetype maximumTargetLength = 8192;
constexpr qint64 maximumContentLength = 262144;

[[noreturn]] void invalid()
{
    fail(StreamingError(StreamingError::invalidRequest));
}

bool isToken(QByteArrayView text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        if (!http::isTokenCharacter(c))
            return false;
    }
    return true;
}

// A field value may hold tabs and bytes from 0x80 on, but no other control character.
bool isFieldValue(QByteArrayView value)
{
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F)
            return false;
    }
    return true;
}

bool isTarget(QByteArrayView target)
{
    if (!target.startsWith('/') || target.size() > maximumTargetLength)
        return false;
    for (const char c : target) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x21 || byte == 0x7F)
            return false;
    }
    return true;
}

// Percent-decodes `encoded`; nothing for a malformed escape, a result that is not UTF-8
// or a decoded NUL.
std::optional<QByteArray> percentDecoded(QByteArrayView encoded)
{
    QByteArray decoded;
    decoded.reserve(encoded.size());
    for (qsizetype i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%') {
            decoded.append(encoded[i]);
            continue;
        }
        if (i + 2 >= encoded.size())
            return std::nullopt;
        const int high = http::hexValue(encoded[i + 1]);
        const int low = http::hexValue(encoded[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        decoded.append(char(high * 16 + low));
        i += 2;
    }
    if (decoded.contains('\0') || !http::isValidUTF8(decoded))
        return std::nullopt;
    return decoded;
}

bool hasDotDotSegment(QByteArrayView path)
{
    qsizetype start = 0;
    while (start <= path.size()) {
        qsizetype end = path.indexOf('/', start);
        if (end < 0)
            end = path.size();
        if (path.sliced(start, end - start) == "..")
            return true;
        start = end + 1;
    }
    return false;
}

QByteArrayView trimmed(QByteArrayView text)
{
    qsizetype first = 0;
    qsizetype last = text.size();
    while (first < last && (text[first] == ' ' || text[first] == '\t'))
        ++first;
    while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t'))
        --last;
    return text.sliced(first, last - first);
}

// Splits at every occurrence of `separator`, keeping empty pieces.
QList<QByteArrayView> splitKeepingEmpty(QByteArrayView text, QByteArrayView separator)
{
    QList<QByteArrayView> pieces;
    qsizetype start = 0;
    for (;;) {
        const qsizetype found = text.indexOf(separator, start);
        if (found < 0) {
            pieces.append(text.sliced(start));
            return pieces;
        }
        pieces.append(text.sliced(start, found - start));
        start = found + separator.size();
    }
}

} // namespace

const QSet<QString>& HTTPRequest::listFields()
{
    static const QSet<QString> fields{
        QStringLiteral("accept"),        QStringLiteral("accept-charset"), QStringLiteral("accept-encoding"),
        QStringLiteral("accept-language"), QStringLiteral("cache-control"), QStringLiteral("connection"),
        QStringLiteral("if-match"),      QStringLiteral("if-none-match"),  QStringLiteral("pragma"),
        QStringLiteral("te"),            QStringLiteral("trailer"),        QStringLiteral("upgrade"),
        QStringLiteral("via"),
    };
    return fields;
}

HTTPRequest::HTTPRequest(QByteArrayView header)
{
    if (header.size() > maximumHeadLength || header.contains('\0') || !http::isValidUTF8(header))
        invalid();

    const QList<QByteArrayView> lines = splitKeepingEmpty(header, "\r\n");
    const QList<QByteArrayView> requestLine = splitKeepingEmpty(lines.front(), " ");
    if (requestLine.size() != 3)
        invalid();
    const QByteArrayView methodText = requestLine[0];
    const QByteArrayView targetText = requestLine[1];
    const QByteArrayView version = requestLine[2];
    if (version != "HTTP/1.0" && version != "HTTP/1.1")
        invalid();
    if (!isToken(methodText) || !isTarget(targetText))
        invalid();
    const qsizetype query = targetText.indexOf('?');
    const std::optional<QByteArray> decodedPath = percentDecoded(query < 0 ? targetText : targetText.first(query));
    if (!decodedPath || hasDotDotSegment(*decodedPath))
        invalid();

    QMap<QString, QString> fields;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArrayView line = lines[i];
        if (line.isEmpty())
            continue;
        if (line.front() == ' ' || line.front() == '\t')
            invalid();
        const qsizetype colon = line.indexOf(':');
        if (colon < 0)
            invalid();
        const QByteArrayView nameText = line.first(colon);
        const QByteArrayView value = trimmed(line.sliced(colon + 1));
        if (!isToken(nameText) || !isFieldValue(value))
            invalid();
        const QString name = QString::fromLatin1(nameText.toByteArray().toLower());
        const QString text = QString::fromUtf8(value);
        const auto existing = fields.find(name);
        if (existing == fields.end())
            fields.insert(name, text);
        else if (listFields().contains(name))
            *existing += QStringLiteral(", ") + text;
        else
            invalid();
    }

    if (version == "HTTP/1.1" && fields.value(QStringLiteral("host")).isEmpty())
        invalid();
    if (fields.contains(QStringLiteral("transfer-encoding")))
        invalid();
    qint64 length = 0;
    if (const auto found = fields.constFind(QStringLiteral("content-length")); found != fields.cend()) {
        const std::optional<qint64> value = http::decimalInt64(*found);
        if (!value || *value > maximumContentLength)
            invalid();
        length = *value;
    }

    method = QString::fromLatin1(methodText);
    target = QString::fromUtf8(targetText);
    path = QString::fromUtf8(*decodedPath);
    headers = std::move(fields);
    contentLength = length;
}

} // namespace corvane
