/*
 * Drives the whole service against the fake maker and reads the outcome from its properties, the
 * stored preferences, the recorded requests and the addresses opened. A test routes a feed first,
 * then starts the service or runs a check, and waits for the effect, since replies arrive through
 * the event loop. The service's clock moves only when a test changes it, after which the test
 * calls the tick itself. The site is shared by the suite, so requests are counted from the start
 * of each test, and the fixture routes empty feeds again before each one.
 */
#include "Corvane/maker-bridge/tests/BridgeTesting.h"

#include "maker-framework/VossikAnnouncementService.h"
#include "maker-framework/VossikRecommendationService.h"
#include "maker-framework/VossikUpdateService.h"
#include "tests/support/QtPrinting.h"

#include <QCoro/QCoroTask>
#include <QRegularExpression>
#include <QSysInfo>

using namespace corvane;
using namespace corvane::test;
using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace {

// Runs the event loop until the check has finished, so its results can be read right after the
// call. Not suited to a held reply, which would block here for as long as it is held.
void runCheck(VossikService& service, bool manual)
{
    QCoro::waitFor(service.checkForUpdates(manual));
}

} // namespace

using VossikServiceTest = BridgeTest;

TEST_F(VossikServiceTest, StartsOnceAndStopsEverythingItStarted)
{
    auto service = makeService();
    EXPECT_FALSE(service->started());
    EXPECT_TRUE(service->showVossikNews());
    EXPECT_EQ(requestCount(), 0) << "construction sends nothing";

    service->start();
    ASSERT_TRUE(waitUntil([&] { return requestsTo(announcementPath) == 1 && requestsTo(versionCheckPath) == 1; }));
    EXPECT_TRUE(service->started());
    service->start(); // a second start starts nothing
    // That something does not happen cannot be waited for, so the loop runs for a while to give an
    // unwanted request time to arrive.
    spin(300ms);
    EXPECT_EQ(requestsTo(announcementPath), 1);
    EXPECT_EQ(requestsTo(versionCheckPath), 1);
    EXPECT_EQ(requestsTo(usagePath), 0) << "no usage report without the user's consent";

    // A held reply: stopping closes its connection, and nothing is asked afterwards.
    auto held = FakeMakerResponse::text(200, "<notices/>", "text/xml");
    // Holds back even the head of the reply for a minute, so the request is certainly still open
    // when the service is stopped.
    held.delayBeforeHead = 60s;
    fakeMaker().service().route("GET", announcementPath, held);
    // Taken as a baseline because the site also counts connections closed in earlier tests.
    const int hangUps = fakeMaker().service().hangUpCount();
    // Two days, 172,800 s on the test's clock, after which the tick is expected to ask again.
    m_now += 2 * 86'400;
    service->announcements().automaticTick();
    ASSERT_TRUE(waitUntil([&] { return requestsTo(announcementPath) == 2; }));
    service->stop();
    EXPECT_FALSE(service->started());
    EXPECT_TRUE(waitUntil([&] { return fakeMaker().service().hangUpCount() == hangUps + 1; }));
    const qsizetype before = requestCount();
    // Four more days, twice the step that brought a request above. The silence that follows is
    // therefore due to the stop and not to a check that was not yet due.
    m_now += 4 * 86'400;
    service->announcements().automaticTick();
    service->updates().automaticTick();
    spin(300ms);
    EXPECT_EQ(requestCount(), before);
}

TEST_F(VossikServiceTest, AnAnnouncementBecomesTheNoticeAndHidingClearsIt)
{
    fakeMaker().service().route("GET", announcementPath,
                                FakeMakerResponse::text(200,
                                                        noticeFeed(77, "Spring news", "<p>One &amp; two</p><p>Three</p>",
                                                                   "https://" + vossik::VossikHTTPClient::serviceHost().toUtf8()
                                                                       + "/news/spring"),
                                                        "text/xml"));
    auto service = makeService();
    service->start();
    // The notice is set only after the reply has been read, some turns of the event loop after the
    // start.
    ASSERT_TRUE(waitUntil([&] { return service->notice().has_value(); }));
    EXPECT_EQ(service->notice()->id, u"77"_s);
    EXPECT_EQ(service->notice()->title, u"Spring news"_s);
    // The feed carries the HTML escaped once more for XML. Reading the XML gives back the
    // paragraphs with "&amp;", and turning those into plain text gives "One & two", a line feed
    // for the paragraph break, and "Three".
    EXPECT_EQ(service->notice()->message, u"One & two\nThree"_s);
    EXPECT_EQ(service->notice()->link, QUrl(u"https://"_s + vossik::VossikHTTPClient::serviceHost() + u"/news/spring"_s));
    EXPECT_EQ(service->actions().announcementWindow(), nullptr) << "the framework's own window is never made";

    service->hideNewsAndRecommendations();
    EXPECT_FALSE(service->showVossikNews());
    EXPECT_FALSE(service->notice());
    // Hiding is stored, not just applied to the running service; true here means that checks are
    // disabled.
    EXPECT_EQ(m_preferences->object(vossik::VossikAnnouncementService::checksDisabledKey), QVariant(true));

    // Switching on again brings nothing back until the service reports a notice.
    service->setShowVossikNews(true);
    // The old notice is dropped for good by hiding, so the switch alone has nothing to show again.
    EXPECT_FALSE(service->notice());
    EXPECT_EQ(m_preferences->object(vossik::VossikAnnouncementService::checksDisabledKey), QVariant(false));
}

TEST_F(VossikServiceTest, TheHideActionFollowsTheChannel)
{
    const struct {
        QString channel;
        bool hides;
        bool announcementsRun;
    } rows[] = {{u"retail"_s, true, true}, {u"development"_s, true, true}, {u"setapp"_s, false, false}, {u"appstore"_s, false, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.channel.toStdString());
        // The rows share one set of preferences, and hiding in a retail row stores true. Without
        // this reset the next service would begin with news already off.
        m_preferences->applyValues({{vossik::VossikAnnouncementService::checksDisabledKey, false}});
        auto service = makeService(r.channel);
        EXPECT_EQ(service->supportsRetailServices(), r.hides);
        service->start();
        // Starting the service starts announcements only for the channels with retail services;
        // for the others the call leaves them idle.
        EXPECT_EQ(service->announcements().isStarted(), r.announcementsRun);
        service->hideNewsAndRecommendations();
        // Where the channel has no retail services, hiding does nothing and news stay on. For
        // "setapp" the expected value is therefore true, for "retail" false.
        EXPECT_EQ(service->showVossikNews(), !r.hides);
        service->stop();
    }
}

TEST_F(VossikServiceTest, WritingTheNewsChoiceStoresItAlsoWhenUnchanged)
{
    auto service = makeService();
    ASSERT_TRUE(service->showVossikNews());
    // An invalid value means the key has never been written, which is different from a stored
    // false.
    ASSERT_FALSE(m_preferences->object(vossik::VossikAnnouncementService::checksDisabledKey).isValid());
    int announced = 0;
    QObject::connect(service.get(), &VossikService::showVossikNewsChanged, [&] { ++announced; });
    service->setShowVossikNews(true);
    // News were already on, yet the write goes through: the user's explicit choice is now stored
    // where only a default applied before.
    EXPECT_EQ(m_preferences->object(vossik::VossikAnnouncementService::checksDisabledKey), QVariant(false));
    // At least one signal is required; the exact number is left open.
    EXPECT_GE(announced, 1);

    // Another program switches news off: the service's change brings the field in line.
    m_preferences->applyValues({{vossik::VossikAnnouncementService::checksDisabledKey, true}});
    // The value was written past the service, and this call tells it to read the preferences
    // again. The property has to follow without a call to its setter.
    service->announcements().preferencesDidReload();
    EXPECT_FALSE(service->showVossikNews());
}

TEST_F(VossikServiceTest, ANewsChoiceThatCannotBeSavedSaysSoAndTheSwitchShowsWhatIsStored)
{
    auto service = makeService();
    ASSERT_TRUE(service->showVossikNews());
    // The preference folder is a file now: nothing can be written there.
    ASSERT_TRUE(QDir(m_folder.filePath(u"config"_s)).removeRecursively());
    // The folder must be gone first, since a file cannot take the name of an existing folder. With
    // a file in its place, writing below that path fails for any user, which removing a permission
    // would not ensure.
    writeFile(m_folder.filePath(u"config"_s), "not a folder");
    QList<bool> shown;
    // Records the value at the moment of each signal, so a switch that goes off and comes back is
    // seen as two steps and not just by its final state.
    QObject::connect(service.get(), &VossikService::showVossikNewsChanged, [&] { shown << service->showVossikNews(); });

    service->setShowVossikNews(false);
    EXPECT_EQ(service->statusMessage(), VossikService::newsPreferenceFailure);
    // The switch went off and came back to what is stored.
    EXPECT_EQ(shown, (QList<bool>{false, true}));
    EXPECT_TRUE(service->showVossikNews());
    // The framework's own service agrees with the property, so a failed save leaves no difference
    // between the two.
    EXPECT_TRUE(service->announcements().checksEnabled());
}

TEST_F(VossikServiceTest, APresentationTheFrameworkEndsClearsTheNotice)
{
    fakeMaker().service().route("GET", announcementPath, FakeMakerResponse::text(200, noticeFeed(78, "Autumn news", "<p>Hi</p>"), "text/xml"));
    auto service = makeService();
    service->start();
    // The notice has to be there first, or finding none after the stop would prove nothing.
    ASSERT_TRUE(waitUntil([&] { return service->notice().has_value(); }));
    // Stopping ends the framework's presentation; news stay on.
    service->stop();
    EXPECT_FALSE(service->notice());
    EXPECT_TRUE(service->showVossikNews());
}

TEST_F(VossikServiceTest, AFoundUpdateIsPublishedUntilItsVersionIsIgnored)
{
    fakeMaker().service().route("GET", versionCheckPath, FakeMakerResponse::text(200, updateFeed("9.1"), "text/xml"));
    auto service = makeService();
    // A manual check works without the service having been started. The feed offers 9.1, newer
    // than the 2.4.1 the fixture gives the service.
    runCheck(*service, true);
    ASSERT_TRUE(service->availableUpdate());
    EXPECT_EQ(service->availableUpdate()->version, u"9.1"_s);
    EXPECT_FALSE(service->statusMessage().isEmpty());
    EXPECT_FALSE(service->isChecking());
    EXPECT_TRUE(service->lastChecked());
    EXPECT_EQ(service->actions().updateWindow(), nullptr) << "the framework's own window is never made";

    service->ignoreUpdate(u"9.0"_s);
    EXPECT_TRUE(service->availableUpdate()) << "another version is recorded but the update stays";
    EXPECT_TRUE(service->updates().isIgnored(u"9.0"_s));
    // Now the ignored version is the one on offer, so it is recorded and the published update is
    // withdrawn as well.
    service->ignoreUpdate(u"9.1"_s);
    EXPECT_FALSE(service->availableUpdate());
    EXPECT_TRUE(service->updates().isIgnored(u"9.1"_s));
}

TEST_F(VossikServiceTest, ACheckThatStartsWhileAnUpdateIsShownClearsItAtOnce)
{
    fakeMaker().service().route("GET", versionCheckPath, FakeMakerResponse::text(200, updateFeed("9.1"), "text/xml"));
    auto service = makeService();
    runCheck(*service, true);
    ASSERT_TRUE(service->availableUpdate());

    // The next reply is held: the update goes as the check begins, not when its answer comes.
    auto held = FakeMakerResponse::text(200, updateFeed("9.2"), "text/xml");
    held.delayBeforeHead = 60s;
    fakeMaker().service().route("GET", versionCheckPath, held);
    QList<std::pair<bool, bool>> changes; // (an update shown, checking)
    // The values are read inside the signal, which shows the state that a listener finds at that
    // moment.
    QObject::connect(service.get(), &VossikService::availableUpdateChanged,
                     [&] { changes.append({service->availableUpdate().has_value(), service->isChecking()}); });
    // The task is kept instead of waited for, because its reply is held and the test has to look
    // at the service while the check is running.
    QCoro::Task<void> check = service->checkForUpdates(true);
    ASSERT_TRUE(waitUntil([&] { return requestsTo(versionCheckPath) == 2; }));
    ASSERT_FALSE(changes.isEmpty());
    // At the first change the update is already gone and the check already counts as running, so
    // the service must set both before it signals. Signalling earlier would let a listener see no
    // update and no check.
    EXPECT_EQ(changes.first(), std::pair(false, true));
    EXPECT_FALSE(service->availableUpdate());
    EXPECT_TRUE(service->isChecking());
    // Stopping hangs up the held reply and ends the check.
    service->stop();
    // Lets the coroutine end while the service it works on still exists.
    ASSERT_TRUE(waitUntil([&] { return check.isReady(); }));
}

TEST_F(VossikServiceTest, UpdateChecksFollowTheChannelAndTheAutomaticSwitch)
{
    // Supplies the expected store address. An empty map is enough, as that address does not depend
    // on the build information given to the service.
    const VossikConfiguration shared = VossikConfiguration::fromInformation({});
    const struct {
        QString channel;
        bool manual;
        QString message;
        bool opensStore;
    } rows[] = {
        {u"appstore"_s, true, VossikService::appStoreUpdates, true},
        {u"appstore"_s, false, VossikService::appStoreUpdates, false},
        {u"setapp"_s, true, VossikService::providerUpdates, false},
        {u"setapp"_s, false, VossikService::providerUpdates, false},
    };
    // Channels updated by someone else only explain that in the status. The store page opens just
    // for a manual check of "appstore"; an automatic one sets the same message and opens nothing.
    for (const auto& r : rows) {
        SCOPED_TRACE((r.channel + (r.manual ? u" manual"_s : u" automatic"_s)).toStdString());
        // One workspace serves all rows, so the addresses of the previous row are dropped first.
        m_workspace->opened.clear();
        auto service = makeService(r.channel);
        runCheck(*service, r.manual);
        EXPECT_EQ(service->statusMessage(), r.message);
        EXPECT_EQ(m_workspace->opened, r.opensStore ? QList<QUrl>{shared.appStoreUpdatesURL} : QList<QUrl>{});
    }
    // A store page that cannot be opened.
    m_workspace->answer = false;
    // The workspace now answers false, and the failure message replaces the usual store message.
    auto store = makeService(u"appstore"_s);
    runCheck(*store, true);
    EXPECT_EQ(store->statusMessage(), VossikService::pageFailure);
    m_workspace->answer = true;
    // None of the checks above may have asked the maker's site, whichever channel or kind they
    // were.
    EXPECT_EQ(requestsTo(versionCheckPath), 0);

    // "CheckUpdatesAtStartup" off: an automatic check does nothing at all, a manual one runs.
    auto service = makeService();
    service->updates().setAutomaticChecksEnabled(false);
    // A marker text: if the automatic check wrote any status, even an empty one, the marker would
    // be gone.
    service->setStatusMessage(u"before"_s);
    runCheck(*service, false);
    EXPECT_EQ(service->statusMessage(), u"before"_s);
    EXPECT_EQ(requestsTo(versionCheckPath), 0);
    runCheck(*service, true);
    EXPECT_EQ(requestsTo(versionCheckPath), 1);
}

TEST_F(VossikServiceTest, PagesAndDocumentsOpenThroughTheWorkspace)
{
    auto service = makeService();
    const VossikConfiguration& c = service->configuration();
    // The fixture's document folder is "share" below the test's folder, so Help is found as an
    // installed file. The version history is not written there, which makes the last row use the
    // fallback address.
    writeFile(m_folder.filePath(u"share/Help.html"_s), "<p>help</p>");
    // The "invalid" top-level domain is reserved and never resolves, so this address cannot be
    // mistaken for a real page.
    const QUrl fallback(u"https://example.invalid/fallback"_s);
    const struct {
        const char* title;
        std::function<void()> call;
        QUrl expected;
    } rows[] = {
        {"support", [&] { service->openSupport(); }, c.supportURL},
        {"website", [&] { service->openWebsite(); }, c.website},
        {"account", [&] { service->openAccount(); }, c.accountURL},
        {"privacy", [&] { service->openPrivacyPolicy(); }, c.privacyPolicyURL},
        {"ffmpeg source", [&] { service->showFFmpegSource(); }, c.ffmpegSourceURL},
        {"installed document", [&] { service->openBundledDocument(u"Help"_s, fallback, u"html"_s); },
         QUrl::fromLocalFile(m_folder.filePath(u"share/Help.html"_s))},
        {"missing document", [&] { service->openBundledDocument(u"versionhistory"_s, fallback, u"html"_s); }, fallback},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.title);
        m_workspace->opened.clear();
        // Another marker, showing that a page that opens leaves the status as it was.
        service->setStatusMessage(u"before"_s);
        r.call();
        // Comparing the whole list also catches an address opened twice.
        EXPECT_EQ(m_workspace->opened, QList<QUrl>{r.expected});
        EXPECT_EQ(service->statusMessage(), u"before"_s);
    }
    m_workspace->answer = false;
    service->openSupport();
    EXPECT_EQ(service->statusMessage(), VossikService::pageFailure);
}

TEST_F(VossikServiceTest, TheNoticeExplanationSaysWhatARequestSends)
{
    auto service = makeService();
    const QString system = VossikService::systemVersion();
    EXPECT_TRUE(QRegularExpression(u"^\\d+\\.\\d+\\.\\d+$"_s).match(system).hasMatch()) << system;
    // Compares only the first two parts: for a system version of 6.8.0 the kernel's text must
    // begin with "6.8", whatever suffix the distribution adds.
    EXPECT_TRUE(QSysInfo::kernelVersion().startsWith(system.section(u'.', 0, 1)));
    // The version 2.4.1 comes from the fixture's configuration. The text is compared in full
    // because it tells the user exactly what is sent, so a change to the request's contents has to
    // be reflected here too.
    EXPECT_EQ(service->noticeSelectionExplanation(),
              u"This notice comes from Vossik. The request contains:\nProduct: Corvane\nApp version: 2.4.1\nSystem: Linux "_s + system
                  + u"\nApp Store copy: No\n\nNo media, filenames, playback history, account or device identifier is included. "
                    u"Vossik also receives the connection\u2019s IP address."_s);
    EXPECT_TRUE(makeService(u"appstore"_s)->noticeSelectionExplanation().contains(u"\nApp Store copy: Yes\n"_s));
}

TEST_F(VossikServiceTest, RecommendationsFollowTheCatalogAndTheNewsSwitch)
{
    const QString root = m_folder.filePath(u"catalog"_s);
    // Two products, so that a rotation has another one to move to.
    writeCatalog(root, {u"alpha"_s, u"beta"_s});
    auto service = makeService(u"retail"_s, root);
    ASSERT_NE(service->recommendations(), nullptr);
    service->start();
    ASSERT_TRUE(service->recommendedProduct());
    const QString first = service->recommendedProduct()->id();
    // One second past the 30 s a recommendation is kept, on the test's clock; the tick then picks
    // the other product without any real waiting.
    m_now += 31;
    service->recommendations()->automaticTick();
    ASSERT_TRUE(service->recommendedProduct());
    EXPECT_NE(service->recommendedProduct()->id(), first) << "rotates after 30 s";

    service->hideNewsAndRecommendations();
    EXPECT_FALSE(service->recommendedProduct());

    // Another channel gets no recommendations; an unreadable catalog none at all.
    EXPECT_FALSE(makeService(u"setapp"_s, root)->recommendedProduct());
    // Without a readable catalog the recommendation service is not made, so code using this
    // pointer has to allow for null even on the retail channel.
    EXPECT_EQ(makeService(u"retail"_s, m_folder.filePath(u"missing"_s))->recommendations(), nullptr);
}
