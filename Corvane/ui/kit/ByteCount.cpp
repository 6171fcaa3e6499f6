#include "Corvane/ui/kit/ByteCount.h"

#include <QLocale>

#include <limits>

namespace corvane::ui {

QString formattedByteCount(std::int64_t bytes)
{
    const std::int64_t magnitude = bytes < 0 ? (bytes == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max() : -bytes) : bytes;
    const int precision = magnitude < 1'000'000 ? 0 : magnitude < 1'000'000'000 ? 1 : 2;
    return QLocale().formattedDataSize(qint64(bytes), precision, QLocale::DataSizeSIFormat);
}

QString formattedByteCount(std::uint64_t bytes)
{
    constexpr auto largest = std::uint64_t(std::numeric_limits<std::int64_t>::max());
    return formattedByteCount(std::int64_t(bytes > largest ? largest : bytes));
}

} // namespace corvane::ui
