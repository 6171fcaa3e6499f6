#include "Corvane/server/net/HTTPByteRange.h"

#include "Corvane/common/Error.h"
#include "Corvane/server/net/HTTPText.h"
#include "Corvane/server/net/StreamingError.h"

#include <QList>

#include <algorithm>
#include <optional>

namespace corvane {
namespace {

constexpr qsizetype maximumValueLength = 128;

[[noreturn]] void unsatisfiable()
{
    fail(StreamingError(StreamingError::rangeNotSatisfiable));
}

// An empty piece is absent; anything else must be a decimal number that fits 64 bits.
std::optional<qint64> number(QStringView piece)
{
    if (piece.isEmpty())
        return std::nullopt;
    const std::optional<qint64> value = http::decimalInt64(piece);
    if (!value)
        unsatisfiable();
    return value;
}

// "bytes=" with the unit in any ASCII case. Qt's case folding is not used: it would also
// take U+017F (long s) for "s".
bool startsWithBytesUnit(const QString& value)
{
    static constexpr char16_t unit[] = u"bytes=";
    if (value.size() < 6)
        return false;
    for (int i = 0; i < 6; ++i) {
        char16_t c = value[i].unicode();
        if (c >= u'A' && c <= u'Z')
            c = char16_t(c - u'A' + u'a');
        if (c != unit[i])
            return false;
    }
    return true;
}

} // namespace

HTTPByteRange HTTPByteRange::parse(const QString& value, qint64 size)
{
    if (size < 1 || value.toUtf8().size() > maximumValueLength)
        unsatisfiable();
    if (!startsWithBytesUnit(value))
        unsatisfiable();
    const QList<QStringView> pieces = QStringView(value).sliced(6).split(u'-');
    if (pieces.size() != 2)
        unsatisfiable();
    // A "," in either piece (a list of ranges) fails the digit check below.
    const std::optional<qint64> first = number(pieces[0]);
    const std::optional<qint64> last = number(pieces[1]);

    if (first) {
        if (*first >= size)
            unsatisfiable();
        if (!last)
            return {*first, size - 1};
        if (*last < *first)
            unsatisfiable();
        return {*first, std::min(*last, size - 1)};
    }
    if (!last || *last < 1)
        unsatisfiable();
    return {size - std::min(*last, size), size - 1};
}

} // namespace corvane
