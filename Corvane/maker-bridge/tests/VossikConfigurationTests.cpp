/*
 * Pins how a configuration is derived from a map of build information, and what the shared
 * configuration holds for this build. The first test feeds made-up maps to the conversion, one row
 * for each rule about missing, mistyped or competing values. The second checks the addresses
 * against the service host and then compares the shared configuration with the information it was
 * read from. Neither needs a service or the fake site.
 */
#include "Corvane/maker-bridge/VossikConfiguration.h"

#include "maker-framework/VossikHTTPClient.h"
#include "tests/support/QtPrinting.h"

#include <gtest/gtest.h>

using corvane::VossikConfiguration;
using namespace Qt::Literals::StringLiterals;

TEST(VossikConfiguration, InformationValuesAndTheirFallbacks)
{
    const struct {
        const char* title;
        QVariantMap information;
        QString version, copyright, channel, identifier;
        bool appStore;
    } rows[] = {
        {"nothing", {}, u"1.0.0"_s, VossikConfiguration::fallbackCopyright, u"retail"_s, u"com.vossikhq.Corvane"_s, false},
        {"every value a text",
         {{u"CFBundleShortVersionString"_s, u"3.2.1"_s}, {u"NSHumanReadableCopyright"_s, u"(c) Someone"_s},
          {u"VossikDistributionChannel"_s, u"development"_s}, {u"CFBundleIdentifier"_s, u"com.example.Other"_s}},
         u"3.2.1"_s, u"(c) Someone"_s, u"development"_s, u"com.example.Other"_s, false},
        {"numbers instead of texts",
         {{u"CFBundleShortVersionString"_s, 2}, {u"NSHumanReadableCopyright"_s, 7}, {u"CFBundleIdentifier"_s, 4}},
         u"1.0.0"_s, VossikConfiguration::fallbackCopyright, u"retail"_s, u"com.vossikhq.Corvane"_s, false},
        {"first channel key not a text, second appstore",
         {{u"VossikDistributionChannel"_s, true}, {u"CorvaneDistributionChannel"_s, u"appstore"_s}},
         u"1.0.0"_s, VossikConfiguration::fallbackCopyright, u"appstore"_s, u"com.vossikhq.Corvane"_s, true},
        {"the first channel key wins",
         {{u"VossikDistributionChannel"_s, u"setapp"_s}, {u"CorvaneDistributionChannel"_s, u"appstore"_s}},
         u"1.0.0"_s, VossikConfiguration::fallbackCopyright, u"setapp"_s, u"com.vossikhq.Corvane"_s, false},
        {"another case is another channel", {{u"CorvaneDistributionChannel"_s, u"AppStore"_s}}, u"1.0.0"_s,
         VossikConfiguration::fallbackCopyright, u"AppStore"_s, u"com.vossikhq.Corvane"_s, false},
        {"used as written, blanks kept", {{u"CorvaneDistributionChannel"_s, u" appstore"_s}}, u"1.0.0"_s,
         VossikConfiguration::fallbackCopyright, u" appstore"_s, u"com.vossikhq.Corvane"_s, false},
        {"an empty identifier", {{u"CFBundleIdentifier"_s, QString()}}, u"1.0.0"_s, VossikConfiguration::fallbackCopyright,
         u"retail"_s, u"com.vossikhq.Corvane"_s, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.title);
        // For the row with two channel keys where the first is the boolean true, that key is
        // passed over and the second supplies "appstore", which sets the App Store flag.
        // "AppStore" and " appstore" are kept as channels but leave the flag false, because the
        // comparison is exact.
        const VossikConfiguration c = VossikConfiguration::fromInformation(r.information);
        EXPECT_EQ(c.version, r.version);
        EXPECT_EQ(c.copyright, r.copyright);
        EXPECT_EQ(c.distributionChannel, r.channel);
        EXPECT_EQ(c.bundleIdentifier, r.identifier);
        EXPECT_EQ(c.isAppStore, r.appStore);
    }
}

TEST(VossikConfiguration, TheMakersAddressesAndTheCompiledInInformation)
{
    const VossikConfiguration& c = VossikConfiguration::shared();
    const QString maker = u"https://"_s + vossik::VossikHTTPClient::serviceHost();
    EXPECT_EQ(c.website.toString(), maker + u"/"_s);
    EXPECT_EQ(c.productsURL.toString(), maker + u"/products/"_s);
    EXPECT_EQ(c.accountURL.toString(), maker + u"/account/"_s);
    EXPECT_EQ(c.privacyPolicyURL.toString(), maker + u"/privacy.php"_s);
    EXPECT_EQ(c.notificationsURL.toString(), maker + u"/account/unsubscribe.php"_s);
    EXPECT_EQ(c.helpURL.toString(), maker + u"/products/corvane/manual.php"_s);
    EXPECT_EQ(c.supportURL.toString(), maker + u"/support/contact.php"_s);
    // Only the end of the store address is pinned, "id" followed by the number.
    EXPECT_TRUE(c.appStoreUpdatesURL.toString().endsWith(u"id"_s + QString::number(c.appStoreIdentifier)));
    // An identifier of 0 would still satisfy the check above, with an address ending in "id0".
    EXPECT_NE(c.appStoreIdentifier, 0u);
    EXPECT_TRUE(c.ffmpegSourceURL.isValid() && c.ffmpegSourceURL.scheme() == u"https"_s);

    // The build's information file is compiled in and read: the project's version, its own
    // identifier and the configured channel (retail unless the build says otherwise).
    const QVariantMap information = VossikConfiguration::bundleInformation();
    // Stops here when nothing was read, because the comparisons below would then run against empty
    // texts.
    ASSERT_FALSE(information.isEmpty());
    EXPECT_EQ(information.value(u"CFBundleIdentifier"_s).toString(), u"com.vossikhq.Corvane"_s);
    EXPECT_EQ(c.version, information.value(u"CFBundleShortVersionString"_s).toString());
    // If the project's version equalled the fallback, a value read from the file could not be told
    // from a default.
    EXPECT_NE(c.version, VossikConfiguration::fallbackVersion);
    // Needs the channel key to be present in the file: without it the left side would fall back to
    // a channel name and the right side would be empty.
    EXPECT_EQ(c.distributionChannel, information.value(u"CorvaneDistributionChannel"_s).toString());
    EXPECT_EQ(&VossikConfiguration::shared(), &c) << "made once";
}
