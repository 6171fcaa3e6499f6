/*
 * Tests the recommendation feature from the bottom up: website addresses first, then single
 * records, the catalog read from disk, and finally the service that shows one record at a time.
 * The helpers build products, addresses and catalog bytes, and failureOf turns a thrown error into
 * its sentence so that tables can list good and bad input side by side. The service tests share
 * one preference store and one announcement service and move the clock by hand. Their steps depend
 * on order, because a saved index or switch left by one step is where the next begins.
 */
#include "maker-framework/VossikAnnouncementService.h"
#include "maker-framework/VossikError.h"
#include "maker-framework/VossikHTTPClient.h"
#include "maker-framework/VossikPreferences.h"
#include "maker-framework/VossikRecommendation.h"
#include "maker-framework/VossikRecommendationService.h"
#include "maker-framework/VossikWebsite.h"
#include "maker-framework/tests/FixedTransport.h"
#include "maker-framework/tests/TestHelpers.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace vossik;
using namespace Qt::Literals::StringLiterals;
using corvane::test::TemporaryFolder;

namespace {

// Set during static initialization, before a test body runs. The expected addresses are built from
// it, so the tables hold for whichever host the client is set to.
const QString host = VossikHTTPClient::serviceHost();

// The tests vary the channel, the recommendation flag and the family; the other values are fixed.
// The default family "corvane" differs from the "other" that entry() uses, so a default entry is
// not filtered out as the product's own.
VossikProduct product(const QString& channel, bool allows, const QString& family = u"corvane"_s)
{
    return VossikProduct(u"com.example.Recommendations"_s, u"Corvane"_s, u"corvane"_s, family, u"2.0"_s, u"20"_s, {}, {}, false,
                         std::nullopt, channel, std::nullopt, allows);
}

// The path must begin with a slash, or its first letters would run into the host name.
QUrl page(const QString& path)
{
    return QUrl(u"https://"_s + host + path);
}

// The sentence a call throws, or empty.
template <typename Call>
QString failureOf(Call call)
{
    // Catches VossikError alone, so an exception of another type leaves the helper and fails the
    // test. The null string returned on success compares equal to an empty one, which is why {} in
    // a table means "no failure".
    try {
        call();
    } catch (const VossikError& error) {
        return error.errorDescription();
    }
    return {};
}

// The id also becomes the image name and the last piece of the address, so it has to suit all
// three rules. Tests that want a bad record start from a valid entry and spoil one member.
QJsonObject entry(const QString& id, const QJsonArray& families = {u"other"_s})
{
    return {{u"id"_s, id},
            {u"title"_s, u"App "_s + id},
            {u"summary"_s, u"Does things."_s},
            {u"imageResourceName"_s, id},
            {u"url"_s, u"https://"_s + host + u"/products/"_s + id},
            {u"productFamilies"_s, families}};
}

QByteArray catalogBytes(const QJsonArray& products, int version = 1)
{
    return QJsonDocument(QJsonObject{{u"formatVersion"_s, version}, {u"products"_s, products}}).toJson();
}

} // namespace

TEST(VossikWebsite, DestinationsAndTrustedAddresses)
{
    // The rows stand in the order of allCases(), because the loop below compares the two lists by
    // position.
    const struct {
        VossikWebsiteDestination destination;
        QString raw, path, title, symbol;
    } rows[] = {
        {VossikWebsiteDestination::website, u"website"_s, u"/"_s, u"Vossik Website"_s, u"globe"_s},
        {VossikWebsiteDestination::products, u"products"_s, u"/products/"_s, u"Other Vossik Apps"_s, u"square.grid.2x2"_s},
        {VossikWebsiteDestination::account, u"account"_s, u"/account/"_s, u"Vossik Account\u2026"_s, u"person.crop.circle"_s},
        {VossikWebsiteDestination::createAccount, u"createAccount"_s, u"/account/create.php"_s, u"Create Vossik Account\u2026"_s,
         u"person.crop.circle.badge.plus"_s},
        {VossikWebsiteDestination::privacyPolicy, u"privacyPolicy"_s, u"/privacy.php"_s, u"Privacy Policy"_s, u"hand.raised"_s},
        {VossikWebsiteDestination::emailSubscriptions, u"emailSubscriptions"_s, u"/account/unsubscribe.php"_s,
         u"Email Subscriptions\u2026"_s, u"envelope"_s},
        {VossikWebsiteDestination::deleteAccount, u"deleteAccount"_s, u"/account/delete.php"_s, u"Delete Vossik Account\u2026"_s,
         u"person.crop.circle.badge.minus"_s},
    };
    // An ASSERT rather than an EXPECT: the loop indexes both lists up to 6, and a shorter list
    // would be read past its end.
    ASSERT_EQ(VossikWebsiteDestination::allCases().size(), 7);
    for (qsizetype i = 0; i < 7; ++i) {
        const auto& r = rows[i];
        EXPECT_EQ(VossikWebsiteDestination::allCases()[i], r.destination);
        EXPECT_EQ(r.destination.rawValue(), r.raw);
        EXPECT_EQ(VossikWebsiteDestination::fromRawValue(r.raw), std::optional(r.destination));
        EXPECT_EQ(r.destination.url(), page(r.path));
        EXPECT_TRUE(VossikWebsiteURL::isTrusted(r.destination.url()));
        EXPECT_EQ(r.destination.menuTitle(), r.title);
        EXPECT_EQ(r.destination.menuSymbolName(), r.symbol);
    }
    // Raw values must match whole and with the same case: "Website" differs from "website" only in
    // its capital, and "privacy" is only the beginning of "privacyPolicy".
    for (const QString& raw : {u"Website"_s, u""_s, u"privacy"_s})
        EXPECT_FALSE(VossikWebsiteDestination::fromRawValue(raw)) << raw.toStdString();

    // Products and e-mail subscriptions only where recommendations are allowed.
    const struct {
        QString channel;
        bool allows;
        // Both conditions count. Retail without the flag gives false, and so does "appstore" with
        // it, so neither the channel nor the flag decides alone.
        bool offered;
    } availability[] = {
        {u"retail"_s, true, true}, {u"development"_s, true, true}, {u"retail"_s, false, false},
        {u"appstore"_s, true, false}, {u"setapp"_s, true, false},
    };
    for (const auto& a : availability) {
        const VossikProduct made = product(a.channel, a.allows);
        EXPECT_EQ(VossikWebsiteDestination(VossikWebsiteDestination::products).isAvailable(made), a.offered);
        EXPECT_EQ(VossikWebsiteDestination(VossikWebsiteDestination::emailSubscriptions).isAvailable(made), a.offered);
        // The privacy policy and account deletion stay available in each row, including those
        // where the product pages are withheld.
        EXPECT_TRUE(VossikWebsiteDestination(VossikWebsiteDestination::privacyPolicy).isAvailable(made));
        EXPECT_TRUE(VossikWebsiteDestination(VossikWebsiteDestination::deleteAccount).isAvailable(made));
    }

    const QString bare = host.startsWith(u"www."_s) ? host.mid(4) : host;
    // The host is compared whole: "shop." in front or ".example.com" behind makes it foreign.
    // Capitals and an explicit :443 change nothing, since host names ignore case and 443 is the
    // default port for https. User names, queries and fragments are refused, even a bare "?" or
    // "#", which QUrl keeps apart from having none.
    const struct {
        QString address;
        bool trusted;
    } addresses[] = {
        {u"https://"_s + host + u"/products/app"_s, true},
        {u"https://"_s + host.toUpper() + u"/x"_s, true},
        {u"HTTPS://"_s + host + u"/x"_s, true},
        {u"https://"_s + host + u":443/x"_s, true},
        {u"https://"_s + bare + u"/x"_s, true},
        {u"https://"_s + host, true},
        {u"http://"_s + host + u"/x"_s, false},
        {u"ftp://"_s + host + u"/x"_s, false},
        {u"https://shop."_s + bare + u"/x"_s, false},
        {u"https://example.com/x"_s, false},
        {u"https://"_s + host + u".example.com/x"_s, false},
        {u"https://"_s + host + u":8443/x"_s, false},
        {u"https://user@"_s + host + u"/x"_s, false},
        {u"https://user:pw@"_s + host + u"/x"_s, false},
        {u"https://"_s + host + u"/x?a=1"_s, false},
        {u"https://"_s + host + u"/x?"_s, false},
        {u"https://"_s + host + u"/x#top"_s, false},
        {u"https://"_s + host + u"/x#"_s, false},
        {u"/products/app"_s, false},
        {u""_s, false},
    };
    for (const auto& a : addresses)
        EXPECT_EQ(VossikWebsiteURL::isTrusted(QUrl(a.address)), a.trusted) << a.address.toStdString();
}

TEST(VossikRecommendation, RecordRules)
{
    const QString name = u"A recommendation has an invalid name or description."_s;
    const QString image = u"A recommendation must name a bundled image resource."_s;
    const QString pageRule = u"A recommendation must use a trusted Vossik product page."_s;
    // Each emoji takes two UTF-16 units, so this string has a QString size of 200. That it passes
    // as a title while one more "!" fails shows that the limit of 100 counts characters and not
    // units.
    const QString emoji100 = QString(u"\U0001F600"_s).repeated(100);
    // Each refused row breaks one rule, so the sentence it expects can be traced to that rule. An
    // empty failure means that the record must be made.
    const struct {
        const char* title;
        // The url column holds only the path, as page() adds scheme and host. Of the paths,
        // "/products/some-app/" passes with its closing slash, while "/products/" lacks a name and
        // "/products/a/b" has one piece too many.
        QString id, recordTitle, summary, imageName, url, failure;
    } rows[] = {
        {"plain", u"app"_s, u"App"_s, u"Does things."_s, u"app"_s, u"/products/app"_s, {}},
        {"80-byte id", QString(80, u'a'), u"App"_s, u"S"_s, u"app"_s, u"/products/app"_s, {}},
        {"81-byte id", QString(81, u'a'), u"App"_s, u"S"_s, u"app"_s, u"/products/app"_s, name},
        {"accented id", u"caf\u00e9_app-2"_s, u"App"_s, u"S"_s, u"app"_s, u"/products/app"_s, {}},
        {"id with a space", u"my app"_s, u"App"_s, u"S"_s, u"app"_s, u"/products/app"_s, name},
        {"id with a full stop", u"my.app"_s, u"App"_s, u"S"_s, u"app"_s, u"/products/app"_s, name},
        {"empty id", u""_s, u"App"_s, u"S"_s, u"app"_s, u"/products/app"_s, name},
        {"100 emoji", u"app"_s, emoji100, u"S"_s, u"app"_s, u"/products/app"_s, {}},
        {"101 emoji", u"app"_s, emoji100 + u"!"_s, u"S"_s, u"app"_s, u"/products/app"_s, name},
        {"spaces only", u"app"_s, u"   "_s, u"S"_s, u"app"_s, u"/products/app"_s, name},
        {"a tab", u"app"_s, u"A\tB"_s, u"S"_s, u"app"_s, u"/products/app"_s, name},
        {"a line feed", u"app"_s, u"A\nB"_s, u"S"_s, u"app"_s, u"/products/app"_s, name},
        {"a zero-width joiner", u"app"_s, u"A\u200DB"_s, u"S"_s, u"app"_s, u"/products/app"_s, name},
        {"spaces around", u"app"_s, u"  App  "_s, u"S"_s, u"app"_s, u"/products/app"_s, {}},
        {"241-character summary", u"app"_s, u"App"_s, QString(241, u's'), u"app"_s, u"/products/app"_s, name},
        {"image with extension", u"app"_s, u"App"_s, u"S"_s, u"icon.png"_s, u"/products/app"_s, {}},
        {"image with a slash", u"app"_s, u"App"_s, u"S"_s, u"a/b"_s, u"/products/app"_s, image},
        {"image with a backslash", u"app"_s, u"App"_s, u"S"_s, u"a\\b"_s, u"/products/app"_s, image},
        {"image with a colon", u"app"_s, u"App"_s, u"S"_s, u"a:b"_s, u"/products/app"_s, image},
        {"image named .", u"app"_s, u"App"_s, u"S"_s, u"."_s, u"/products/app"_s, image},
        {"image named ..", u"app"_s, u"App"_s, u"S"_s, u".."_s, u"/products/app"_s, image},
        {"no image", u"app"_s, u"App"_s, u"S"_s, u""_s, u"/products/app"_s, image},
        {"trailing slash", u"app"_s, u"App"_s, u"S"_s, u"app"_s, u"/products/some-app/"_s, {}},
        {"products alone", u"app"_s, u"App"_s, u"S"_s, u"app"_s, u"/products/"_s, pageRule},
        {"three pieces", u"app"_s, u"App"_s, u"S"_s, u"app"_s, u"/products/a/b"_s, pageRule},
        {"capital Products", u"app"_s, u"App"_s, u"S"_s, u"app"_s, u"/Products/a"_s, pageRule},
        {"a full stop in the page", u"app"_s, u"App"_s, u"S"_s, u"app"_s, u"/products/a.b"_s, pageRule},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.title);
        EXPECT_EQ(failureOf([&] {
                      VossikRecommendation::make(r.id, r.recordTitle, r.summary, r.imageName, page(r.url),
                                                 VossikRecommendationArtworkBundle::vossikKit);
                  }),
                  r.failure);
    }
    // Tested apart from the table because page() can only build https addresses. The path is a
    // valid one, so the scheme alone causes the refusal.
    EXPECT_EQ(failureOf([] {
                  VossikRecommendation::make(u"app"_s, u"App"_s, u"S"_s, u"app"_s, QUrl(u"http://"_s + host + u"/products/app"_s),
                                             VossikRecommendationArtworkBundle::vossikKit);
              }),
              pageRule);
    // Surrounding spaces do not make a title invalid and are not trimmed either: the record
    // returns them as given. A title of spaces only is refused in the table above.
    const auto kept = VossikRecommendation::make(u"app"_s, u"  App  "_s, u"S"_s, u"app"_s, page(u"/products/app"_s),
                                                 VossikRecommendationArtworkBundle::application);
    EXPECT_EQ(kept.title(), u"  App  "_s);
    EXPECT_EQ(kept.artworkBundle(), VossikRecommendationArtworkBundle::application);
}

TEST(VossikRecommendationCatalog, CatalogFilesAndFilters)
{
    const QString unsupported = u"The bundled recommendation catalog has an unsupported format."_s;
    const QString families = u"A recommendation has an invalid product-family mapping."_s;
    QJsonArray many;
    // Ids app0 to app64 all differ, so this list breaks only the size rule. That matters because a
    // repeated id gives the same sentence and would hide which rule was applied.
    for (int i = 0; i < 65; ++i)
        many.append(entry(u"app"_s + QString::number(i)));
    const struct {
        // Two kinds of failure are kept apart. Trouble with the file as a whole (version, count,
        // repeated id, missing member, broken JSON) gives the "unsupported" sentence, while a bad
        // name or family gives the sentence of its own rule. One bad entry fails the whole
        // catalog, even after a good one.
        const char* title;
        QByteArray bytes;
        QString failure;
    } rows[] = {
        {"empty list", catalogBytes({}), {}},
        {"version 2", catalogBytes({entry(u"a"_s)}, 2), unsupported},
        {"65 entries", catalogBytes(many), unsupported},
        {"repeated id", catalogBytes({entry(u"a"_s), entry(u"a"_s)}), unsupported},
        {"missing member", catalogBytes({QJsonObject{{u"id"_s, u"a"_s}}}), unsupported},
        {"not JSON", "{", unsupported},
        {"empty file", "", unsupported},
        {"nine families", catalogBytes({entry(u"a"_s, {u"a"_s, u"b"_s, u"c"_s, u"d"_s, u"e"_s, u"f"_s, u"g"_s, u"h"_s, u"i"_s})}), families},
        {"an empty family", catalogBytes({entry(u"a"_s, {u""_s})}), families},
        {"a capital in a family", catalogBytes({entry(u"a"_s, {u"Corvane"_s})}), families},
        {"no families", catalogBytes({entry(u"a"_s, QJsonArray{})}), families},
        {"a bad record", catalogBytes({[] {
             QJsonObject bad = entry(u"a"_s);
             // Overwrites the valid title with blanks, so the entry still has each member and
             // fails on the record's rule rather than as an unsupported format.
             bad[u"title"_s] = u"   "_s;
             return bad;
         }()}),
         u"A recommendation has an invalid name or description."_s},
        {"a bad record after a good one", catalogBytes({entry(u"a"_s), entry(u"b"_s, {u"Bad"_s})}), families},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.title);
        // A new folder for each row, so a catalog written by an earlier row cannot be read by a
        // later one.
        TemporaryFolder root;
        ASSERT_TRUE(QDir().mkpath(root.filePath(u"Recommendations"_s)));
        QFile file(root.filePath(u"Recommendations/Catalog.json"_s));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(r.bytes);
        // Closing flushes the buffered bytes. Without it the catalog could read a file that is
        // still empty or cut short.
        file.close();
        VossikRecommendationCatalog catalog(root.path());
        EXPECT_EQ(failureOf([&] { catalog.items(); }), r.failure);
        // The same catalog object is asked a second time through the filtering call, which must
        // report the same sentence instead of returning an empty list.
        EXPECT_EQ(failureOf([&] { catalog.recommendations(product(u"retail"_s, true)); }), r.failure);
    }

    // The size limit: exactly 131,072 bytes are read, one more is refused; the failure stays
    // even when the file is mended.
    TemporaryFolder root;
    ASSERT_TRUE(QDir().mkpath(root.filePath(u"Recommendations"_s)));
    const QString path = root.filePath(u"Recommendations/Catalog.json"_s);
    // The same path is written twice, first at the limit and then one byte over it. Each pass
    // makes a new catalog object, since one that has failed keeps its failure.
    for (const qsizetype size : {qsizetype(131'072), qsizetype(131'073)}) {
        QByteArray bytes = catalogBytes({entry(u"a"_s, {u"corvane"_s}), entry(u"b"_s, {u"other"_s, u"other"_s, u"corvane-pro"_s})});
        // Pads with spaces, which JSON allows after the closing brace. The text stays valid at
        // both sizes, so only its length can make the difference.
        bytes.append(QByteArray(size - bytes.size(), ' '));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        file.close();
        VossikRecommendationCatalog catalog(root.path());
        if (size == 131'072) {
            // The product's family is given as "Corvane" but the entry says "corvane", so the
            // comparison must lower the product's spelling first. Entry b stays although it names
            // "corvane-pro": families match as whole words, not by their beginning.
            const QList<VossikRecommendation> kept = catalog.recommendations(product(u"retail"_s, true, u"Corvane"_s));
            ASSERT_EQ(kept.size(), 1) << "the product's own family (lower case) is left out";
            EXPECT_EQ(kept[0].id(), u"b"_s);
            EXPECT_EQ(kept[0].artworkBundle(), VossikRecommendationArtworkBundle::vossikKit);
            // items() gives the list before filtering, so b is at index 1 here but at 0 in the
            // filtered result. The repeated "other" collapses in the set, leaving two families.
            EXPECT_EQ(catalog.items()[1].families, (QSet<QString>{u"other"_s, u"corvane-pro"_s}));
            continue;
        }
        const QString tooLarge = u"The bundled recommendation catalog is too large."_s;
        EXPECT_EQ(failureOf([&] { catalog.items(); }), tooLarge);
        // Replaces the oversized file with a valid empty catalog, so a second read would succeed.
        // The old sentence coming back shows that the first result was kept.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(catalogBytes({}));
        file.close();
        EXPECT_EQ(failureOf([&] { catalog.items(); }), tooLarge) << "a failed catalog stays failed";
        // Channels and products without recommendations get nothing, without reading.
        for (const VossikProduct& none : {product(u"appstore"_s, true), product(u"setapp"_s, true), product(u"retail"_s, false)})
            EXPECT_TRUE(catalog.recommendations(none).isEmpty());
    }

    // No catalog at all; and the shipped one is valid and empty.
    VossikRecommendationCatalog missing(root.filePath(u"nothing"_s));
    EXPECT_EQ(failureOf([&] { missing.items(); }), u"The bundled Vossik recommendation catalog is unavailable."_s);
    // The same catalog that has just failed returns an empty list here, so the channel is checked
    // before a failure is raised.
    EXPECT_TRUE(missing.recommendations(product(u"appstore"_s, true)).isEmpty());
    EXPECT_TRUE(VossikRecommendationCatalog::recommendationsExcluding(product(u"retail"_s, true)).isEmpty());
    EXPECT_EQ(failureOf([] { VossikRecommendationCatalog::shared().items(); }), QString());
}

namespace {

// Holds what a service needs from outside and records what its observers are told. Members are
// initialized in the order they are declared: the folder comes first because the preferences take
// its path, and the announcement service comes after the preferences it shares.
class VossikRecommendationServiceTest : public ::testing::Test {
protected:
    // Ids run from app0 upwards, so the number in an id is the record's index and the tests can
    // read the selected position from it.
    QList<VossikRecommendation> records(int count)
    {
        QList<VossikRecommendation> made;
        for (int i = 0; i < count; ++i)
            made << VossikRecommendation::make(u"app"_s + QString::number(i), u"App "_s + QString::number(i), u"Does things."_s,
                                               u"app"_s, page(u"/products/app"_s + QString::number(i)),
                                               VossikRecommendationArtworkBundle::vossikKit);
        return made;
    }
    std::unique_ptr<VossikRecommendationService> service(int count, const QString& channel = u"retail"_s)
    {
        // The clock is a lambda that reads m_now at each call, so a test moves time by assigning
        // to that member, even after the service is made.
        auto made = std::make_unique<VossikRecommendationService>(product(channel, true), records(count), m_preferences, m_announcements,
                                                                  [this] { return m_now; });
        // Cleared before the observer is added, because addObserver calls it at once. A list right
        // after creation therefore holds a single "-", the mark for nothing shown.
        m_seen.clear();
        made->addObserver([this](const std::optional<VossikRecommendation>& shown) {
            m_seen << (shown ? shown->id() : u"-"_s);
        });
        return made;
    }
    // Returns the stored value unconverted, so a test can tell an absent index from 0 and see that
    // a text such as "2.9" was left as it was.
    QVariant savedIndex() const { return m_preferences->object(VossikRecommendationService::nextRecommendationKey); }

    TemporaryFolder m_folder;
    std::shared_ptr<VossikPreferences> m_preferences = std::make_shared<VossikPreferences>(u"com.example.Recommendations"_s, m_folder.path());
    // Built on the same preferences object as the recommendation service, which lets a switch
    // changed through one be seen by the other. Its own clock stands still at 1.0 and does not
    // follow m_now.
    std::shared_ptr<VossikAnnouncementService> m_announcements = std::make_shared<VossikAnnouncementService>(
        product(u"retail"_s, true), m_preferences, VossikFeedPolicy::publicApp, std::make_shared<test::FixedTransport>(),
        [] { return 1.0; });
    double m_now = 1000;
    QStringList m_seen;
};

} // namespace

TEST_F(VossikRecommendationServiceTest, SavedIndexRotationAndTheNewsSwitch)
{
    // A saved index is reduced to the list's size: 7 with three records gives 7 % 3 = 1. "2.9"
    // loses its fraction and gives 2. A negative number, a text that is no number, a value too
    // large for an integer and a missing value fall back to 0.
    const struct {
        QVariant saved;
        qsizetype shown;
    } indexes[] = {{7, 1}, {u"2.9"_s, 2}, {-4, 0}, {u"many"_s, 0}, {1e30, 0}, {QVariant(), 0}};
    for (const auto& i : indexes) {
        SCOPED_TRACE(i.saved.toString().toStdString());
        ASSERT_TRUE(m_preferences->applyValues({{VossikRecommendationService::nextRecommendationKey, i.saved}}));
        auto made = service(3);
        EXPECT_EQ(made->selectedIndex(), i.shown);
        EXPECT_EQ(savedIndex(), i.saved) << "creation writes nothing";
        EXPECT_EQ(m_seen, QStringList{u"-"_s});
        made->start();
        EXPECT_EQ(m_seen, (QStringList{u"-"_s, u"app"_s + QString::number(i.shown)}));
        // Starting saves the index of the record to show next time, not of the one on screen. For
        // 7 the record shown is 1 and 2 is saved; for "2.9" it is 2, and (2 + 1) % 3 wraps to 0.
        EXPECT_EQ(savedIndex(), QVariant(qint64((i.shown + 1) % 3)));
        EXPECT_TRUE(made->isRotating());
        made->stop();
    }

    ASSERT_TRUE(m_preferences->applyValues({{VossikRecommendationService::nextRecommendationKey, 7}}));
    auto made = service(3);
    made->start();
    ASSERT_EQ(made->currentRecommendation()->id(), u"app1"_s);
    // The clock stands at 1000 and each record is shown for 30, hence 1030.
    EXPECT_EQ(made->rotationDeadline(), std::optional(1030.0));

    // A tick before the deadline does nothing; at the deadline the next record shows.
    m_now = 1029.9;
    made->automaticTick();
    EXPECT_EQ(made->currentRecommendation()->id(), u"app1"_s);
    // The deadline itself counts as reached. The move to app2 saves (2 + 1) % 3 = 0 and sets the
    // next deadline from the current time, 1030 + 30 = 1060.
    m_now = 1030;
    made->automaticTick();
    EXPECT_EQ(made->currentRecommendation()->id(), u"app2"_s);
    EXPECT_EQ(savedIndex(), QVariant(qint64(0)));
    EXPECT_EQ(made->rotationDeadline(), std::optional(1060.0));

    // The news switched off and on through the announcement service: hidden and shown again
    // with one notification each, a fresh deadline and no new save.
    m_seen.clear();
    // The 9 is a marker: if showing the record again saved an index, it would be overwritten. It
    // also shows that the stored value is not read again, since 9 % 3 would select app0 and not
    // app2.
    ASSERT_TRUE(m_preferences->applyValues({{VossikRecommendationService::nextRecommendationKey, 9}}));
    ASSERT_TRUE(m_announcements->setChecksEnabled(false));
    EXPECT_EQ(m_seen, QStringList{u"-"_s});
    EXPECT_FALSE(made->isRotating());
    m_now = 2000;
    ASSERT_TRUE(m_announcements->setChecksEnabled(true));
    EXPECT_EQ(m_seen, (QStringList{u"-"_s, u"app2"_s}));
    EXPECT_EQ(savedIndex(), QVariant(9));
    EXPECT_EQ(made->rotationDeadline(), std::optional(2030.0));

    // Stop and start: a new deadline; a dismissal outlives both.
    made->stop();
    EXPECT_FALSE(made->currentRecommendation());
    m_now = 3000;
    made->start();
    EXPECT_EQ(made->rotationDeadline(), std::optional(3030.0));
    // Unlike stop(), a dismissal is not undone by start(): the service can be started again but
    // shows nothing.
    EXPECT_TRUE(made->dismissForSession());
    EXPECT_FALSE(made->currentRecommendation());
    made->stop();
    made->start();
    EXPECT_FALSE(made->currentRecommendation());
}

TEST_F(VossikRecommendationServiceTest, SmallCatalogsChannelsAndObservers)
{
    // One record: shown, 0 saved, no timer.
    auto one = service(1);
    one->start();
    // With one record the next index is (0 + 1) % 1 = 0, so there is nothing to rotate to.
    EXPECT_EQ(one->currentRecommendation()->id(), u"app0"_s);
    EXPECT_EQ(savedIndex(), QVariant(qint64(0)));
    EXPECT_FALSE(one->isRotating());
    one->stop();

    // None: nothing shown or saved, but the first refresh tells of nothing.
    ASSERT_TRUE(m_preferences->applyValues({{VossikRecommendationService::nextRecommendationKey, QVariant()}}));
    auto none = service(0);
    none->start();
    EXPECT_EQ(m_seen, (QStringList{u"-"_s, u"-"_s})) << "once when added, once by the first refresh";
    EXPECT_FALSE(savedIndex().isValid());

    // "appstore": nothing starts and the switch is not offered.
    auto store = service(3, u"appstore"_s);
    store->start();
    EXPECT_FALSE(store->isStarted());
    EXPECT_FALSE(store->isEnabled());
    // The refusal must also leave no trace, so the next line checks that the disabled key was not
    // written to the shared preferences.
    EXPECT_FALSE(store->setEnabled(false));
    EXPECT_FALSE(m_preferences->object(VossikAnnouncementService::checksDisabledKey).isValid());
    EXPECT_EQ(m_announcements->preferences(), m_preferences);

    // Too many or repeated records.
    const QString refused = u"The recommendation catalog is too large or contains duplicate items."_s;
    // The 65 records have different ids and break only the size rule; the list below has three
    // records, one of them repeated, and breaks only the other. Both give the same sentence.
    EXPECT_EQ(failureOf([&] { VossikRecommendationService(product(u"retail"_s, true), records(65), m_preferences, nullptr); }), refused);
    QList<VossikRecommendation> twice = records(2);
    twice << twice[0];
    EXPECT_EQ(failureOf([&] { VossikRecommendationService(product(u"retail"_s, true), twice, m_preferences, nullptr); }), refused);

    // An observer that refreshes the service from inside its call: the later observers get
    // the newer value only; one that removes itself does not stop the others.
    auto made = service(3);
    made->start();
    QStringList second;
    QUuid selfRemoving;
    // The first call comes from inside addObserver, before its result is assigned, so the id is
    // still null and nothing is removed. The real removal happens at the next notification, while
    // the service is going through its observers.
    selfRemoving = made->addObserver([&](const std::optional<VossikRecommendation>&) { made->removeObserver(selfRemoving); });
    bool switchedOff = false;
    made->addObserver([&](const std::optional<VossikRecommendation>& shown) {
        // When this observer is added app0 is showing, so it acts only once the tick brings app1.
        // The flag is set before setEnabled, because that call notifies the observers again from
        // inside this one.
        if (shown && shown->id() == u"app1"_s && !switchedOff) {
            switchedOff = true;
            made->setEnabled(false);
        }
    });
    made->addObserver([&](const std::optional<VossikRecommendation>& shown) { second << (shown ? shown->id() : u"-"_s); });
    // Moves the clock to the 30 at which app0 gives way to app1, so the tick starts the nested
    // notification.
    m_now += 30;
    made->automaticTick();
    // The collector may come before or after the observer that switched the news off, but it
    // never gets app1 after the newer "nothing".
    ASSERT_FALSE(second.isEmpty());
    EXPECT_EQ(second.last(), u"-"_s);
    EXPECT_EQ(second.count(u"-"_s), 1);
    EXPECT_FALSE(made->currentRecommendation());
    EXPECT_EQ(m_preferences->object(VossikAnnouncementService::checksDisabledKey), QVariant(true));
    // The fixture's recorder, the observer that switched the news off and the collector remain;
    // the one that removed itself is gone.
    EXPECT_EQ(made->observerCount(), 3);
}
