/*
 * Exercises the in-memory log through its public calls: record() adds a time-stamped line, text()
 * returns the lines joined by newlines, and changeCount() rises with each record and each clear.
 * The tests pin down the line format, the cut at 8192 characters, the limit of 10,000 lines and
 * recording from several threads at once. Each test builds its own log, so no state passes between
 * them.
 */
#include "maker-framework/VossikDiagnostics.h"
#include "tests/support/QtPrinting.h"

#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using vossik::VossikDiagnostics;

namespace {

// The message part of a line: everything after "<time stamp>  ".
QString messageOf(const QString& line)
{
    // The time stamp holds no spaces, so the first double space is the separator, even when the
    // message contains one itself.
    return line.mid(line.indexOf(QLatin1String("  ")) + 2);
}

} // namespace

TEST(VossikDiagnostics, LineIsUtcTimeStampTwoSpacesAndMessage)
{
    VossikDiagnostics log;
    EXPECT_EQ(log.text(), QString());
    EXPECT_EQ(log.changeCount(), 0u);
    log.record(QString());
    log.record(QStringLiteral("two\nlines"));
    EXPECT_EQ(log.changeCount(), 2u);
    const QString text = log.text();
    // The empty message still gets its stamp and separator, and a newline inside a message is kept
    // as it is, so two records give three lines here.
    const QRegularExpression pattern(QStringLiteral(
        "^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z  \n\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z  two\nlines$"));
    EXPECT_TRUE(pattern.match(text).hasMatch()) << text.toStdString();

    log.clear();
    EXPECT_EQ(log.text(), QString());
    EXPECT_EQ(log.changeCount(), 3u);
    log.record(QStringLiteral("again"));
    EXPECT_FALSE(log.text().contains(QLatin1Char('\n')));
    EXPECT_EQ(messageOf(log.text()), QStringLiteral("again"));
}

TEST(VossikDiagnostics, MessagesAreCutByCharactersNotUnits)
{
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");           // one character, two UTF-16 units
    const QString family = QString::fromUtf8("\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"); // one cluster, five units
    // In the last case 8191 letters and the family cluster make exactly 8192 characters, so the
    // cluster stays whole and the "b" after it is dropped.
    struct Case {
        QString message;
        QString stored;
    };
    const Case cases[] = {
        {QString(8192, QLatin1Char('a')), QString(8192, QLatin1Char('a'))},
        {QString(8193, QLatin1Char('a')), QString(8192, QLatin1Char('a'))},
        {emoji.repeated(8192), emoji.repeated(8192)},
        {emoji.repeated(8193), emoji.repeated(8192)},
        {QString(8191, QLatin1Char('a')) + family + QStringLiteral("b"), QString(8191, QLatin1Char('a')) + family},
    };
    for (const Case& c : cases) {
        VossikDiagnostics log;
        log.record(c.message);
        EXPECT_EQ(messageOf(log.text()), c.stored) << c.message.size();
    }
}

TEST(VossikDiagnostics, KeepsTheNewestTenThousandLines)
{
    VossikDiagnostics log;
    for (int i = 0; i <= 10'000; ++i)
        log.record(QString::number(i));
    const QStringList lines = log.text().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 10'000);
    EXPECT_EQ(messageOf(lines.first()), QStringLiteral("1"));
    EXPECT_EQ(messageOf(lines.last()), QStringLiteral("10000"));
}

TEST(VossikDiagnostics, ConcurrentRecordsAllArriveWhole)
{
    VossikDiagnostics log;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 500; ++i)
                log.record(QStringLiteral("thread %1 line %2 ").arg(t).arg(i) + QString(100, QLatin1Char('x')));
        });
    for (std::thread& thread : threads)
        thread.join();
    const QStringList lines = log.text().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 2000);
    for (const QString& line : lines)
        ASSERT_TRUE(messageOf(line).endsWith(QString(100, QLatin1Char('x')))) << line.toStdString();
}
