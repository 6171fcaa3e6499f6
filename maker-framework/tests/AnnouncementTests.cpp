/*
 * Tests how announcement markup becomes a one-line title, which links are accepted, and what a
 * whole feed yields under each of two feed policies. Titles are held against fixed examples and
 * then, on random input, against a second implementation built from regular expressions. Feed
 * cases go through parsed(), which folds the possible outcomes into one variant, so that a table
 * can keep the expected results for both policies side by side. The host in the accepted links
 * comes from the HTTP client, so the tables follow its setting.
 */
#include "maker-framework/VossikAnnouncement.h"
#include "maker-framework/VossikError.h"
#include "maker-framework/VossikHTTPClient.h"
#include "tests/support/QtPrinting.h"

#include <QRandomGenerator>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <variant>

using namespace vossik;

namespace {

// Expected whenever no visible text is left: for markup or white space alone in the title tests,
// and for several feeds further down.
const QString defaultTitle = QStringLiteral("Important notice from Vossik Software!");

// The title rules run literally through regular expressions, to hold the scanner against.
QString referenceTitle(QString html)
{
    // The pattern ignores case and lets the dot cross line ends, and \1 demands that a script
    // block is closed by a script tag, not a style tag. Whole blocks have to go before the next
    // step, which would strip just their tags and leave the script text in the title.
    html.replace(QRegularExpression(QStringLiteral("(?is)<(script|style)[^>]*>.*?</\\1>")), QString());
    // A space takes the place of each tag so that the words on both sides of it stay apart. An
    // opening bracket with no closing one after it is no match and remains as text.
    html.replace(QRegularExpression(QStringLiteral("<[^>]*>")), QStringLiteral(" "));
    // Decoding comes after the tag removal, so that an escaped bracket survives as text, and
    // before simplified(), so that a decoded non-breaking space is folded like other white space.
    const QString folded = VossikAnnouncementContent::decodedEntities(html).simplified();
    // left() counts UTF-16 units, while title() keeps 200 letters together with their combining
    // accents. The difference cannot show in the random test: 13 pieces of at most 12 units make
    // 156, short of the cut.
    return folded.isEmpty() ? defaultTitle : folded.left(200);
}

} // namespace

// An unclosed script loses its tag but keeps its text, and entities are decoded just once, so a
// doubly escaped bracket stays escaped. The last two rows fix the length limit: 300 letters are
// cut to 200, and 201 pairs of letter and combining accent to 200 pairs, which are 400 UTF-16
// units.
TEST(VossikAnnouncementContent, TitlesAreOnePlainLine)
{
    const struct {
        QString html;
        QString title;
    } cases[] = {
        {QStringLiteral("<b>New</b>&nbsp;version\n\tout"), QStringLiteral("New version out")},
        {QStringLiteral("A<script type=x>alert(1)</SCRIPT>B<style>p{}</style>C"), QStringLiteral("ABC")},
        {QStringLiteral("<scriptx>gone</script>kept"), QStringLiteral("kept")},
        {QStringLiteral("<script>never closed <b>bold</b>"), QStringLiteral("never closed bold")},
        {QStringLiteral("&amp;lt;b&amp;gt; &lt;i&gt; &quot;q&quot; &#39;a&apos;"), QStringLiteral("&lt;b&gt; <i> \"q\" 'a'")},
        {QStringLiteral("a < b and c"), QStringLiteral("a < b and c")},
        {QStringLiteral("<p></p><br/>"), defaultTitle},
        {QStringLiteral(" \n\u2003 "), defaultTitle},
        {QString(300, u'x'), QString(200, u'x')},
        {QString::fromUtf8("e\xCC\x81").repeated(201), QString::fromUtf8("e\xCC\x81").repeated(200)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VossikAnnouncementContent::title(c.html), c.title) << c.html;
}

TEST(VossikAnnouncementContent, TitleScannerAgreesWithThePatterns)
{
    // Random fragments of the shapes that matter: opening and closing tags of both kinds in
    // any case, tags with attributes, stray angle brackets, entities and text.
    const QStringList pieces{QStringLiteral("<script>"), QStringLiteral("<SCRIPT a=1>"), QStringLiteral("</script>"),
                             QStringLiteral("</Script>"), QStringLiteral("<style>"), QStringLiteral("</style>"),
                             QStringLiteral("<b>"), QStringLiteral("</b>"), QStringLiteral("<"), QStringLiteral(">"),
                             QStringLiteral("text"), QStringLiteral(" "), QStringLiteral("&amp;"), QStringLiteral("&lt;"),
                             QStringLiteral("<scripts>"), QStringLiteral("</script >"), QStringLiteral("\n")};
    // The fixed seed makes a failing round come back on every run.
    QRandomGenerator random(4711);
    for (int round = 0; round < 3000; ++round) {
        QString html;
        // The upper bound is excluded, so a round joins 1 to 13 pieces.
        const int count = int(random.bounded(1, 14));
        for (int i = 0; i < count; ++i)
            html += pieces[int(random.bounded(pieces.size()))];
        // Stops at the first mismatch instead of reporting up to 3000 of them; the printed input
        // can then be added to the fixed examples above.
        ASSERT_EQ(VossikAnnouncementContent::title(html), referenceTitle(html)) << html;
    }
}

TEST(VossikAnnouncementContent, OnlyTheMakersOwnSiteIsTrusted)
{
    const QString host = VossikHTTPClient::serviceHost();
    // Guards the next step: mid(4) drops four characters whatever they are, so a host with another
    // beginning would give a wrong domain and misleading results below.
    ASSERT_TRUE(host.startsWith(QLatin1String("www.")));
    const QString domain = host.mid(4);
    const struct {
        QString text;
        bool trusted;
    } cases[] = {
        {QStringLiteral("https://%1/news/1").arg(host), true},
        {QStringLiteral("  https://%1/news?a=1&b=2\n").arg(domain), true},
        {QStringLiteral("https://%1:443/x").arg(host), true},
        {QStringLiteral("HTTPS://%1/x").arg(host.toUpper()), true},
        {QStringLiteral("http://%1/x").arg(host), false},
        {QStringLiteral("https://%1:8443/x").arg(host), false},
        {QStringLiteral("https://user@%1/x").arg(host), false},
        {QStringLiteral("https://user:pw@%1/x").arg(host), false},
        {QStringLiteral("https://shop.%1/x").arg(domain), false},
        {QStringLiteral("https://%1.example/x").arg(host), false},
        {QStringLiteral("mailto:support@%1").arg(domain), false},
        {QStringLiteral("not a link"), false},
        {QString(), false},
    };
    for (const auto& c : cases) {
        const auto url = VossikAnnouncementContent::trustedURL(c.text);
        EXPECT_EQ(url.has_value(), c.trusted) << c.text;
        if (url) {
            // The expected link is trimmed, so white space around the text must not reach the
            // result. Comparing as QUrl also lets the upper-case row match, since QUrl lower-cases
            // scheme and host.
            EXPECT_EQ(*url, QUrl(c.text.trimmed()));
        }
    }
}

namespace {

using Parsed = std::variant<std::nullopt_t, VossikAnnouncement, QString>; // none, announcement, error sentence

// Turns the ways parse() can end into one comparable value: an announcement, an empty optional, or
// a thrown VossikError, kept as its sentence. Another kind of exception passes through and fails
// the running test.
Parsed parsed(const QByteArray& feed, VossikFeedPolicy policy)
{
    try {
        if (auto announcement = VossikAnnouncementFeed::parse(feed, policy))
            return *announcement;
        return std::nullopt;
    } catch (const VossikError& error) {
        return error.errorDescription();
    }
}

// Puts the fields into a single latestnotice below the root. Cases about the number, place or
// spelling of that element write out their feed in full instead.
QByteArray notice(const QByteArray& fields)
{
    return "<notices><latestnotice>" + fields + "</latestnotice></notices>";
}

VossikAnnouncement announcement(qint64 id, const QString& title, const QString& message, const QString& link = {})
{
    // A link left out must become an empty optional; an empty QUrl would count as a value and
    // differ from a missing link.
    return {id, title, message, link.isEmpty() ? std::nullopt : std::optional<QUrl>(QUrl(link))};
}

} // namespace

// Both policies refuse the same identifiers, empty messages and repeated fields. They part where
// the notice is itself the root element, which legacyDesktop does not find; where the message
// holds unescaped markup, which legacyDesktop refuses; and where the title is missing or blank,
// which publicApp fills with "From Vossik".
TEST(VossikAnnouncementFeed, ParsesBothFeedVariants)
{
    const QString host = VossikHTTPClient::serviceHost();
    const QByteArray hostBytes = host.toUtf8();
    const QString invalidField = QStringLiteral("The announcement feed has an invalid field.");
    const QString invalidId = QStringLiteral("The announcement identifier is invalid.");
    // Expected under publicApp too when the title holds nothing but markup: the title is then
    // present, and the title rules fall back to this sentence.
    const QString legacyTitle = defaultTitle;
    // In the href row the message is decoded once by the XML reader and the link in it a second
    // time, so a doubly escaped ampersand ends as a plain one. That link is chosen because the url
    // field is plain http and the first href leads to another host. The identifier
    // 9223372036854775808 is 2^63, one more than a signed 64-bit number holds.
    const struct {
        const char* title;
        QByteArray feed;
        Parsed legacy;
        Parsed publicApp;
    } cases[] = {
        {"no notice", "<notices><other/></notices>", std::nullopt, std::nullopt},
        {"two notices", "<n><latestnotice/><latestnotice/></n>",
         QStringLiteral("The announcement feed contains conflicting notices."),
         QStringLiteral("The announcement feed contains conflicting notices.")},
        {"root notice", "<latestnotice><UUID>5</UUID><message>Hi</message></latestnotice>", std::nullopt,
         announcement(5, QStringLiteral("From Vossik"), QStringLiteral("Hi"))},
        {"complete", notice("<UUID> 007 </UUID><message>\n Text \n</message><title>&lt;b&gt;Big&lt;/b&gt; news</title>"
                            "<url>https://" + hostBytes + "/n</url>"),
         announcement(7, QStringLiteral("Big news"), QStringLiteral("Text"), QStringLiteral("https://%1/n").arg(host)),
         announcement(7, QStringLiteral("Big news"), QStringLiteral("Text"), QStringLiteral("https://%1/n").arg(host))},
        {"unescaped markup in the message", notice("<UUID>1</UUID><message>Read <b>this</b></message>"), invalidField,
         announcement(1, QStringLiteral("From Vossik"), QStringLiteral("Read this"))},
        {"escaped and CDATA markup", notice("<UUID>1</UUID><message>&lt;b&gt;x&lt;/b&gt;<![CDATA[<i>y</i>]]></message>"),
         announcement(1, legacyTitle, QStringLiteral("<b>x</b><i>y</i>")),
         announcement(1, QStringLiteral("From Vossik"), QStringLiteral("<b>x</b><i>y</i>"))},
        {"markup-only title", notice("<UUID>2</UUID><message>m</message><title>&lt;br&gt;</title>"),
         announcement(2, legacyTitle, QStringLiteral("m")), announcement(2, legacyTitle, QStringLiteral("m"))},
        {"white-space title", notice("<UUID>2</UUID><message>m</message><title>  </title>"),
         announcement(2, legacyTitle, QStringLiteral("m")), announcement(2, QStringLiteral("From Vossik"), QStringLiteral("m"))},
        {"untrusted url, trusted href",
         notice("<UUID>3</UUID><message>&lt;a href='http://x.example/'&gt;a&lt;/a&gt; &lt;a HREF = \"https://" + hostBytes
                + "/p?a=1&amp;amp;b=2\"&gt;b&lt;/a&gt;</message><url>http://" + hostBytes + "/n</url>"),
         announcement(3, legacyTitle,
                      QStringLiteral("<a href='http://x.example/'>a</a> <a HREF = \"https://%1/p?a=1&amp;b=2\">b</a>").arg(host),
                      QStringLiteral("https://%1/p?a=1&b=2").arg(host)),
         announcement(3, QStringLiteral("From Vossik"),
                      QStringLiteral("<a href='http://x.example/'>a</a> <a HREF = \"https://%1/p?a=1&amp;b=2\">b</a>").arg(host),
                      QStringLiteral("https://%1/p?a=1&b=2").arg(host))},
        {"port 8443 url", notice("<UUID>4</UUID><message>m</message><url>https://" + hostBytes + ":8443/n</url>"),
         announcement(4, legacyTitle, QStringLiteral("m")), announcement(4, QStringLiteral("From Vossik"), QStringLiteral("m"))},
        {"missing message", notice("<UUID>1</UUID>"), invalidField, invalidField},
        {"repeated title", notice("<UUID>1</UUID><message>m</message><title>a</title><title>b</title>"), invalidField,
         invalidField},
        {"nested url", notice("<UUID>1</UUID><message>m</message><url><a/></url>"), invalidField, invalidField},
        {"empty message", notice("<UUID>1</UUID><message> </message>"), QStringLiteral("The announcement is empty."),
         QStringLiteral("The announcement is empty.")},
        {"identifier 0", notice("<UUID>0</UUID><message>m</message>"), invalidId, invalidId},
        {"identifier -1", notice("<UUID>-1</UUID><message>m</message>"), invalidId, invalidId},
        {"identifier +1", notice("<UUID>+1</UUID><message>m</message>"), invalidId, invalidId},
        {"identifier with letters", notice("<UUID>12a</UUID><message>m</message>"), invalidId, invalidId},
        {"identifier beyond 64 bits", notice("<UUID>9223372036854775808</UUID><message>m</message>"), invalidId, invalidId},
        {"case of names", "<n><LatestNotice><UUID>1</UUID><message>m</message></LatestNotice></n>", std::nullopt, std::nullopt},
        {"not XML", "not xml", QStringLiteral("The XML response could not be verified."),
         QStringLiteral("The XML response could not be verified.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // Each feed is parsed twice, and the pointer selects the matching column of expected
        // results.
        for (const auto& [policy, expected] : {std::pair{VossikFeedPolicy::legacyDesktop, &c.legacy},
                                               std::pair{VossikFeedPolicy::publicApp, &c.publicApp}}) {
            const Parsed result = parsed(c.feed, policy);
            SCOPED_TRACE(policy == VossikFeedPolicy::publicApp ? "publicApp" : "legacyDesktop");
            // Has to come before the comparisons below, since std::get throws if the expected
            // value holds another alternative. Where no announcement is expected, the equal index
            // is the whole check. An error sentence that came unexpectedly is printed.
            ASSERT_EQ(result.index(), expected->index())
                << (std::holds_alternative<QString>(result) ? std::get<QString>(result).toStdString() : std::string());
            if (std::holds_alternative<QString>(result)) {
                EXPECT_EQ(std::get<QString>(result), std::get<QString>(*expected));
            }
            if (std::holds_alternative<VossikAnnouncement>(result)) {
                const auto& got = std::get<VossikAnnouncement>(result);
                const auto& want = std::get<VossikAnnouncement>(*expected);
                // Compared field by field, so that a failure names the one that differs.
                EXPECT_EQ(got.identifier, want.identifier);
                EXPECT_EQ(got.title, want.title);
                EXPECT_EQ(got.messageHTML, want.messageHTML);
                EXPECT_EQ(got.link, want.link);
            }
        }
    }
}
