// The connection check's report text, byte for byte, and the status words.

#include "Corvane/model/ConnectionCheckReport.h"

#include <QDateTime>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace corvane {
namespace {

using namespace Qt::Literals::StringLiterals;

// The process's time zone for one test: a zone far from UTC, so a date written in local time
// would show.
class AucklandTime {
public:
    AucklandTime() : m_saved(qgetenv("TZ"))
    {
        qputenv("TZ", "Pacific/Auckland");
        ::tzset();
    }
    ~AucklandTime()
    {
        if (m_saved.isEmpty())
            qunsetenv("TZ");
        else
            qputenv("TZ", m_saved);
        ::tzset();
    }

private:
    QByteArray m_saved;
};

TEST(ConnectionCheckReport, RedactedTextIsTheTitleTheUTCDateTheRowsAndThePrivacySentence)
{
    const AucklandTime zone;
    // 2 March 2025, 07:04:05.678 in Auckland (daylight time, UTC+13) is 1 March, 18:04:05 UTC.
    const QDateTime local(QDate(2025, 3, 2), QTime(7, 4, 5, 678), Qt::LocalTime);
    ASSERT_EQ(local.offsetFromUtc(), 13 * 3600);

    const ConnectionCheckReport empty{local, {}};
    EXPECT_EQ(empty.redactedText(),
              u"Corvane Connection Check\nChecked: 2025-03-01T18:04:05Z\n\n\nThis local report excludes media names, "
              "paths, network addresses, playback history and account credentials.\n"_s);

    const ConnectionCheckReport report{
        local,
        {{u"listener"_s, u"Sharing listener"_s, ConnectionCheckStatus::passed, u"The computer answered."_s},
         {u"discovery"_s, u"Network discovery"_s, ConnectionCheckStatus::warning, u"Multicast: no route."_s},
         {u"range"_s, u"Media HTTP access"_s, ConnectionCheckStatus::failed, u"The request failed."_s},
         {u"tv-reachability"_s, u"TV connection"_s, ConnectionCheckStatus::skipped, u"Not checked here."_s}}};
    const QString expected =
        u"Corvane Connection Check\n"
        "Checked: 2025-03-01T18:04:05Z\n"
        "[passed] Sharing listener: The computer answered.\n"
        "[warning] Network discovery: Multicast: no route.\n"
        "[failed] Media HTTP access: The request failed.\n"
        "[skipped] TV connection: Not checked here.\n"
        "\n"
        "This local report excludes media names, paths, network addresses, playback history and account credentials.\n"_s;
    EXPECT_EQ(report.redactedText(), expected);
    // The same checks at the same moment, written in another zone, give the same bytes.
    const ConnectionCheckReport again{local.toUTC(), report.checks};
    EXPECT_EQ(again.redactedText().toUtf8(), expected.toUtf8());
}

TEST(ConnectionCheckReport, StatusesReadOnlyTheirOwnWords)
{
    for (const ConnectionCheckStatus status : {ConnectionCheckStatus::passed, ConnectionCheckStatus::warning,
                                               ConnectionCheckStatus::failed, ConnectionCheckStatus::skipped})
        EXPECT_EQ(connectionCheckStatus(rawValue(status)), status);
    EXPECT_EQ(rawValue(ConnectionCheckStatus::skipped), u"skipped"_s);
    for (const QString& other : {u"Passed"_s, u""_s, u"ok"_s, u" failed"_s})
        EXPECT_EQ(connectionCheckStatus(other), std::nullopt) << other.toStdString();
}

} // namespace
} // namespace corvane
