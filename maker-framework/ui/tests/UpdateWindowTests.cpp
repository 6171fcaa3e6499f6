/*
 * Tests the software update interface in layers, from plain rules up to whole windows. The
 * presentation rules are checked with tables of addresses and texts. The pane is then driven by a
 * hand-filled configuration whose callbacks count into the fixture, while a recording browser
 * notes the opened addresses. Revealing the executable runs against a private session bus with a
 * mocked file manager. The update window and the settings view sit on a real update service that
 * fetches its answers from a fake site. That service is put into its checking state by a delayed
 * answer, and the views are refreshed by hand after each change.
 */
#include "maker-framework/VossikAnnouncementService.h"
#include "maker-framework/VossikPreferences.h"
#include "maker-framework/VossikUpdateService.h"
#include "maker-framework/tests/FakeMakerSite.h"
#include "maker-framework/ui/VossikForm.h"
#include "maker-framework/ui/VossikSoftwareUpdatePane.h"
#include "maker-framework/ui/VossikUpdateWindows.h"
#include "maker-framework/ui/tests/Alerts.h"
#include "maker-framework/ui/tests/RecordingBrowser.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/gui/GuiTestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QThread>

#include <gtest/gtest.h>

using namespace vossik;
using corvane::test::FakeMakerResponse;
using corvane::test::processEvents;
using corvane::test::saveGrab;
using corvane::test::TemporaryFolder;
using corvane::test::waitUntil;

namespace {

const QString identifier = QStringLiteral("com.example.UpdateWindow");

// Tests vary only the channel. The installed version 2.0 matters elsewhere: the pane shows it as
// "Corvane 2.0", and a feed answer of 2.0 counts as no update.
VossikProduct product(const QString& channel = QStringLiteral("retail"))
{
    return VossikProduct(identifier, QStringLiteral("Corvane"), QStringLiteral("corvane"), QStringLiteral("corvane"),
                         QStringLiteral("2.0"), QStringLiteral("20"), {}, {}, false, std::nullopt, channel, std::nullopt, false);
}

// An empty url becomes an absent address rather than an empty QUrl, so a table row with "" tests
// an update that has no address at all.
VossikUpdate update(const QString& version, const QString& url, const QString& minimum = {}, const QString& notes = {})
{
    return {version, notes, {}, minimum, url.isEmpty() ? std::nullopt : std::optional(QUrl(url)), VossikFeedPolicy::publicApp};
}

// The shown label of that name (replaced controls wait hidden for their deletion).
QString textOf(QWidget* root, const QString& name)
{
    // isVisibleTo(root) asks whether the label would show if root were shown, so the lookup also
    // works while root itself is hidden.
    for (auto* label : root->findChildren<QLabel*>(name))
        if (label->isVisibleTo(root))
            return label->text();
    // A null string compares equal to an empty one, so a test that expects QString() accepts both
    // a missing label and a visible label without text.
    return {};
}

// Returns null when no visible button has the name. Tests use that as the check for absence; those
// that dereference the result directly need the button to be on show.
VossikActionButton* buttonOf(QWidget* root, const QString& name)
{
    for (auto* item : root->findChildren<VossikActionButton*>(name))
        if (item->isVisibleTo(root))
            return item;
    return nullptr;
}

} // namespace

TEST(VossikUpdatePresentationRules, DownloadAddressesAndInstructions)
{
    // The two allowed rows show that the scheme is matched without regard to case and that the
    // host need not be the maker's own. The refused rows cover two store channels, a missing
    // address, plain http, a user name, a password and an empty host.
    const struct {
        QString channel;
        QString url;
        bool allowed;
    } addresses[] = {
        {"retail", "https://www.vossikhq.com/get/corvane.deb", true},
        {"development", "HTTPS://mirror.example/c.deb", true},
        {"appstore", "https://www.vossikhq.com/get/corvane.deb", false},
        {"setapp", "https://www.vossikhq.com/get/corvane.deb", false},
        {"retail", "", false},
        {"retail", "http://www.vossikhq.com/c.deb", false},
        {"retail", "https://user@www.vossikhq.com/c.deb", false},
        {"retail", "https://:secret@www.vossikhq.com/c.deb", false},
        {"retail", "https:///c.deb", false},
    };
    for (const auto& c : addresses) {
        const auto url = VossikUpdatePresentationRules::downloadURL(product(c.channel), update(QStringLiteral("3"), c.url));
        // Only the presence of an address is compared, not its value; the failure message names
        // the row by channel and url.
        EXPECT_EQ(url.has_value(), c.allowed) << c.channel.toStdString() << " " << c.url.toStdString();
    }
    EXPECT_FALSE(VossikUpdatePresentationRules::downloadURL(product(), std::nullopt));

    // The fallback text, expected below for a file type without its own wording and for addresses
    // with no file name or no extension.
    const QString generic = QStringLiteral("When the download finishes, open the file and follow its installation instructions. Quit "
                                           "Corvane before replacing the current app, then reopen it.");
    // The ending of the path picks the text: "Corvane.DMG" matches despite its capitals,
    // "Corvane.zip?x=1" matches because the query is not part of the path, and "Corvane.tar.gz"
    // gets the fallback.
    const struct {
        QString url;
        QString text;
    } instructions[] = {
        {"https://h/x/Corvane.DMG", "When the download finishes, open the disk image, quit Corvane, and drag the new app into its "
                                    "current folder. Choose Replace, then reopen the app."},
        {"https://h/Corvane.pkg", "When the download finishes, open the installer and follow its instructions. Quit Corvane if "
                                  "asked, then reopen the updated app."},
        {"https://h/Corvane.zip?x=1", "When the download finishes, expand the archive, quit Corvane, and replace the current app "
                                      "with the downloaded copy. Then reopen it."},
        {"https://h/Corvane.tar.gz", generic},
        {"https://h/download", generic},
        {"https://h/", generic},
    };
    for (const auto& c : instructions)
        EXPECT_EQ(VossikUpdatePresentationRules::installationInstructions(QStringLiteral("Corvane"), QUrl(c.url)), c.text)
            << c.url.toStdString();
}

namespace {

// Plays the host of the pane: the callbacks record what the pane asks for, and m_current stands
// for the update the host regards as current. Counters start at zero for each test but run on
// across several show() calls within one.
class VossikSoftwareUpdatePaneTest : public ::testing::Test {
protected:
    // Reconfigures the same pane instead of building a new one, so a test can follow how state
    // such as an opened download survives or disappears between configurations.
    void show(const std::optional<VossikUpdate>& shown, bool checking = false, const QString& status = {})
    {
        VossikSoftwareUpdatePane::Configuration c;
        c.update = shown;
        c.checking = checking;
        c.statusMessage = status;
        // Reads m_current when the pane asks, not when the configuration is made. A test can
        // therefore withdraw the update afterwards without calling show() again.
        c.isCurrentUpdate = [this](const VossikUpdate& u) { return m_current && m_current == u; };
        c.check = [this] { ++m_checks; };
        c.ignore = [this](const QString& version) { m_ignored << version; };
        c.close = [this] { ++m_closes; };
        c.releaseNotes = [this] { ++m_notes; };
        // Set before the configuration is handed over, so a question asked while the pane takes it
        // in already gets the new answer.
        m_current = shown;
        m_pane.setConfiguration(std::move(c));
        m_pane.show();
        processEvents();
    }

    // Runs even when an ASSERT has left the test early, so an open alert does not carry over into
    // the next test's visibleAlerts().
    void TearDown() override { vossik::test::closeAlerts(); }

    // Declared before the pane, so it is constructed first and destroyed last, and is in place for
    // the pane's whole life.
    vossik::test::RecordingBrowser m_browser;
    VossikSoftwareUpdatePane m_pane{product()};
    std::optional<VossikUpdate> m_current;
    int m_checks = 0;
    int m_closes = 0;
    int m_notes = 0;
    QStringList m_ignored;
};

} // namespace

TEST_F(VossikSoftwareUpdatePaneTest, WithoutAnUpdateItShowsTheStatusAndChecks)
{
    show(std::nullopt);
    EXPECT_EQ(textOf(&m_pane, QStringLiteral("statusLine")), QStringLiteral("Check whether a newer version of Corvane is available."));
    EXPECT_EQ(textOf(&m_pane, QStringLiteral("installed")), QStringLiteral("Corvane 2.0"));
    // Return triggers the main action of the current state: here, without an update, it checks;
    // with an update on show it fetches that update, as the next test relies on.
    QTest::keyClick(&m_pane, Qt::Key_Return);
    EXPECT_EQ(m_checks, 1) << "Return checks again";
    QTest::keyClick(&m_pane, Qt::Key_Escape);
    EXPECT_EQ(m_closes, 1) << "Escape closes";
    saveGrab(&m_pane, QStringLiteral("vossik-update-pane-idle"));

    show(std::nullopt, true, QStringLiteral("Checking for updates…"));
    EXPECT_EQ(textOf(&m_pane, QStringLiteral("statusLine")), QStringLiteral("Checking for updates…"));
    EXPECT_EQ(buttonOf(&m_pane, QStringLiteral("checkButton"))->text(), QStringLiteral("Checking…"));
    EXPECT_FALSE(buttonOf(&m_pane, QStringLiteral("checkButton"))->isEnabled());
    EXPECT_TRUE(m_pane.findChild<QProgressBar*>(QStringLiteral("progress")));
    saveGrab(&m_pane, QStringLiteral("vossik-update-pane-checking"));
}

TEST_F(VossikSoftwareUpdatePaneTest, GetUpdateHandsTheAddressToTheBrowserAndACheckRemovesTheRow)
{
    // The notes are HTML. As plain text the paragraph and the list item each take one line, giving
    // "Faster seeking\nFixes".
    const VossikUpdate found = update(QStringLiteral("2.1"), QStringLiteral("https://www.vossikhq.com/get/Corvane-2.1.zip"), {},
                                      QStringLiteral("<p>Faster seeking</p><ul><li>Fixes</li></ul>"));
    show(found);
    EXPECT_EQ(textOf(&m_pane, QStringLiteral("headline")), QStringLiteral("Corvane 2.1 is available."));
    // No minimum system version was given, so no requirement text may appear.
    EXPECT_EQ(textOf(&m_pane, QStringLiteral("requirement")), QString());
    EXPECT_EQ(m_pane.findChild<QTextEdit*>(QStringLiteral("notes"))->toPlainText(), QStringLiteral("Faster seeking\nFixes"));
    EXPECT_TRUE(buttonOf(&m_pane, QStringLiteral("getUpdate"))->isEnabled());

    QTest::keyClick(&m_pane, Qt::Key_Return);
    ASSERT_TRUE(m_browser.waitForOpened(1));
    EXPECT_EQ(m_browser.opened(), QStringList{QStringLiteral("https://www.vossikhq.com/get/Corvane-2.1.zip")});
    processEvents();
    EXPECT_TRUE(m_pane.downloadOpened());
    // The hand-off text is a fixed first sentence followed by the installation instructions for
    // the address, here those for a .zip file.
    EXPECT_EQ(textOf(&m_pane, QStringLiteral("handoff")),
              QStringLiteral("Complete the download in your browser. When the download finishes, expand the archive, quit Corvane, "
                             "and replace the current app with the downloaded copy. Then reopen it."));
    EXPECT_TRUE(buttonOf(&m_pane, QStringLiteral("showApplication")));
    EXPECT_TRUE(buttonOf(&m_pane, QStringLiteral("quitForUpdate")));
    saveGrab(&m_pane, QStringLiteral("vossik-update-pane-handoff"));

    // One click must reach two callbacks: ignore with the version string, and close.
    buttonOf(&m_pane, QStringLiteral("ignoreButton"))->click();
    EXPECT_EQ(m_ignored, QStringList{QStringLiteral("2.1")});
    EXPECT_EQ(m_closes, 1) << "ignoring also closes";

    // A check starting removes the hand-off; its end does not bring it back.
    show(found, true);
    processEvents();
    EXPECT_FALSE(buttonOf(&m_pane, QStringLiteral("showApplication")));
    EXPECT_FALSE(buttonOf(&m_pane, QStringLiteral("getUpdate"))->isEnabled());
    // The same update comes back with checking off. "Get update" is on offer again, but the opened
    // download has been forgotten.
    show(found, false);
    EXPECT_FALSE(buttonOf(&m_pane, QStringLiteral("showApplication")));
    EXPECT_EQ(textOf(&m_pane, QStringLiteral("handoff")), QString());

    // An update on another channel's product, or without an https address, cannot be fetched.
    show(update(QStringLiteral("2.2"), QStringLiteral("http://www.vossikhq.com/c.zip")));
    EXPECT_FALSE(buttonOf(&m_pane, QStringLiteral("getUpdate"))->isEnabled());
    // The update was made without notes, so the pane shows a placeholder sentence instead of an
    // empty box.
    EXPECT_EQ(m_pane.findChild<QTextEdit*>(QStringLiteral("notes"))->toPlainText(),
              QStringLiteral("See the release notes for details about this update."));
}

TEST_F(VossikSoftwareUpdatePaneTest, AnIncompatibleUpdateAsksFirst)
{
    // A minimum of 999.0 is far above the running system's version, which makes the update
    // incompatible wherever the test runs.
    const VossikUpdate found = update(QStringLiteral("3.0"), QStringLiteral("https://www.vossikhq.com/get/Corvane.deb"), QStringLiteral("999.0"));
    show(found);
    EXPECT_EQ(textOf(&m_pane, QStringLiteral("requirement")), QStringLiteral("Requires Linux 999.0 or later."));
    // The click must lead to the alert rather than straight to the browser. The alert appears
    // through the event loop, hence the wait.
    buttonOf(&m_pane, QStringLiteral("getUpdate"))->click();
    ASSERT_TRUE(waitUntil([] { return !vossik::test::visibleAlerts().isEmpty(); }));
    EXPECT_EQ(vossik::test::visibleAlerts(),
              QStringList{QStringLiteral("Download This Update? / This update requires Linux 999.0, which this computer does not "
                                         "meet. You can still download it for a compatible computer.")});
    saveGrab(m_pane.window(), QStringLiteral("vossik-update-pane-incompatible"));

    // The host no longer considers the update current: "Download Anyway" does nothing.
    m_current.reset();
    // The button is looked for in the active modal widget first. If there is none, or it lacks the
    // button, the search below goes through all widgets of the application by object name.
    auto* anyway = QApplication::activeModalWidget() ? QApplication::activeModalWidget()->findChild<QPushButton*>(QStringLiteral("downloadAnyway"))
                                                     : nullptr;
    if (!anyway) {
        for (QWidget* widget : QApplication::allWidgets())
            if (auto* candidate = qobject_cast<QPushButton*>(widget); candidate && candidate->objectName() == QLatin1String("downloadAnyway"))
                anyway = candidate;
    }
    ASSERT_TRUE(anyway);
    anyway->click();
    processEvents();
    EXPECT_TRUE(vossik::test::visibleAlerts().isEmpty()) << "the alert closes";
    // The pane asks isCurrentUpdate again after the confirmation, so an update withdrawn while the
    // alert was open is not handed to the browser and no hand-off text appears.
    EXPECT_FALSE(m_pane.downloadOpened());
    EXPECT_EQ(textOf(&m_pane, QStringLiteral("handoff")), QString());

    // Current again: the user's confirmation opens the address.
    m_current = found;
    buttonOf(&m_pane, QStringLiteral("getUpdate"))->click();
    ASSERT_TRUE(waitUntil([] { return !vossik::test::visibleAlerts().isEmpty(); }));
    // The visibility test matters in this second round: the button of the first, closed alert may
    // still exist, and clicking it would not confirm the new one.
    for (QWidget* widget : QApplication::allWidgets())
        if (auto* candidate = qobject_cast<QPushButton*>(widget);
            candidate && candidate->objectName() == QLatin1String("downloadAnyway") && candidate->isVisible())
            candidate->click();
    ASSERT_TRUE(m_browser.waitForOpened(1));
    EXPECT_TRUE(waitUntil([&] { return m_pane.downloadOpened(); }));
}

namespace {

// A private session bus with org.freedesktop.FileManager1 mocked by python3-dbusmock, which
// logs the calls it receives.
class MockFileManager {
public:
    // Starts the bus, then the mock on it, then adds the method to the mock. Any step that fails
    // leaves m_ready false, so a test must check ready() before using the address.
    MockFileManager()
    {
        m_bus.setProgram(QStringLiteral("dbus-daemon"));
        // With --nofork the daemon stays the direct child, so the destructor can stop it through
        // m_bus. --print-address=1 writes the bus address to standard output, where it is read
        // below.
        m_bus.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        m_bus.start();
        if (!m_bus.waitForReadyRead(20'000))
            return;
        m_address = QString::fromUtf8(m_bus.readLine()).trimmed();
        // The address goes into a copy of the environment that only the child processes get. This
        // process keeps its own until the test changes it.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
        m_mock.setProcessEnvironment(environment);
        m_mock.start(QStringLiteral("/usr/bin/python3"), // the distribution's, which has dbusmock
                     {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--session"), QStringLiteral("-l"), log(),
                      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
                      QStringLiteral("org.freedesktop.FileManager1")});
        m_mock.waitForStarted();
        // The method, once the mock is on the bus.
        for (int attempt = 0; attempt < 100; ++attempt) {
            QProcess add;
            add.setProcessEnvironment(environment);
            add.start(QStringLiteral("gdbus"),
                      {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
                       QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("--object-path"),
                       QStringLiteral("/org/freedesktop/FileManager1"), QStringLiteral("--method"),
                       QStringLiteral("org.freedesktop.DBus.Mock.AddMethod"), QStringLiteral("org.freedesktop.FileManager1"),
                       QStringLiteral("ShowItems"), QStringLiteral("ass"), QStringLiteral(""), QStringLiteral("")});
            // "ass" in the arguments above is the D-Bus signature of ShowItems: an array of
            // strings, the URIs, followed by a single string.
            add.waitForFinished(20'000);
            if (add.exitCode() == 0) {
                m_ready = true;
                break;
            }
            QThread::msleep(100);
        }
    }
    ~MockFileManager()
    {
        // The mock is stopped before the bus it is connected to. Each process gets five seconds to
        // end by itself before it is killed. This happens before the members are destroyed, so the
        // log's folder is still there while the mock runs.
        for (QProcess* process : {&m_mock, &m_bus}) {
            process->terminate();
            if (!process->waitForFinished(5000)) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }

    bool ready() const { return m_ready; }
    const QString& address() const { return m_address; }
    QString log() const { return m_folder.path() + QStringLiteral("/calls.log"); }
    // Reads the whole log afresh on each call and returns an empty string while the file cannot be
    // opened, which lets a test poll it.
    QString calls() const
    {
        QFile file(log());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

private:
    TemporaryFolder m_folder;
    QProcess m_bus;
    QProcess m_mock;
    QString m_address;
    bool m_ready = false;
};

} // namespace

TEST(VossikSoftwareUpdatePane, ShowCurrentApplicationRevealsTheExecutable)
{
    MockFileManager fileManager;
    ASSERT_TRUE(fileManager.ready()) << "dbus-daemon and python3-dbusmock are needed";
    // This process has not used the session bus before; it finds the private one.
    qputenv("DBUS_SESSION_BUS_ADDRESS", fileManager.address().toUtf8());
    ASSERT_TRUE(VossikSoftwareUpdatePane::showCurrentApplication());
    // Fully encoded, so that a path with a space, for example, is looked for as %20, the form used
    // in a URI.
    const QString uri = QUrl::fromLocalFile(QCoreApplication::applicationFilePath()).toString(QUrl::FullyEncoded);
    // Another process writes the log, so the entry may turn up some time after
    // showCurrentApplication() has returned.
    EXPECT_TRUE(waitUntil([&] { return fileManager.calls().contains(QLatin1String("ShowItems")); }, std::chrono::seconds(30)));
    EXPECT_TRUE(fileManager.calls().contains(uri)) << fileManager.calls().toStdString();
}

namespace {

// Gives each test its own preferences in a temporary folder and its own service, while the fake
// site is shared by the suite. The members build on each other in order: the folder, the
// preferences stored in it, then the service using both the preferences and the site's client.
class VossikUpdateWindowTest : public ::testing::Test {
protected:
    // Has to run before a fixture object is made, because the initializer of m_service already
    // dereferences s_site.
    static void SetUpTestSuite() { s_site = new vossik::test::FakeMakerSite; }
    static void TearDownTestSuite()
    {
        delete s_site;
        s_site = nullptr;
    }

    // Sets what the next version check will receive. The site outlives a single test, so a test
    // sets its own answer before it checks. With a delay the site holds back its reply, which
    // keeps the service in its checking state long enough to inspect the views.
    void answer(const QByteArray& version, std::chrono::milliseconds delay = {})
    {
        FakeMakerResponse response = FakeMakerResponse::text(
            200, "<p><corvane><version>" + version + "</version><macpath>https://" + VossikHTTPClient::serviceHost().toUtf8()
                     + "/get/c.deb</macpath></corvane></p>",
            "text/xml");
        response.delayBeforeHead = delay;
        s_site->service().route("GET", "/postback/versioncheck.php", response);
    }

    static inline vossik::test::FakeMakerSite* s_site = nullptr;
    TemporaryFolder m_folder;
    std::shared_ptr<VossikPreferences> m_preferences =
        std::make_shared<VossikPreferences>(identifier, m_folder.path() + QStringLiteral("/config"));
    std::shared_ptr<VossikUpdateService> m_service =
        std::make_shared<VossikUpdateService>(product(), m_preferences, VossikFeedPolicy::publicApp, s_site->client());
};

} // namespace

TEST_F(VossikUpdateWindowTest, CheckingHidesAnOldUpdateAndIgnoreWritesTheVersion)
{
    answer("3.0");
    // Runs the event loop until the check has finished, so the window below is created with
    // version 3.0 already found.
    QCoro::waitFor(m_service->check(true));
    ASSERT_TRUE(waitUntil([&] { return m_service->availableUpdate().has_value(); }));

    int checks = 0;
    VossikModernUpdateWindow window(product(), m_service, [&] { ++checks; }, {});
    window.present();
    window.present();
    ASSERT_TRUE(waitUntil([&] { return window.window()->isVisible(); }));
    int shown = 0;
    // Counts visible top-level windows by object name, since a second window made by the repeated
    // present() would not be reachable through window.window().
    for (QWidget* top : QApplication::topLevelWidgets())
        shown += top->objectName() == QLatin1String("softwareUpdateWindow") && top->isVisible() ? 1 : 0;
    EXPECT_EQ(shown, 1) << "two presentations, one window";
    EXPECT_EQ(window.window()->windowTitle(), QStringLiteral("Software Update"));
    EXPECT_EQ(textOf(window.window(), QStringLiteral("headline")), QStringLiteral("Corvane 3.0 is available."));
    saveGrab(window.window(), QStringLiteral("vossik-update-window"));

    answer("3.1", std::chrono::milliseconds(1500));
    // A QCoro task starts running at once, so checking() is already true on the next line. The
    // task is kept in a variable and not awaited, because the test looks at the window while the
    // request is under way.
    [[maybe_unused]] QCoro::Task<void> running = m_service->check(true);
    ASSERT_TRUE(m_service->checking());
    window.refresh();
    EXPECT_EQ(textOf(window.window(), QStringLiteral("headline")), QString()) << "the old update is hidden while checking";
    EXPECT_EQ(textOf(window.window(), QStringLiteral("statusLine")), QStringLiteral("Checking for updates…"));
    ASSERT_TRUE(waitUntil([&] { return !m_service->checking(); }, std::chrono::seconds(30)));
    // The service has changed again, so the window is refreshed before the new headline is read.
    window.refresh();
    EXPECT_EQ(textOf(window.window(), QStringLiteral("headline")), QStringLiteral("Corvane 3.1 is available."));

    buttonOf(window.window(), QStringLiteral("ignoreButton"))->click();
    // No ignore callback is involved here: the window stores the version through the service's
    // preferences, and the test reads the key back from the same object.
    EXPECT_EQ(m_preferences->string(QStringLiteral("SoftwareUpdateIgnoreVersion"), {}), QStringLiteral("3.1"));
    EXPECT_FALSE(window.window()->isVisible());
}

TEST_F(VossikUpdateWindowTest, TheClassicViewFollowsTheService)
{
    // Shares the preferences and the site's client with the update service, so both services
    // behind the view work on the same stored settings.
    auto announcements = std::make_shared<VossikAnnouncementService>(product(), m_preferences, VossikFeedPolicy::publicApp,
                                                                     s_site->client());
    VossikUpdatesSettingsView view(m_service, announcements);
    // The view expects its caller to supply these three controls, and they are assigned before the
    // first refresh(). Being children of the view, they are deleted with it.
    view.enabled = new QCheckBox(QStringLiteral("Check for updates automatically"), &view);
    view.check = new QPushButton(QStringLiteral("Check Now"), &view);
    view.news = new QCheckBox(QStringLiteral("Show news"), &view);
    view.refresh();
    // A child of a hidden widget reports isVisible() as false, so the view has to be on screen for
    // the visibility checks below to mean anything.
    view.show();
    EXPECT_EQ(view.status()->text(), QStringLiteral("Not checked."));
    EXPECT_EQ(view.date()->text(), QStringLiteral("Never"));
    // A new QCheckBox starts unchecked, so the ticks here and on the news box come from refresh(),
    // which shows both settings as on with fresh preferences.
    EXPECT_TRUE(view.enabled->isChecked());
    EXPECT_TRUE(view.news->isChecked());
    EXPECT_TRUE(view.check->isEnabled());
    EXPECT_FALSE(view.progress()->isVisible());

    // The answer equals the installed version 2.0, so the check ends without an update. The delay
    // leaves 1.5 seconds to inspect the checking state.
    answer("2.0", std::chrono::milliseconds(1500));
    [[maybe_unused]] QCoro::Task<void> running = m_service->check(true);
    view.refresh();
    EXPECT_EQ(view.status()->text(), QStringLiteral("Checking for updates…"));
    EXPECT_FALSE(view.date()->isVisible());
    EXPECT_TRUE(view.progress()->isVisible());
    EXPECT_FALSE(view.check->isEnabled());
    saveGrab(&view, QStringLiteral("vossik-updates-settings-checking"));
    ASSERT_TRUE(waitUntil([&] { return !m_service->checking(); }, std::chrono::seconds(30)));
    view.refresh();
    EXPECT_EQ(view.status()->text(), QStringLiteral("No new software updates were available."));
    // The date text depends on when the test runs, so it is only required to differ from "Never".
    EXPECT_NE(view.date()->text(), QStringLiteral("Never"));
    EXPECT_TRUE(view.check->isEnabled());
}
