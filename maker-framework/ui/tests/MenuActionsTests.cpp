/*
 * Drives the menu commands as a user would and checks what follows: service states, log lines,
 * alerts, windows made and addresses opened. Each test takes its actions from the fixture, or
 * builds them by hand where a missing data folder is the point. Crash reports come from a real
 * helper process that dies, while feeds and notices come from the fake site. Many results arrive
 * through the event loop, so tests wait or process events before they look. Alerts are compared as
 * a whole list, which is why they are closed between steps.
 */
#include "maker-framework/VossikAnnouncementService.h"
#include "maker-framework/VossikDiagnostics.h"
#include "maker-framework/VossikMenuActions.h"
#include "maker-framework/VossikPreferences.h"
#include "maker-framework/VossikSystemInfo.h"
#include "maker-framework/VossikUpdateService.h"
#include "maker-framework/VossikUsageReporting.h"
#include "maker-framework/tests/FakeMakerSite.h"
#include "maker-framework/ui/VossikForm.h"
#include "maker-framework/ui/VossikMenuActionsHost.h"
#include "maker-framework/ui/tests/Alerts.h"
#include "maker-framework/ui/tests/MakerActionsFixture.h"
#include "maker-framework/ui/tests/RecordingBrowser.h"
#include "maker-framework/tests/TestHelpers.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/gui/GuiTestSupport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QProcess>

#include <gtest/gtest.h>

using namespace vossik;
using namespace vossik::test;
using namespace Qt::Literals::StringLiterals;
using corvane::test::processEvents;
using corvane::test::saveGrab;
using corvane::test::TemporaryFolder;
using corvane::test::waitUntil;

namespace {

// Leaves one crash report the way a crashing program does.
void crashOnce(const QString& dataFolder)
{
    // The crash happens in a child process, so the test itself survives it. The child gets a copy
    // of the environment with the data folder replaced, which puts its report where the test's
    // store looks.
    QProcess helper;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"XDG_DATA_HOME"_s, dataFolder);
    helper.setProcessEnvironment(env);
    helper.start(QStringLiteral(VOSSIK_CRASH_HELPER), {u"abort"_s});
    // A failed ASSERT leaves only this function, not the calling test, which then goes on without
    // a report.
    ASSERT_TRUE(helper.waitForFinished(60000));
    // Dying from the signal is required; an ordinary exit, even with an error code, would not
    // count as a crash.
    ASSERT_EQ(helper.exitStatus(), QProcess::CrashExit);
}

// An empty subclass gives these tests a suite name of their own, and with it their own run of
// SetUpTestSuite.
class VossikMenuActionsTest : public MakerActionsFixture {};

} // namespace

TEST_F(VossikMenuActionsTest, StartAndStopInOrderWithTheDebugLinesOnlyInDebugMode)
{
    const QString started = u"Debug Mode started for Corvane 2.0 on "_s + VossikSystemInfo::operatingSystemVersionString() + u"."_s;
    const QString stopping = u"Shared services are stopping."_s;
    // The plain pass has to come first, because its started() check needs the first crash store
    // that this process starts.
    for (const bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "debug mode" : "plain");
        // Written before makeActions(), since the session's debug mode is settled when the actions
        // are built.
        ASSERT_TRUE(m_preferences->set(VossikMenuActions::debugModeKey, debug));
        // The log may already hold the same lines from earlier, so both counts are compared with a
        // starting value: plus 0 in the plain pass, plus 1 in the debug pass.
        const int startedBefore = logLines(started);
        const int stoppingBefore = logLines(stopping);
        auto actions = makeActions();
        EXPECT_EQ(actions->debugModeForSession(), debug);
        // A change of the preference counts only at the next launch.
        ASSERT_TRUE(m_preferences->set(VossikMenuActions::debugModeKey, !debug));
        EXPECT_EQ(actions->debugModeForSession(), debug);

        actions->start();
        // The fatal-signal observer is installed once per process: only the first store starts.
        if (!debug) {
            EXPECT_TRUE(actions->crashReports()->started());
        }
        EXPECT_TRUE(actions->usageReporting()->running());
        EXPECT_TRUE(actions->updates()->isStarted());
        EXPECT_TRUE(actions->announcements()->isStarted());
        EXPECT_EQ(logLines(started), startedBefore + (debug ? 1 : 0));

        actions->stop();
        // Each pass builds new actions, so the value is 1 after this first stop in both of them.
        EXPECT_EQ(actions->menuLifecycleGeneration(), 1);
        EXPECT_FALSE(actions->usageReporting()->running());
        EXPECT_FALSE(actions->updates()->isStarted());
        EXPECT_FALSE(actions->announcements()->isStarted());
        EXPECT_EQ(logLines(stopping), stoppingBefore + (debug ? 1 : 0));

        // Started again after a stop.
        actions->start();
        EXPECT_TRUE(actions->updates()->isStarted());
        actions->stop();
    }
}

TEST_F(VossikMenuActionsTest, ManualAndAutomaticChecksPresentTheUpdateWindowOnce)
{
    auto actions = makeActions();
    // Equal to the product's own version 2.0, so even a check that got through would find no
    // update.
    answerFeed(feed("2.0"));

    // A stop right after the request: the check never reaches the service.
    const qsizetype before = versionChecks();
    actions->checkForUpdates();
    actions->stop();
    // Gives work queued by checkForUpdates() the chance to run. Without these rounds the two zero
    // checks below would pass simply because nothing had happened yet.
    processEvents();
    processEvents();
    EXPECT_EQ(versionChecks(), before);
    EXPECT_EQ(host().updateWindowsMade, 0);

    // A manual check opens the window at once, checking, and the result refreshes it in place.
    answerFeed(feed("2.1"), std::chrono::milliseconds(600));
    // The 600 ms delay of the answer keeps checking() true while the open window is examined; an
    // instant answer could finish the check first.
    actions->checkForUpdates();
    ASSERT_TRUE(waitUntil([&] { return host().updateWindowsMade == 1; }));
    QWidget* window = updateWindowOf(*actions);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(actions->updates()->checking());
    EXPECT_EQ(host().updatePresents, 1);
    ASSERT_TRUE(waitUntil([&] { return !actions->updates()->checking(); }, std::chrono::seconds(30)));
    processEvents();
    EXPECT_EQ(host().updatePresents, 1) << "the result does not present it again";
    // A lower bound only: how often the window is refreshed on the way to a result is left open,
    // as long as it happens.
    EXPECT_GE(host().updateRefreshes, 1);
    EXPECT_TRUE(actions->updates()->availableUpdate());
    EXPECT_FALSE(saveGrab(window, u"vossik-menu-actions-update-window"_s).isEmpty());

    // An automatic check that finds nothing presents nothing; one that finds an update does.
    window->close();
    answerFeed(feed("2.0"));
    // Runs the event loop until the check has finished, so one round of events afterwards is
    // enough for the window to follow.
    QCoro::waitFor(actions->updates()->check(false));
    processEvents();
    EXPECT_EQ(host().updatePresents, 1);
    EXPECT_FALSE(window->isVisible());
    answerFeed(feed("2.2"));
    QCoro::waitFor(actions->updates()->check(false));
    processEvents();
    // The count rises from 1 to 2 while updateWindowsMade stays at 1: the closed window is shown
    // again, not replaced. That is also why the window pointer from the first check is still good
    // here.
    EXPECT_EQ(host().updatePresents, 2);
    EXPECT_EQ(host().updateWindowsMade, 1);
    EXPECT_TRUE(window->isVisible());
    window->close();
}

TEST_F(VossikMenuActionsTest, CrashChecksOverReportsLeftByTheCrashHelper)
{
    auto actions = makeActions();
    actions->startLocalCrashReporting();
    // An alert left open by earlier code would show up in the exact list compared below.
    closeAlerts();
    actions->checkForCrashReports();
    EXPECT_EQ(visibleAlerts(), QStringList{u"Check for Crash Reports / No pending crash reports were found for Corvane."_s});
    closeAlerts();

    // One report: its form opens.
    crashOnce(dataFolder());
    actions->checkForCrashReports();
    EXPECT_TRUE(visibleAlerts().isEmpty());
    ASSERT_EQ(host().supportWindowsMade, 1);
    // The crash form is held apart from the ordinary support form, which supportWindow() returns.
    VossikSupportWindowHandle* first = actions->crashWindow();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->hasIncident());
    EXPECT_TRUE(first->isVisible());
    EXPECT_FALSE(saveGrab(vossikWindowOf(first), u"vossik-menu-actions-crash-report"_s).isEmpty());

    // A second report while the first form is open and unsent: that form comes to the front.
    crashOnce(dataFolder());
    actions->checkForCrashReports();
    EXPECT_EQ(host().supportWindowsMade, 1);
    // The same handle as before shows that the newer report did not replace a form the user may be
    // filling in.
    EXPECT_EQ(actions->crashWindow(), first);

    // Once it is closed, the next check opens a new form.
    vossikWindowOf(first)->close();
    // Lets the closing take effect before the next check decides whether a form is still open.
    processEvents();
    actions->checkForCrashReports();
    EXPECT_EQ(host().supportWindowsMade, 2);
    EXPECT_NE(actions->crashWindow(), first);
    EXPECT_TRUE(actions->crashWindow()->isVisible());
    vossikWindowOf(actions->crashWindow())->close();

    // From the debug log window the answer is a sheet on it.
    actions->showDebugLog();
    QWidget* log = vossikWindowOf(actions->logWindow());
    ASSERT_TRUE(log && log->isVisible());
    // Both helper crashes left a report behind. With the files gone, the next check has to answer
    // that nothing is pending.
    for (const QString& name : QDir(actions->crashReports()->directory()).entryList({u"*.report"_s}, QDir::Files))
        QFile::remove(actions->crashReports()->directory() + u"/"_s + name);
    actions->checkForCrashReports();
    // The box is looked for among the log window's children, which only a box parented to that
    // window can be. The last child is the newest one.
    const auto boxes = log->findChildren<QMessageBox*>();
    ASSERT_FALSE(boxes.isEmpty());
    EXPECT_TRUE(boxes.last()->isVisible());
    EXPECT_EQ(boxes.last()->informativeText(), u"No pending crash reports were found for Corvane."_s);
    // Window modality blocks the log window alone, where an application-modal box would block
    // every window.
    EXPECT_EQ(boxes.last()->windowModality(), Qt::WindowModal);
    closeAlerts();
    log->close();
}

TEST_F(VossikMenuActionsTest, WithoutADataFolderCrashChecksSaySo)
{
    const QByteArray home = qgetenv("HOME");
    // The XDG rules ignore a relative path and fall back to a folder under HOME. With HOME unset
    // as well, neither variable yields a data folder.
    qputenv("XDG_DATA_HOME", "relative");
    qunsetenv("HOME");
    auto actions = std::make_unique<VossikMenuActions>(productFor(u"retail"_s), m_preferences, true, nullptr, options());
    // Both variables are back before anything else runs, so the missing store checked below must
    // come from the constructor, not from a later lookup.
    qputenv("HOME", home);
    restoreDataFolder();
    EXPECT_EQ(actions->crashReports(), nullptr);
    actions->setWindowHost(m_host);
    // Starting has to work without a crash store; only the crash check then reports the trouble.
    actions->start();
    actions->checkForCrashReports();
    EXPECT_EQ(visibleAlerts(),
              QStringList{u"Crash Reports Could Not Be Checked / The application support folder is unavailable."_s});
    closeAlerts();
    actions->stop();
}

TEST_F(VossikMenuActionsTest, SupportTwiceIsOneFormAndTheAboutWindow)
{
    auto actions = makeActions();
    actions->showSupport();
    actions->showSupport();
    EXPECT_EQ(host().supportWindowsMade, 1);
    ASSERT_NE(actions->supportWindow(), nullptr);
    // A form asked for from the menu carries no crash report, unlike the one a crash check opens.
    EXPECT_FALSE(actions->supportWindow()->hasIncident());
    EXPECT_TRUE(actions->supportWindow()->isVisible());
    vossikWindowOf(actions->supportWindow())->close();

    actions->showAbout();
    // CountingHost only forwards showAbout, so the box is fetched from the widget host behind it.
    QMessageBox* about = m_widgets->aboutWindow();
    ASSERT_NE(about, nullptr);
    EXPECT_TRUE(about->isVisible());
    EXPECT_EQ(about->text(), u"Corvane"_s);
    // Only the start is compared; what follows the line break is left open.
    EXPECT_TRUE(about->informativeText().startsWith(u"Version 2.0 (20)\n"_s)) << about->informativeText();
    EXPECT_FALSE(saveGrab(about, u"vossik-menu-actions-about"_s).isEmpty());
    about->close();
}

TEST_F(VossikMenuActionsTest, OpenRulesReleaseNotesAndHelp)
{
    auto actions = makeActions();
    auto workspace = std::make_shared<RecordingWorkspace>();
    actions->setWorkspace(workspace);
    const QString documents = m_folder.filePath(u"share"_s);
    // Only https and file addresses pass. Plain http, ftp, an address without a scheme and an
    // empty one are refused with an alert and never reach the workspace.
    const struct {
        QUrl url;
        bool opened;
    } addresses[] = {
        {QUrl(u"https://www.vossikhq.com/help"_s), true},
        {QUrl::fromLocalFile(u"/usr/share/doc/readme.html"_s), true},
        {QUrl(u"http://www.vossikhq.com/help"_s), false},
        {QUrl(u"ftp://example.com/help"_s), false},
        {QUrl(u"www.vossikhq.com/help"_s), false},
        {QUrl(), false},
    };
    for (const auto& a : addresses) {
        // Emptied for each row, so the comparisons below cover this address alone.
        workspace->opened.clear();
        closeAlerts();
        actions->open(a.url);
        EXPECT_EQ(workspace->opened, a.opened ? QList<QUrl>{a.url} : QList<QUrl>{}) << a.url.toString().toStdString();
        EXPECT_EQ(visibleAlerts(),
                  a.opened ? QStringList{} : QStringList{u"Link Is Unavailable / The requested document has an unsupported address."_s});
    }
    closeAlerts();
    // The address passes the rules, but the workspace reports failure, which has to give a
    // different alert from the one for a refused address.
    workspace->answer = false;
    actions->open(QUrl(u"https://www.vossikhq.com/help"_s));
    EXPECT_EQ(visibleAlerts(),
              QStringList{u"Document Could Not Be Opened / Check that a browser is installed and that the document is available."_s});
    closeAlerts();
    workspace->answer = true;

    // The version history: missing, then only in the documentation subfolder.
    workspace->opened.clear();
    actions->showReleaseNotes();
    EXPECT_EQ(visibleAlerts(), QStringList{u"Release Notes Are Unavailable / The bundled version history could not be found. Check "
                                           "for updates or visit the product page for the current release."_s});
    closeAlerts();
    // Creates the share folder too, which did not exist until now; the file goes one level below
    // it.
    ASSERT_TRUE(QDir().mkpath(documents + u"/Documentation"_s));
    QFile history(documents + u"/Documentation/versionhistory.html"_s);
    ASSERT_TRUE(history.open(QIODevice::WriteOnly));
    history.write("<p>2.0</p>");
    history.close();
    actions->showReleaseNotes();
    // The list was emptied before the failed attempt, so a single entry also shows that the
    // attempt opened nothing.
    EXPECT_EQ(workspace->opened, QList<QUrl>{QUrl::fromLocalFile(history.fileName())});

    // Help through the desktop's handling reaches the browser.
    RecordingBrowser browser;
    actions->setWorkspace(std::make_shared<VossikDesktopWorkspace>());
    actions->showHelp();
    ASSERT_TRUE(browser.waitForOpened(1));
    EXPECT_EQ(browser.opened(), QStringList{u"https://www.vossikhq.com/help/corvane"_s});
}

TEST_F(VossikMenuActionsTest, AnnouncementsOpenOneWindowAndClassicViewsFollowTheSettings)
{
    auto actions = makeActions();
    answerAnnouncement("<notices><latestnotice><UUID>41</UUID><title>First</title><message>Hello</message></latestnotice></notices>");
    // Only the announcement service is started, so the other services stay out of this test.
    actions->announcements()->start();
    ASSERT_TRUE(waitUntil([&] { return actions->announcementWindow() != nullptr; }, std::chrono::seconds(30)));
    QWidget* window = vossikWindowOf(actions->announcementWindow());
    ASSERT_TRUE(window && window->isVisible());
    // Switching the news off withdraws it without an answer.
    ASSERT_TRUE(actions->announcements()->setChecksEnabled(false));
    // Checked without processing events, so the window must be gone by the time setChecksEnabled
    // returns.
    EXPECT_EQ(actions->announcementWindow(), nullptr);
    // No acknowledgement is stored, because the user did not answer the notice; it was merely
    // taken away.
    EXPECT_FALSE(m_preferences->object(VossikAnnouncementService::acknowledgedKey).isValid());
    actions->announcements()->stop();

    int refreshed = 0;
    {
        // The returned id is the only way to remove the view again. One refresh gives a count of
        // 1, so adding a view does not call it by itself.
        const QUuid id = actions->addSettingsView([&] { ++refreshed; });
        actions->refreshSettings();
        EXPECT_EQ(refreshed, 1);
        actions->removeSettingsView(id);
    }
    actions->refreshSettings();
    // Still 1: a removed view is not called again.
    EXPECT_EQ(refreshed, 1);
}
