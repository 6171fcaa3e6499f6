/*
 * Gives each test a menu-actions object whose outward effects can be counted or steered. Window
 * requests go through CountingHost to the real widget host, and the update handle is wrapped so
 * that later calls on it are counted too. One fake site serves a whole suite, while folder,
 * preferences, clock and hosts are new for each test. Route an answer before the action that
 * fetches it, and let the actions go before the fixture, since their clocks point into it.
 */
#pragma once

// Menu actions for window tests: services pointed at the fake maker, a crash-report store in
// the test's own data folder, a window host that counts what it makes and shows, and a
// workspace that records what it is asked to open.

#include "maker-framework/VossikAnnouncementService.h"
#include "maker-framework/VossikCrashReports.h"
#include "maker-framework/VossikMenuActions.h"
#include "maker-framework/VossikPreferences.h"
#include "maker-framework/VossikSupportService.h"
#include "maker-framework/VossikUpdateService.h"
#include "maker-framework/VossikUsageReporting.h"
#include "maker-framework/tests/FakeMakerSite.h"
#include "maker-framework/ui/VossikMenuActionsHost.h"
#include "tests/support/TemporaryFolder.h"

#include <QDir>
#include <QList>
#include <QUrl>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace vossik::test {

// An address is recorded whatever the answer, so a test can see both that an open was tried and
// how a refusal was handled. The list grows until a test clears it.
class RecordingWorkspace : public VossikWorkspace {
public:
    QList<QUrl> opened;
    bool answer = true;
    bool open(const QUrl& url) override
    {
        opened << url;
        return answer;
    }
};

// The widget host, counting the update windows it makes and how often they are presented
// and refreshed, and the support forms it makes.
class CountingHost : public VossikWindowHost {
public:
    // Counts first, then forwards. It owns the inner handle but only refers to the host, so the
    // host has to outlive it; the fixture's m_host does that for handles kept by a test's local
    // actions.
    class UpdateHandle : public VossikUpdateWindowHandle {
    public:
        UpdateHandle(CountingHost& host, std::unique_ptr<VossikUpdateWindowHandle> inner) : m_host(host), m_inner(std::move(inner)) {}
        void refresh() override
        {
            ++m_host.updateRefreshes;
            m_inner->refresh();
        }
        void present() override
        {
            ++m_host.updatePresents;
            m_inner->present();
        }
        // Non-owning, and valid only as long as this wrapper. updateWindowOf needs it to reach the
        // widget.
        VossikUpdateWindowHandle* inner() const { return m_inner.get(); }

    private:
        CountingHost& m_host;
        std::unique_ptr<VossikUpdateWindowHandle> m_inner;
    };

    explicit CountingHost(std::shared_ptr<VossikWidgetWindowHost> widgets) : m_widgets(std::move(widgets)) {}

    // Running totals that nothing resets. In the check test updatePresents is 1 after the manual
    // check and 2 once an automatic check finds version 2.2.
    int updateWindowsMade = 0;
    int updatePresents = 0;
    int updateRefreshes = 0;
    int supportWindowsMade = 0;

    std::unique_ptr<VossikUpdateWindowHandle> makeUpdateWindow(const VossikProduct& product, std::shared_ptr<VossikUpdateService> service,
                                                               std::function<void()> check, std::function<void()> releaseNotes) override
    {
        ++updateWindowsMade;
        // The wrapper is needed because refresh and present are called on the handle later,
        // without passing through the host.
        return std::make_unique<UpdateHandle>(
            *this, m_widgets->makeUpdateWindow(product, std::move(service), std::move(check), std::move(releaseNotes)));
    }
    std::unique_ptr<VossikSupportWindowHandle> makeSupportWindow(const VossikProduct& product,
                                                                 std::optional<VossikPendingCrashReport> incident) override
    {
        // Forms with and without an incident share this count.
        ++supportWindowsMade;
        return m_widgets->makeSupportWindow(product, std::move(incident));
    }
    std::unique_ptr<VossikLogWindowHandle> makeLogWindow(std::shared_ptr<VossikPreferences> preferences,
                                                         std::function<void()> checkReports) override
    {
        return m_widgets->makeLogWindow(std::move(preferences), std::move(checkReports));
    }
    std::unique_ptr<VossikAnnouncementWindowHandle> makeAnnouncementWindow(const VossikAnnouncement& announcement,
                                                                           std::shared_ptr<VossikAnnouncementService> service) override
    {
        return m_widgets->makeAnnouncementWindow(announcement, std::move(service));
    }
    void alert(const QString& message, const QString& informative) override { m_widgets->alert(message, informative); }
    void showAbout(const VossikAboutInfo& about) override { m_widgets->showAbout(about); }

private:
    std::shared_ptr<VossikWidgetWindowHost> m_widgets;
};

class MakerActionsFixture : public ::testing::Test {
protected:
    static constexpr const char* versionCheckPath = "/postback/versioncheck.php";
    static constexpr const char* announcementPath = "/postback/checkannouncements.php";

    // GoogleTest calls this before it builds the suite's first fixture object. The order matters:
    // the initializer of m_widgets already calls s_site->client().
    static void SetUpTestSuite() { s_site = new FakeMakerSite; }
    static void TearDownTestSuite()
    {
        delete s_site;
        s_site = nullptr;
    }

    void SetUp() override
    {
        // Read before restoreDataFolder() overwrites the variable; the other way round, TearDown
        // would write back the test's own folder.
        m_savedDataHome = qgetenv("XDG_DATA_HOME");
        QDir().mkpath(dataFolder());
        restoreDataFolder();
        // The site outlives a single test, so both routes go back to empty documents here.
        // Otherwise a test would begin with the answers of the one before it.
        answerFeed("<products/>");
        answerAnnouncement("<notices/>");
    }
    void TearDown() override { qputenv("XDG_DATA_HOME", m_savedDataHome); }

    QString dataFolder() const { return m_folder.filePath(QStringLiteral("data")); }
    void restoreDataFolder() const { qputenv("XDG_DATA_HOME", QFile::encodeName(dataFolder())); }

    static VossikProduct productFor(const QString& channel, bool recommendations = false)
    {
        // The tests measure against 2.0 and 20: a feed offering 2.0 is no update, 2.1 is one, and
        // the about window starts with "Version 2.0 (20)".
        return VossikProduct(QStringLiteral("com.example.MenuActions"), QStringLiteral("Corvane"), QStringLiteral("corvane"),
                             QStringLiteral("corvane"), QStringLiteral("2.0"), QStringLiteral("20"),
                             QUrl(QStringLiteral("https://www.vossikhq.com/help/corvane")), {}, false, std::nullopt, channel,
                             std::nullopt, recommendations);
    }

    VossikMenuActions::Options options(const QString& channel = QStringLiteral("retail"), bool recommendations = false)
    {
        const VossikProduct product = productFor(channel, recommendations);
        VossikMenuActions::Options made;
        // The clock lambda captures this and reads m_now at each call, so a service must not ask
        // the time once the fixture is gone.
        made.updates = std::make_shared<VossikUpdateService>(product, m_preferences, VossikFeedPolicy::publicApp, s_site->client(),
                                                             [this] { return m_now; });
        made.announcements = std::make_shared<VossikAnnouncementService>(product, m_preferences, VossikFeedPolicy::publicApp,
                                                                         s_site->client(), [this] { return m_now; });
        // No Secret Service and no network: the consent control still works on the preferences.
        made.usageReporting = std::make_shared<VossikUsageReporting>(product, m_preferences, nullptr, VossikUsageReporting::Post{},
                                                                     VossikUsageReporting::Clock{}, false);
        // Named but not created: the release notes stay missing until a test writes them there.
        made.documentationFolder = m_folder.filePath(QStringLiteral("share"));
        return made;
    }

    // Actions with the counting widget host; crash reports are read where the crash helper
    // leaves them.
    std::unique_ptr<VossikMenuActions> makeActions(const QString& channel = QStringLiteral("retail"), bool recommendations = false)
    {
        // Only the crash store gets this identity; the actions themselves keep the Corvane
        // product.
        const VossikProduct helper(QStringLiteral("com.example.CrashHelper"), QStringLiteral("Crash Helper"),
                                   QStringLiteral("crashhelper"), QStringLiteral("helper"), QStringLiteral("1.2"),
                                   QStringLiteral("34"), QUrl(), QUrl(), false, std::nullopt, QStringLiteral("retail"),
                                   std::nullopt, false);
        auto actions = std::make_unique<VossikMenuActions>(productFor(channel, recommendations), m_preferences, true,
                                                           std::shared_ptr<VossikCrashReports>(VossikCrashReports::create(helper)),
                                                           options(channel, recommendations));
        actions->setWindowHost(m_host);
        actions->setWorkspace(m_workspace);
        return actions;
    }

    CountingHost& host() { return *m_host; }
    static QWidget* updateWindowOf(const VossikMenuActions& actions)
    {
        // The cast gives null for a missing handle as well as for one of another type, and both
        // end as a null window.
        auto* handle = dynamic_cast<CountingHost::UpdateHandle*>(actions.updateWindow());
        return handle ? vossikWindowOf(handle->inner()) : nullptr;
    }

    static QByteArray feed(const QByteArray& version)
    {
        // The version goes into the version element and into the download path: "2.1" ends in
        // /get/2.1.
        return "<products><corvane><version>" + version + "</version><releasenotes>Notes</releasenotes><macpath>https://"
            + VossikHTTPClient::serviceHost().toUtf8() + "/get/" + version + "</macpath></corvane></products>";
    }
    void answerFeed(const QByteArray& body, std::chrono::milliseconds delay = {})
    {
        auto response = corvane::test::FakeMakerResponse::text(200, body, "text/xml");
        // Holds back even the response head, so the request stays unfinished for this long and a
        // test can look at the state in between.
        response.delayBeforeHead = delay;
        s_site->service().route("GET", versionCheckPath, response);
    }
    void answerAnnouncement(const QByteArray& body)
    {
        s_site->service().route("GET", announcementPath, corvane::test::FakeMakerResponse::text(200, body, "text/xml"));
    }
    qsizetype versionChecks() const
    {
        // Filtered by path because announcement requests reach the same site. The site is shared
        // by the suite, so compare with a count taken before the action.
        qsizetype count = 0;
        for (const auto& request : s_site->service().requests())
            count += request.path == versionCheckPath ? 1 : 0;
        return count;
    }

    static inline FakeMakerSite* s_site = nullptr;
    // Must stand before m_preferences, which takes its path from here. Destruction runs in
    // reverse, so the preferences go before the folder.
    corvane::test::TemporaryFolder m_folder;
    QByteArray m_savedDataHome;
    std::shared_ptr<VossikPreferences> m_preferences =
        std::make_shared<VossikPreferences>(QStringLiteral("com.example.MenuActions"), m_folder.filePath(QStringLiteral("config")));
    double m_now = 100;
    // Must stand before m_host, whose initializer copies this pointer. Tests also use it directly
    // to get at the about window.
    std::shared_ptr<VossikWidgetWindowHost> m_widgets = std::make_shared<VossikWidgetWindowHost>(
        std::make_shared<VossikSupportService>(productFor(QStringLiteral("retail")), s_site->client()));
    std::shared_ptr<CountingHost> m_host = std::make_shared<CountingHost>(m_widgets);
    std::shared_ptr<RecordingWorkspace> m_workspace = std::make_shared<RecordingWorkspace>();
};

} // namespace vossik::test
