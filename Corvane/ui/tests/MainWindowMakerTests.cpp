// The main window on the real model with its maker framework pointed at the fake maker: the
// notice card and the product banner below the library, what they open, hiding them, the
// channels that show neither, and the Software Update window asked for by a new version.
#include "Corvane/maker-bridge/VossikService.h"
#include "Corvane/maker-bridge/tests/BridgeTesting.h"
#include "Corvane/maker-bridge/views/VossikNoticeView.h"
#include "Corvane/maker-bridge/views/VossikProductBanner.h"
#include "Corvane/maker-bridge/views/VossikPromotionOptions.h"
#include "Corvane/model/AppModel.h"
#include "Corvane/model/tests/ModelTesting.h"
#include "Corvane/ui/shell/LibraryContent.h"
#include "Corvane/ui/shell/LibraryTable.h"
#include "Corvane/ui/shell/MainWindow.h"

#include "maker-framework/VossikAnnouncementService.h"
#include "maker-framework/VossikRecommendationService.h"
#include "maker-framework/VossikUpdateService.h"
#include "maker-framework/ui/VossikMenuActionsHost.h"
#include "maker-framework/ui/tests/RecordingBrowser.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/gui/GuiTestSupport.h"

#include <QAction>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace corvane::ui {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using test::fakeMaker;
using test::processEvents;

// Each test builds a real AppModel and MainWindow, with every maker-framework request going to one
// fake HTTP service shared by the suite. A test first writes its catalog and feed routes, then
// calls makeWindow, then starts the bridge or runs an update check, and pumps events before it
// looks at the widgets. Results are read from the live widget tree, the ids collected in `opened`,
// the fake service's request log and the stored preference file. Clock and catalog folder belong
// to the fixture, so a test can move time forward or swap the products.
class MainWindowMakerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::startFakeMaker(); }
    static void TearDownTestSuite() { test::stopFakeMaker(); }
    void SetUp() override
    {
        // Empty feeds are the default, put back before each test because the service outlives it
        // and may still hold another test's routes. A later route for the same path takes over,
        // which is how announce() and the update test supply content.
        fakeMaker().service().route("GET", test::versionCheckPath,
                                    test::FakeMakerResponse::text(200, "<products/>", "text/xml"));
        fakeMaker().service().route("GET", test::announcementPath, test::FakeMakerResponse::text(200, "<notices/>", "text/xml"));
        // The log is not cleared between tests, so its present length marks where this test's
        // requests begin.
        m_requestsBefore = fakeMaker().service().requests().size();
    }
    void TearDown() override
    {
        // The window refers to the model, so it goes first. Doing this here rather than in the
        // destructor also matters: `opened` and `now` are declared after both, would be destroyed
        // before them, and are reached by their callbacks.
        window.reset();
        model.reset();
    }

    // The model of a build of this channel, its framework on the fake maker, and its window.
    void makeWindow(const QString& channel = u"retail"_s)
    {
        // To call makeWindow again in one test, reset window and then model beforehand. The
        // assignment below would otherwise destroy the old model while the old window still refers
        // to it. The bridge is not started here, so a test can check the state before any feed
        // arrives.
        AppModel::Environment environment;
        environment.vossik.configuration =
            VossikConfiguration::fromInformation({{u"CFBundleShortVersionString"_s, u"2.4.1"_s},
                                                  {u"CorvaneDistributionChannel"_s, channel}});
        environment.vossik.httpConfiguration = [] { return fakeMaker().configuration(); };
        // Read through `this` on each call, so changing `now` moves the framework's clock without
        // waiting.
        environment.vossik.monotonicTime = [this] { return now; };
        environment.vossik.recommendationRoot = home.path(u"catalog"_s);
        model = home.makeModel(std::move(environment));
        // The actions object belongs to this model, so each new model needs its own host
        // installed.
        vossik::vossikInstallWidgetHost(model->vossik().actions());
        // Requests to open another window are only recorded by id; no second window appears.
        window = std::make_unique<MainWindow>(*model, [this](const QString& id) { opened << id; });
        window->resize(1160, 800);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        processEvents();
    }
    void announce(const QByteArray& feed)
    {
        fakeMaker().service().route("GET", test::announcementPath, test::FakeMakerResponse::text(200, feed, "text/xml"));
    }
    qsizetype requestsTo(const QByteArray& path) const
    {
        // Counts from the mark taken in SetUp, across all models the test has made. With a mark of
        // 5 and 8 logged requests, entries 5, 6 and 7 are compared.
        qsizetype count = 0;
        const auto all = fakeMaker().service().requests();
        for (qsizetype i = m_requestsBefore; i < all.size(); ++i)
            count += all[i].path == path ? 1 : 0;
        return count;
    }
    // Looked up afresh on each call, since the content can drop or replace its views. The cast
    // passes null through, so null means no card is shown.
    VossikNoticeView* card() const { return qobject_cast<VossikNoticeView*>(window->libraryContent()->noticeCard()); }
    VossikProductBanner* banner() const { return qobject_cast<VossikProductBanner*>(window->libraryContent()->productBanner()); }
    static QAction* menuAction(QWidget* view, const QString& name)
    {
        // Finds the action by object name without opening the menu. A missing view, menu or action
        // gives null.
        auto* menu = view ? view->findChild<QMenu*>(u"vossikPromotionMenu"_s) : nullptr;
        return menu ? menu->findChild<QAction*>(name) : nullptr;
    }
    // "WebNoticesCheckDisabled" as python3's plistlib reads the preference file.
    QString storedNewsSwitch() const
    {
        // A separate plist reader checks what really reached the disk, not what the model
        // remembers. A stored true prints as "True", a missing key as "None", and a failed run
        // leaves an empty string, so only a written switch matches.
        QProcess python;
        python.start(u"python3"_s, {u"-c"_s,
                                   u"import plistlib,sys; print(plistlib.load(open(sys.argv[1],'rb')).get('WebNoticesCheckDisabled'))"_s,
                                   home.preferencesFile()});
        python.waitForFinished(30'000);
        return QString::fromUtf8(python.readAllStandardOutput()).trimmed();
    }

    test::ModelHome home;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<MainWindow> window;
    QStringList opened;
    // In seconds; only tests advance it.
    double now = 1000;
    qsizetype m_requestsBefore = 0;
};

const QByteArray noticeLink = "https://www.vossikhq.com/news/spring";

TEST_F(MainWindowMakerTest, AFeedNoticeShowsTheCardAndHidingRemovesCardAndBanner)
{
    test::writeCatalog(home.path(u"catalog"_s), {u"alpha"_s});
    // Entities, tags and a script are mixed in on purpose: the card must decode the first, drop
    // the second, and lose the script together with its content.
    announce(test::noticeFeed(42, "Spring &amp; more", "<p>Hello <b>there</b> &amp; welcome</p><script>x()</script>", noticeLink));
    makeWindow();
    // After the model: the browser's own XDG folders must not move the preference file.
    vossik::test::RecordingBrowser browser;
    EXPECT_EQ(card(), nullptr);
    model->vossik().start();
    ASSERT_TRUE(test::waitUntil([&] { processEvents(); return card() != nullptr; }));
    ASSERT_NE(banner(), nullptr);

    EXPECT_EQ(card()->findChild<QLabel*>(u"vossikNoticeTitle"_s)->text(), u"Spring & more"_s);
    auto* message = card()->findChild<VossikLinesLabel*>(u"vossikNoticeMessage"_s);
    EXPECT_EQ(message->fullText(), u"Hello there & welcome"_s);
    // Plain text keeps any markup left in a feed from being rendered by the label.
    EXPECT_EQ(message->textFormat(), Qt::PlainText);
    // The card and banner sit below the library, in this order, once the column is laid out.
    const auto top = [&](QWidget* widget) { return widget->mapTo(window.get(), QPoint(0, 0)).y(); };
    EXPECT_TRUE(test::waitUntil([&] {
        processEvents();
        return top(window->libraryTable()) < top(card()) && top(card()) < top(banner());
    })) << top(window->libraryTable()) << " " << top(card()) << " " << top(banner());
    test::saveGrab(window.get(), u"main-window-maker-card-and-banner"_s);
    test::saveGrab(card(), u"main-window-notice-card"_s);
    test::saveGrab(banner(), u"main-window-product-banner"_s);

    // "Learn More" and "Report Notice…" reach the browser; the explanation is the bridge's.
    card()->findChild<QToolButton*>(u"vossikNoticeLearnMore"_s)->click();
    ASSERT_TRUE(browser.waitForOpened(1));
    menuAction(card(), u"vossikPromotionReport"_s)->trigger();
    ASSERT_TRUE(browser.waitForOpened(2));
    // The list is cumulative and ordered: the notice link from the first click, then the contact
    // page.
    EXPECT_EQ(browser.opened(), (QStringList{QString::fromLatin1(noticeLink), u"https://www.vossikhq.com/support/contact.php"_s}));
    menuAction(card(), u"vossikPromotionAbout"_s)->trigger();
    auto* options = card()->findChild<VossikPromotionOptions*>();
    ASSERT_TRUE(options->showingExplanation());
    EXPECT_EQ(options->popover()->findChild<QLabel*>(u"vossikPromotionText"_s)->text(),
              u"This notice comes from Vossik. The request contains:\nProduct: Corvane\nApp version: 2.4.1\nSystem: Linux "_s
                  + VossikService::systemVersion()
                  + u"\nApp Store copy: No\n\nNo media, filenames, playback history, account or device identifier is included. "
                    u"Vossik also receives the connection\u2019s IP address."_s);
    options->setShowingExplanation(false);

    // Following the link leaves the notice; hiding stores the choice and removes both views.
    EXPECT_NE(card(), nullptr);
    card()->findChild<QToolButton*>(u"vossikHideButton"_s)->click();
    processEvents();
    EXPECT_EQ(card(), nullptr);
    EXPECT_EQ(banner(), nullptr);
    // The key is a "disabled" flag, so True means news is off.
    EXPECT_EQ(storedNewsSwitch(), u"True"_s);
}

TEST_F(MainWindowMakerTest, DevelopmentBuildsHideTooAndOtherDistributorsShowNeither)
{
    test::writeCatalog(home.path(u"catalog"_s), {u"alpha"_s});
    announce(test::noticeFeed(43, "News", "<p>Hi</p>"));
    makeWindow(u"development"_s);
    model->vossik().start();
    ASSERT_TRUE(test::waitUntil([&] { processEvents(); return card() != nullptr && banner() != nullptr; }));
    EXPECT_EQ(card()->findChild<QToolButton*>(u"vossikNoticeLearnMore"_s), nullptr) << "a notice without a link";
    // Hides from the banner's menu, where the previous test used the card's button; either one
    // must remove both views.
    menuAction(banner(), u"vossikPromotionHide"_s)->trigger();
    processEvents();
    EXPECT_EQ(card(), nullptr);
    EXPECT_EQ(banner(), nullptr);
    EXPECT_EQ(storedNewsSwitch(), u"True"_s);
    window.reset();
    model.reset();

    // Without this, the choice just stored would hide both views and the next channel's own rule
    // would go untested.
    QFile::remove(home.preferencesFile());
    makeWindow(u"setapp"_s);
    model->vossik().start();
    // Nothing signals that a view will not appear, so a fixed time is given for one to turn up.
    test::spin(500ms);
    processEvents();
    EXPECT_EQ(card(), nullptr);
    EXPECT_EQ(banner(), nullptr);
    // The count spans both models, so 1 means the second one added none.
    EXPECT_EQ(requestsTo(test::announcementPath), 1) << "only the development build asked for notices";
    // Its hide action does nothing.
    model->vossik().hideNewsAndRecommendations();
    EXPECT_TRUE(model->vossik().showVossikNews());
}

TEST_F(MainWindowMakerTest, TheBannerRotatesAndNeedsItsPictureAndARetailBuild)
{
    test::writeCatalog(home.path(u"catalog"_s), {u"alpha"_s, u"beta"_s});
    makeWindow();
    model->vossik().start();
    processEvents();
    ASSERT_NE(banner(), nullptr);
    // Copied before the rotation, as the banner may be replaced by it.
    const QString first = banner()->product().id();
    now += 30;
    // The tick is called by hand once the clock has gone from 1000 to 1030. With two products in
    // the catalog, the next one must have the other id.
    model->vossik().recommendations()->automaticTick();
    processEvents();
    ASSERT_NE(banner(), nullptr);
    EXPECT_NE(banner()->product().id(), first) << "the next recommendation after 30 s";
    EXPECT_EQ(banner()->findChild<QLabel*>(u"vossikProductTitle"_s)->text(), u"App "_s + banner()->product().id());
    window.reset();
    model.reset();

    // A recommendation without its picture: no banner, although the bridge has one.
    QDir(home.path(u"catalog"_s)).removeRecursively();
    test::writeCatalog(home.path(u"catalog"_s), {u"gamma"_s}, false);
    makeWindow();
    model->vossik().start();
    processEvents();
    // Shows that the catalog was read and a product chosen, so the missing banner comes down to
    // the picture.
    EXPECT_TRUE(model->vossik().recommendedProduct());
    EXPECT_EQ(banner(), nullptr);
    window.reset();
    model.reset();

    // The same product gave a banner in a retail build, so here the channel must be what withholds
    // it.
    test::writeCatalog(home.path(u"catalog"_s), {u"alpha"_s});
    makeWindow(u"appstore"_s);
    model->vossik().start();
    processEvents();
    EXPECT_EQ(banner(), nullptr);
}

TEST_F(MainWindowMakerTest, ANewVersionAsksOnceForTheSoftwareUpdateWindow)
{
    fakeMaker().service().route("GET", test::versionCheckPath, test::FakeMakerResponse::text(200, test::updateFeed("9.1"), "text/xml"));
    makeWindow();
    test::run(model->vossik().checkForUpdates(true));
    processEvents();
    ASSERT_TRUE(model->vossik().availableUpdate());
    EXPECT_EQ(opened, QStringList{u"software-update"_s});
    // Makes the window update again while the same version is still available, which must not
    // repeat the request.
    model->vossik().setStatusMessage(u"another render"_s);
    processEvents();
    EXPECT_EQ(opened, QStringList{u"software-update"_s}) << "asked once for one version";
    model->vossik().ignoreUpdate(u"9.1"_s);
    processEvents();
    EXPECT_FALSE(model->vossik().availableUpdate());
    EXPECT_EQ(opened.size(), 1);

    // Automatic checks with "CheckUpdatesAtStartup" off do nothing.
    const qsizetype checks = requestsTo(test::versionCheckPath);
    model->vossik().updates().setAutomaticChecksEnabled(false);
    test::run(model->vossik().checkForUpdates(false));
    EXPECT_EQ(requestsTo(test::versionCheckPath), checks);
    window.reset();
    model.reset();

    // Other channels set their sentence and send nothing.
    for (const auto& [channel, sentence] : {std::pair{u"appstore"_s, VossikService::appStoreUpdates},
                                            std::pair{u"setapp"_s, VossikService::providerUpdates}}) {
        SCOPED_TRACE(channel.toStdString());
        // Still holds the id from the retail part of the test.
        opened.clear();
        makeWindow(channel);
        vossik::test::RecordingBrowser browser;
        test::run(model->vossik().checkForUpdates(true));
        processEvents();
        EXPECT_EQ(model->vossik().statusMessage(), sentence);
        EXPECT_TRUE(opened.isEmpty());
        // Only this channel is expected to send the user to a page, and the address is taken from
        // the model's own configuration.
        if (channel == u"appstore"_s) {
            ASSERT_TRUE(browser.waitForOpened(1));
            EXPECT_EQ(browser.opened(), QStringList{model->vossik().configuration().appStoreUpdatesURL.toString()});
        }
        window.reset();
        model.reset();
    }
    EXPECT_EQ(requestsTo(test::versionCheckPath), checks);
}

} // namespace
} // namespace corvane::ui
