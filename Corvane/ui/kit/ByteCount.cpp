#include "Corvane/ui/kit/ByteCount.h"

#include <QLocale>

#include <limits>

namespace corvane::ui {

QString formattedByteCount(std::int64_t bytes, ByteUnits units)
{
    const std::int64_t magnitude = bytes < 0 ? (bytes == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max() : -bytes) : bytes;
    const std::int64_t mega = units == ByteUnits::binary ? std::int64_t(1) << 20 : 1'000'000;
    const std::int64_t giga = units == ByteUnits::binary ? std::int64_t(1) << 30 : 1'000'000'000;
    const int precision = magnitude < mega ? 0 : magnitude < giga ? 1 : 2;
    return QLocale().formattedDataSize(qint64(bytes), precision,
                                       units == ByteUnits::binary ? QLocale::DataSizeIecFormat
                                                                  : QLocale::DataSizeSIFormat);
}

QString formattedByteCount(std::uint64_t bytes, ByteUnits units)
{
    constexpr auto largest = std::uint64_t(std::numeric_limits<std::int64_t>::max());
    return formattedByteCount(std::int64_t(bytes > largest ? largest : bytes), units);
}

} // namespace corvane::ui
