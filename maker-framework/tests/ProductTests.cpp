#include "maker-framework/VossikError.h"
#include "maker-framework/VossikProduct.h"
#include "tests/support/QtPrinting.h"

#include <gtest/gtest.h>

using namespace vossik;

namespace {

VossikProduct product(const QString& channel, bool recommendations = true, std::optional<std::uint64_t> storeID = {})
{
    return VossikProduct(QStringLiteral("com.vossikhq.Corvane"), QStringLiteral("Corvane"), QStringLiteral("CRV1"),
                         QStringLiteral("corvane"), QStringLiteral("1.2.3"), QStringLiteral("45"),
                         QUrl(QStringLiteral("https://example.invalid/help")), QUrl(QStringLiteral("https://example.invalid/")),
                         false, std::nullopt, channel, storeID, recommendations);
}

} // namespace

TEST(VossikProduct, ChannelRulesAreExactAndCaseSensitive)
{
    struct Case {
        const char* channel;
        bool recommendations;
        bool permitsExternal;
        bool appStore;
    };
    const Case cases[] = {
        {"retail", true, true, false},     {"development", true, true, false}, {"Retail", true, false, false},
        {"retail", false, false, false},   {"appstore", true, false, true},    {"AppStore", true, false, false},
        {"partner", true, false, false},   {"", true, false, false},
    };
    for (const Case& c : cases) {
        const VossikProduct p = product(QString::fromLatin1(c.channel), c.recommendations);
        EXPECT_EQ(p.permitsExternalProductRecommendations(), c.permitsExternal) << c.channel;
        EXPECT_EQ(p.isAppStoreDistribution(), c.appStore) << c.channel;
    }
}

TEST(VossikProduct, StorePageAndEquality)
{
    EXPECT_FALSE(product("retail").appStoreProductURL().has_value());
    const auto url = product("appstore", true, 42).appStoreProductURL();
    ASSERT_TRUE(url.has_value());
    EXPECT_TRUE(url->toString().endsWith(QLatin1String("id42"))) << url->toString().toStdString();

    EXPECT_EQ(product("retail"), product("retail"));
    EXPECT_NE(product("retail"), product("retail", false));
    EXPECT_NE(product("retail", true, 7), product("retail"));
}

TEST(VossikProductDeathTest, ZeroStoreIdentifierStopsTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(product("appstore", true, 0), "identifier of 0");
}

TEST(VossikError, CaseAndSentenceMakeTheIdentity)
{
    const QString text = QStringLiteral("Something failed.");
    EXPECT_EQ(VossikError::invalid(text), VossikError::invalid(text));
    EXPECT_FALSE(VossikError::invalid(text) == VossikError::storage(text));
    EXPECT_FALSE(VossikError::service(text) == VossikError::service(QStringLiteral("Other.")));
    EXPECT_EQ(VossikError::storage(text).errorDescription(), text);
    EXPECT_STREQ(VossikError::service(text).what(), "Something failed.");
}
