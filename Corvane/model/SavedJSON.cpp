#include "Corvane/model/SavedJSON.h"

#include "Corvane/common/Error.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <cmath>
#include <limits>

namespace corvane {

QString sentence(SavedDataError error)
{
    switch (error) {
    case SavedDataError::unreadable:
        return QStringLiteral("The data couldn't be read because it isn't in the correct format.");
    case SavedDataError::unwritable:
        return QStringLiteral("The data couldn't be written because it isn't in the correct format.");
    }
    return {};
}

qsizetype utf8Length(const QString& text)
{
    qsizetype length = 0;
    const qsizetype count = text.size();
    const QChar* characters = text.constData();
    for (qsizetype i = 0; i < count; ++i) {
        const char16_t unit = characters[i].unicode();
        if (unit < 0x80) {
            length += 1;
        } else if (unit < 0x800) {
            length += 2;
        } else if (QChar::isHighSurrogate(unit) && i + 1 < count && QChar::isLowSurrogate(characters[i + 1].unicode())) {
            length += 4;
            ++i;
        } else {
            length += 3; // a lone surrogate is written as U+FFFD
        }
    }
    return length;
}

namespace savedjson {
namespace {

[[noreturn]] void unreadable()
{
    fail(SavedDataError::unreadable);
}

QJsonValue member(const QJsonObject& object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        unreadable();
    return value;
}

// A JSON number that is a whole number in the 64-bit range, kept exact when it was written as one.
std::optional<qint64> wholeNumber(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    const QVariant variant = value.toVariant();
    if (variant.typeId() == QMetaType::LongLong || variant.typeId() == QMetaType::Int)
        return variant.toLongLong();
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::trunc(number) != number || number < -9223372036854775808.0
        || number >= 9223372036854775808.0)
        return std::nullopt;
    return qint64(number);
}

QStringList stringList(const QJsonValue& value)
{
    if (!value.isArray())
        unreadable();
    const QJsonArray elements = value.toArray();
    QStringList texts;
    texts.reserve(elements.size());
    for (const QJsonValue& element : elements) {
        if (!element.isString())
            unreadable();
        texts.append(element.toString());
    }
    return texts;
}

QJsonDocument document(const QByteArray& data)
{
    QJsonParseError error;
    QJsonDocument parsed = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError)
        unreadable();
    return parsed;
}

} // namespace

QJsonArray parseArray(const QByteArray& data)
{
    const QJsonDocument parsed = document(data);
    if (!parsed.isArray())
        unreadable();
    return parsed.array();
}

QJsonObject parseObject(const QByteArray& data)
{
    const QJsonDocument parsed = document(data);
    if (!parsed.isObject())
        unreadable();
    return parsed.object();
}

QJsonArray array(const QJsonValue& value)
{
    if (!value.isArray())
        unreadable();
    return value.toArray();
}

QJsonObject object(const QJsonValue& value)
{
    if (!value.isObject())
        unreadable();
    return value.toObject();
}

QString string(const QJsonObject& object, QLatin1StringView key)
{
    const QJsonValue value = member(object, key);
    if (!value.isString())
        unreadable();
    return value.toString();
}

double number(const QJsonObject& object, QLatin1StringView key)
{
    const QJsonValue value = member(object, key);
    if (!value.isDouble())
        unreadable();
    return value.toDouble();
}

qint64 integer(const QJsonObject& object, QLatin1StringView key)
{
    const std::optional<qint64> value = wholeNumber(member(object, key));
    if (!value)
        unreadable();
    return *value;
}

QStringList strings(const QJsonObject& object, QLatin1StringView key)
{
    return stringList(member(object, key));
}

std::optional<qint64> optionalInteger(const QJsonObject& object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    const std::optional<qint64> number = wholeNumber(value);
    if (!number)
        unreadable();
    return number;
}

std::optional<QStringList> optionalStrings(const QJsonObject& object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    return stringList(value);
}

namespace {

// Well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates, nothing above
// U+10FFFF.
bool wellFormedUtf8(QByteArrayView bytes)
{
    const auto* at = reinterpret_cast<const uchar*>(bytes.data());
    const auto* const end = at + bytes.size();
    const auto continuation = [](uchar byte) { return (byte & 0xc0) == 0x80; };
    while (at < end) {
        const uchar lead = *at;
        if (lead < 0x80) {
            ++at;
            continue;
        }
        qsizetype length = 0;
        uchar low = 0x80;
        uchar high = 0xbf;
        if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            if (lead == 0xe0)
                low = 0xa0;
            else if (lead == 0xed)
                high = 0x9f;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            if (lead == 0xf0)
                low = 0x90;
            else if (lead == 0xf4)
                high = 0x8f;
        } else {
            return false;
        }
        if (end - at < length || at[1] < low || at[1] > high)
            return false;
        for (qsizetype i = 2; i < length; ++i) {
            if (!continuation(at[i]))
                return false;
        }
        at += length;
    }
    return true;
}

} // namespace

void DirectReader::skipSpace()
{
    while (m_at < m_end && (*m_at == ' ' || *m_at == '\n' || *m_at == '\r' || *m_at == '\t'))
        ++m_at;
}

bool DirectReader::open(char bracket)
{
    skipSpace();
    if (m_at == m_end || *m_at != bracket) {
        giveUp();
        return false;
    }
    ++m_at;
    return true;
}

bool DirectReader::next(char closing, bool& first)
{
    if (m_failed)
        return false;
    skipSpace();
    if (m_at < m_end && *m_at == closing) {
        ++m_at;
        return false;
    }
    if (first) {
        first = false;
        return true;
    }
    if (m_at < m_end && *m_at == ',') {
        ++m_at;
        return true;
    }
    giveUp();
    return false;
}

QByteArrayView DirectReader::key()
{
    skipSpace();
    if (m_at == m_end || *m_at != '"') {
        giveUp();
        return {};
    }
    const char* const start = ++m_at;
    while (m_at < m_end && *m_at != '"') {
        const uchar byte = uchar(*m_at);
        if (byte < 0x20 || byte >= 0x80 || byte == '\\') {
            giveUp();
            return {};
        }
        ++m_at;
    }
    if (m_at == m_end) {
        giveUp();
        return {};
    }
    const QByteArrayView name(start, m_at - start);
    ++m_at;
    skipSpace();
    if (m_at == m_end || *m_at != ':') {
        giveUp();
        return {};
    }
    ++m_at;
    return name;
}

void DirectReader::string(Text& out, const Text* same)
{
    skipSpace();
    if (m_at == m_end || *m_at != '"') {
        giveUp();
        return;
    }
    const char* const start = ++m_at;
    bool ascii = true;
    bool escaped = false;
    for (;;) {
        if (m_at == m_end) {
            giveUp();
            return;
        }
        const uchar byte = uchar(*m_at);
        if (byte == '"')
            break;
        if (byte < 0x20) {
            giveUp();
            return;
        }
        if (byte == '\\') {
            escaped = true;
            if (m_end - m_at < 2) {
                giveUp();
                return;
            }
            m_at += 2;
            continue;
        }
        ascii = ascii && byte < 0x80;
        ++m_at;
    }
    const QByteArrayView bytes(start, m_at - start);
    ++m_at;
    if (same && same->bytes == bytes) {
        out = *same;
        return;
    }
    out.bytes = bytes;
    if (!escaped) {
        if (ascii) {
            out.text = QString::fromLatin1(bytes);
            return;
        }
        if (!wellFormedUtf8(bytes)) {
            giveUp();
            return;
        }
        out.text = QString::fromUtf8(bytes);
        return;
    }
    QByteArray unescaped;
    unescaped.reserve(bytes.size());
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        char byte = bytes[i];
        if (byte == '\\') {
            switch (bytes[++i]) {
            case '"': byte = '"'; break;
            case '\\': byte = '\\'; break;
            case '/': byte = '/'; break;
            case 'b': byte = '\b'; break;
            case 'f': byte = '\f'; break;
            case 'n': byte = '\n'; break;
            case 'r': byte = '\r'; break;
            case 't': byte = '\t'; break;
            default: // "\u" and anything unknown: left to the full reader
                giveUp();
                return;
            }
        }
        unescaped += byte;
    }
    if (!wellFormedUtf8(unescaped)) {
        giveUp();
        return;
    }
    out.text = QString::fromUtf8(unescaped);
}

std::optional<qint64> DirectReader::integerOrNull()
{
    skipSpace();
    if (m_end - m_at >= 4 && QByteArrayView(m_at, 4) == "null") {
        m_at += 4;
        return std::nullopt;
    }
    const char* const start = m_at;
    qint64 value = 0;
    while (m_at < m_end && *m_at >= '0' && *m_at <= '9')
        value = value * 10 + (*m_at++ - '0');
    const qsizetype digits = m_at - start;
    if (digits == 0 || digits > 15 || (digits > 1 && *start == '0')) {
        giveUp();
        return std::nullopt;
    }
    if (m_at < m_end && (*m_at == '.' || *m_at == 'e' || *m_at == 'E')) {
        giveUp();
        return std::nullopt;
    }
    return value;
}

bool DirectReader::atEnd()
{
    skipSpace();
    return !m_failed && m_at == m_end;
}

void Writer::key(QLatin1StringView name)
{
    separate();
    m_bytes += '"';
    m_bytes += name;
    m_bytes += "\":";
    m_afterKey = true;
}

void Writer::string(const QString& text)
{
    separate();
    static constexpr char hex[] = "0123456789abcdef";
    // Written straight into the buffer: at most 6 bytes per UTF-16 unit ("\u001f"), 3 for any
    // other unit, 4 for a surrogate pair.
    const qsizetype start = m_bytes.size();
    m_bytes.resize(start + text.size() * 6 + 2);
    char* out = m_bytes.data() + start;
    *out++ = '"';
    const char16_t* unit = reinterpret_cast<const char16_t*>(text.utf16());
    const char16_t* const end = unit + text.size();
    while (unit < end) {
        const char16_t u = *unit++;
        if (u < 0x80) {
            switch (u) {
            case u'"': *out++ = '\\'; *out++ = '"'; break;
            case u'\\': *out++ = '\\'; *out++ = '\\'; break;
            case u'/': *out++ = '\\'; *out++ = '/'; break;
            case u'\b': *out++ = '\\'; *out++ = 'b'; break;
            case u'\f': *out++ = '\\'; *out++ = 'f'; break;
            case u'\n': *out++ = '\\'; *out++ = 'n'; break;
            case u'\r': *out++ = '\\'; *out++ = 'r'; break;
            case u'\t': *out++ = '\\'; *out++ = 't'; break;
            default:
                if (u < 0x20) {
                    *out++ = '\\';
                    *out++ = 'u';
                    *out++ = '0';
                    *out++ = '0';
                    *out++ = hex[u >> 4];
                    *out++ = hex[u & 0xf];
                } else {
                    *out++ = char(u);
                }
            }
        } else if (u < 0x800) {
            *out++ = char(0xc0 | (u >> 6));
            *out++ = char(0x80 | (u & 0x3f));
        } else if (QChar::isHighSurrogate(u) && unit < end && QChar::isLowSurrogate(*unit)) {
            const char32_t code = QChar::surrogateToUcs4(u, *unit++);
            *out++ = char(0xf0 | (code >> 18));
            *out++ = char(0x80 | ((code >> 12) & 0x3f));
            *out++ = char(0x80 | ((code >> 6) & 0x3f));
            *out++ = char(0x80 | (code & 0x3f));
        } else {
            const char16_t written = QChar::isSurrogate(u) ? char16_t(0xfffd) : u; // a lone surrogate
            *out++ = char(0xe0 | (written >> 12));
            *out++ = char(0x80 | ((written >> 6) & 0x3f));
            *out++ = char(0x80 | (written & 0x3f));
        }
    }
    *out++ = '"';
    m_bytes.resize(out - m_bytes.constData());
}

void Writer::strings(const QStringList& texts)
{
    beginArray();
    for (const QString& text : texts)
        string(text);
    endArray();
}

void Writer::integer(qint64 value)
{
    separate();
    m_bytes += QByteArray::number(value);
}

void Writer::number(double value)
{
    separate();
    if (!std::isfinite(value)) {
        m_failed = true;
        m_bytes += '0';
        return;
    }
    // Whole numbers as integers ("3589", not "3589.0" or "3.589e+03"), others in the shortest
    // form that reads back as the same double.
    if (std::trunc(value) == value && std::fabs(value) < 1e15 && !(value == 0 && std::signbit(value)))
        m_bytes += QByteArray::number(qint64(value));
    else
        m_bytes += QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
}

} // namespace savedjson
} // namespace corvane
