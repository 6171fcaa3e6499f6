/*
 * Checks the settings model against real update and announcement services that talk to a fake site
 * and keep their values in a temporary folder. The fixture's model() joins the three over one
 * preferences store, so a test can change a value through the model and look for it in the store,
 * or the other way round. A snapshot is a picture taken at a moment: values written straight to
 * the store show up in a new model or after refresh(). The fake site serves the whole suite, while
 * each test gets its own folder and store.
 */
#include "maker-framework/VossikAnnouncementService.h"
#include "maker-framework/VossikPreferences.h"
#include "maker-framework/VossikSettingsModel.h"
#include "maker-framework/VossikUpdateService.h"
#include "maker-framework/tests/FakeMakerSite.h"
#include "maker-framework/tests/TestHelpers.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

using namespace vossik;
using namespace Qt::Literals::StringLiterals;
using corvane::test::FakeMakerResponse;
using corvane::test::TemporaryFolder;
using Provider = VossikSettingsSnapshot::UpdateProvider;

namespace {

// Names both the product and its preferences store, so the two describe the same program.
const QString identifier = u"com.example.Settings"_s;

// Only the channel and the recommendations flag vary between tests; the snapshot is expected to
// repeat the name and "2.0" from here.
VossikProduct product(const QString& channel, bool recommendations = false)
{
    return VossikProduct(identifier, u"Settings Test"_s, u"corvane-settings"_s, u"corvane"_s, u"2.0"_s, u"20"_s, {}, {}, false,
                         std::nullopt, channel, std::nullopt, recommendations);
}

class VossikSettingsModelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_site = new test::FakeMakerSite; }
    static void TearDownTestSuite()
    {
        delete s_site;
        s_site = nullptr;
    }

    // Each call replaces both service pointers, so m_updates belongs to the newest model. Models
    // made within one test share the store and therefore see each other's writes.
    std::unique_ptr<VossikSettingsModel> model(const VossikProduct& made)
    {
        // The clock stands still at 100 seconds, so no scheduled work falls due through passing
        // time.
        m_updates = std::make_shared<VossikUpdateService>(made, m_preferences, VossikFeedPolicy::publicApp, s_site->client(),
                                                          [] { return 100.0; });
        m_announcements = std::make_shared<VossikAnnouncementService>(made, m_preferences, VossikFeedPolicy::publicApp,
                                                                      s_site->client(), [] { return 100.0; });
        return std::make_unique<VossikSettingsModel>(made, m_updates, m_announcements);
    }

    // Every write from now on fails its read-back.
    void breakWrites() { test::refuseWrites(*m_preferences); }

    static inline test::FakeMakerSite* s_site = nullptr;
    // Must stay above m_preferences, whose initializer takes its path from here; destruction in
    // reverse order also keeps the folder until the fixture has let go of the store.
    TemporaryFolder m_folder;
    std::shared_ptr<VossikPreferences> m_preferences = std::make_shared<VossikPreferences>(identifier, m_folder.path());
    std::shared_ptr<VossikUpdateService> m_updates;
    std::shared_ptr<VossikAnnouncementService> m_announcements;
};

TEST_F(VossikSettingsModelTest, TheSnapshotPerChannel)
{
    // Channel names match exactly: "retail" is served by the vossik provider, but "Retail" counts
    // as external, as does an empty channel. Recommendations need both the product's flag and a
    // channel that shows announcements, which is why the third row loses only that one value.
    const struct {
        QString channel;
        bool allows;
        Provider provider;
        bool showsAnnouncements;
        bool permitsRecommendations;
    } rows[] = {
        {u"retail"_s, true, Provider::vossik, true, true},
        {u"development"_s, true, Provider::vossik, true, true},
        {u"retail"_s, false, Provider::vossik, true, false},
        {u"appstore"_s, true, Provider::appStore, false, false},
        {u"Retail"_s, true, Provider::external, false, false},
        {u"setapp"_s, true, Provider::external, false, false},
        {u""_s, true, Provider::external, false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.channel.toStdString());
        const auto made = model(product(r.channel, r.allows));
        const VossikSettingsSnapshot& s = made->snapshot();
        EXPECT_EQ(s.provider, r.provider);
        EXPECT_EQ(s.showsAnnouncements, r.showsAnnouncements);
        EXPECT_EQ(s.permitsRecommendations, r.permitsRecommendations);
        EXPECT_EQ(s.productName, u"Settings Test"_s);
        EXPECT_EQ(s.version, u"2.0"_s);
        EXPECT_FALSE(s.checking);
        EXPECT_TRUE(s.automaticUpdates);
        EXPECT_FALSE(s.lastCheck);
        EXPECT_EQ(s.updateMessage, u"Not checked."_s);
        EXPECT_TRUE(s.announcementsEnabled);
        EXPECT_FALSE(made->preferenceError());
    }

    // Stored values: automatic checks off, a 1904 number as the last check, news off.
    ASSERT_TRUE(m_preferences->setValues({{VossikUpdateService::automaticChecksKey, false},
                                          {VossikUpdateService::lastCheckKey, 3'900'000'000.0},
                                          {VossikAnnouncementService::checksDisabledKey, true}}));
    // Built after the values were stored, so its first snapshot must carry them without a refresh.
    // The announcement key has the opposite sense: true stored means announcements are off.
    const auto stored = model(product(u"retail"_s));
    EXPECT_FALSE(stored->snapshot().automaticUpdates);
    ASSERT_TRUE(stored->snapshot().lastCheck);
    EXPECT_EQ(stored->snapshot().lastCheck, VossikUpdateService::lastCheckDate(3'900'000'000.0));
    EXPECT_FALSE(stored->snapshot().announcementsEnabled);
}

TEST_F(VossikSettingsModelTest, RefreshesTellOnlyOfChangesAndShowARunningCheck)
{
    const auto made = model(product(u"retail"_s));
    int told = 0;
    QObject::connect(made.get(), &VossikSettingsModel::objectWillChange, [&] { ++told; });
    // Nothing changed since the model was built, so neither refresh may signal.
    made->refresh();
    made->refresh();
    EXPECT_EQ(told, 0);

    ASSERT_TRUE(m_preferences->set(VossikUpdateService::automaticChecksKey, false));
    // The first refresh finds the change and signals; the second compares equal and stays silent,
    // which leaves the count at 1.
    made->refresh();
    made->refresh();
    EXPECT_EQ(told, 1);
    EXPECT_FALSE(made->snapshot().automaticUpdates);

    // A check held by the service shows as checking once refreshed.
    FakeMakerResponse held = FakeMakerResponse::text(200, "<products/>", "text/xml");
    // Holds the reply for 800 ms, so the check is surely still running when the refresh below
    // looks at it.
    held.delayBeforeHead = std::chrono::milliseconds(800);
    s_site->service().route("GET", "/postback/versioncheck.php", held);
    // A QCoro task starts at once and runs to its first suspension, so the service is already
    // checking when this line is done.
    [[maybe_unused]] QCoro::Task<void> check = m_updates->check(true);
    made->refresh();
    EXPECT_TRUE(made->snapshot().checking);
    const QDeadlineTimer deadline(std::chrono::seconds(30));
    // The reply only arrives while events are processed. The deadline keeps a stuck check from
    // hanging the test; the expectation after the loop then fails instead.
    while (m_updates->checking() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    made->refresh();
    EXPECT_FALSE(made->snapshot().checking);
    EXPECT_EQ(made->snapshot().updateMessage, u"This product was not found unambiguously in the software update feed."_s);
}

TEST_F(VossikSettingsModelTest, SwitchesReadBackWithTheirSentences)
{
    const auto made = model(product(u"retail"_s));
    int told = 0;
    QObject::connect(made.get(), &VossikSettingsModel::objectWillChange, [&] { ++told; });

    // The choice has to reach the store as well as the snapshot, so both are looked at.
    made->setAutomaticUpdates(false);
    EXPECT_EQ(m_preferences->object(VossikUpdateService::automaticChecksKey), QVariant(false));
    EXPECT_FALSE(made->snapshot().automaticUpdates);
    EXPECT_FALSE(made->preferenceError());
    EXPECT_EQ(told, 2) << "the error's assignment and the new snapshot";

    made->setAnnouncements(false);
    EXPECT_EQ(m_preferences->object(VossikAnnouncementService::checksDisabledKey), QVariant(true));
    EXPECT_FALSE(made->snapshot().announcementsEnabled);
    EXPECT_FALSE(made->preferenceError());

    // The hook puts back the file as it is now, with automatic checks off and announcements off.
    // The two successful writes above also make sure that the file exists, which the hook needs.
    breakWrites();
    // True is written, the hook restores false, and the read-back finds the difference. The
    // snapshot therefore stays at false rather than showing the wish.
    made->setAutomaticUpdates(true);
    EXPECT_EQ(made->preferenceError(), std::optional(VossikSettingsModel::updateSaveFailure));
    EXPECT_FALSE(made->snapshot().automaticUpdates) << "the switch shows what is stored";
    // The second failure replaces the first one's sentence; only the latest is kept.
    made->setAnnouncements(true);
    EXPECT_EQ(made->preferenceError(), std::optional(VossikSettingsModel::announcementSaveFailure));
    EXPECT_FALSE(made->snapshot().announcementsEnabled);
    made->refresh();
    EXPECT_TRUE(made->preferenceError()) << "a refresh alone keeps the sentence";
    // An empty hook ends the restoring, so the next write stays in the file.
    m_preferences->domain()->setAfterWriteHook({});

    made->setAnnouncements(true);
    EXPECT_FALSE(made->preferenceError()) << "a later success clears it";
    EXPECT_TRUE(made->snapshot().announcementsEnabled);

    // Another channel: nothing is written and the sentence is untouched.
    const auto store = model(product(u"appstore"_s));
    // Stores the opposite of what is asked for next, so a stray write would show: true would
    // become false here, and the disabled key, false since the last success, would become true.
    ASSERT_TRUE(m_preferences->set(VossikUpdateService::automaticChecksKey, true));
    store->setAutomaticUpdates(false);
    store->setAnnouncements(false);
    EXPECT_EQ(m_preferences->object(VossikUpdateService::automaticChecksKey), QVariant(true));
    EXPECT_EQ(m_preferences->object(VossikAnnouncementService::checksDisabledKey), QVariant(false));
    EXPECT_FALSE(store->preferenceError());
}

} // namespace
