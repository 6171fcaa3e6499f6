#include "maker-framework/PropertyList.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>
#include <QStringList>
#include <QTimeZone>
#include <QXmlStreamReader>

#include <cmath>
#include <limits>

namespace vossik {

PropertyListError::PropertyListError(QString detail)
    : m_detail(std::move(detail)), m_what(sentence().toStdString() + " (" + m_detail.toStdString() + ")")
{
}

QString PropertyListError::sentence()
{
    return QStringLiteral("The data couldn't be read because it isn't in the correct format.");
}

namespace plist {
namespace {

bool isList(const QVariant& v)
{
    return v.typeId() == QMetaType::QVariantList || v.typeId() == QMetaType::QStringList;
}

bool isDictionary(const QVariant& v)
{
    return v.typeId() == QMetaType::QVariantMap || v.typeId() == QMetaType::QVariantHash;
}

// Dictionaries in key order, whichever map type holds them.
QVariantMap toMap(const QVariant& v)
{
    if (v.typeId() == QMetaType::QVariantMap)
        return v.toMap();
    QVariantMap map;
    const QVariantHash hash = v.toHash();
    for (auto it = hash.begin(); it != hash.end(); ++it)
        map.insert(it.key(), it.value());
    return map;
}

bool isXmlText(const QString& text)
{
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = text.at(i).unicode();
        if (QChar::isHighSurrogate(c)) {
            if (i + 1 >= n || !QChar::isLowSurrogate(text.at(i + 1).unicode()))
                return false;
            ++i;
        } else if (QChar::isLowSurrogate(c)) {
            return false;
        } else if ((c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) || c == 0xFFFE || c == 0xFFFF) {
            return false;
        }
    }
    return true;
}

bool isStorableDate(const QDateTime& date)
{
    if (!date.isValid())
        return false;
    const int year = date.toUTC().date().year();
    return year >= 1 && year <= 9999;
}

bool storable(const QVariant& value, int depth)
{
    if (depth > maximumDepth)
        return false;
    switch (value.typeId()) {
    case QMetaType::QString:
        return isXmlText(value.toString());
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::QByteArray:
        return true;
    case QMetaType::QDateTime:
        return isStorableDate(value.toDateTime());
    case QMetaType::QStringList:
        for (const QString& s : value.toStringList())
            if (!isXmlText(s))
                return false;
        return true;
    case QMetaType::QVariantList:
        for (const QVariant& item : value.toList())
            if (!storable(item, depth + 1))
                return false;
        return true;
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        const QVariantMap map = toMap(value);
        for (auto it = map.begin(); it != map.end(); ++it)
            if (!isXmlText(it.key()) || !storable(it.value(), depth + 1))
                return false;
        return true;
    }
    default:
        return false;
    }
}

// ---- writing ----

void escapeInto(QByteArray& out, const QString& text)
{
    for (const char c : text.toUtf8()) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        // An XML reader turns a raw carriage return into a line feed; a reference survives.
        case '\r': out += "&#13;"; break;
        default: out += c;
        }
    }
}

QByteArray dateText(const QDateTime& date)
{
    const QDateTime utc = date.toUTC();
    const QDate d = utc.date();
    const QTime t = utc.time();
    return QByteArray::number(d.year()).rightJustified(4, '0') + '-' + QByteArray::number(d.month()).rightJustified(2, '0')
        + '-' + QByteArray::number(d.day()).rightJustified(2, '0') + 'T'
        + QByteArray::number(t.hour()).rightJustified(2, '0') + ':' + QByteArray::number(t.minute()).rightJustified(2, '0')
        + ':' + QByteArray::number(t.second()).rightJustified(2, '0') + 'Z';
}

QByteArray realText(double value)
{
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value > 0 ? "+infinity" : "-infinity";
    return QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
}

void writeValue(QByteArray& out, const QVariant& value, int indent)
{
    const QByteArray tabs(indent, '\t');
    out += tabs;
    if (isDictionary(value)) {
        const QVariantMap map = toMap(value);
        if (map.isEmpty()) {
            out += "<dict/>\n";
            return;
        }
        out += "<dict>\n";
        for (auto it = map.begin(); it != map.end(); ++it) {
            out += tabs + "\t<key>";
            escapeInto(out, it.key());
            out += "</key>\n";
            writeValue(out, it.value(), indent + 1);
        }
        out += tabs + "</dict>\n";
        return;
    }
    if (isList(value)) {
        const QVariantList list = value.toList();
        if (list.isEmpty()) {
            out += "<array/>\n";
            return;
        }
        out += "<array>\n";
        for (const QVariant& item : list)
            writeValue(out, item, indent + 1);
        out += tabs + "</array>\n";
        return;
    }
    switch (value.typeId()) {
    case QMetaType::QString:
        out += "<string>";
        escapeInto(out, value.toString());
        out += "</string>\n";
        return;
    case QMetaType::QDateTime:
        out += "<date>" + dateText(value.toDateTime()) + "</date>\n";
        return;
    case QMetaType::QByteArray:
        out += "<data>" + value.toByteArray().toBase64() + "</data>\n";
        return;
    default:
        break;
    }
    const Number n = *number(value);
    switch (n.kind) {
    case Number::Kind::boolean:
        out += n.signedValue ? "<true/>\n" : "<false/>\n";
        return;
    case Number::Kind::signedInteger:
        out += "<integer>" + QByteArray::number(n.signedValue) + "</integer>\n";
        return;
    case Number::Kind::unsignedInteger:
        out += "<integer>" + QByteArray::number(n.unsignedValue) + "</integer>\n";
        return;
    case Number::Kind::real:
        out += "<real>" + realText(n.realValue) + "</real>\n";
        return;
    }
}

// ---- reading ----

class Reader {
public:
    explicit Reader(const QByteArray& data) : m_xml(data) {}

    QVariant document()
    {
        bool sawRoot = false;
        QVariant result;
        while (!m_xml.atEnd()) {
            switch (m_xml.readNext()) {
            case QXmlStreamReader::DTD:
                // The format's own declaration names an external DTD, which is never fetched;
                // an internal subset could declare entities and is refused.
                if (sawRoot || m_xml.text().contains(QLatin1Char('[')))
                    fail(QStringLiteral("document type declaration with an internal subset"));
                break;
            case QXmlStreamReader::StartElement:
                if (sawRoot || m_xml.name() != QLatin1String("plist"))
                    fail(QStringLiteral("the document element is not a single plist"));
                sawRoot = true;
                result = plistBody();
                break;
            case QXmlStreamReader::Characters:
                if (!m_xml.isWhitespace())
                    fail(QStringLiteral("text outside the plist element"));
                break;
            case QXmlStreamReader::EntityReference:
                fail(QStringLiteral("unresolved entity reference"));
                break;
            case QXmlStreamReader::Invalid:
                fail(m_xml.errorString());
                break;
            default: // document start and end, comments, processing instructions
                break;
            }
        }
        if (m_xml.hasError())
            fail(m_xml.errorString());
        if (!sawRoot)
            fail(QStringLiteral("no plist element"));
        return result;
    }

private:
    [[noreturn]] void fail(const QString& what)
    {
        throw PropertyListError(QStringLiteral("line %1: %2").arg(m_xml.lineNumber()).arg(what));
    }

    // The next start or end tag, skipping comments, processing instructions and white
    // space; other text is an error.
    QXmlStreamReader::TokenType nextTag()
    {
        while (true) {
            const auto token = m_xml.readNext();
            switch (token) {
            case QXmlStreamReader::StartElement:
            case QXmlStreamReader::EndElement:
                return token;
            case QXmlStreamReader::Characters:
                if (!m_xml.isWhitespace())
                    fail(QStringLiteral("unexpected text"));
                break;
            case QXmlStreamReader::Comment:
            case QXmlStreamReader::ProcessingInstruction:
                break;
            case QXmlStreamReader::Invalid:
                fail(m_xml.errorString());
            default:
                fail(QStringLiteral("unexpected markup"));
            }
        }
    }

    QVariant plistBody()
    {
        if (nextTag() != QXmlStreamReader::StartElement)
            fail(QStringLiteral("empty plist element"));
        QVariant value = valueElement(1);
        if (nextTag() != QXmlStreamReader::EndElement)
            fail(QStringLiteral("more than one value in the plist element"));
        return value;
    }

    QString elementText()
    {
        const QString text = m_xml.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
        if (m_xml.hasError())
            fail(m_xml.errorString());
        return text;
    }

    // Parses the element whose start tag was just read; returns after its end tag.
    QVariant valueElement(int depth)
    {
        if (depth > maximumDepth)
            fail(QStringLiteral("nesting too deep"));
        const QStringView name = m_xml.name();
        if (name == QLatin1String("dict")) {
            QVariantMap map;
            while (nextTag() == QXmlStreamReader::StartElement) {
                if (m_xml.name() != QLatin1String("key"))
                    fail(QStringLiteral("a dictionary value without a key"));
                const QString key = elementText();
                if (nextTag() != QXmlStreamReader::StartElement)
                    fail(QStringLiteral("a dictionary key without a value"));
                map.insert(key, valueElement(depth + 1));
            }
            return map;
        }
        if (name == QLatin1String("array")) {
            QVariantList list;
            while (nextTag() == QXmlStreamReader::StartElement)
                list.append(valueElement(depth + 1));
            return list;
        }
        if (name == QLatin1String("string"))
            return elementText();
        if (name == QLatin1String("true") || name == QLatin1String("false")) {
            const bool value = name == QLatin1String("true");
            if (!elementText().isEmpty())
                fail(QStringLiteral("a boolean with content"));
            return value;
        }
        if (name == QLatin1String("integer"))
            return integer(elementText().trimmed());
        if (name == QLatin1String("real"))
            return real(elementText().trimmed());
        if (name == QLatin1String("date"))
            return date(elementText().trimmed());
        if (name == QLatin1String("data")) {
            QString text = elementText();
            text.remove(QRegularExpression(QStringLiteral("\\s")));
            if (!isAscii(text))
                fail(QStringLiteral("invalid base64 data"));
            auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
            if (!decoded)
                fail(QStringLiteral("invalid base64 data"));
            return *decoded;
        }
        fail(QStringLiteral("unknown element <%1>").arg(name));
    }

    static bool isAscii(const QString& text)
    {
        for (const QChar c : text)
            if (c.unicode() > 0x7F)
                return false;
        return true;
    }

    QVariant integer(const QString& text)
    {
        bool ok = false;
        const qlonglong s = text.toLongLong(&ok, 10);
        if (ok)
            return s;
        if (!text.startsWith(QLatin1Char('-'))) {
            const qulonglong u = text.toULongLong(&ok, 10);
            if (ok)
                return u;
        }
        fail(QStringLiteral("invalid integer"));
    }

    QVariant real(const QString& text)
    {
        const QString lower = text.toLower();
        if (lower == QLatin1String("nan"))
            return std::nan("");
        if (lower == QLatin1String("+infinity") || lower == QLatin1String("infinity") || lower == QLatin1String("inf")
            || lower == QLatin1String("+inf"))
            return HUGE_VAL;
        if (lower == QLatin1String("-infinity") || lower == QLatin1String("-inf"))
            return -HUGE_VAL;
        bool ok = false;
        const double d = QLocale::c().toDouble(text, &ok);
        if (!ok || !std::isfinite(d))
            fail(QStringLiteral("invalid real"));
        return d;
    }

    QVariant date(const QString& text)
    {
        // yyyy-MM-ddTHH:mm:ssZ, always in UTC.
        static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
            QStringLiteral("(\\d{4})-(\\d{2})-(\\d{2})T(\\d{2}):(\\d{2}):(\\d{2})Z")));
        const auto match = pattern.match(text);
        if (match.hasMatch()) {
            const QDate d(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
            const QTime t(match.captured(4).toInt(), match.captured(5).toInt(), match.captured(6).toInt());
            const QDateTime dt(d, t, QTimeZone::utc());
            if (d.isValid() && t.isValid() && isStorableDate(dt))
                return dt;
        }
        fail(QStringLiteral("invalid date"));
    }

    QXmlStreamReader m_xml;
};

QVariantList listOf(const QVariant& v)
{
    return v.toList(); // QStringList converts element by element
}

bool equalNumbers(const Number& a, const Number& b)
{
    if (a.isInteger() && b.isInteger()) {
        const bool aUnsigned = a.kind == Number::Kind::unsignedInteger;
        const bool bUnsigned = b.kind == Number::Kind::unsignedInteger;
        if (aUnsigned == bUnsigned)
            return aUnsigned ? a.unsignedValue == b.unsignedValue : a.signedValue == b.signedValue;
        // Reading keeps values below 2^63 signed, so a mixed pair can still be equal.
        const quint64 u = aUnsigned ? a.unsignedValue : b.unsignedValue;
        const qint64 s = aUnsigned ? b.signedValue : a.signedValue;
        return s >= 0 && static_cast<quint64>(s) == u;
    }
    const double x = a.toDouble();
    const double y = b.toDouble();
    if (std::isnan(x) || std::isnan(y))
        return std::isnan(x) && std::isnan(y);
    // long double holds every 64-bit integer exactly, so 2^53 + 1 does not equal 2^53.
    const long double lx = a.kind == Number::Kind::signedInteger || a.kind == Number::Kind::boolean
        ? static_cast<long double>(a.signedValue)
        : a.kind == Number::Kind::unsignedInteger ? static_cast<long double>(a.unsignedValue) : x;
    const long double ly = b.kind == Number::Kind::signedInteger || b.kind == Number::Kind::boolean
        ? static_cast<long double>(b.signedValue)
        : b.kind == Number::Kind::unsignedInteger ? static_cast<long double>(b.unsignedValue) : y;
    return lx == ly;
}

} // namespace

double Number::toDouble() const
{
    switch (kind) {
    case Kind::boolean:
    case Kind::signedInteger:
        return static_cast<double>(signedValue);
    case Kind::unsignedInteger:
        return static_cast<double>(unsignedValue);
    case Kind::real:
        break;
    }
    return realValue;
}

QString Number::toText() const
{
    switch (kind) {
    case Kind::boolean:
    case Kind::signedInteger:
        return QString::number(signedValue);
    case Kind::unsignedInteger:
        return QString::number(unsignedValue);
    case Kind::real:
        break;
    }
    return QString::fromLatin1(realText(realValue));
}

std::optional<Number> number(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return Number{Number::Kind::boolean, value.toBool() ? 1 : 0};
    case QMetaType::Int:
    case QMetaType::LongLong:
        return Number{Number::Kind::signedInteger, value.toLongLong()};
    case QMetaType::UInt:
        return Number{Number::Kind::signedInteger, static_cast<qint64>(value.toUInt())};
    case QMetaType::ULongLong: {
        const quint64 u = value.toULongLong();
        if (u <= static_cast<quint64>(std::numeric_limits<qint64>::max()))
            return Number{Number::Kind::signedInteger, static_cast<qint64>(u)};
        return Number{Number::Kind::unsignedInteger, 0, u};
    }
    case QMetaType::Double:
    case QMetaType::Float:
        return Number{Number::Kind::real, 0, 0, value.toDouble()};
    default:
        return std::nullopt;
    }
}

bool isStorable(const QVariant& value)
{
    return storable(value, 1);
}

QVariant normalized(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::QDateTime: {
        const QDateTime date = value.toDateTime().toUTC();
        const qint64 ms = date.toMSecsSinceEpoch();
        const qint64 floored = ms - (((ms % 1000) + 1000) % 1000);
        return QDateTime::fromMSecsSinceEpoch(floored, QTimeZone::utc());
    }
    case QMetaType::QVariantList: {
        QVariantList list = value.toList();
        for (QVariant& item : list)
            item = normalized(item);
        return list;
    }
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        QVariantMap map = toMap(value);
        for (auto it = map.begin(); it != map.end(); ++it)
            it.value() = normalized(it.value());
        return map;
    }
    default:
        return value;
    }
}

bool equal(const QVariant& a, const QVariant& b)
{
    if (!a.isValid() || !b.isValid())
        return a.isValid() == b.isValid();
    const auto na = number(a);
    const auto nb = number(b);
    if (na || nb)
        return na && nb && equalNumbers(*na, *nb);
    if (isList(a) || isList(b)) {
        if (!isList(a) || !isList(b))
            return false;
        const QVariantList x = listOf(a);
        const QVariantList y = listOf(b);
        if (x.size() != y.size())
            return false;
        for (qsizetype i = 0; i < x.size(); ++i)
            if (!equal(x[i], y[i]))
                return false;
        return true;
    }
    if (isDictionary(a) || isDictionary(b)) {
        if (!isDictionary(a) || !isDictionary(b))
            return false;
        const QVariantMap x = toMap(a);
        const QVariantMap y = toMap(b);
        if (x.size() != y.size())
            return false;
        for (auto it = x.begin(); it != x.end(); ++it) {
            const auto other = y.constFind(it.key());
            if (other == y.constEnd() || !equal(it.value(), other.value()))
                return false;
        }
        return true;
    }
    if (a.typeId() != b.typeId())
        return false;
    switch (a.typeId()) {
    case QMetaType::QString:
        return a.toString() == b.toString();
    case QMetaType::QByteArray:
        return a.toByteArray() == b.toByteArray();
    case QMetaType::QDateTime:
        return a.toDateTime() == b.toDateTime();
    default:
        return false;
    }
}

QByteArray toXML(const QVariant& value)
{
    if (!isStorable(value))
        throw PropertyListError(QStringLiteral("a value of type %1 cannot be written").arg(QString::fromLatin1(value.typeName())));
    QByteArray out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                     "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                     "<plist version=\"1.0\">\n";
    writeValue(out, value, 0);
    out += "</plist>\n";
    return out;
}

QVariant fromXML(const QByteArray& data, qint64 limit)
{
    if (data.size() > limit)
        throw PropertyListError(QStringLiteral("%1 bytes exceed the limit of %2").arg(data.size()).arg(limit));
    return Reader(data).document();
}

} // namespace plist
} // namespace vossik
