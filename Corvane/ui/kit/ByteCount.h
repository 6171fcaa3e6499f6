#pragma once

// Sizes and byte counts as a file manager shows them: decimal units (1 kB = 1000 bytes) in
// the user's locale, whole kilobytes, one decimal for megabytes, two from gigabytes up.

#include <QString>

#include <cstdint>

namespace corvane::ui {

QString formattedByteCount(std::int64_t bytes);
// Counts beyond the signed range are shown as the largest signed count.
QString formattedByteCount(std::uint64_t bytes);

} // namespace corvane::ui
