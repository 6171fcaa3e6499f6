/*
 * Holds the update code to tables of inputs with the results they must give: version ordering,
 * system requirements, feed parsing, notice text, request addresses and stored check dates. Where
 * two comparison policies apply, a row carries an expected result for both, so it also shows where
 * they part. Feeds are byte strings built here, and the host in them comes from VossikHTTPClient,
 * so expected addresses follow it. parsed() turns a thrown error into its text, which lets
 * failures sit in the same table as successes. TimeZone changes the process environment for as
 * long as its object lives.
 */
#include "maker-framework/VossikError.h"
#include "maker-framework/VossikHTTPClient.h"
#include "maker-framework/VossikPublicFeeds.h"
#include "maker-framework/VossikUpdate.h"
#include "maker-framework/VossikUpdateService.h"
#include "tests/support/QtPrinting.h"

#include <QRegularExpression>
#include <QTimeZone>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <ctime>
#include <variant>

using namespace vossik;

namespace {

using P = VossikFeedPolicy;

// "<", "=", ">" or "-" (no result).
std::string order(P policy, const QString& a, const QString& b)
{
    // The result is empty when a version can't be read under the policy, so it has to be tested
    // before it is dereferenced below.
    const auto result = compare(policy, a, b);
    if (!result)
        return "-";
    return *result == std::strong_ordering::less ? "<" : *result == std::strong_ordering::equal ? "=" : ">";
}

} // namespace

TEST(VossikVersion, ComponentsAndComparisonUnderBothPolicies)
{
    const struct {
        QString a, b;
        // Expected results in the notation of order(), one for each policy.
        std::string legacy, publicApp;
    } cases[] = {
        {"1.2", "1.2.0", "=", "="},
        {"1.10", "1.9", ">", ">"},
        {"2", "2.0.1", "<", "<"},
        {"2.0b3", "2.0", "=", "-"},
        {"1.2.3.4", "1.2.3.9", "=", "<"},
        {"1.2.3.4", "1.2.3", "=", ">"},
        {".5", "1", "-", "-"},
        {"1.x", "1", "-", "-"},
        {"1.2.3.4.5.6.7.8", "1.2.3", "=", "-"},
        {"1.2.3.4.5.6.7.8.9", "1", "-", "-"},
        {"2000000", "1", "-", ">"},
        {"1000000", "999999", ">", ">"},
        {"1..2", "1", "-", "-"},
        {"1.2b", "1.2", "=", "-"},
        {"1.2 ", "1.2", "=", "-"},
        {"-1", "1", "-", "-"},
        {"1." + QString(39, u'0'), "1", "=", "-"},  // 41 characters
        {"1." + QString(38, u'0'), "1", "=", "="},  // 40 characters
        {"99999999999999999999", "1", "-", "-"},   // beyond 64 bits
        {"", "1", "-", "-"},
        {"\u0661.2", "1.2", "-", "-"},  // an Arabic-Indic digit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a.toStdString() + " vs " + c.b.toStdString());
        EXPECT_EQ(order(P::legacyDesktop, c.a, c.b), c.legacy);
        EXPECT_EQ(order(P::publicApp, c.a, c.b), c.publicApp);
    }
    // The legacy reading pads to three components, so "7" becomes 7, 0, 0.
    EXPECT_EQ(VossikVersion::components(QStringLiteral("7")), (QList<qint64>{7, 0, 0}));
    EXPECT_EQ(VossikVersion::components(QStringLiteral("2.0b3")), (QList<qint64>{2, 0, 0}));
    // The public reading doesn't pad, yet the table above has 1.2 equal to 1.2.0, so the
    // comparison itself must count an absent component as zero.
    EXPECT_EQ(versionComponents(P::publicApp, QStringLiteral("1.2")), (QList<qint64>{1, 2}));
}

TEST(VossikUpdate, SystemRequirements)
{
    const struct {
        QString minimum;
        P policy;
        QString running;
        bool met;
    } cases[] = {
        {"", P::publicApp, "6.1.0", true},
        {"6.1", P::publicApp, "6.1.0", true},
        {"6.2", P::publicApp, "6.1.0", false},
        {"7", P::legacyDesktop, "6.1.0", false},
        {"5.10.200", P::publicApp, "6.1.0", true},
        {"6.1b", P::publicApp, "6.1.0", false},
        {"6.1b", P::legacyDesktop, "6.1.0", true},
    };
    for (const auto& c : cases) {
        // A new object for each row, so that only the minimum and the policy set here decide the
        // answer.
        VossikUpdate update;
        update.minimumSystemVersion = c.minimum;
        update.comparisonPolicy = c.policy;
        EXPECT_EQ(update.systemRequirementsMet(c.running), c.met) << c.minimum.toStdString();
    }
}

namespace {

using Parsed = std::variant<VossikUpdate, QString>;

// Gives either the update or the error's description. Only VossikError is turned into text;
// another exception type would leave this function and fail the test.
Parsed parsed(const QByteArray& feed, P policy)
{
    try {
        return VossikUpdateService::parse(feed, QStringLiteral("corvane"), policy);
    } catch (const VossikError& error) {
        return error.errorDescription();
    }
}

// Puts the fields into a feed beside another product whose version is "x". A parser that took its
// version from the wrong product would end in the invalid version error instead of the expected
// result.
QByteArray product(const QByteArray& fields)
{
    return "<products><other><version>x</version></other><corvane>" + fields + "</corvane></products>";
}

VossikUpdate update(const QString& version, P policy, const QString& minimum = {}, const QString& url = {},
                    const QString& notes = {}, const QString& requirements = {})
{
    // The members are filled by position, and their order differs from the parameters: notes and
    // requirements come before the minimum and the address. An empty address becomes no value at
    // all rather than an empty QUrl, which would not compare equal to an absent download.
    return {version, notes, requirements, minimum, url.isEmpty() ? std::nullopt : std::optional(QUrl(url)), policy};
}

} // namespace

// Each feed is parsed once under each policy. They differ mainly in what they do with a doubtful
// download address: the legacy policy drops an http address, one with a user or one that is no
// URL, and accepts another host, while the public one throws for all four. A blank address means
// no download under both.
TEST(VossikUpdateService, ParsesTheFeedUnderBothPolicies)
{
    // The host is needed as bytes for the feeds and as text for the expected URL; both come from
    // serviceHost(), so the complete feed names a download on the service's own host.
    const QByteArray host = VossikHTTPClient::serviceHost().toUtf8();
    const QString download = QStringLiteral("https://%1/get/corvane.deb").arg(VossikHTTPClient::serviceHost());
    const QString notFound = QStringLiteral("This product was not found unambiguously in the software update feed.");
    const QString conflicting = QStringLiteral("The software update feed has conflicting fields.");
    const QString badVersion = QStringLiteral("The update version is invalid.");
    const QString badMinimum = QStringLiteral("The update system requirements are invalid.");
    const QString untrusted = QStringLiteral("The update feed did not contain a trusted download address.");
    // Some rows fix the order of the checks. A version given twice reports conflicting fields
    // although its first value, "x", is also invalid. A minimum of 12 in the first field hides
    // "twelve" in the second, but a second field that occurs twice is still a conflict.
    const struct {
        const char* title;
        QByteArray feed;
        // A VossikUpdate here means that parsing must succeed; a QString is the error text it must
        // fail with.
        Parsed legacy;
        Parsed publicApp;
    } cases[] = {
        {"complete",
         product(QByteArray("<version> 2.1 </version><requirements_mac_sysvers>6.1</requirements_mac_sysvers><macpath>") + "https://" + host
                 + "/get/corvane.deb</macpath><releasenotes>Fixes</releasenotes><requirements_mac>Any</requirements_mac><extra/>"),
         update("2.1", P::legacyDesktop, "6.1", download, "Fixes", "Any"),
         update("2.1", P::publicApp, "6.1", download, "Fixes", "Any")},
        {"no product", "<products><other/></products>", notFound, notFound},
        {"two products", "<p><corvane><version>1</version></corvane><corvane><version>1</version></corvane></p>", notFound, notFound},
        {"product name case", "<p><Corvane><version>1</version></Corvane></p>", notFound, notFound},
        {"version twice", product("<version>x</version><version>1</version>"), conflicting, conflicting},
        {"lenient version", product("<version>2.0b3</version>"), update("2.0b3", P::legacyDesktop), badVersion},
        {"no version", product("<releasenotes>n</releasenotes>"), badVersion, badVersion},
        {"markup in the notes", product("<version>2</version><releasenotes><p>New</p></releasenotes>"), conflicting,
         update("2", P::publicApp, {}, {}, "New\n")},
        {"minimum from the second field", product("<version>2</version><requirements_mac_sysvers> </requirements_mac_sysvers>"
                                                  "<minimumSystemVersion>11.0</minimumSystemVersion>"),
         update("2", P::legacyDesktop, "11.0"), update("2", P::publicApp, "11.0")},
        {"the first field wins", product("<version>2</version><requirements_mac_sysvers>12</requirements_mac_sysvers>"
                                         "<minimumSystemVersion>twelve</minimumSystemVersion>"),
         update("2", P::legacyDesktop, "12"), update("2", P::publicApp, "12")},
        {"second minimum twice", product("<version>2</version><requirements_mac_sysvers>12</requirements_mac_sysvers>"
                                         "<minimumSystemVersion>1</minimumSystemVersion><minimumSystemVersion>1</minimumSystemVersion>"),
         conflicting, conflicting},
        {"bad minimum", product("<version>2</version><minimumSystemVersion>x</minimumSystemVersion>"), badMinimum, badMinimum},
        {"http download", product("<version>2</version><macpath>http://" + host + "/a</macpath>"), update("2", P::legacyDesktop), untrusted},
        {"download with a user", product("<version>2</version><macpath>https://u@" + host + "/a</macpath>"), update("2", P::legacyDesktop),
         untrusted},
        {"download on another host", product("<version>2</version><macpath>https://mirror.example/a</macpath>"),
         update("2", P::legacyDesktop, {}, "https://mirror.example/a"), untrusted},
        {"not a URL", product("<version>2</version><macpath>https://exa mple/</macpath>"), update("2", P::legacyDesktop), untrusted},
        {"empty download", product("<version>2</version><macpath> </macpath>"), update("2", P::legacyDesktop), update("2", P::publicApp)},
        {"not XML", "nope", QStringLiteral("The XML response could not be verified."),
         QStringLiteral("The XML response could not be verified.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // The expected results are paired by address, so the variants are not copied for each
        // policy.
        for (const auto& [policy, expected] : {std::pair{P::legacyDesktop, &c.legacy}, std::pair{P::publicApp, &c.publicApp}}) {
            SCOPED_TRACE(policy == P::publicApp ? "publicApp" : "legacyDesktop");
            const Parsed result = parsed(c.feed, policy);
            // Has to stop the test on a mismatch: std::get below throws if the other alternative
            // is held. When parsing failed unexpectedly, its error text is printed with the
            // failure.
            ASSERT_EQ(result.index(), expected->index())
                << (std::holds_alternative<QString>(result) ? std::get<QString>(result).toStdString() : std::string());
            if (std::holds_alternative<QString>(result)) {
                EXPECT_EQ(std::get<QString>(result), std::get<QString>(*expected));
            } else {
                const auto& got = std::get<VossikUpdate>(result);
                const auto& want = std::get<VossikUpdate>(*expected);
                EXPECT_EQ(got.version, want.version);
                // White space around the notes is left out of the comparison, so the line break
                // that a closing paragraph tag produces doesn't decide the result.
                EXPECT_EQ(got.releaseNotesHTML.trimmed(), want.releaseNotesHTML.trimmed());
                EXPECT_EQ(got.requirements, want.requirements);
                EXPECT_EQ(got.minimumSystemVersion, want.minimumSystemVersion);
                EXPECT_EQ(got.downloadURL, want.downloadURL);
                EXPECT_EQ(got.comparisonPolicy, want.comparisonPolicy);
            }
        }
    }
}

namespace {

// The three patterns run literally, to hold plainText() against.
QString referencePlainText(QString html)
{
    // Scripts and styles go first, with their contents; once the tags were stripped, nothing would
    // mark those contents any more. The back reference makes the closing tag match the opening
    // one, and without a closing tag nothing is removed here.
    html.replace(QRegularExpression(QStringLiteral("(?is)<(script|style)[^>]*>.*?</\\1>")), QString());
    // Line ends must be made before the next step deletes the tags that stand for them. Only h1 to
    // h6 count, so "</h7>" breaks no line and "<h7>x</h7>y" becomes "xy".
    html.replace(QRegularExpression(QStringLiteral("(?i)<br\\s*/?>|</(?:p|div|tr|li|h[1-6])>")), QStringLiteral("\n"));
    html.replace(QRegularExpression(QStringLiteral("<[^>]*>")), QString());
    // Decoding comes after the tags are stripped, so "&lt;b&gt;" ends up as the visible text "<b>"
    // instead of being removed as a tag.
    html = VossikAnnouncementContent::decodedEntities(html);
    QStringList lines;
    for (const QString& line : html.split(QLatin1Char('\n'))) {
        QString kept = line;
        // Trims tabs and Unicode space separators from the front, which covers the ideographic and
        // the no-break space but not control characters such as a carriage return.
        while (!kept.isEmpty() && (kept.front() == u'\t' || kept.front().category() == QChar::Separator_Space))
            kept.remove(0, 1);
        while (!kept.isEmpty() && (kept.back() == u'\t' || kept.back().category() == QChar::Separator_Space))
            kept.chop(1);
        // Blank lines are dropped, so three breaks in a row between a and b give just "a\nb".
        if (!kept.isEmpty())
            lines << kept;
    }
    return lines.join(QLatin1Char('\n')).trimmed();
}

} // namespace

// Every row is checked against plainText() and the reference, so a wrong expectation shows up as
// well as a wrong result. The rows include an unclosed script, whose text stays, and "&amp;lt;",
// which is decoded one time only and becomes "&lt;".
TEST(VossikPublicFeeds, PlainText)
{
    const struct {
        QString html;
        QString text;
    } cases[] = {
        {"", ""},
        {"<p> </p><br/>\n\t<div></div>", ""},
        {"a<SCRIPT type=\"x\">\nvar a = 1;\n</Script>b<style>p{}</style>c", "abc"},
        {"before<script>never closed\nafter", "beforenever closed\nafter"},
        {"<p>One</p><p>Two</p>", "One\nTwo"},
        {"a<br><BR/><br />b", "a\nb"},
        {"<ul>\n  <li>one</li>\n  <li>two</li>\n  <li>three</li>\n</ul>", "one\ntwo\nthree"},
        {"Tom &amp; Jerry", "Tom & Jerry"},
        {"&AMP; &amp;lt; &lt;b&gt; &#60; &nbsp;x", "&AMP; &lt; <b> &#60;  x"},
        {"<h1>Title</h1><h7>x</h7>y", "Title\nxy"},
        {"\u3000 wide \u3000\n\u00a0", "wide"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VossikPublicFeeds::plainText(c.html), c.text) << c.html.toStdString();
        EXPECT_EQ(referencePlainText(c.html), c.text) << c.html.toStdString();
    }
}

TEST(VossikPublicFeeds, VersionsURLsAndNotices)
{
    const struct {
        QString a, b;
        bool newer;
    } newer[] = {
        {"2.1", "2.0.9", true}, {"2.0", "2.0.0", false}, {"2.0.1", "2.0", true}, {"2.1a", "2.0", false}, {"2.1", "x", false},
    };
    // An unreadable version on either side gives false: neither "2.1a" over "2.0" nor "2.1" over
    // "x" counts as newer.
    for (const auto& c : newer)
        EXPECT_EQ(VossikPublicFeeds::isNewer(c.a, c.b), c.newer) << c.a.toStdString() << " than " << c.b.toStdString();

    const QString host = VossikHTTPClient::serviceHost();
    const struct {
        QUrl url;
        QString expected;
    } urls[] = {
        {VossikPublicFeeds::updateURL(QStringLiteral("corvane"), QStringLiteral("1.0"), QStringLiteral("6.1.0")),
         QStringLiteral("https://%1/postback/versioncheck.php?activity=0&appversion=1.0&fullappname=corvane&sysplatform=Linux"
                        "&sysversion=6.1.0&type=normal")},
        {VossikPublicFeeds::updateURL(QStringLiteral("a b&c"), QStringLiteral("1+2"), QString()),
         QStringLiteral("https://%1/postback/versioncheck.php?activity=0&appversion=1%2B2&fullappname=a%20b%26c&sysplatform=Linux"
                        "&sysversion=&type=normal")},
        {VossikPublicFeeds::noticeURL(QStringLiteral("corvane"), QStringLiteral("1.0"), QStringLiteral("6.1.0"), true),
         QStringLiteral("https://%1/postback/checkannouncements.php?activity=0&appstore=True&osname=Linux&osversion=6.1.0"
                        "&productsku=corvane&setapp=False&shortversion=1.0")},
        {VossikPublicFeeds::noticeURL(QStringLiteral("corvane"), QStringLiteral("1.0"), QStringLiteral("6.1.0"), false),
         QStringLiteral("https://%1/postback/checkannouncements.php?activity=0&appstore=False&osname=Linux&osversion=6.1.0"
                        "&productsku=corvane&setapp=False&shortversion=1.0")},
    };
    // arg() replaces only the lowest-numbered marker, so %1 takes the host while the escapes %2B,
    // %20 and %26 in the expected text stay as they are.
    for (const auto& c : urls)
        EXPECT_EQ(c.url.toString(QUrl::FullyEncoded), c.expected.arg(host));

    // The markup is escaped once for XML. Reading the XML gives "<b>Big</b>", and the plain text
    // step leaves "Big". The ampersand is escaped twice, "&amp;amp;", and needs both steps to
    // become "&".
    const auto notice = VossikPublicFeeds::parseNotice(
        "<n><latestnotice><UUID>42</UUID><title>&lt;b&gt;Big&lt;/b&gt;</title><message>&lt;p&gt;One&lt;/p&gt;&lt;p&gt;Two &amp;amp; "
        "more&lt;/p&gt;</message></latestnotice></n>");
    ASSERT_TRUE(notice);
    EXPECT_EQ(*notice, VossikPublicNotice(QStringLiteral("42"), QStringLiteral("Big"), QStringLiteral("One\nTwo & more"), std::nullopt));
    EXPECT_FALSE(VossikPublicFeeds::parseNotice("<n/>"));
    // Spaces around the address are trimmed before it is checked; the next line shows that another
    // port on the same host is refused.
    EXPECT_EQ(VossikPublicFeeds::trustedWebsiteURL(QStringLiteral(" https://%1/x ").arg(host)), QUrl(QStringLiteral("https://%1/x").arg(host)));
    EXPECT_FALSE(VossikPublicFeeds::trustedWebsiteURL(QStringLiteral("https://%1:8443/x").arg(host)));
}

namespace {

// Sets TZ for one scope (glibc reads a POSIX rule without zone files).
class TimeZone {
public:
    // Both members are read before the body overwrites TZ. The tzset() call makes the C library
    // take up the new value.
    explicit TimeZone(const char* zone) : m_old(qgetenv("TZ")), m_had(qEnvironmentVariableIsSet("TZ"))
    {
        qputenv("TZ", zone);
        ::tzset();
    }
    ~TimeZone()
    {
        if (m_had)
            qputenv("TZ", m_old);
        else
            qunsetenv("TZ");
        ::tzset();
    }

private:
    QByteArray m_old;
    // Tells an unset TZ from an empty one. qgetenv() gives an empty array for both, and the
    // destructor has to restore the right one.
    bool m_had;
};

} // namespace

// A stored check date may be a date, a number or text. A number counts seconds from 1904 in local
// time, also when it is written as text. Text without an offset is local too, so 06:11:38 becomes
// 11:11:38 GMT here; with +01:30 it becomes 04:41:38. A truth value is refused although it could
// convert to 1.
TEST(VossikUpdateService, LastCheckForms)
{
    // Must stay alive to the end of the test, since the local forms are read in the zone set at
    // that time.
    const TimeZone zone("EST5"); // five hours behind GMT all year
    const auto utc = [](int y, int mo, int d, int h, int mi, int s) { return QDateTime(QDate(y, mo, d), QTime(h, mi, s), QTimeZone::utc()); };
    // 3,900,000,000 s after 1904-01-01 in this zone.
    const QDateTime from1904 = QDateTime::fromSecsSinceEpoch(3'900'000'000LL - 2'082'844'800LL + 5 * 3600, QTimeZone::utc());
    // from1904 is 3,900,000,000 less the 2,082,844,800 seconds between 1904 and 1970, plus 18,000
    // for the five hours: 1,817,173,200 seconds after 1970.
    const struct {
        const char* title;
        QVariant stored;
        std::optional<QDateTime> date;
    } cases[] = {
        {"a date", utc(2026, 12, 15, 6, 11, 38), utc(2026, 12, 15, 6, 11, 38)},
        {"a whole number", QVariant(qint64(3'900'000'000LL)), from1904},
        {"a real number", QVariant(3'900'000'000.0), from1904},
        {"a truth value", QVariant(true), std::nullopt},
        {"a number as text", QStringLiteral(" 3900000000 "), from1904},
        {"GMT text", QStringLiteral("2026-12-15T06:11:38Z"), utc(2026, 12, 15, 6, 11, 38)},
        {"text with an offset", QStringLiteral(" 2026-12-15 06:11:38+01:30\n"), utc(2026, 12, 15, 4, 41, 38)},
        {"text with a negative offset", QStringLiteral("2026-12-15T06:11:38-02:00"), utc(2026, 12, 15, 8, 11, 38)},
        {"local text", QStringLiteral("2026-12-15T06:11:38"), utc(2026, 12, 15, 11, 11, 38)},
        {"no seconds", QStringLiteral("2026-12-15T06:11Z"), std::nullopt},
        {"month 13", QStringLiteral("2026-13-15T06:11:38Z"), std::nullopt},
        {"February 30", QStringLiteral("2026-02-30T06:11:38Z"), std::nullopt},
        {"other digits", QStringLiteral("\u0662\u0660\u0662\u0666-12-15T06:11:38Z"), std::nullopt},
        {"words", QStringLiteral("yesterday"), std::nullopt},
        {"not a number", QVariant(std::nan("")), std::nullopt},
        {"nothing", QVariant(), std::nullopt},
        {"a list", QVariantList{1}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const auto date = VossikUpdateService::lastCheckDate(c.stored);
        // Stops here on a mismatch, because the expected date is dereferenced below whenever a
        // date was returned.
        ASSERT_EQ(date.has_value(), c.date.has_value());
        if (date) {
            EXPECT_EQ(date->toMSecsSinceEpoch(), c.date->toMSecsSinceEpoch());
        }
    }
}
