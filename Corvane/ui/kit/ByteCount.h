#pragma once

// Figures as the user's formatting locale writes them (the default QLocale, which follows the
// session's LC_NUMERIC/LANG): sizes and byte counts in one unit system for the whole program,
// and counts with the locale's digit grouping. Only what is shown is formatted here; nothing
// that is compared, sorted or stored depends on the locale.
//
// Sizes use binary units (1 KiB = 1024 bytes): the storage limit is chosen in GiB, and the
// library's sizes, the bytes sent and the storage figures are read against it. Whole KiB, one
// decimal for MiB, two from GiB up.

#include <QString>

#include <cstdint>

namespace corvane::ui {

QString formattedByteCount(std::int64_t bytes);
// Counts beyond the signed range are shown as the largest signed count.
QString formattedByteCount(std::uint64_t bytes);

// A count with the locale's digit grouping ("10,000", "10.000").
QString formattedCount(std::int64_t count);

} // namespace corvane::ui
