#include "maker-framework/PreferenceValues.h"

#include "maker-framework/PropertyList.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace vossik::preferenceValue {
namespace {

// Reads a whole text as a C-locale floating-point number (decimal or hexadecimal, with an
// optional sign), whatever the process locale is.
std::optional<double> parseDouble(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    if (utf8.isEmpty() || utf8.contains('\0') || std::isspace(static_cast<unsigned char>(utf8.front())))
        return std::nullopt;
    static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    char* end = nullptr;
    const double value = ::strtod_l(utf8.constData(), &end, cLocale);
    if (end != utf8.constData() + utf8.size())
        return std::nullopt;
    return value;
}

} // namespace

std::optional<bool> toBool(const QVariant& value)
{
    if (const auto n = plist::number(value))
        return n->toDouble() != 0;
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    const QString text = value.toString().toLower();
    if (text == QLatin1String("true") || text == QLatin1String("yes") || text == QLatin1String("1"))
        return true;
    if (text == QLatin1String("false") || text == QLatin1String("no") || text == QLatin1String("0"))
        return false;
    return std::nullopt;
}

std::optional<QString> toString(const QVariant& value)
{
    if (value.typeId() == QMetaType::QString)
        return value.toString();
    if (const auto n = plist::number(value))
        return n->toText();
    return std::nullopt;
}

std::optional<double> toDouble(const QVariant& value)
{
    std::optional<double> result;
    if (const auto n = plist::number(value))
        result = n->toDouble();
    else if (value.typeId() == QMetaType::QString)
        result = parseDouble(value.toString());
    if (result && !std::isfinite(*result))
        return std::nullopt;
    return result;
}

std::optional<qint64> toInteger(const QVariant& value)
{
    if (const auto n = plist::number(value); n && n->kind != plist::Number::Kind::real) {
        if (n->kind == plist::Number::Kind::unsignedInteger)
            return std::nullopt; // 2^63 or more
        return n->signedValue;
    }
    const auto d = toDouble(value);
    constexpr double limit = 9223372036854775808.0; // 2^63
    if (!d || *d < -limit || *d >= limit)
        return std::nullopt;
    return static_cast<qint64>(std::trunc(*d));
}

} // namespace vossik::preferenceValue
