#include "maker-framework/VossikAnnouncementService.h"
#include "maker-framework/VossikDiagnostics.h"
#include "maker-framework/VossikError.h"
#include "maker-framework/VossikPreferences.h"
#include "maker-framework/VossikSystemInfo.h"
#include "maker-framework/tests/FakeMakerSite.h"
#include "maker-framework/tests/TestHelpers.h"
#include "maker-framework/tests/FixedTransport.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

using namespace vossik;
using vossik::test::logLines;
using vossik::test::pumpUntil;
using corvane::test::FakeMakerResponse;
using corvane::test::TemporaryFolder;

namespace {

const QByteArray endpoint = "/postback/checkannouncements.php";
const QString identifier = QStringLiteral("com.example.Announcements");
const QString checkFailedLine = QStringLiteral("The Vossik announcement check could not be completed.");

VossikProduct product(const QString& channel)
{
    return VossikProduct(identifier, QStringLiteral("Announcement Test"), QStringLiteral("anntest"), QStringLiteral("tests"),
                         QStringLiteral("3.1"), QStringLiteral("12"), {}, {}, false, std::nullopt, channel, std::nullopt, false);
}

QByteArray feed(qint64 id, const QByteArray& message = "News")
{
    return test::announcementFeed(id, message);
}

int allLogLines()
{
    const QString text = VossikDiagnostics::shared().text();
    return text.isEmpty() ? 0 : int(text.count(QLatin1Char('\n'))) + 1;
}

// What the callbacks of a service saw.
struct Recorder {
    QList<qint64> announced;
    int dismissed = 0;
    int changes = 0;
    QList<bool> observed;

    void attach(VossikAnnouncementService& service)
    {
        service.onAnnouncement = [this](const VossikAnnouncement& a) { announced << a.identifier; };
        service.onPresentationDismissed = [this] { ++dismissed; };
        service.onChange = [this] { ++changes; };
    }
};

class VossikAnnouncementServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_site = new test::FakeMakerSite; }
    static void TearDownTestSuite()
    {
        delete s_site;
        s_site = nullptr;
    }

    std::unique_ptr<VossikAnnouncementService> service(const QString& channel = QStringLiteral("retail"),
                                                       VossikFeedPolicy policy = VossikFeedPolicy::publicApp)
    {
        auto made = std::make_unique<VossikAnnouncementService>(product(channel), m_preferences, policy, s_site->client(),
                                                                [this] { return m_now; });
        m_recorder.attach(*made);
        return made;
    }

    void answer(const FakeMakerResponse& response) { s_site->service().route("GET", endpoint, response); }
    qsizetype requestCount() const { return s_site->service().requests().size(); }
    bool waitForRequests(qsizetype count) const
    {
        return pumpUntil([&] { return requestCount() >= count; });
    }

    static inline test::FakeMakerSite* s_site = nullptr;
    TemporaryFolder m_folder;
    std::shared_ptr<VossikPreferences> m_preferences =
        std::make_shared<VossikPreferences>(identifier, m_folder.path() + QStringLiteral("/config"));
    double m_now = 1000;
    Recorder m_recorder;
};

} // namespace

TEST_F(VossikAnnouncementServiceTest, ChecksAtStartWithTheSevenKeysAndThenEveryTwelveHoursOfClock)
{
    answer(FakeMakerResponse::text(200, feed(41), "text/xml"));
    const qsizetype before = requestCount();
    auto announcements = service();
    announcements->start();
    EXPECT_TRUE(announcements->checking()) << "the first check starts inside start()";
    ASSERT_TRUE(pumpUntil([&] { return !m_recorder.announced.isEmpty(); }));
    ASSERT_EQ(requestCount(), before + 1);
    const auto request = s_site->service().requests().last();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, endpoint);
    EXPECT_EQ(request.body, QByteArray());
    EXPECT_EQ(request.query, "activity=0&appstore=False&osname=Linux&osversion="
                                 + VossikSystemInfo::operatingSystemVersion().toUtf8()
                                 + "&productsku=anntest&setapp=False&shortversion=3.1");
    EXPECT_EQ(m_recorder.announced, QList<qint64>{41});
    ASSERT_TRUE(announcements->currentAnnouncement());
    EXPECT_EQ(announcements->currentAnnouncement()->title, QStringLiteral("From Vossik"));
    EXPECT_FALSE(announcements->checking());

    // A second start() changes nothing; the tick before the interval has passed asks nothing.
    announcements->start();
    m_now += 43'199;
    announcements->automaticTick();
    EXPECT_FALSE(announcements->checking());

    // After 43,200 s of clock the next check goes out; the presented announcement keeps its
    // place, so a different one is not handed over.
    answer(FakeMakerResponse::text(200, feed(42), "text/xml"));
    m_now += 1;
    announcements->automaticTick();
    EXPECT_TRUE(announcements->checking());
    ASSERT_TRUE(waitForRequests(before + 2));
    ASSERT_TRUE(pumpUntil([&] { return !announcements->checking(); }));
    EXPECT_EQ(m_recorder.announced, QList<qint64>{41});

    // stop() withdraws the presentation; start() checks again at once and hands over 42.
    announcements->stop();
    EXPECT_FALSE(announcements->isStarted());
    EXPECT_EQ(m_recorder.dismissed, 1);
    EXPECT_EQ(m_recorder.changes, 0) << "stop() does not call onChange";
    EXPECT_FALSE(announcements->currentAnnouncement());
    announcements->start();
    EXPECT_TRUE(announcements->checking());
    ASSERT_TRUE(pumpUntil([&] { return m_recorder.announced.size() == 2; }));
    EXPECT_EQ(m_recorder.announced, (QList<qint64>{41, 42}));
    EXPECT_EQ(requestCount(), before + 3);
    announcements->stop();
}

TEST_F(VossikAnnouncementServiceTest, OnlyRetailAndDevelopmentChannelsEverAsk)
{
    answer(FakeMakerResponse::text(200, feed(1), "text/xml"));
    const qsizetype before = requestCount();
    for (const QString& channel : {QStringLiteral("appstore"), QStringLiteral("setapp"), QStringLiteral("Retail")}) {
        auto announcements = service(channel);
        announcements->start();
        EXPECT_FALSE(announcements->isStarted()) << channel;
        EXPECT_FALSE(announcements->checking()) << channel;
        m_now += 100'000;
        announcements->automaticTick();
        announcements->setChecksEnabled(false);
        announcements->setChecksEnabled(true);
        EXPECT_FALSE(announcements->checking()) << channel;
    }
    auto development = service(QStringLiteral("development"));
    development->start();
    EXPECT_TRUE(development->checking());
    ASSERT_TRUE(waitForRequests(before + 1));
    ASSERT_TRUE(pumpUntil([&] { return !development->checking(); }));
    EXPECT_EQ(requestCount(), before + 1) << "only the development copy asked";
}

TEST_F(VossikAnnouncementServiceTest, SwitchingTheNewsOffDropsAHeldReplyAndOnChecksAtOnce)
{
    FakeMakerResponse held = FakeMakerResponse::text(200, feed(7), "text/xml");
    held.delayBeforeHead = std::chrono::milliseconds(2500);
    answer(held);
    const qsizetype before = requestCount();
    auto announcements = service();
    QList<bool> observed;
    announcements->addChecksObserver([&](bool enabled) { observed << enabled; });
    EXPECT_EQ(observed, QList<bool>{true}) << "an observer hears the state at once";

    announcements->start();
    ASSERT_TRUE(waitForRequests(before + 1));
    ASSERT_TRUE(announcements->setChecksEnabled(false));
    EXPECT_FALSE(announcements->checking());
    EXPECT_EQ(m_recorder.dismissed, 1);
    EXPECT_EQ(m_recorder.changes, 1);
    EXPECT_EQ(observed, (QList<bool>{true, false}));
    EXPECT_TRUE(m_preferences->boolValue(QStringLiteral("WebNoticesCheckDisabled"), false));

    // The held reply would have come by now: nothing is presented, and ticks do nothing.
    QThread::msleep(3000);
    pumpUntil([] { return false; }, std::chrono::milliseconds(300));
    m_now += 100'000;
    announcements->automaticTick();
    EXPECT_TRUE(m_recorder.announced.isEmpty());
    EXPECT_FALSE(announcements->checking());

    // Switched on again, it checks at once although the next check lies in the future.
    answer(FakeMakerResponse::text(200, feed(8), "text/xml"));
    ASSERT_TRUE(announcements->setChecksEnabled(true));
    EXPECT_TRUE(announcements->checking());
    EXPECT_EQ(observed, (QList<bool>{true, false, true}));
    EXPECT_EQ(m_recorder.changes, 2);
    ASSERT_TRUE(pumpUntil([&] { return !m_recorder.announced.isEmpty(); }));
    EXPECT_EQ(m_recorder.announced, QList<qint64>{8});
    announcements->stop();
}

TEST_F(VossikAnnouncementServiceTest, AFailedCheckLogsOneLineAndPresentsNothing)
{
    const struct {
        const char* title;
        FakeMakerResponse response;
    } cases[] = {
        {"status 500", FakeMakerResponse::text(500, feed(3), "text/xml")},
        {"two notices", FakeMakerResponse::text(200, "<n><latestnotice/><latestnotice/></n>", "text/xml")},
        {"empty message", FakeMakerResponse::text(200, feed(3, " "), "text/xml")},
        {"not XML", FakeMakerResponse::text(200, "<<<")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        answer(c.response);
        auto announcements = service();
        const int lines = allLogLines();
        const int failures = logLines(checkFailedLine);
        announcements->start();
        ASSERT_TRUE(pumpUntil([&] { return !announcements->checking(); }));
        EXPECT_EQ(allLogLines(), lines + 1);
        EXPECT_EQ(logLines(checkFailedLine), failures + 1);
        EXPECT_TRUE(m_recorder.announced.isEmpty());
        announcements->stop();
    }
    // A feed without a notice is no failure.
    answer(FakeMakerResponse::text(200, "<notices/>", "text/xml"));
    auto announcements = service();
    const int lines = allLogLines();
    announcements->start();
    ASSERT_TRUE(pumpUntil([&] { return !announcements->checking(); }));
    EXPECT_EQ(allLogLines(), lines);
}

namespace {

// The preference file as python3's plistlib reads it, as JSON.
QVariantMap plistAsPython(const QString& path)
{
    QProcess python;
    python.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import json, plistlib, sys; print(json.dumps(plistlib.load(open(sys.argv[1], 'rb'))))"), path});
    if (!python.waitForFinished(60'000) || python.exitCode() != 0)
        return {};
    return QJsonDocument::fromJson(python.readAllStandardOutput()).toVariant().toMap();
}

} // namespace

class VossikAnnouncementAnswersTest : public ::testing::Test {
protected:
    std::unique_ptr<VossikAnnouncementService> presenting(qint64 id, VossikFeedPolicy policy)
    {
        m_transport->reply.body = feed(id);
        auto made = std::make_unique<VossikAnnouncementService>(product(QStringLiteral("retail")), m_preferences, policy,
                                                                m_transport, [this] { return m_now; });
        m_recorder.attach(*made);
        made->start();
        pumpUntil([&] { return !made->checking(); });
        return made;
    }

    QString file() const { return m_folder.path() + QStringLiteral("/config/") + identifier + QStringLiteral(".plist"); }
    QVariant stored(const QString& key) const { return m_preferences->object(key); }

    TemporaryFolder m_folder;
    std::shared_ptr<VossikPreferences> m_preferences =
        std::make_shared<VossikPreferences>(identifier, m_folder.path() + QStringLiteral("/config"));
    std::shared_ptr<test::FixedTransport> m_transport = std::make_shared<test::FixedTransport>();
    double m_now = 50;
    Recorder m_recorder;
};

TEST_F(VossikAnnouncementAnswersTest, IgnoreFillsBothListsDoneOneInEachStoredForm)
{
    const QString acknowledged = QStringLiteral("WebNoticesAcknowledged");
    const QString ignored = QStringLiteral("WebNoticesIgnored");
    {
        auto legacy = presenting(12, VossikFeedPolicy::legacyDesktop);
        ASSERT_EQ(m_recorder.announced, QList<qint64>{12});
        legacy->dismiss(VossikAnnouncementDismissal::ignore);
        EXPECT_FALSE(legacy->currentAnnouncement());
        EXPECT_EQ(m_recorder.dismissed, 0) << "dismiss() calls no callback";
        legacy->stop();
        m_transport->reply.body = feed(15);
        legacy->start();
        ASSERT_TRUE(pumpUntil([&] { return !legacy->checking(); }));
        legacy->dismiss(VossikAnnouncementDismissal::done);
        // Answered announcements are not presented again.
        m_transport->reply.body = feed(12);
        legacy->stop();
        legacy->start();
        ASSERT_TRUE(pumpUntil([&] { return !legacy->checking(); }));
        EXPECT_EQ(m_recorder.announced, (QList<qint64>{12, 15}));
        legacy->stop();
    }
    QVariantMap python = plistAsPython(file());
    EXPECT_EQ(python.value(acknowledged), QVariant(QStringLiteral("12,15")));
    EXPECT_EQ(python.value(ignored), QVariant(QStringLiteral("12")));

    // A publicApp service reads the comma text and stores a list of texts.
    auto publicApp = presenting(40, VossikFeedPolicy::publicApp);
    publicApp->dismiss(VossikAnnouncementDismissal::done);
    python = plistAsPython(file());
    EXPECT_EQ(python.value(acknowledged), QVariant(QVariantList{QStringLiteral("12"), QStringLiteral("15"), QStringLiteral("40")}));
    EXPECT_EQ(python.value(ignored), QVariant(QStringLiteral("12"))) << "Done leaves the ignored list as it was";
    publicApp->stop();
}

TEST_F(VossikAnnouncementAnswersTest, ListRulesOfBothForms)
{
    const auto list = [](int from, int to) {
        QVariantList entries;
        for (int i = from; i <= to; ++i)
            entries << QString::number(i);
        return entries;
    };
    using P = VossikFeedPolicy;
    const struct {
        const char* title;
        QVariant stored;
        qint64 id;
        P policy;
        bool contains;
        QVariant added; // invalid: the history is too large
    } cases[] = {
        {"nothing stored", QVariant(), 5, P::legacyDesktop, false, QStringLiteral("5")},
        {"comma text", QStringLiteral("1,2,3"), 4, P::legacyDesktop, false, QStringLiteral("1,2,3,4")},
        {"already there, trimmed", QStringLiteral(" 1 ,,+2, x"), 2, P::legacyDesktop, true, QStringLiteral(" 1 ,,+2, x")},
        {"comma text to list", QStringLiteral("1,2,3"), 3, P::publicApp, true, list(1, 3)},
        {"untrimmed list entry", QVariantList{QStringLiteral(" 7")}, 7, P::publicApp, false, QVariantList{QStringLiteral(" 7"), QStringLiteral("7")}},
        {"list under legacy reads no text", QVariantList{QStringLiteral("7")}, 7, P::legacyDesktop, false, QStringLiteral("7")},
        {"the newest 200", list(1, 200), 201, P::publicApp, false, list(2, 201)},
        {"200,001 entries", list(1, 200'001), 1, P::publicApp, true, QVariant()},
        {"over 1 MiB of text", QString(1'048'577, u'9'), 1, P::legacyDesktop, false, QVariant()},
        {"over 1 MiB of entries", QVariantList{QString(1'048'577, u'9')}, 1, P::publicApp, false, QVariant()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(VossikAnnouncementService::listContains(c.stored, c.id, c.policy), c.contains);
        try {
            const QVariant added = VossikAnnouncementService::listAdding(c.stored, c.id, c.policy);
            EXPECT_TRUE(c.added.isValid()) << "no error";
            EXPECT_EQ(added, c.added);
        } catch (const VossikError& error) {
            EXPECT_FALSE(c.added.isValid()) << error.what();
            EXPECT_EQ(error, VossikError::storage(QStringLiteral("The saved announcement history is too large to update safely.")));
        }
    }
}

TEST_F(VossikAnnouncementAnswersTest, AnAnswerThatCannotBeSavedKeepsTheAnnouncementCurrent)
{
    // A list beyond its caps: nothing is written.
    QVariantList huge;
    for (int i = 1; i <= 200'001; ++i)
        huge << QString::number(i);
    ASSERT_TRUE(m_preferences->set(QStringLiteral("WebNoticesIgnored"), huge));
    auto announcements = presenting(900'000, VossikFeedPolicy::publicApp);
    ASSERT_TRUE(announcements->currentAnnouncement());
    try {
        announcements->dismiss(VossikAnnouncementDismissal::ignore);
        ADD_FAILURE() << "the answer was saved";
    } catch (const VossikError& error) {
        EXPECT_EQ(error, VossikError::storage(QStringLiteral("The saved announcement history is too large to update safely.")));
    }
    EXPECT_TRUE(announcements->currentAnnouncement());
    EXPECT_FALSE(stored(QStringLiteral("WebNoticesAcknowledged")).isValid());

    // A write that fails: its lock file is a folder, which cannot be opened for the lock.
    const QString lock = file() + QStringLiteral(".lock");
    QFile::remove(lock);
    ASSERT_TRUE(QDir().mkpath(lock));
    try {
        announcements->dismiss(VossikAnnouncementDismissal::done);
        ADD_FAILURE() << "the answer was saved";
    } catch (const VossikError& error) {
        EXPECT_EQ(error, VossikError::storage(QStringLiteral("The announcement choice could not be saved. Please try again.")));
    }
    ASSERT_TRUE(announcements->currentAnnouncement());
    EXPECT_EQ(announcements->currentAnnouncement()->identifier, 900'000);
    EXPECT_FALSE(announcements->setChecksEnabled(false)) << "the switch cannot be written either";
    EXPECT_EQ(m_recorder.changes, 0);
    EXPECT_TRUE(announcements->currentAnnouncement());
    announcements->stop();
}

TEST_F(VossikAnnouncementAnswersTest, RemindLaterDefersForTwelveHoursOfClock)
{
    auto announcements = presenting(5, VossikFeedPolicy::publicApp);
    announcements->dismiss(VossikAnnouncementDismissal::remindLater);
    EXPECT_FALSE(announcements->currentAnnouncement());
    EXPECT_FALSE(m_preferences->object(QStringLiteral("WebNoticesAcknowledged")).isValid()) << "nothing stored";

    const auto checkAt = [&](double now) {
        m_now = now;
        announcements->stop();
        announcements->start();
        pumpUntil([&] { return !announcements->checking(); });
    };
    checkAt(50 + 43'199);
    EXPECT_EQ(m_recorder.announced, QList<qint64>{5});
    checkAt(50 + 43'200);
    EXPECT_EQ(m_recorder.announced, (QList<qint64>{5, 5}));
    announcements->stop();

    // The deferral lives in memory only: a new service (a relaunch) presents it at once.
    auto relaunched = presenting(5, VossikFeedPolicy::publicApp);
    EXPECT_EQ(m_recorder.announced, (QList<qint64>{5, 5, 5}));
    relaunched->stop();
}
