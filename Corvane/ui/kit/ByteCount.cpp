/*
 * Writes byte totals and counts as text through the default QLocale; the unsigned overload clamps
 * its value and hands over to the signed one, which picks the decimals.
 */
#include "Corvane/ui/kit/ByteCount.h"

#include <QLocale>

#include <limits>

namespace corvane::ui {

QString formattedByteCount(std::int64_t bytes)
{
    // The magnitude only selects the precision; the signed value is what gets formatted. Negating
    // the smallest int64 would overflow, so the largest one stands in for it.
    const std::int64_t magnitude = bytes < 0 ? (bytes == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max() : -bytes) : bytes;
    constexpr std::int64_t mebi = std::int64_t(1) << 20;
    constexpr std::int64_t gibi = std::int64_t(1) << 30;
    const int precision = magnitude < mebi ? 0 : magnitude < gibi ? 1 : 2;
    return QLocale().formattedDataSize(qint64(bytes), precision, QLocale::DataSizeIecFormat);
}

QString formattedByteCount(std::uint64_t bytes)
{
    constexpr auto largest = std::uint64_t(std::numeric_limits<std::int64_t>::max());
    return formattedByteCount(std::int64_t(bytes > largest ? largest : bytes));
}

QString formattedCount(std::int64_t count)
{
    QLocale locale;
    // Grouping is the point here, whatever the number options of the default locale say.
    locale.setNumberOptions(locale.numberOptions() & ~QLocale::OmitGroupSeparator);
    return locale.toString(qlonglong(count));
}

} // namespace corvane::ui
