/*
 * Drives usage reporting against a fake site and a Secret Service session without waiting in real
 * time. The test owns the clock, m_now, and the sleeps, ManualSleeper: it sets the site's next
 * answer, moves the clock, wakes the loop and then waits for the next sleep, which shows that the
 * round is over. Objects made by reporting() within a test share preferences, store, clock and
 * sleeper, so a second one acts as a later run of the program. The last test needs neither site
 * nor session and covers storage that can't be reached.
 */
#include "maker-framework/VossikDiagnostics.h"
#include "maker-framework/VossikError.h"
#include "maker-framework/VossikPreferences.h"
#include "maker-framework/VossikSecurity.h"
#include "maker-framework/VossikSystemInfo.h"
#include "maker-framework/VossikUsageReporting.h"
#include "maker-framework/tests/FakeMakerSite.h"
#include "maker-framework/tests/TestHelpers.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/secret-service/SecretServiceSession.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <QCoro/QCoroFuture>
#include <QPromise>

#include <gtest/gtest.h>

#include <mutex>

using namespace vossik;
using vossik::test::logLines;
using vossik::test::pumpUntil;
using namespace Qt::Literals::StringLiterals;
using corvane::test::FakeMakerRequest;
using corvane::test::FakeMakerResponse;
using corvane::test::SecretServiceSession;
using corvane::test::TemporaryFolder;

namespace {

// Used for the site's route and for the client's URL, which have to agree for a report to reach
// the handler.
const QByteArray endpoint = "/postback/activity.php";
const QString identifier = QStringLiteral("com.example.Usage");
const QString sku = QStringLiteral("corvane-usage");

void pumpFor(std::chrono::milliseconds duration)
{
    // The condition is never true, so the event loop runs for the whole duration. This gives an
    // unwanted request time to show up before a test states that there was none.
    pumpUntil([] { return false; }, duration);
}

VossikProduct product(const QString& channel, const QString& version = QStringLiteral("2.0"))
{
    return VossikProduct(identifier, QStringLiteral("Usage Test"), sku, QStringLiteral("corvane"), version, QStringLiteral("20"), {},
                         {}, false, std::nullopt, channel, std::nullopt, false);
}

// Waits that the test ends by hand: each records its length and holds the loop until wake().
// A loop stopped at a test's end resumes later; its wait holds the state it needs.
class ManualSleeper {
public:
    struct State {
        // Lengths in seconds, in the order of the sleeps. Entries are only added, so the size also
        // tells how many sleeps have begun.
        QList<double> waits;
        // The wait in progress, or null when there is none.
        std::shared_ptr<QPromise<void>> pending;
    };

    const QList<double>& waits() const { return m_state->waits; }
    VossikUsageReporting::Sleep function()
    {
        // Captures the shared state and not the sleeper, so a loop that outlives the sleeper still
        // has valid state to work on.
        return [state = m_state](double seconds, std::stop_token stop) { return sleep(state, seconds, std::move(stop)); };
    }
    // Stays true after wake() until the coroutine has resumed and cleared the promise, so it
    // doesn't prove by itself that a new wait has begun.
    bool waiting() const { return m_state->pending != nullptr; }
    void wake()
    {
        // A promise may already be finished by an earlier wake() or by a stop while the loop has
        // yet to resume; then nothing is left to do.
        if (m_state->pending && !m_state->pending->future().isFinished())
            m_state->pending->finish();
    }

private:
    // Records the wait, then suspends until wake() or a stop request finishes the promise. The
    // parameters are taken by value and live in the coroutine's frame, which keeps the state alive
    // while it is suspended.
    static QCoro::Task<void> sleep(std::shared_ptr<State> state, double seconds, std::stop_token stop)
    {
        state->waits.append(seconds);
        auto promise = std::make_shared<QPromise<void>>();
        promise->start();
        const QFuture<void> done = promise->future();
        state->pending = promise;
        // If the stop was requested before this line, the callback runs at once in the
        // constructor, and the wait below finds its future already finished. The callback holds
        // the promise itself, as pending may belong to another wait by then.
        const std::stop_callback onStop(stop, [promise] {
            if (!promise->future().isFinished())
                promise->finish();
        });
        co_await done;
        // A newer loop may have put its own promise here before this one resumed; clearing that
        // would make wake() miss the newer wait.
        if (state->pending == promise)
            state->pending.reset();
        // A wake-up and a stop finish the same promise, so the token has to tell which of the two
        // it was.
        if (stop.stop_requested())
            throw VossikCancelled();
    }

    std::shared_ptr<State> m_state = std::make_shared<State>();
};

QJsonObject bodyOf(const FakeMakerRequest& request)
{
    // A body that is not a JSON object gives an empty object, so the checks on its members fail
    // instead of crashing.
    return QJsonDocument::fromJson(request.body).object();
}

// Builds a reply that counts as success. It returns the token from the request's own body, so it
// has to be made for each request; a bare {"ok":true} is treated as a failure further down.
FakeMakerResponse receipt(const FakeMakerRequest& request, qint64 nextCheckSeconds)
{
    const QJsonObject reply{{QStringLiteral("ok"), true},
                            {QStringLiteral("schema_version"), 1},
                            {QStringLiteral("token"), bodyOf(request).value(QStringLiteral("token"))},
                            {QStringLiteral("attributionStatus"), QStringLiteral("anonymous")},
                            {QStringLiteral("next_check_seconds"), nextCheckSeconds}};
    return FakeMakerResponse::text(200, QJsonDocument(reply).toJson(QJsonDocument::Compact), "application/json");
}

// The site is shared by all tests of the suite, while preferences, sleeper and clock are new for
// each one. SetUp() resets what would otherwise carry over: the answer, the count of earlier
// requests and the stored secret.
class VossikUsageReportingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The failure text is kept instead of failing here, so that SetUp() can skip each test
        // with the reason.
        s_sessionFailure = SecretServiceSession::start();
        s_site = new test::FakeMakerSite;
        s_site->service().route("POST", endpoint, [](const FakeMakerRequest& request) {
            // The answer is looked up at each request, which lets a test change it between two
            // reports. The lock is held while the handler runs, so answer() can't replace a
            // function in use; a handler must not call answer() itself, since the mutex is not
            // recursive.
            const std::lock_guard guard(s_lock);
            return s_answer(request);
        });
    }
    static void TearDownTestSuite()
    {
        delete s_site;
        s_site = nullptr;
    }

    void SetUp() override
    {
        if (!s_sessionFailure.isEmpty())
            GTEST_SKIP() << s_sessionFailure.toStdString();
        answer([](const FakeMakerRequest& request) { return receipt(request, 7'200); });
        // The site keeps the requests of earlier tests; reports() leaves out this many.
        m_requestsBefore = int(s_site->service().requests().size());
        m_preferences = std::make_shared<VossikPreferences>(identifier, m_folder.path());
        // Removes a record left by an earlier test. Otherwise its id and token would be found in
        // the store when this test expects a new installation.
        SecretServiceSession::secretTool({QStringLiteral("clear"), QStringLiteral("service"),
                                          identifier + QStringLiteral(".usage-reporting")});
    }

    static void answer(std::function<FakeMakerResponse(const FakeMakerRequest&)> handler)
    {
        const std::lock_guard guard(s_lock);
        s_answer = std::move(handler);
    }

    // Makes an object that is not yet started. The consent and the schedule live in the shared
    // preferences, so an object made later picks up where an earlier one stopped.
    std::shared_ptr<VossikUsageReporting> reporting(const QString& channel = QStringLiteral("retail"),
                                                    const QString& version = QStringLiteral("2.0"))
    {
        // The sending function below holds its own reference to the client, so it stays valid as
        // long as the reporting object does.
        const std::shared_ptr<VossikHTTPClient> client = s_site->client();
        return std::make_shared<VossikUsageReporting>(
            product(channel, version), m_preferences, VossikUsageReporting::deviceStore(identifier),
            [client](QByteArray body, std::stop_token stop) {
                return client->postJSON(std::move(body), VossikHTTPClient::serviceURL(QString::fromLatin1(endpoint)),
                                        VossikUsageReporting::replyLimit, std::move(stop));
            },
            [this] { return m_now; }, true, m_sleeper.function());
    }

    QList<FakeMakerRequest> reports() const { return s_site->service().requests().mid(m_requestsBefore); }
    // True as soon as the site has the request. The reply may not have been handled yet, so checks
    // on what was saved should wait for the next sleep instead.
    bool waitForReports(int count) const
    {
        return pumpUntil([&] { return reports().size() >= count; });
    }
    // Waits until the loop sleeps for the `count`-th time.
    bool waitForWaits(int count)
    {
        // Both conditions are needed. Right after wake() the old promise may still be set, and
        // only the count shows that a new sleep began; the promise shows that there is something
        // to wake.
        return pumpUntil([&] { return m_sleeper.waits().size() >= count && m_sleeper.waiting(); });
    }

    inline static QString s_sessionFailure;
    inline static test::FakeMakerSite* s_site = nullptr;
    inline static std::mutex s_lock;
    inline static std::function<FakeMakerResponse(const FakeMakerRequest&)> s_answer;

    TemporaryFolder m_folder;
    std::shared_ptr<VossikPreferences> m_preferences;
    ManualSleeper m_sleeper;
    // The time the service sees, in seconds. It moves only when a test changes it, so waits can be
    // compared exactly.
    double m_now = 1'800'000'000;
    int m_requestsBefore = 0;
};

// Follows one installation from no stored choice through consent to its first report, then
// compares what was sent with what the store and the preferences hold.
TEST_F(VossikUsageReportingTest, NothingIsSentBeforeConsentThenOneReportAtOnce)
{
    // Started on every channel with no stored choice: no loop and no request.
    for (const QString& channel : {u"retail"_s, u"appstore"_s, u"setapp"_s, u"development"_s, u"other"_s}) {
        const auto candidate = reporting(channel);
        candidate->start();
        EXPECT_FALSE(candidate->isEnabled()) << channel.toStdString();
        EXPECT_FALSE(candidate->hasLoop()) << channel.toStdString();
        candidate->stop();
    }
    // Half a second of event handling, so that a request started by one of the objects above would
    // have arrived.
    pumpFor(std::chrono::milliseconds(500));
    EXPECT_TRUE(reports().isEmpty());

    const auto service = reporting();
    service->start();
    int changes = 0;
    QObject::connect(service.get(), &VossikUsageReporting::objectWillChange, [&] { ++changes; });
    ASSERT_TRUE(service->setEnabled(true));
    EXPECT_EQ(changes, 1);
    // Consent writes both keys, so a "disabled" left from before can't override the new choice.
    EXPECT_EQ(m_preferences->object(VossikUsageReporting::consentKey), QVariant(true));
    EXPECT_EQ(m_preferences->object(VossikUsageReporting::disabledKey), QVariant(false));
    ASSERT_TRUE(waitForReports(1));
    // Once the loop sleeps, the receipt has been handled and the record, context and next check
    // below are saved.
    ASSERT_TRUE(waitForWaits(1));
    EXPECT_EQ(m_sleeper.waits(), QList<double>{7'200});
    const FakeMakerRequest sent = reports().first();
    EXPECT_EQ(sent.header("content-type"), "application/json; charset=utf-8");

    // Python's JSON reader sees exactly the nine members.
    const QString bodyFile = m_folder.filePath(u"body.json"_s);
    QFile file(bodyFile);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(sent.body);
    // Closing writes out the buffered bytes before the Python process reads the file.
    file.close();
    QProcess python;
    python.start(u"python3"_s, {u"-c"_s, u"import json,sys; d=json.load(open(sys.argv[1])); print(','.join(sorted(d)))"_s, bodyFile});
    ASSERT_TRUE(python.waitForFinished(30000));
    // The file holds the token. It lies in the folder that is searched for the token below, so
    // leaving it there would make that search fail.
    QFile::remove(bodyFile);
    EXPECT_EQ(QString::fromUtf8(python.readAllStandardOutput()).trimmed(),
              u"app_version,channel,installation_id,platform,platform_version,product_family,product_sku,schema_version,token"_s);

    const QJsonObject body = bodyOf(sent);
    EXPECT_EQ(body.value(u"schema_version"_s).toInt(), 1);
    EXPECT_EQ(body.value(u"product_sku"_s).toString(), sku);
    EXPECT_EQ(body.value(u"product_family"_s).toString(), u"corvane"_s);
    EXPECT_EQ(body.value(u"app_version"_s).toString(), u"2.0"_s);
    EXPECT_EQ(body.value(u"channel"_s).toString(), u"retail"_s);
    EXPECT_EQ(body.value(u"platform"_s).toString(), u"linux"_s);
    EXPECT_EQ(body.value(u"platform_version"_s).toString(), VossikSystemInfo::operatingSystemVersion());
    // The id is sent in lower case; the store holds the same id in upper case, hence toUpper() in
    // the comparison further down.
    const QString id = body.value(u"installation_id"_s).toString();
    const QString token = body.value(u"token"_s).toString();
    EXPECT_TRUE(QRegularExpression(u"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"_s).match(id).hasMatch()) << id;
    EXPECT_TRUE(QRegularExpression(u"^[0-9a-f]{64}$"_s).match(token).hasMatch()) << token;

    // The record is one Secret Service item that secret-tool finds; the id is upper case there.
    QByteArray stored;
    ASSERT_EQ(SecretServiceSession::secretTool({u"lookup"_s, u"service"_s, identifier + u".usage-reporting"_s, u"account"_s,
                                                sku + u".installation"_s},
                                               {}, &stored),
              0);
    const QJsonObject record = QJsonDocument::fromJson(stored).object();
    EXPECT_EQ(record.value(u"id"_s).toString(), id.toUpper());
    EXPECT_EQ(record.value(u"token"_s).toString(), token);
    EXPECT_EQ(m_preferences->object(service->installationKey()), QVariant(id));
    EXPECT_EQ(m_preferences->object(service->contextKey()), QVariant(u"2.0"_s));
    // The due time is saved as clock plus interval, which lets a later run tell whether a report
    // is due.
    EXPECT_EQ(m_preferences->doubleValue(service->nextCheckKey(), 0), m_now + 7'200);

    // The token reaches neither the preference files nor the diagnostic log.
    QDirIterator files(m_folder.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile one(files.next());
        ASSERT_TRUE(one.open(QIODevice::ReadOnly));
        EXPECT_FALSE(one.readAll().contains(token.toLatin1())) << one.fileName().toStdString();
    }
    EXPECT_FALSE(VossikDiagnostics::shared().text().contains(token));

    // Turning the switch off ends the loop.
    ASSERT_TRUE(service->setEnabled(false));
    EXPECT_FALSE(service->hasLoop());
    service->stop();
}

TEST_F(VossikUsageReportingTest, StoredChoicesReadAsBooleans)
{
    // As numbers only 0 and 1 have a truth value, so 2 and 0.5 have none. Text may be true, false,
    // 1 or 0 in any case. The type matters too: "1" as a QString is true, but as a QByteArray it
    // has no value.
    const struct {
        QVariant value;
        std::optional<bool> truth;
    } values[] = {
        {0, false}, {1, true}, {2, std::nullopt}, {0.0, false}, {1.0, true}, {0.5, std::nullopt}, {true, true},
        {false, false}, {u"TRUE"_s, true}, {u"1"_s, true}, {u"False"_s, false}, {u"0"_s, false},
        {u"yes"_s, std::nullopt}, {u""_s, std::nullopt}, {QVariant(), std::nullopt}, {QByteArray("1"), std::nullopt},
    };
    for (const auto& v : values)
        EXPECT_EQ(VossikUsageReporting::boolean(v.value), v.truth) << v.value.toString().toStdString();

    // Reporting is on only with a true consent, on a channel that reports, and with "disabled"
    // absent or false. A value that can't be read counts against reporting on either key, and the
    // channel name is case-sensitive, so "Retail" stays off.
    const struct {
        QVariant consent;
        QVariant disabled;
        QString channel;
        bool enabled;
    } choices[] = {
        {{}, {}, u"retail"_s, false}, // no stored choice: off on every channel
        {true, {}, u"retail"_s, true},
        {u"TRUE"_s, u"0"_s, u"appstore"_s, true},
        {true, u"yes"_s, u"retail"_s, false}, // "yes" has no truth value
        {true, true, u"setapp"_s, false},
        {u"maybe"_s, false, u"retail"_s, false},
        {{}, false, u"retail"_s, false},
        {true, false, u"development"_s, false}, // a channel that never reports
        {true, false, u"Retail"_s, false},
    };
    for (const auto& c : choices) {
        // Both keys are given in every round, so a choice from the row before can't decide this
        // one.
        ASSERT_TRUE(m_preferences->applyValues({{VossikUsageReporting::consentKey, c.consent}, {VossikUsageReporting::disabledKey, c.disabled}}));
        EXPECT_EQ(reporting(c.channel)->isEnabled(), c.enabled)
            << c.consent.toString().toStdString() << " / " << c.disabled.toString().toStdString() << " / " << c.channel.toStdString();
    }
}

// One long schedule: the limits on the interval, an early wake-up, the back-off, a clock set back
// and a change of version. The numbers given to waitForWaits() count all sleeps since the start,
// also those of the later objects.
TEST_F(VossikUsageReportingTest, IntervalsBackOffVersionsAndTheClock)
{
    const auto service = reporting();
    service->start();
    answer([](const FakeMakerRequest& request) { return receipt(request, 10); });
    ASSERT_TRUE(service->setEnabled(true));
    ASSERT_TRUE(waitForWaits(1));
    EXPECT_EQ(m_sleeper.waits().last(), 3'600); // 10 s is raised to an hour
    ASSERT_EQ(reports().size(), 1);

    // Woken early: the report is not due yet, so the loop waits the rest without sending.
    m_now += 600;
    m_sleeper.wake();
    ASSERT_TRUE(waitForWaits(2));
    // Due at 3,600 seconds and woken after 600, the loop sleeps for the remaining 3,000.
    EXPECT_EQ(m_sleeper.waits().last(), 3'000);
    EXPECT_EQ(reports().size(), 1);

    m_now += 3'000;
    // Set before wake(), because the resumed loop sends at once and would otherwise get the old
    // answer.
    answer([](const FakeMakerRequest& request) { return receipt(request, 1'000'000); });
    m_sleeper.wake();
    ASSERT_TRUE(waitForWaits(3));
    EXPECT_EQ(m_sleeper.waits().last(), 86'400); // a million seconds is cut to a day
    EXPECT_EQ(reports().size(), 2);

    // Failures: a refused status, a hang-up, a reply that is not a receipt; then success, then
    // a failure again.
    const std::function<FakeMakerResponse(const FakeMakerRequest&)> failures[] = {
        [](const FakeMakerRequest&) { return FakeMakerResponse::text(503, "busy"); },
        [](const FakeMakerRequest&) {
            FakeMakerResponse r;
            r.closeWithoutReply = true;
            return r;
        },
        [](const FakeMakerRequest&) { return FakeMakerResponse::text(200, "{\"ok\":true}", "application/json"); },
    };
    m_now += 86'400;
    // The wait doubles with each failure in a row. The clock stands still during these rounds: the
    // report is already due and a failure leaves it due, so each wake-up sends again.
    QList<double> expected{60, 120, 240};
    for (int i = 0; i < 3; ++i) {
        answer(failures[i]);
        m_sleeper.wake();
        ASSERT_TRUE(waitForWaits(4 + i));
        EXPECT_EQ(m_sleeper.waits().last(), expected[i]) << i;
    }
    answer([](const FakeMakerRequest& request) { return receipt(request, 5'000); });
    m_sleeper.wake();
    ASSERT_TRUE(waitForWaits(7));
    EXPECT_EQ(m_sleeper.waits().last(), 5'000);
    m_now += 5'000;
    answer(failures[0]);
    m_sleeper.wake();
    ASSERT_TRUE(waitForWaits(8));
    // Back to 60 and not 480, because the success in between ended the series of failures.
    EXPECT_EQ(m_sleeper.waits().last(), 60);
    const int sentSoFar = int(reports().size());
    // Two before the failures, three failures, one success and one more failure. The early wake-up
    // sent nothing.
    EXPECT_EQ(sentSoFar, 7);

    // The clock moved back: a next report planned more than a day ahead is made at once.
    answer([](const FakeMakerRequest& request) { return receipt(request, 7'200); });
    m_sleeper.wake();
    ASSERT_TRUE(waitForWaits(9));
    // The last receipt put the next check 7,200 seconds ahead. After two days back it lies 180,000
    // seconds ahead, more than the 86,400 of the longest interval, so the plan can't be right any
    // more.
    m_now -= 2 * 86'400;
    m_sleeper.wake();
    ASSERT_TRUE(waitForWaits(10));
    EXPECT_EQ(reports().size(), sentSoFar + 2);
    service->stop();
    EXPECT_FALSE(service->hasLoop());

    // A new version reports at once although the last report was just made.
    const auto upgraded = reporting(u"retail"_s, u"2.1"_s);
    // No setEnabled() is needed, as the consent saved by the first object is read from the
    // preferences.
    upgraded->start();
    ASSERT_TRUE(waitForReports(sentSoFar + 3));
    EXPECT_EQ(bodyOf(reports().last()).value(u"app_version"_s).toString(), u"2.1"_s);
    ASSERT_TRUE(waitForWaits(11));
    EXPECT_EQ(m_preferences->object(upgraded->contextKey()), QVariant(u"2.1"_s));
    // The same version again with the report not yet due: nothing is sent.
    upgraded->stop();
    const auto again = reporting(u"retail"_s, u"2.1"_s);
    again->start();
    ASSERT_TRUE(waitForWaits(12));
    // The clock has not moved since the last receipt, so the whole interval is still to be waited.
    EXPECT_EQ(m_sleeper.waits().last(), 7'200);
    EXPECT_EQ(reports().size(), sentSoFar + 3);
    again->stop();
}

// The first 409 makes the service drop its installation, and the next attempt uses a new one.
// Later conflicts in the same run keep the new id, so a site that goes on refusing can't cause an
// endless row of installations.
TEST_F(VossikUsageReportingTest, AConflictStartsANewInstallationOncePerRun)
{
    const auto service = reporting();
    service->start();
    const auto conflict = [](const FakeMakerRequest&) {
        return FakeMakerResponse::text(409, "{\"error\":\"installation_conflict\"}", "application/json");
    };
    answer(conflict);
    ASSERT_TRUE(service->setEnabled(true));
    ASSERT_TRUE(waitForWaits(1));
    EXPECT_EQ(m_sleeper.waits().last(), 60);
    EXPECT_TRUE(service->recoveredConflict());
    // The saved id is gone already, but a new one is made only at the next attempt.
    EXPECT_FALSE(m_preferences->object(service->installationKey()).isValid());
    const QJsonObject first = bodyOf(reports().last());

    // The next attempt sends a new id and token; a second conflict only backs off.
    m_sleeper.wake();
    ASSERT_TRUE(waitForWaits(2));
    // The conflict counts as a failure for the back-off even when it led to a new installation, so
    // the waits go 60, 120, 240.
    EXPECT_EQ(m_sleeper.waits().last(), 120);
    const QJsonObject second = bodyOf(reports().last());
    EXPECT_NE(second.value(u"installation_id"_s), first.value(u"installation_id"_s));
    EXPECT_NE(second.value(u"token"_s), first.value(u"token"_s));
    EXPECT_EQ(m_preferences->object(service->installationKey()), QVariant(second.value(u"installation_id"_s).toString()));

    m_sleeper.wake();
    ASSERT_TRUE(waitForWaits(3));
    EXPECT_EQ(m_sleeper.waits().last(), 240);
    EXPECT_EQ(bodyOf(reports().last()).value(u"installation_id"_s), second.value(u"installation_id"_s));
    service->stop();
}

TEST_F(VossikUsageReportingTest, AnUnusableRecordIsReplaced)
{
    const QString id = u"0B0E5B8E-6F5D-4C29-9A43-2D3F4E5A6B7C"_s;
    const QString good(64, u'a');
    // A record is kept only if its token is 64 lower-case hexadecimal digits and its id is the one
    // in the preferences. The rows break one condition at a time: a digit too few, upper case, the
    // letter g, and another id.
    const struct {
        QString token;
        QString storedID;
        bool kept;
    } records[] = {
        {good, id.toLower(), true},
        {QString(63, u'a'), id.toLower(), false},
        {QString(64, u'A'), id.toLower(), false},
        {QString(63, u'a') + u'g', id.toLower(), false},
        {good, u"00000000-0000-0000-0000-000000000001"_s, false}, // another installation's id
    };
    for (const auto& r : records) {
        const QByteArray json = QJsonDocument(QJsonObject{{u"id"_s, id}, {u"token"_s, r.token}}).toJson(QJsonDocument::Compact);
        // Uses the same attributes in each round, so the new record takes the place of the one
        // left by the round before.
        ASSERT_EQ(SecretServiceSession::secretTool({u"store"_s, u"--label=usage"_s, u"service"_s, identifier + u".usage-reporting"_s,
                                                    u"account"_s, sku + u".installation"_s},
                                                   json),
                  0);
        const auto service = reporting();
        // Has to be set before installation() is called, since the stored record is judged against
        // this id.
        ASSERT_TRUE(m_preferences->set(service->installationKey(), r.storedID));
        const VossikUsageReporting::Installation installation = service->installation();
        if (r.kept) {
            // Compared as QUuid, so the upper case of the record and the lower case of the
            // preferences make no difference.
            EXPECT_EQ(installation.id, QUuid::fromString(id));
            EXPECT_EQ(installation.token, good);
            continue;
        }
        EXPECT_NE(installation.id, QUuid::fromString(id)) << r.token.toStdString();
        EXPECT_TRUE(QRegularExpression(u"^[0-9a-f]{64}$"_s).match(installation.token).hasMatch());
        QByteArray stored;
        // Reads the record back with secret-tool, to show that the replacement was saved and not
        // just returned.
        ASSERT_EQ(SecretServiceSession::secretTool({u"lookup"_s, u"service"_s, identifier + u".usage-reporting"_s, u"account"_s,
                                                    sku + u".installation"_s},
                                                   {}, &stored),
                  0);
        EXPECT_EQ(QJsonDocument::fromJson(stored).object().value(u"token"_s).toString(), installation.token);
        EXPECT_EQ(m_preferences->object(service->installationKey()),
                  QVariant(installation.id.toString(QUuid::WithoutBraces).toLower()));
    }
}

// When the consent can't be saved, the object blocks itself until it is gone, whatever the
// preferences say later.
TEST_F(VossikUsageReportingTest, AFailedConsentSaveKeepsReportingOffForTheRun)
{
    const auto service = reporting();
    service->start();
    ASSERT_TRUE(m_preferences->set(VossikUsageReporting::disabledKey, true));
    test::refuseWrites(*m_preferences);
    EXPECT_FALSE(service->setEnabled(true));
    // Without the hook saves succeed again, so what follows shows the effect of the block and not
    // of refused writes.
    m_preferences->domain()->setAfterWriteHook({});
    EXPECT_TRUE(service->blocked());
    EXPECT_FALSE(service->hasLoop());
    // Even a consent stored afterwards counts only at the next run.
    ASSERT_TRUE(m_preferences->setValues({{VossikUsageReporting::consentKey, true}, {VossikUsageReporting::disabledKey, false}}));
    EXPECT_FALSE(service->isEnabled());
    // A reload would be the moment to take up the newly stored consent; a blocked object still
    // starts no report.
    service->preferencesDidReload();
    pumpFor(std::chrono::milliseconds(300));
    EXPECT_TRUE(reports().isEmpty());
    // A new object on the same preferences is on, since the block is held in the object and not
    // saved.
    EXPECT_TRUE(reporting()->isEnabled());
}

// Doesn't use the fixture, so it also runs where no Secret Service session could be started.
TEST(VossikUsageReportingStorage, WithoutASecretServiceEachAttemptFailsWithTheStorageSentence)
{
    // A bus with nothing on it: the probe's store finds no Secret Service.
    const test::EmptySessionBus bus;
    ASSERT_FALSE(bus.address().isEmpty());
    QTemporaryDir folder;
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The bus address is changed only in the environment of a separate process, so the session
    // used by the other tests is left alone. The configuration folder is redirected too, which
    // keeps the probe's preferences inside the temporary folder.
    env.insert(u"DBUS_SESSION_BUS_ADDRESS"_s, bus.address());
    env.insert(u"XDG_CONFIG_HOME"_s, folder.filePath(u"config"_s));
    probe.setProcessEnvironment(env);
    probe.start(QStringLiteral(VOSSIK_SECRET_PROBE), {u"usage"_s, identifier});
    ASSERT_TRUE(probe.waitForFinished(60000));
    EXPECT_EQ(QString::fromUtf8(probe.readAllStandardOutput()).trimmed(), u"storage: Usage reporting storage is unavailable."_s);

    // No store at all: the same sentence.
    auto preferences = std::make_shared<VossikPreferences>(identifier, PreferenceDomain::InMemory{});
    // Built with a null store, so installation() has nothing to read from and must throw; reaching
    // the line after the call is a failure.
    VossikUsageReporting none(product(u"retail"_s), preferences, nullptr, {}, {}, false);
    try {
        none.installation();
        ADD_FAILURE() << "no error";
    } catch (const VossikError& error) {
        EXPECT_EQ(error, VossikError::storage(VossikUsageReporting::storageUnavailable));
    }
}

} // namespace
