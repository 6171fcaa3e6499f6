#pragma once

// Sizes and byte counts as a file manager shows them: decimal units (1 kB = 1000 bytes) in
// the user's locale, whole kilobytes, one decimal for megabytes, two from gigabytes up.
// A view that sets sizes in binary units (a limit in GiB) shows its figures in binary units
// too (1 KiB = 1024 bytes), so one pane never mixes the two systems.

#include <QString>

#include <cstdint>

namespace corvane::ui {

enum class ByteUnits { decimal, binary };

QString formattedByteCount(std::int64_t bytes, ByteUnits units = ByteUnits::decimal);
// Counts beyond the signed range are shown as the largest signed count.
QString formattedByteCount(std::uint64_t bytes, ByteUnits units = ByteUnits::decimal);

} // namespace corvane::ui
