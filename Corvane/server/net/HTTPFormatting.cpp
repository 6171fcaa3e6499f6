#include "Corvane/server/net/HTTPFormatting.h"

#include "Corvane/server/net/NetworkIdentity.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace corvane::HTTPFormatting {
namespace {

using namespace std::chrono;

constexpr std::array<const char*, 7> dayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> monthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void appendNumber(QByteArray& out, long long value, int width)
{
    QByteArray digits = QByteArray::number(value);
    if (digits.size() < width)
        out.append(QByteArray(width - digits.size(), '0'));
    out.append(digits);
}

// The value of `count` ASCII digits at `position`, or -1.
int digitsAt(QByteArrayView text, qsizetype position, int count)
{
    int value = 0;
    for (int i = 0; i < count; ++i) {
        const char c = text[position + i];
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

template <size_t N>
int indexIn(const std::array<const char*, N>& names, QByteArrayView text)
{
    for (size_t i = 0; i < N; ++i) {
        if (text == names[i])
            return int(i);
    }
    return -1;
}

} // namespace

QString date(Time time)
{
    const sys_seconds seconds = floor<std::chrono::seconds>(time);
    const sys_days day = floor<days>(seconds);
    const year_month_day ymd{day};
    const hh_mm_ss<std::chrono::seconds> clock{seconds - day};
    const int year = int(ymd.year());

    QByteArray out;
    out.reserve(32);
    out.append(dayNames[weekday(day).c_encoding()]);
    out.append(", ");
    appendNumber(out, unsigned(ymd.day()), 2);
    out.append(' ');
    out.append(monthNames[unsigned(ymd.month()) - 1]);
    out.append(' ');
    appendNumber(out, year > 0 ? year : 1 - year, 4); // year of era, as "yyyy" writes it
    out.append(' ');
    appendNumber(out, clock.hours().count(), 2);
    out.append(':');
    appendNumber(out, clock.minutes().count(), 2);
    out.append(':');
    appendNumber(out, clock.seconds().count(), 2);
    out.append(" GMT");
    return QString::fromLatin1(out);
}

std::optional<Time> parseDate(const QString& text)
{
    // "Www, DD Mmm YYYY HH:MM:SS GMT"
    if (text.size() != 29)
        return std::nullopt;
    const QByteArray bytes = text.toLatin1();
    const QByteArrayView view(bytes);
    if (view.sliced(3, 2) != ", " || view[7] != ' ' || view[11] != ' ' || view[16] != ' ' || view[19] != ':'
        || view[22] != ':' || view.sliced(25) != " GMT")
        return std::nullopt;
    if (indexIn(dayNames, view.sliced(0, 3)) < 0)
        return std::nullopt;
    const int month = indexIn(monthNames, view.sliced(8, 3));
    const int day = digitsAt(view, 5, 2);
    const int year = digitsAt(view, 12, 4);
    const int hour = digitsAt(view, 17, 2);
    const int minute = digitsAt(view, 20, 2);
    const int second = digitsAt(view, 23, 2);
    if (month < 0 || day < 0 || year < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0
        || second > 59)
        return std::nullopt;
    const year_month_day ymd{std::chrono::year(year), std::chrono::month(unsigned(month + 1)),
                             std::chrono::day(unsigned(day))};
    if (!ymd.ok())
        return std::nullopt;
    const sys_seconds value = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second);
    // The clock counts nanoseconds in 64 bits (years 1678 to 2261); a date outside that
    // range cannot be compared with a file time and is unreadable rather than wrapped.
    if (value < ceil<seconds>(Time::min()) || value > floor<seconds>(Time::max()))
        return std::nullopt;
    return time_point_cast<Time::duration>(value);
}

bool ifRangeMatches(const QString& value, const QString& etag, Time modified)
{
    if (value.startsWith(u'"'))
        return value == etag;
    if (value.startsWith(QLatin1String("W/")))
        return false;
    const std::optional<Time> when = parseDate(value);
    return when && *when == Time(floor<seconds>(modified));
}

QString reason(int status)
{
    switch (status) {
    case 200: return QStringLiteral("OK");
    case 206: return QStringLiteral("Partial Content");
    case 304: return QStringLiteral("Not Modified");
    case 400: return QStringLiteral("Bad Request");
    case 403: return QStringLiteral("Forbidden");
    case 404: return QStringLiteral("Not Found");
    case 405: return QStringLiteral("Method Not Allowed");
    case 408: return QStringLiteral("Request Timeout");
    case 412: return QStringLiteral("Precondition Failed");
    case 416: return QStringLiteral("Range Not Satisfiable");
    case 500: return QStringLiteral("Internal Server Error");
    case 501: return QStringLiteral("Not Implemented");
    case 503: return QStringLiteral("Service Unavailable");
    default: return QStringLiteral("Error");
    }
}

QByteArray header(int status, const Fields& fields)
{
    return header(status, fields, system_clock::now());
}

QByteArray header(int status, const Fields& fields, Time now)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status).toUtf8();
    out += "\r\nConnection: close\r\nDate: " + date(now).toUtf8() + "\r\nServer: "
        + NetworkIdentity::upnpServer().toUtf8() + "\r\nX-Content-Type-Options: nosniff\r\n";

    // UTF-8 byte order is code-point order (QString's own order is UTF-16 unit order).
    std::vector<std::pair<QByteArray, QByteArray>> sorted;
    sorted.reserve(size_t(fields.size()));
    for (auto it = fields.cbegin(); it != fields.cend(); ++it) {
        if (it.value().contains(u'\r') || it.value().contains(u'\n'))
            continue;
        sorted.emplace_back(it.key().toUtf8(), it.value().toUtf8());
    }
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, value] : sorted)
        out += name + ": " + value + "\r\n";
    out += "\r\n";
    return out;
}

} // namespace corvane::HTTPFormatting
