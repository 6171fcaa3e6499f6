/*
 * Runs the update service against a fake site with a clock the test can move and a preferences
 * store in a temporary folder. The usual path is to set a reply with answer(), build a service,
 * begin a check by hand or through start(), and wait until checking() is false before looking at
 * the results. The callbacks installed by service() record changes and results in the fixture,
 * where they add up across services and checks until a test clears them. Two clocks are at work:
 * the plan for the next check follows m_now, while the stored time of the last check is real time.
 */
#include "maker-framework/VossikDiagnostics.h"
#include "maker-framework/VossikPreferences.h"
#include "maker-framework/VossikSystemInfo.h"
#include "maker-framework/VossikUpdateService.h"
#include "maker-framework/tests/FakeMakerSite.h"
#include "maker-framework/tests/TestHelpers.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

using namespace vossik;
using vossik::test::logLines;
using vossik::test::pumpUntil;
using corvane::test::FakeMakerResponse;
using corvane::test::TemporaryFolder;

namespace {

const QByteArray endpoint = "/postback/versioncheck.php";
const QString identifier = QStringLiteral("com.example.Updates");

// Builds a feed with a single product, whose element name is also among the values service() gives
// its product. Without the download field the version is listed but cannot be offered. For
// example, feed("2.1") leads to a link ending in /get/2.1.
QByteArray feed(const QByteArray& version, bool withDownload = true)
{
    QByteArray fields = "<version>" + version + "</version><releasenotes>Notes</releasenotes>";
    if (withDownload)
        fields += "<macpath>https://" + VossikHTTPClient::serviceHost().toUtf8() + "/get/" + version + "</macpath>";
    return "<products><corvane>" + fields + "</corvane></products>";
}

// One entry for each call of onResult, so the length of the list also tells how often a result was
// presented.
struct Result {
    std::optional<VossikUpdate> update;
    QString message;
    bool manual = false;
};

class VossikUpdateServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_site = new test::FakeMakerSite; }
    static void TearDownTestSuite()
    {
        delete s_site;
        s_site = nullptr;
    }

    // Services made in one test share the store and the recorded results. The callbacks and the
    // clock point into the fixture, so a service must be gone before the fixture is; the tests
    // hold theirs in local variables.
    std::unique_ptr<VossikUpdateService> service(VossikFeedPolicy policy = VossikFeedPolicy::publicApp,
                                                 const QString& channel = QStringLiteral("retail"))
    {
        // The clock reads m_now at each call instead of copying it, so a test can move time after
        // the service exists.
        auto made = std::make_unique<VossikUpdateService>(
            VossikProduct(identifier, QStringLiteral("Update Test"), QStringLiteral("corvane-test"), QStringLiteral("corvane"),
                          QStringLiteral("2.0"), QStringLiteral("20"), {}, {}, false, std::nullopt, channel, std::nullopt, false),
            m_preferences, policy, s_site->client(), [this] { return m_now; });
        made->onChange = [this] { ++m_changes; };
        made->onResult = [this](const std::optional<VossikUpdate>& update, const QString& message, bool manual) {
            m_results.append({update, message, manual});
        };
        return made;
    }

    void answer(const FakeMakerResponse& response) { s_site->service().route("GET", endpoint, response); }
    void answer(const QByteArray& body) { answer(FakeMakerResponse::text(200, body, "text/xml")); }
    // Counts the requests of the whole suite, so it is only useful as a difference from an earlier
    // value.
    qsizetype requestCount() const { return s_site->service().requests().size(); }
    void checkByHand(VossikUpdateService& updates) { QCoro::waitFor(updates.check(true)); }

    static inline test::FakeMakerSite* s_site = nullptr;
    TemporaryFolder m_folder;
    std::shared_ptr<VossikPreferences> m_preferences =
        std::make_shared<VossikPreferences>(identifier, m_folder.path() + QStringLiteral("/config"));
    double m_now = 500;
    int m_changes = 0;
    QList<Result> m_results;
};

} // namespace

TEST_F(VossikUpdateServiceTest, ManualChecksSendTheSixKeysAndReportEachResult)
{
    // One service goes through all the cases, so an update found by the first would show up later
    // if it were not cleared.
    auto updates = service();
    EXPECT_EQ(updates->lastMessage(), QStringLiteral("Not checked."));
    EXPECT_FALSE(updates->lastCheck());
    const QString host = VossikHTTPClient::serviceHost();
    // The installed version is 2.0. "2.0.0" compares equal to it, 1.9 is older, and 3 is newer but
    // lacks a download, so it gives a message of its own and no update.
    const struct {
        const char* title;
        QByteArray body;
        QString message;
        bool found;
    } cases[] = {
        {"newer with a download", feed("2.1"), QStringLiteral("An update to version 2.1 is available."), true},
        {"the same version", feed("2.0.0"), QStringLiteral("No new software updates were available."), false},
        {"an older version", feed("1.9"), QStringLiteral("This copy is newer than the version posted on our site."), false},
        {"newer without a download", feed("3", false),
         QStringLiteral("Version 3 is listed, but its Linux installer has not been published. Please check again later."), false},
        {"not in the feed", "<products/>", QStringLiteral("This product was not found unambiguously in the software update feed."),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        answer(c.body);
        // Both records go on growing, so they are emptied to make the counts below belong to this
        // case.
        m_results.clear();
        m_changes = 0;
        checkByHand(*updates);
        // Waits for the service's own flag, so the expectations do not depend on the awaited task
        // and the flag ending at the same moment.
        ASSERT_TRUE(pumpUntil([&] { return !updates->checking(); }));
        ASSERT_EQ(m_results.size(), 1);
        EXPECT_EQ(m_results[0].message, c.message);
        EXPECT_TRUE(m_results[0].manual);
        EXPECT_EQ(m_results[0].update.has_value(), c.found);
        EXPECT_EQ(updates->availableUpdate().has_value(), c.found);
        EXPECT_EQ(updates->lastMessage(), c.message);
        // The message is also stored, where a service created later can read it.
        EXPECT_EQ(m_preferences->string(QStringLiteral("SoftwareUpdateLastMsg"), {}), c.message);
        EXPECT_EQ(m_changes, 2) << "once as the check starts, once as it ends";
    }
    // The last case left no update behind: the earlier one found in the first case is gone.
    ASSERT_EQ(m_results.size(), 1);
    EXPECT_FALSE(m_results[0].update) << "a feed without the product reports no update";
    EXPECT_FALSE(updates->availableUpdate());
    const auto request = s_site->service().requests().last();
    EXPECT_EQ(request.method, "GET");
    // The six keys are in ascending order, and the version sent is the installed 2.0, not one from
    // the feed.
    EXPECT_EQ(request.query, "activity=0&appversion=2.0&fullappname=corvane-test&sysplatform=Linux&sysversion="
                                 + VossikSystemInfo::operatingSystemVersion().toUtf8() + "&type=normal");
    ASSERT_TRUE(updates->lastCheck());
    // Measured against real time: the test clock stands at 500 and has no part in this stamp. The
    // 60 seconds allow for a slow run.
    EXPECT_LE(std::abs(updates->lastCheck()->secsTo(QDateTime::currentDateTimeUtc())), 60);

    answer(feed("2.1"));
    checkByHand(*updates);
    ASSERT_TRUE(pumpUntil([&] { return !updates->checking(); }));
    ASSERT_TRUE(updates->availableUpdate());
    EXPECT_EQ(updates->availableUpdate()->downloadURL, QUrl(QStringLiteral("https://%1/get/2.1").arg(host)));
}

TEST_F(VossikUpdateServiceTest, AManualCheckJoinsTheRunningAutomaticOne)
{
    FakeMakerResponse held = FakeMakerResponse::text(200, feed("2.0"), "text/xml");
    // Keeps the automatic check running long enough for the manual one to find it.
    held.delayBeforeHead = std::chrono::milliseconds(1500);
    answer(held);
    const qsizetype before = requestCount();
    auto updates = service();
    updates->start();
    EXPECT_TRUE(updates->checking()) << "the first check runs at once without a last check";
    int progress = 0;
    // The caller's progress function must run even though no new request is made.
    QCoro::waitFor(updates->check(true, [&] { ++progress; }));
    EXPECT_EQ(progress, 1);
    ASSERT_TRUE(pumpUntil([&] { return !updates->checking(); }));
    // One request for both checks proves that the second joined the first.
    EXPECT_EQ(requestCount(), before + 1);
    ASSERT_EQ(m_results.size(), 1) << "the joined check presents its result although nothing was found";
    // Joining turns the automatic check into a manual one as far as its result is concerned.
    EXPECT_TRUE(m_results[0].manual);
    EXPECT_EQ(m_results[0].message, QStringLiteral("No new software updates were available."));
    updates->stop();
}

TEST_F(VossikUpdateServiceTest, AnUnavailableServiceLogsTwoLinesAndKeepsTheLastCheck)
{
    answer(FakeMakerResponse::text(503, "busy"));
    auto updates = service();
    // The log is shared by the whole process and may already hold these lines, so only the
    // increase counts.
    const int statusLines = logLines(QStringLiteral("Software update service returned HTTP 503."));
    const int failureLines = logLines(QStringLiteral("The software update check could not be completed."));
    checkByHand(*updates);
    ASSERT_TRUE(pumpUntil([&] { return !updates->checking(); }));
    EXPECT_EQ(updates->lastMessage(), QStringLiteral("The software update service is unavailable. Please try again."));
    EXPECT_EQ(logLines(QStringLiteral("Software update service returned HTTP 503.")), statusLines + 1);
    EXPECT_EQ(logLines(QStringLiteral("The software update check could not be completed.")), failureLines + 1);
    // With this policy a failed check leaves no time behind, so it cannot pass for a completed one
    // in the daily plan.
    EXPECT_FALSE(m_preferences->object(QStringLiteral("SoftwareUpdateLastCheck")).isValid());
    ASSERT_EQ(m_results.size(), 1);
    EXPECT_FALSE(m_results[0].update);

    // The older desktop variant stores the time of every check as GMT text.
    auto legacy = service(VossikFeedPolicy::legacyDesktop);
    // The site still answers 503, so the time stored below comes from a failed check.
    checkByHand(*legacy);
    ASSERT_TRUE(pumpUntil([&] { return !legacy->checking(); }));
    const QString stored = m_preferences->object(QStringLiteral("SoftwareUpdateLastCheck")).toString();
    // Matches text such as 2001-02-03T04:05:06Z: whole seconds, with a final Z.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$")).match(stored).hasMatch()) << stored;
}

TEST_F(VossikUpdateServiceTest, AnIgnoredVersionIsSilentOnlyForAutomaticChecks)
{
    answer(feed("2.5"));
    auto updates = service();
    // Ignored before start(), because the first automatic check begins there at once.
    updates->ignore(QStringLiteral("2.5"), true);
    updates->start();
    ASSERT_TRUE(pumpUntil([&] { return !updates->checking(); }));
    EXPECT_TRUE(m_results.isEmpty());
    // Ignoring only holds back the presentation; the update is still found, kept and named in the
    // message.
    ASSERT_TRUE(updates->availableUpdate());
    EXPECT_EQ(updates->lastMessage(), QStringLiteral("An update to version 2.5 is available."));
    checkByHand(*updates);
    ASSERT_TRUE(pumpUntil([&] { return !updates->checking(); }));
    // The automatic check added nothing, so this single result is the manual one.
    ASSERT_EQ(m_results.size(), 1);
    EXPECT_EQ(m_results[0].update->version, QStringLiteral("2.5"));

    // Unignoring another version leaves the stored one; this one removes it.
    updates->ignore(QStringLiteral("2.4"), false);
    EXPECT_TRUE(updates->isIgnored(QStringLiteral("2.5")));
    updates->ignore(QStringLiteral("2.5"), false);
    EXPECT_FALSE(m_preferences->object(QStringLiteral("SoftwareUpdateIgnoreVersion")).isValid());

    // Automatic checks switched off: the tick and automatic checks do nothing.
    updates->stop();
    updates->setAutomaticChecksEnabled(false);
    const qsizetype before = requestCount();
    updates->start();
    // A million seconds is more than eleven days, far beyond the daily plan, so only the switch
    // can be what keeps the tick from checking.
    m_now += 1e6;
    updates->automaticTick();
    EXPECT_FALSE(updates->checking());
    EXPECT_EQ(requestCount(), before);
    updates->stop();
}

TEST_F(VossikUpdateServiceTest, TheDailyPlanCountsFromTheLastCheck)
{
    answer(feed("2.0"));
    // The next check is due 24 hours after the last one: 10 hours ago leaves 14, and 30 hours ago
    // is overdue. A time in the future also counts as due, so a wrong clock cannot put checks off.
    // The older variant checks at the start even after 10 hours.
    const struct {
        const char* title;
        double hoursAgo; // negative: in the future
        VossikFeedPolicy policy;
        double dueIn;    // hours
    } cases[] = {
        {"10 hours ago", 10, VossikFeedPolicy::publicApp, 14},
        {"30 hours ago", 30, VossikFeedPolicy::publicApp, 0},
        {"in the future", -5, VossikFeedPolicy::publicApp, 0},
        {"older variant, 10 hours ago", 10, VossikFeedPolicy::legacyDesktop, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // Taken from real time, with the sign turned: 10 gives 36,000 seconds back, and -5 gives
        // 18,000 seconds ahead.
        ASSERT_TRUE(m_preferences->set(QStringLiteral("SoftwareUpdateLastCheck"),
                                       QDateTime::currentDateTimeUtc().addSecs(qint64(-c.hoursAgo * 3600))));
        auto updates = service(c.policy);
        updates->start();
        // For 14 hours the expected distance is 50,400 seconds on the test clock. The tolerance of
        // 120 covers the real time that passes between storing the stamp and reading it.
        EXPECT_NEAR(updates->nextAutomaticCheck() - m_now, c.dueIn == 0 ? 86'400 : c.dueIn * 3600, 120)
            << "due now means checking now, after which the next is a day away";
        EXPECT_EQ(updates->checking(), c.dueIn == 0);
        if (c.dueIn > 0) {
            // Stops 200 seconds short of the due time, which is more than the tolerance of 120, so
            // this tick is surely too early.
            m_now += c.dueIn * 3600 - 200;
            updates->automaticTick();
            EXPECT_FALSE(updates->checking());
            // Now 200 seconds past the due time, so the tick has to start a check.
            m_now += 400;
            updates->automaticTick();
            EXPECT_TRUE(updates->checking());
            // Undoes both steps: 50,200 and 400 were added, and 50,600 is taken away, so the next
            // case starts from the same time.
            m_now -= c.dueIn * 3600 + 200;
        }
        // Lets a check that has begun finish, so its request does not run into the next case.
        ASSERT_TRUE(pumpUntil([&] { return !updates->checking(); }));
        updates->stop();
    }
    // Only the retail and development channels check.
    auto appStore = service(VossikFeedPolicy::publicApp, QStringLiteral("appstore"));
    appStore->start();
    EXPECT_FALSE(appStore->isStarted());
    // Even a check by hand ends without starting anything on this channel.
    QCoro::waitFor(appStore->check(true));
    EXPECT_FALSE(appStore->checking());
    // The cases above have stored a message, and this service still shows that one, so the refused
    // check wrote none of its own.
    EXPECT_EQ(appStore->lastMessage(), m_preferences->string(QStringLiteral("SoftwareUpdateLastMsg"), QStringLiteral("Not checked.")));
}

TEST_F(VossikUpdateServiceTest, StopDuringAHeldReplyClosesTheConnection)
{
    FakeMakerResponse held = FakeMakerResponse::text(200, feed("9.0"), "text/xml");
    // Far longer than the client waits before stopping, so the reply cannot get in first.
    held.delayBeforeHead = std::chrono::milliseconds(8000);
    answer(held);
    const qsizetype before = requestCount();
    const int hangUps = s_site->service().hangUpCount();
    auto updates = service();
    updates->start();
    // Waits until the site has the request; stopping earlier might leave no connection for it to
    // see closed.
    ASSERT_TRUE(pumpUntil([&] { return requestCount() > before; }));
    // Drops the change reported by the start, so only those from stop() are counted.
    m_changes = 0;
    const qint64 generation = updates->requestGeneration();
    updates->stop();
    EXPECT_FALSE(updates->checking());
    EXPECT_EQ(m_changes, 1);
    EXPECT_EQ(updates->requestGeneration(), generation + 1);
    EXPECT_TRUE(pumpUntil([&] { return s_site->service().hangUpCount() > hangUps; })) << "the fake saw the client hang up";
    // The condition never holds, so this just runs the event loop for 300 ms and gives a late
    // callback the chance to show itself. The returned false is expected.
    pumpUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(m_changes, 1);
    // The stopped check must leave no trace: the message is still the initial one, and neither an
    // update nor a result has appeared.
    EXPECT_EQ(updates->lastMessage(), QStringLiteral("Not checked."));
    EXPECT_FALSE(updates->availableUpdate());
    EXPECT_TRUE(m_results.isEmpty());
}

TEST_F(VossikUpdateServiceTest, AMessageIsCutAt2000Characters)
{
    // The lenient rule ignores pieces after the third, so a very long version text is valid.
    const QByteArray version = "3.0.0." + QByteArray(2500, '7');
    answer(feed(version, false));
    auto updates = service(VossikFeedPolicy::legacyDesktop);
    checkByHand(*updates);
    ASSERT_TRUE(pumpUntil([&] { return !updates->checking(); }));
    // The cut falls inside the version text, so the rest of the sentence is lost. The stored copy
    // has to be the same shortened text.
    EXPECT_EQ(updates->lastMessage().size(), 2000);
    EXPECT_TRUE(updates->lastMessage().startsWith(QStringLiteral("Version 3.0.0.777")));
    EXPECT_EQ(m_preferences->string(QStringLiteral("SoftwareUpdateLastMsg"), {}), updates->lastMessage());
}
