/*
 * Shows the notice card and the product banner over a real service and checks what a user can see
 * and reach: the cut texts, the accessible names, the menu and the links. Child widgets are looked
 * up by object name, so renaming one in a view breaks these tests. Clicks either travel out to the
 * recording browser or back into the service, where the stored news choice or the recommendation
 * is checked afterwards. The views take the service by reference, so each test makes the service
 * first and the view after it, which also destroys the view first.
 */
#include "Corvane/maker-bridge/tests/BridgeTesting.h"
#include "Corvane/maker-bridge/views/VossikNoticeView.h"
#include "Corvane/maker-bridge/views/VossikProductBanner.h"
#include "Corvane/maker-bridge/views/VossikPromotionOptions.h"

#include "maker-framework/VossikAnnouncementService.h"
#include "maker-framework/ui/tests/RecordingBrowser.h"
#include "maker-framework/ui/VossikRecommendationArtwork.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/gui/GuiTestSupport.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <QTest>

using namespace corvane;
using namespace corvane::test;
using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace {

// Holds no line feed of its own, so every line break counted in a label showing it comes from that
// label's wrapping. It must stay too long for three lines of a card 420 wide, and its first 240
// characters too long for two lines of the banner.
const QString longText = u"Every word of this message is plain text that goes on well past the width of a slim card, so that it has "
                         "to wrap onto further lines; it keeps going with more words and still more words until it cannot fit in "
                         "the lines it is given and must be cut short with an ellipsis at the very end of what is shown."_s;

// Gives null when the card has no promotion menu or the menu has no action of that name. Callers
// that trigger the result directly rely on an earlier check or on the menu being there.
QAction* menuAction(QWidget* card, const QString& name)
{
    auto* menu = card->findChild<QMenu*>(u"vossikPromotionMenu"_s);
    return menu ? menu->findChild<QAction*>(name) : nullptr;
}

// Relies on the label writing its wrapped lines back into its text with line feeds between them:
// "One\nTwo" counts as 2. An empty text still counts as 1.
int lineCount(const QLabel* label)
{
    return int(label->text().count(u'\n')) + 1;
}

} // namespace

using BridgeViewTest = BridgeTest;

TEST_F(BridgeViewTest, TheNoticeCardShowsPlainTextCutAfterThreeLines)
{
    auto service = makeService();
    // The title holds markup, an ampersand and a placeholder, so rendering it as rich text or
    // passing it through a further argument substitution would show up as a changed text.
    const vossik::VossikPublicNotice notice(u"9"_s, u"<b>News</b> & %1"_s, longText, std::nullopt);
    VossikNoticeView card(notice, *service);
    card.resize(420, 10);
    card.show();
    // The height depends on the width, so it is asked for the final width of 420. A widget without
    // a height for its width answers -1, and the size hint is used then.
    card.resize(420, card.heightForWidth(420) > 0 ? card.heightForWidth(420) : card.sizeHint().height());
    processEvents();

    auto* title = card.findChild<QLabel*>(u"vossikNoticeTitle"_s);
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), u"<b>News</b> & %1"_s);
    EXPECT_EQ(title->textFormat(), Qt::PlainText);
    auto* message = card.findChild<VossikLinesLabel*>(u"vossikNoticeMessage"_s);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(lineCount(message), 3);
    EXPECT_TRUE(message->text().endsWith(u"\u2026"_s)) << message->text();
    // The whole message stays available to assistive tools although the visible text is cut.
    EXPECT_EQ(message->accessibleName(), longText);
    EXPECT_EQ(card.findChild<QToolButton*>(u"vossikNoticeLearnMore"_s), nullptr) << "no link, no Learn More";
    // Line feeds of the message end lines, which count towards the three.
    VossikLinesLabel lines(u"One\nTwo\nThree\nFour"_s, 3);
    lines.resize(400, 100);
    lines.show();
    // The third line takes all that is left, its line feed turned into a space, and is cut only if
    // it is too wide. "Three Four" fits in 400, so no ellipsis appears.
    EXPECT_EQ(lines.text(), u"One\nTwo\nThree Four"_s);
    VossikLinesLabel shortLines(u"One\nTwo"_s, 3);
    shortLines.resize(400, 100);
    shortLines.show();
    // Fewer lines than the limit are left alone, with no padding and no ellipsis.
    EXPECT_EQ(shortLines.text(), u"One\nTwo"_s);
    auto* hide = card.findChild<QToolButton*>(u"vossikHideButton"_s);
    ASSERT_NE(hide, nullptr);
    EXPECT_EQ(hide->accessibleName(), u"Hide Vossik News and Recommendations"_s);
    EXPECT_EQ(hide->toolTip(), u"Hide Vossik News and Recommendations"_s);
    saveGrab(&card, u"vossik-notice-card"_s);
}

TEST_F(BridgeViewTest, LinksReachTheBrowserAndTheExplanationCloses)
{
    vossik::test::RecordingBrowser browser;
    auto service = makeService();
    const QUrl link(u"https://"_s + vossik::VossikHTTPClient::serviceHost() + u"/news/one"_s);
    VossikNoticeView card(vossik::VossikPublicNotice(u"9"_s, u"News"_s, u"Short."_s, link), *service);
    card.resize(520, 80);
    card.show();
    processEvents();

    auto* learnMore = card.findChild<QToolButton*>(u"vossikNoticeLearnMore"_s);
    ASSERT_NE(learnMore, nullptr);
    learnMore->click();
    // The count is of all addresses since the recorder was made, so the waits further down go on
    // to 2 and 3.
    ASSERT_TRUE(browser.waitForOpened(1));
    QAction* report = menuAction(&card, u"vossikPromotionReport"_s);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->text(), u"Report Notice\u2026"_s);
    report->trigger();
    ASSERT_TRUE(browser.waitForOpened(2));
    EXPECT_EQ(browser.opened(), (QStringList{link.toString(), service->configuration().supportURL.toString()}));

    // The explanation: the popover opens with the texts as given, Done closes it, and the menu
    // stays usable.
    auto* options = card.findChild<VossikPromotionOptions*>();
    menuAction(&card, u"vossikPromotionAbout"_s)->trigger();
    ASSERT_TRUE(options->showingExplanation());
    QFrame* popover = options->popover();
    EXPECT_TRUE(popover->windowFlags() & Qt::Popup);
    EXPECT_EQ(popover->findChild<QLabel*>(u"vossikPromotionTitle"_s)->text(), u"About This Vossik Notice"_s);
    EXPECT_EQ(popover->findChild<QLabel*>(u"vossikPromotionText"_s)->text(), service->noticeSelectionExplanation());
    saveGrab(popover, u"vossik-promotion-explanation"_s);
    popover->findChild<QToolButton*>(u"vossikPromotionReportLink"_s)->click();
    ASSERT_TRUE(browser.waitForOpened(3));
    EXPECT_EQ(browser.opened().last(), service->configuration().supportURL.toString());
    popover->findChild<QPushButton*>(u"vossikPromotionDone"_s)->click();
    EXPECT_FALSE(options->showingExplanation());
    // Opening a second time shows that Done left the popover and the menu action reusable.
    menuAction(&card, u"vossikPromotionAbout"_s)->trigger();
    EXPECT_TRUE(options->showingExplanation());
    options->setShowingExplanation(false);

    // Hiding from the menu switches news off.
    menuAction(&card, u"vossikPromotionHide"_s)->trigger();
    // The stored key has the opposite sense of the property: news off is stored as checks
    // disabled, true.
    EXPECT_FALSE(service->showVossikNews());
    EXPECT_EQ(m_preferences->object(vossik::VossikAnnouncementService::checksDisabledKey), QVariant(true));
}

TEST_F(BridgeViewTest, TheBannerIsOneLinkWithItsSummaryCutAfterTwoLines)
{
    vossik::test::RecordingBrowser browser;
    const QString root = m_folder.filePath(u"catalog"_s);
    // The catalog has to be on disk before the service is made, since a service given a folder
    // without one has no recommendations at all.
    writeCatalog(root, {u"alpha"_s});
    auto service = makeService(u"retail"_s, root);
    service->start();
    ASSERT_TRUE(service->recommendedProduct());
    // A copy, so the product stays usable whatever the service later recommends.
    const vossik::VossikRecommendation product = *service->recommendedProduct();
    const auto artwork = vossik::VossikRecommendationArtwork::image(product, std::nullopt, service->recommendationRoot());
    ASSERT_TRUE(artwork);
    // The catalog's own summary is one short sentence that would not need cutting. The same
    // product is rebuilt with 240 characters of the long text to force the cut after two lines.
    const auto longer = vossik::VossikRecommendation::make(product.id(), product.title(), longText.left(240), product.imageResourceName(),
                                                          product.url(), product.artworkBundle());

    VossikProductBanner banner(longer, *artwork, *service);
    banner.resize(520, 10);
    banner.show();
    banner.resize(520, banner.sizeHint().height());
    processEvents();
    auto* link = banner.findChild<VossikProductLink*>();
    ASSERT_NE(link, nullptr);
    // The link reads out as one sentence pair, here "App alpha by Vossik. Every word of...", with
    // the uncut summary.
    EXPECT_EQ(link->accessibleName(), product.title() + u" by Vossik. "_s + longText.left(240));
    EXPECT_EQ(link->accessibleDescription(), u"Opens the product page in your browser."_s);
    auto* summary = banner.findChild<VossikLinesLabel*>(u"vossikProductSummary"_s);
    EXPECT_EQ(lineCount(summary), 2);
    EXPECT_TRUE(summary->text().endsWith(u"\u2026"_s));
    EXPECT_EQ(menuAction(&banner, u"vossikPromotionReport"_s)->text(), u"Report Recommendation\u2026"_s);
    saveGrab(&banner, u"vossik-product-banner"_s);

    // A click anywhere on the link, also on its picture, opens the product page.
    QTest::mouseClick(banner.findChild<QLabel*>(u"vossikProductArtwork"_s), Qt::LeftButton);
    ASSERT_TRUE(browser.waitForOpened(1));
    EXPECT_EQ(browser.opened(), QStringList{product.url().toString()});

    // The banner's hide button reaches the service too: the recommendation is gone at once,
    // without a restart.
    banner.findChild<QToolButton*>(u"vossikHideButton"_s)->click();
    EXPECT_FALSE(service->recommendedProduct());
}
