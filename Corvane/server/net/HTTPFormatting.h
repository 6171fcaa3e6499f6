#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

#include <chrono>
#include <optional>

namespace corvane {

// HTTP dates and response heads. Dates use fixed English names, never the process locale.
namespace HTTPFormatting {

using Time = std::chrono::system_clock::time_point;
using Fields = QMap<QString, QString>;

// IMF-fixdate in GMT, e.g. "Tue, 14 Nov 2023 22:13:20 GMT" (fractions of a second dropped).
QString date(Time time);

// Reads exactly the IMF-fixdate form (case-sensitive names, two-digit day, four-digit
// year, a real calendar date and time of day). The obsolete RFC 850 and asctime forms,
// extra spaces and other zones give nothing. The day name is checked against the table
// but not against the date. Dates the clock cannot hold (before 1678, after 2261) give
// nothing too.
std::optional<Time> parseDate(const QString& text);

// Whether an If-Range value still names the file: a strong entity tag equal byte for byte
// to `etag`, or a date equal to `modified` in whole seconds. Weak tags never match.
bool ifRangeMatches(const QString& value, const QString& etag, Time modified);

// The complete response head, ending in the blank line: the status line, then
// "Connection: close", "Date", "Server" and "X-Content-Type-Options: nosniff", then the
// caller's fields sorted by name in code-point order. A field whose value holds CR or LF
// is left out. Unknown statuses get the reason "Error".
QByteArray header(int status, const Fields& fields);
// The same with a given current time.
QByteArray header(int status, const Fields& fields, Time now);

// The reason phrase of a status ("Error" for statuses not in the table).
QString reason(int status);

} // namespace HTTPFormatting
} // namespace corvane
