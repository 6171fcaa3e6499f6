/*
 * Reads JSON strictly through Qt's document classes and writes it compactly through Writer. On the
 * reading side the parse functions give the outer container and the typed accessors pick values
 * from it; a mismatch ends in unreadable(), which throws, so callers never see a half-typed value.
 * On the writing side everything goes into one buffer, with separate() called before a key or
 * value to place the commas. A non-finite number does not throw but sets a flag, so failed() has
 * to be checked before the bytes are used.
 */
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

// Counts the text itself, not its JSON form: "/" is one byte here but two from Writer::string().
// One letter each of "a", "é" and "€" gives 1 + 2 + 3 = 6.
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
            // The low half was counted with its pair.
            ++i;
        } else {
            length += 3; // a lone surrogate is written as U+FFFD
        }
    }
    return length;
}

namespace savedjson {
namespace {

// Being noreturn, it lets callers go on as if the check had passed, as integer() does when it
// dereferences its optional.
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
    // Taken before going through a double, which holds whole numbers exactly only up to 2^53:
    // 9007199254740993 would become 9007199254740992.
    if (variant.typeId() == QMetaType::LongLong || variant.typeId() == QMetaType::Int)
        return variant.toLongLong();
    const double number = value.toDouble();
    // Numbers such as 1e3 are accepted if whole. The range is tested before the cast, which is
    // undefined outside it; -2^63 fits in 64 bits, 2^63 does not.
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
    // One element of another type refuses the whole list.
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

// An undefined value is no object either, so looking up a missing key and passing the result here
// is refused as well.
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

// Only an absent or null member gives nothing; one that is present but not a whole number, such as
// 3.5 or "3", still throws.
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

// The flag set at the end makes the value's own separate() skip its comma; the next key then gets
// one, as in {"a":1,"b":2}. The name is copied without escaping, so it must hold no quotes,
// backslashes or control characters.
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
    // Room for the worst case plus the two quotes, so the loop needs no bounds checks. Ten plain
    // letters reserve 62 bytes and keep 12 after the final resize.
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
                // Control characters without a short escape. They are below 0x20, so the first two
                // hex digits are always zero.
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
            // Also steps past the low half. D83D DE00 becomes U+1F600 and is written as F0 9F 98
            // 80.
            const char32_t code = QChar::surrogateToUcs4(u, *unit++);
            *out++ = char(0xf0 | (code >> 18));
            *out++ = char(0x80 | ((code >> 12) & 0x3f));
            *out++ = char(0x80 | ((code >> 6) & 0x3f));
            *out++ = char(0x80 | (code & 0x3f));
        } else if (u == 0xfeff) {
            // Escaped, so that a text beginning with it keeps it when read back: decoding UTF-8
            // drops a byte-order mark at the start of a text.
            for (const char c : {'\\', 'u', 'f', 'e', 'f', 'f'})
                *out++ = c;
        } else {
            // Surrogates have no valid UTF-8 form of their own; the replacement takes three bytes,
            // just as utf8Length() counts it.
            const char16_t written = QChar::isSurrogate(u) ? char16_t(0xfffd) : u; // a lone surrogate
            *out++ = char(0xe0 | (written >> 12));
            *out++ = char(0x80 | ((written >> 6) & 0x3f));
            *out++ = char(0x80 | (written & 0x3f));
        }
    }
    *out++ = '"';
    // Cuts off the unused part of the reserve.
    m_bytes.resize(out - m_bytes.constData());
}

// An empty list gives "[]". After a key, beginArray() uses up the after-key flag, so the first
// text gets no comma.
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

// Negative zero is kept out of the integer form, which would lose its sign, and the 1e15 bound
// keeps the cast well inside 64 bits.
void Writer::number(double value)
{
    separate();
    if (!std::isfinite(value)) {
        // The flag is never cleared again. The "0" only fills the value's place, so the text stays
        // well formed but does not hold the real number.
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
