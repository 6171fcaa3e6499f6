// The Help menu, the update item, the About window and the Software Update window on the real
// model with its maker framework on the fake maker, opening pages through xdg-open with a
// recording browser: each installed document and its fallback once removed, the failure
// sentence when nothing can open a page, the update item and the maker's submenu by channel,
// and the update pane connected to the bridge (shown, not current while a check runs, Close and
// Ignore); where the About, Software Update and Settings windows open, and the program's icon in
// the update window.
#include "Corvane/maker-bridge/VossikService.h"
#include "Corvane/maker-bridge/tests/BridgeTesting.h"
#include "Corvane/model/AppModel.h"
#include "Corvane/model/tests/ModelTesting.h"
#include "Corvane/ui/shell/AboutWindow.h"
#include "Corvane/ui/shell/CorvaneApp.h"
#include "Corvane/ui/shell/CorvaneCommands.h"
#include "Corvane/ui/shell/SoftwareUpdateWindow.h"

#include "maker-framework/ui/VossikForm.h"
#include "maker-framework/ui/VossikMenuActionsHost.h"
#include "maker-framework/ui/VossikSoftwareUpdatePane.h"
#include "maker-framework/ui/tests/RecordingBrowser.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/gui/GuiTestSupport.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QColor>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace corvane::ui {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using test::fakeMaker;
using test::processEvents;

// Every window shown while it lives (popups and tooltips aside). A dialog is rejected as soon
// as the event loop runs, so that a step which opened one modally returns and can be judged.
class ShownWindows : public QObject {
public:
    // Installed on the application object, the filter sees events sent to objects throughout the
    // GUI thread, so a window counts no matter which code made it. The QApplication must exist
    // before one of these is constructed and must outlive it.
    ShownWindows() { qApp->installEventFilter(this); }
    ~ShownWindows() override { qApp->removeEventFilter(this); }
    QStringList shown;

protected:
    // An observer: it returns false on all its paths, so the watched object still receives its
    // event. Child widgets get Show events too, hence the isWindow test; without it a dialog would
    // add its labels and buttons to the list.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (event->type() != QEvent::Show || !widget || !widget->isWindow())
            return false;
        const Qt::WindowType type = widget->windowType();
        if (type == Qt::Popup || type == Qt::ToolTip)
            return false;
        // An entry is the class name, a space and the title, for example "QDialog No Browser". The
        // title is read at the moment of the Show event, so a window titled later is listed
        // without its title.
        shown << QString::fromLatin1(widget->metaObject()->className()) + u' ' + widget->windowTitle();
        // The zero timer runs out at the next turn of an event loop, including the nested loop a
        // modal exec() starts, which is how a blocked step gets to return. With the dialog as the
        // timer's context, nothing is called if the dialog is deleted first.
        if (auto* dialog = qobject_cast<QDialog*>(widget))
            QTimer::singleShot(0, dialog, &QDialog::reject);
        return false;
    }
};

// The fake maker is started once and shared by the whole suite, while the home folder, model and
// commands are new for each test, since Google Test constructs a fresh fixture every time. What a
// test changes on the fake maker therefore outlives it, unlike what it changes in the fields.
class MenuAndWindowsMakerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::startFakeMaker(); }
    static void TearDownTestSuite() { test::stopFakeMaker(); }

    void SetUp() override
    {
        // Set again before each test because tests put slow answers or an update feed on the
        // version check path. The empty product list stands for "no update", which is what a test
        // gets unless it sets its own route.
        fakeMaker().service().route("GET", test::versionCheckPath, test::FakeMakerResponse::text(200, "<products/>", "text/xml"));
        fakeMaker().service().route("GET", test::announcementPath, test::FakeMakerResponse::text(200, "<notices/>", "text/xml"));
        // Written anew for each test, so the test that deletes the documents folder takes nothing
        // from the others.
        for (const char* name : {"Help.html", "versionhistory.html", "ThirdPartyNotices.txt"})
            test::writeFile(documents() + u'/' + QLatin1String(name), "document");
    }
    void TearDown() override
    {
        // The commands were built on the model, so they go first. Tests that hand the model to a
        // CorvaneApp leave a null pointer here, and resetting that does nothing.
        commands.reset();
        model.reset();
    }

    QString documents() const { return home.path(u"documents"_s); }
    // The model of a build of this channel, version and notice, its framework on the fake maker.
    void makeModel(const QString& channel = u"retail"_s, const QString& version = u"2.4.1"_s,
                   const QString& copyright = u"Copyright \u00A9 2026 Vossik."_s)
    {
        // A test may call this several times, once per channel for instance. The old commands and
        // model are destroyed before the new ones are built, in the same order as in TearDown.
        commands.reset();
        model.reset();
        AppModel::Environment environment;
        // An empty text: a build without the entry.
        QVariantMap information{{u"CorvaneDistributionChannel"_s, channel}};
        // An empty text leaves the key out of the map instead of inserting an empty value, so the
        // configuration has to supply its own default. The About test relies on it: with no
        // version given the window says "Version 1.0.0".
        if (!version.isEmpty())
            information.insert(u"CFBundleShortVersionString"_s, version);
        if (!copyright.isEmpty())
            information.insert(u"NSHumanReadableCopyright"_s, copyright);
        VossikConfiguration configuration = VossikConfiguration::fromInformation(information);
        configuration.documentFolder = documents();
        environment.vossik.configuration = configuration;
        // Given as a function, so the fake maker's configuration is fetched when the framework
        // asks for it and not while the environment is being filled in.
        environment.vossik.httpConfiguration = [] { return fakeMaker().configuration(); };
        model = home.makeModel(std::move(environment));
        // The menu actions belong to this model's service, so the host is installed again for each
        // new model.
        vossik::vossikInstallWidgetHost(model->vossik().actions());
        // Cleared for each model, because the channel test compares the whole list with the
        // windows expected of one channel.
        opened.clear();
        // The callback just records the requested id and opens nothing. A test can thus check
        // which window an item asks for without having that window on the screen.
        commands = std::make_unique<CorvaneCommands>(*model, [this](const QString& id) { opened << id; });
    }
    // findChild searches all descendants of the Help menu, so an item in a nested menu is found by
    // name as well. The check is an EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    QAction* item(const QString& name) const
    {
        auto* found = commands->helpMenu()->findChild<QAction*>(name);
        EXPECT_TRUE(found) << name.toStdString();
        return found;
    }
    const VossikConfiguration& configuration() const { return model->vossik().configuration(); }
    // Built through QUrl so that the scheme and any escaping match the text of a file address as
    // the browser receives it; a plain path would not compare equal.
    QString document(const QString& name) const { return QUrl::fromLocalFile(documents() + u'/' + name).toString(); }

    // Members are destroyed in reverse order, so the home folder, declared first, outlives the
    // model and the commands that work in it.
    test::ModelHome home;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<CorvaneCommands> commands;
    QStringList opened;
};

TEST_F(MenuAndWindowsMakerTest, HelpItemsOpenTheInstalledDocumentsThenTheirFallbacks)
{
    makeModel();
    vossik::test::RecordingBrowser browser;
    // Returns the page that one choice opened. With two pages recorded already, before is 2, the
    // wait is for a count of 3, and the new page is at index 2. If nothing arrives, value() gives
    // an empty string, so the comparison fails cleanly instead of reading past the end.
    const auto opens = [&](const std::function<void()>& choose) {
        const qsizetype before = browser.opened().size();
        choose();
        EXPECT_TRUE(browser.waitForOpened(before + 1));
        return browser.opened().value(before);
    };
    const auto trigger = [&](const QString& name) { return opens([&] { item(name)->trigger(); }); };
    EXPECT_EQ(item(u"helpAction"_s)->text(), u"Corvane Help"_s);

    EXPECT_EQ(trigger(u"helpAction"_s), document(u"Help.html"_s));
    EXPECT_EQ(trigger(u"releaseNotesAction"_s), document(u"versionhistory.html"_s));
    EXPECT_EQ(trigger(u"acknowledgmentsAction"_s), document(u"ThirdPartyNotices.txt"_s));
    // The About window's button is the same action; twice is two openings.
    AboutWindow about(model->vossik());
    auto* acknowledgments = about.findChild<QPushButton*>(u"acknowledgmentsButton"_s);
    EXPECT_EQ(opens([&] { acknowledgments->click(); }), document(u"ThirdPartyNotices.txt"_s));
    EXPECT_EQ(opens([&] { acknowledgments->click(); }), document(u"ThirdPartyNotices.txt"_s));

    // The pages of the maker, by role.
    const QList<std::pair<QString, QUrl>> pages = {
        {u"supportAction"_s, configuration().supportURL},          {u"privacyPolicyAction"_s, configuration().privacyPolicyURL},
        {u"ffmpegSourceAction"_s, configuration().ffmpegSourceURL}, {u"websiteAction"_s, configuration().website},
        {u"accountAction"_s, configuration().accountURL},          {u"otherAppsAction"_s, configuration().productsURL},
        {u"newsSubscriptionsAction"_s, configuration().notificationsURL},
    };
    for (const auto& [name, url] : pages)
        EXPECT_EQ(trigger(name), url.toString()) << name.toStdString();

    // Removed from the installation: the online manual and the maker's website.
    QDir(documents()).removeRecursively();
    // The model, the commands and the About window are the ones used above, with nothing rebuilt
    // after the removal. So this also checks that the choice between document and fallback is made
    // when an item is triggered, not when the menu is made.
    EXPECT_EQ(trigger(u"helpAction"_s), configuration().helpURL.toString());
    EXPECT_EQ(trigger(u"releaseNotesAction"_s), configuration().website.toString());
    EXPECT_EQ(trigger(u"acknowledgmentsAction"_s), configuration().website.toString());
    EXPECT_EQ(opens([&] { acknowledgments->click(); }), configuration().website.toString());
    // Opening a fallback counts as success: the missing document must not leave the failure
    // sentence in the status message.
    EXPECT_NE(model->vossik().statusMessage(), VossikService::pageFailure);
}

// The window that says no browser could be opened, once it shows `address`.
QDialog* offeredAddress(const QString& address)
{
    QDialog* offer = nullptr;
    // The search starts from null on each pass because an offer seen earlier may have been closed
    // or deleted since. Comparing the address as well as the object name keeps an offer left from
    // another link from being taken for this one.
    const auto showing = [&] {
        offer = nullptr;
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->objectName() == u"vossikAddressOffer"_s && window->isVisible())
                offer = qobject_cast<QDialog*>(window);
        return offer && offer->findChild<QLineEdit*>(u"address"_s)->text() == address;
    };
    const bool shown = test::waitUntil([&] {
        // It looks before running any events, because under ShownWindows a dialog is rejected as
        // soon as the loop turns, and an offer already on the screen would be gone before it was
        // seen. The second look, after the events, catches an offer that appears later.
        if (showing())
            return true;
        processEvents();
        return showing();
    }, 30s);
    // The caller does not own the dialog, and it may go away once events run. Keep it in a
    // QPointer if it is needed beyond the next step.
    return shown ? offer : nullptr;
}

TEST_F(MenuAndWindowsMakerTest, NothingToOpenAPageWithSaysSoAndOffersTheAddress)
{
    makeModel();
    // Neither the desktop's opener nor xdg-open can be found.
    test::TemporaryFolder empty;
    // PATH belongs to the whole process, so its value is kept for the end of the test. The checks
    // made while it is replaced are all EXPECT, which do not leave the test early, so the line
    // that restores it is reached.
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", empty.path().toUtf8());
    const ShownWindows windows;
    const QList<std::pair<QString, QString>> links{{u"helpAction"_s, document(u"Help.html"_s)},
                                                   {u"acknowledgmentsAction"_s, document(u"ThirdPartyNotices.txt"_s)},
                                                   {u"supportAction"_s, configuration().supportURL.toString()}};
    for (const auto& [name, address] : links) {
        SCOPED_TRACE(name.toStdString());
        // Cleared before each link; otherwise the sentence left by the previous link would satisfy
        // the check even if this one reported nothing.
        model->vossik().setStatusMessage({});
        item(name)->trigger();
        // Checked straight after the trigger, with no events run between: when no opener can be
        // found, the failure must be known before the trigger returns.
        EXPECT_EQ(model->vossik().statusMessage(), VossikService::pageFailure);
        EXPECT_TRUE(offeredAddress(address));
        processEvents();
    }
    AboutWindow about(model->vossik());
    model->vossik().setStatusMessage({});
    about.findChild<QPushButton*>(u"acknowledgmentsButton"_s)->click();
    EXPECT_EQ(model->vossik().statusMessage(), VossikService::pageFailure);
    EXPECT_TRUE(offeredAddress(document(u"ThirdPartyNotices.txt"_s)));
    // Two of the maker's links ignore it.
    model->vossik().setStatusMessage({});
    item(u"otherAppsAction"_s)->trigger();
    item(u"newsSubscriptionsAction"_s)->trigger();
    EXPECT_TRUE(model->vossik().statusMessage().isEmpty());
    qputenv("PATH", path);
    // Never modal: the program goes on as it was.
    processEvents();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    // Each failed link offered its address (the offer, a dialog, is closed at once here).
    EXPECT_EQ(windows.shown, QStringList(4, u"QDialog No Browser"_s));
}

TEST_F(MenuAndWindowsMakerTest, ABrowserThatCannotBeOpenedIsToldAndTheAddressCanBeCopied)
{
    makeModel();
    // xdg-open is there but finds no browser, as on a desktop without one: it fails (3).
    test::TemporaryFolder bin;
    QFile opener(bin.path() + u"/xdg-open"_s);
    ASSERT_TRUE(opener.open(QIODevice::WriteOnly));
    // The script names its shell by full path and otherwise uses echo and exit, which the shell
    // has built in, so it runs although PATH is about to hold nothing but this folder.
    opener.write("#!/bin/sh\necho 'xdg-open: no method available for opening' >&2\nexit 3\n");
    // Closed before it is used: this writes out the buffered text, and Linux refuses to execute a
    // file that is still open for writing.
    opener.close();
    opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray path = qgetenv("PATH");
    // PATH is replaced, not extended, so an opener installed on the test machine cannot be found
    // and really open a browser.
    qputenv("PATH", bin.path().toUtf8());
    // A guard, because the ASSERTs below return from the test at once and the changed PATH would
    // otherwise stay for the tests that follow.
    const auto restore = qScopeGuard([&] { qputenv("PATH", path); });

    AboutWindow about(model->vossik());
    about.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&about));
    const QList<std::pair<std::function<void()>, QString>> links{
        {[&] { item(u"helpAction"_s)->trigger(); }, document(u"Help.html"_s)},
        {[&] { item(u"supportAction"_s)->trigger(); }, configuration().supportURL.toString()},
        {[&] { about.findChild<QPushButton*>(u"acknowledgmentsButton"_s)->click(); }, document(u"ThirdPartyNotices.txt"_s)},
    };
    for (const auto& [choose, address] : links) {
        SCOPED_TRACE(address.toStdString());
        choose();
        // There is no ShownWindows here, so the offer stays open for the steps below. The QPointer
        // turns null if the dialog is deleted on closing, which the check after Escape allows for.
        const QPointer<QDialog> offer = offeredAddress(address);
        ASSERT_TRUE(offer);
        EXPECT_EQ(offer->findChild<QLabel*>(u"message"_s)->text(),
                  u"No web browser could be opened. Copy the address and open it in a browser."_s);
        EXPECT_FALSE(offer->isModal());
        test::saveGrab(offer, u"no-browser-offer"_s);
        // Emptied first, so that the address read back can only have come from this click.
        QApplication::clipboard()->clear();
        offer->findChild<QPushButton*>(u"copyAddress"_s)->click();
        EXPECT_EQ(QApplication::clipboard()->text(), address);
        // Escape closes it, as Close does.
        offer->activateWindow();
        QTest::keyClick(offer, Qt::Key_Escape);
        processEvents();
        // Closed (and deleted once closed).
        EXPECT_TRUE(!offer || !offer->isVisible());
        // processEvents does not carry out deferred deletions, so they are sent by hand; a closed
        // offer is then gone before the next link is tried.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST_F(MenuAndWindowsMakerTest, TheUpdateItemAndTheMakerSubmenuFollowTheChannel)
{
    // One row per channel: the update item's title, the visible submenu entries with "-" for a
    // separator, the windows asked for, and the sentence shown in place of a check. An empty
    // sentence means that a real check must reach the maker. The two are independent: setapp opens
    // the window and still makes no request.
    const struct {
        QString channel;
        QString title;
        QStringList submenu;
        QStringList windows;
        QString sentence;
    } channels[] = {
        {u"retail"_s, u"Check for Updates\u2026"_s,
         {u"Vossik Website"_s, u"Vossik Account\u2026"_s, u"View Other Vossik Apps\u2026"_s, u"-"_s, u"News Subscriptions\u2026"_s},
         {u"software-update"_s}, {}},
        {u"development"_s, u"Check for Updates\u2026"_s,
         {u"Vossik Website"_s, u"Vossik Account\u2026"_s, u"View Other Vossik Apps\u2026"_s, u"-"_s, u"News Subscriptions\u2026"_s},
         {u"software-update"_s}, {}},
        {u"appstore"_s, u"Open App Store Updates\u2026"_s, {u"Vossik Website"_s, u"Vossik Account\u2026"_s}, {},
         VossikService::appStoreUpdates},
        {u"setapp"_s, u"Check for Updates\u2026"_s, {u"Vossik Website"_s, u"Vossik Account\u2026"_s}, {u"software-update"_s},
         VossikService::providerUpdates},
    };
    for (const auto& c : channels) {
        SCOPED_TRACE(c.channel.toStdString());
        makeModel(c.channel);
        vossik::test::RecordingBrowser browser;
        QStringList submenu;
        // Hidden actions are skipped, so an entry that exists but is hidden for a channel counts
        // as absent, just as the user sees it.
        for (QAction* action : commands->helpMenu()->findChild<QMenu*>(u"vossikMenu"_s)->actions())
            if (action->isVisible())
                submenu << (action->isSeparator() ? u"-"_s : action->text());
        EXPECT_EQ(submenu, c.submenu);
        QAction* update = item(u"checkForUpdatesAction"_s);
        EXPECT_EQ(update->text(), c.title);
        ASSERT_TRUE(update->isEnabled());
        // The fake maker's request count runs on across channels and tests, so the checks below
        // compare with the count before the trigger: one more for a real check, the same number
        // otherwise.
        const qsizetype requests = fakeMaker().service().requests().size();
        // A slow answer: the item is disabled while the check runs.
        auto slow = test::FakeMakerResponse::text(200, "<products/>", "text/xml");
        slow.delayBeforeHead = 400ms;
        fakeMaker().service().route("GET", test::versionCheckPath, slow);
        update->trigger();
        EXPECT_EQ(opened, c.windows) << "the window first, before the check";
        if (c.sentence.isEmpty()) {
            // First wait for the check to begin, then for it to end. Waiting for the end alone
            // could succeed before the check had started. The 400 ms answer leaves time to see the
            // state between.
            ASSERT_TRUE(test::waitUntil([&] { processEvents(); return model->vossik().isChecking(); }));
            EXPECT_FALSE(update->isEnabled());
            ASSERT_TRUE(test::waitUntil([&] { processEvents(); return !model->vossik().isChecking(); }, 30s));
            processEvents();
            EXPECT_TRUE(update->isEnabled());
            EXPECT_EQ(fakeMaker().service().requests().size(), requests + 1);
        } else {
            ASSERT_TRUE(test::waitUntil([&] { processEvents(); return model->vossik().statusMessage() == c.sentence; }));
            EXPECT_EQ(fakeMaker().service().requests().size(), requests);
        }
        if (c.channel == u"appstore"_s) {
            ASSERT_TRUE(browser.waitForOpened(1));
            EXPECT_EQ(browser.opened(), QStringList{configuration().appStoreUpdatesURL.toString()});
        }
    }
}

TEST_F(MenuAndWindowsMakerTest, AboutShowsTheVersionAndAWrappedNoticeAt380Pixels)
{
    const QString notice = u"Copyright \u00A9 2026 Vossik. All rights reserved. Corvane and the Corvane logo are trademarks "
                           "of Vossik, registered in several countries; other names belong to their owners."_s;
    makeModel(u"retail"_s, u"2.1"_s, notice);
    AboutWindow about(model->vossik());
    about.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&about));
    processEvents();
    EXPECT_EQ(about.windowTitle(), u"About Corvane"_s);
    EXPECT_EQ(about.width(), 380);
    EXPECT_EQ(about.findChild<QLabel*>(u"aboutName"_s)->text(), u"Corvane"_s);
    EXPECT_EQ(about.findChild<QLabel*>(u"aboutVersion"_s)->text(), u"Version 2.1"_s);
    EXPECT_EQ(about.findChild<QLabel*>(u"aboutDescription"_s)->text(), AboutWindow::description());
    auto* copyright = about.findChild<QLabel*>(u"aboutCopyright"_s);
    EXPECT_EQ(copyright->text(), notice);
    // As plain text the notice appears exactly as written; markup characters in it would not be
    // interpreted.
    EXPECT_EQ(copyright->textFormat(), Qt::PlainText);
    EXPECT_TRUE(copyright->alignment() & Qt::AlignHCenter);
    // Wrapped within the window: several lines, none wider than the window.
    EXPECT_GE(copyright->height(), 3 * copyright->fontMetrics().lineSpacing());
    EXPECT_LE(copyright->geometry().right(), about.width());
    test::saveGrab(&about, u"about-window"_s);

    // Without a notice or a version in the build: the maker's notice and 1.0.0.
    makeModel(u"retail"_s, QString(), QString());
    AboutWindow plain(model->vossik());
    EXPECT_EQ(plain.findChild<QLabel*>(u"aboutVersion"_s)->text(), u"Version 1.0.0"_s);
    EXPECT_EQ(plain.findChild<QLabel*>(u"aboutCopyright"_s)->text(), VossikConfiguration::fallbackCopyright);
    // This window is never shown, so its actual width has not been settled by a layout; the size
    // hint gives the width it would open with.
    EXPECT_EQ(plain.sizeHint().width(), 380);
}

TEST_F(MenuAndWindowsMakerTest, SoftwareUpdateShowsTheFoundVersionAndItsActions)
{
    // 9.1 is newer than the 2.4.1 that makeModel uses by default, so this feed yields an update in
    // place of SetUp's empty list.
    fakeMaker().service().route("GET", test::versionCheckPath, test::FakeMakerResponse::text(200, test::updateFeed("9.1"), "text/xml"));
    makeModel();
    vossik::test::RecordingBrowser browser;
    VossikService& service = model->vossik();
    auto window = std::make_unique<SoftwareUpdateWindow>(service);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    EXPECT_EQ(window->windowTitle(), u"Software Update"_s);
    test::run(service.checkForUpdates(true));
    processEvents();
    ASSERT_TRUE(service.availableUpdate());
    // A copy, because the service's update is cleared by "Later" further down, while this value is
    // still needed to ask whether it is current.
    const vossik::VossikUpdate found = *service.availableUpdate();
    auto* headline = window->pane()->findChild<QLabel*>(u"headline"_s);
    ASSERT_TRUE(headline);
    EXPECT_EQ(headline->text(), u"Corvane 9.1 is available."_s);
    EXPECT_TRUE(window->pane()->configuration().isCurrentUpdate(found));
    // The window is the pane's size.
    EXPECT_EQ(window->size(), window->pane()->size());
    test::saveGrab(window.get(), u"software-update-window"_s);

    // While a check runs, no update is current.
    auto slow = test::FakeMakerResponse::text(200, test::updateFeed("9.1"), "text/xml");
    slow.delayBeforeHead = 600ms;
    fakeMaker().service().route("GET", test::versionCheckPath, slow);
    // The check is started through the pane's own configuration and watched on the service, which
    // tests the connection between the two and not just the service.
    window->pane()->configuration().check();
    ASSERT_TRUE(test::waitUntil([&] { processEvents(); return service.isChecking(); }));
    EXPECT_FALSE(window->pane()->configuration().isCurrentUpdate(found));
    EXPECT_FALSE(window->isCurrentUpdate(found));
    ASSERT_TRUE(test::waitUntil([&] { processEvents(); return !service.isChecking() && service.availableUpdate(); }, 30s));
    processEvents();
    EXPECT_TRUE(window->pane()->configuration().isCurrentUpdate(found));

    // "Later" closes the window and clears the update; nothing is current then.
    QPointer<SoftwareUpdateWindow> closing(window.release());
    // Ownership passes from the unique_ptr to Qt: the window deletes itself on closing, and the
    // QPointer shows when that has happened. Left in the unique_ptr, it would be deleted twice.
    closing->setAttribute(Qt::WA_DeleteOnClose);
    auto* later = closing->pane()->findChild<QAbstractButton*>(u"laterButton"_s);
    ASSERT_TRUE(later);
    later->click();
    processEvents();
    EXPECT_FALSE(service.availableUpdate());
    ASSERT_TRUE(test::waitUntil([&] { processEvents(); return closing.isNull(); }));
    SoftwareUpdateWindow reopened(service);
    reopened.show();
    processEvents();
    EXPECT_EQ(reopened.pane()->findChild<QLabel*>(u"headline"_s), nullptr) << "no update until the next check finds one";
    EXPECT_FALSE(reopened.pane()->configuration().isCurrentUpdate(found));
    // Release notes: the installed version history.
    reopened.pane()->findChild<QAbstractButton*>(u"releaseNotesButton"_s)->click();
    ASSERT_TRUE(browser.waitForOpened(1));
    EXPECT_EQ(browser.opened().constLast(), document(u"versionhistory.html"_s));

    // "Ignore This Version" records it and closes.
    fakeMaker().service().route("GET", test::versionCheckPath, test::FakeMakerResponse::text(200, test::updateFeed("9.1"), "text/xml"));
    // "Later" only cleared the update, so the same 9.1 is found again here. After "Ignore This
    // Version" the feed is unchanged, so the empty result of the last check comes from the
    // recorded choice and not from a different answer.
    test::run(service.checkForUpdates(true));
    processEvents();
    ASSERT_TRUE(service.availableUpdate());
    auto* ignore = reopened.pane()->findChild<QAbstractButton*>(u"ignoreButton"_s);
    ASSERT_TRUE(ignore);
    ignore->click();
    processEvents();
    EXPECT_FALSE(service.availableUpdate());
    EXPECT_FALSE(reopened.isVisible());
    test::run(service.checkForUpdates(false));
    processEvents();
    EXPECT_FALSE(service.availableUpdate()) << "an ignored version is not offered again";
}

TEST_F(MenuAndWindowsMakerTest, EscapeAndCtrlWCloseTheProgramsWindows)
{
    makeModel();
    commands.reset();
    // Taken before the model is moved. The move passes on the pointer and leaves the model where
    // it is in memory, so this reference stays valid while the app holds the model.
    vossik::VossikMenuActions& actions = model->vossik().actions();
    CorvaneApp app(std::move(model));
    app.openWindow(u"main"_s);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.mainWindow()));
    const auto open = [&](const QString& id) -> QWidget* {
        // The log window belongs to the framework's menu actions and not to the app, so it is
        // opened and looked up by another route than the three windows below.
        if (id == u"debug-log"_s) {
            actions.showDebugLog();
            return vossik::vossikWindowOf(actions.logWindow());
        }
        app.openWindow(id);
        return id == u"about"_s             ? static_cast<QWidget*>(app.aboutWindow())
               : id == u"software-update"_s ? static_cast<QWidget*>(app.softwareUpdateWindow())
                                            : app.settingsWindow();
    };
    const QList<std::pair<Qt::Key, Qt::KeyboardModifiers>> keys{{Qt::Key_Escape, Qt::NoModifier},
                                                                {Qt::Key_W, Qt::ControlModifier}};
    // Four windows with two keys each make eight rounds, and each round opens its window again, so
    // one key's result does not depend on the other's.
    for (const QString& id : {u"settings"_s, u"about"_s, u"software-update"_s, u"debug-log"_s}) {
        for (const auto& [key, modifiers] : keys) {
            SCOPED_TRACE(id.toStdString() + (key == Qt::Key_Escape ? " Escape" : " Ctrl+W"));
            QPointer<QWidget> window = open(id);
            ASSERT_TRUE(window);
            ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
            window->activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(window));
            // Typed where the keyboard focus is, as a person types.
            QWidget* focus = window->focusWidget() ? window->focusWidget() : window.data();
            QTest::keyClick(focus, key, modifiers);
            processEvents();
            EXPECT_TRUE(!window || !window->isVisible());
            // If the key did not close the window, it is closed here so that a failed round does
            // not hand an open window to the next.
            if (window)
                window->close();
            processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
}

TEST_F(MenuAndWindowsMakerTest, AboutUpdateAndSettingsOpenCentredOnTheMainWindowAndOnTheScreen)
{
    makeModel();
    commands.reset();
    CorvaneApp app(std::move(model));
    app.openWindow(u"main"_s);
    QPointer<MainWindow> main = app.mainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main));
    const QRect area = main->screen()->availableGeometry();
    const auto open = [&](const QString& id) -> QWidget* {
        app.openWindow(id);
        QWidget* window = id == u"about"_s ? static_cast<QWidget*>(app.aboutWindow())
                        : id == u"software-update"_s ? static_cast<QWidget*>(app.softwareUpdateWindow())
                                                     : app.settingsWindow();
        EXPECT_TRUE(window && QTest::qWaitForWindowExposed(window)) << id.toStdString();
        return window;
    };
    // Deferred deletions are carried out at once, so a window that deletes itself on closing is
    // gone before the same id is opened again at another position.
    const auto closeWindow = [](QWidget* window) {
        window->close();
        processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };
    // Centred on `centre`, moved no more than it takes to be wholly on the screen's free area.
    const auto expectPlaced = [&](const QWidget* window, QPoint centre) {
        const QRect frame = window->frameGeometry();
        EXPECT_TRUE(area.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
        const QPoint wanted = centre - QPoint(frame.width() / 2, frame.height() / 2);
        // The wanted corner is held within the free area. The 1 is added because QRect's right()
        // is left + width - 1: on an area from 0 to 1279, a frame 400 wide may start at 880 at
        // most. clamp needs its lower bound not to exceed the upper, so the frame must fit the
        // area.
        const QPoint expected(std::clamp(wanted.x(), area.left(), area.right() + 1 - frame.width()),
                              std::clamp(wanted.y(), area.top(), area.bottom() + 1 - frame.height()));
        // Without a window to learn the frame from, the placing cannot know the frame's border.
        EXPECT_LE((frame.topLeft() - expected).manhattanLength(), 4)
            << frame.x() << "," << frame.y() << " for " << expected.x() << "," << expected.y();
    };
    const QStringList windows {u"about"_s, u"software-update"_s, u"settings"_s};
    // The main window at the screen's top left, then hanging over its bottom right corner.
    for (const QPoint at : {area.topLeft(), area.center()}) {
        main->move(at);
        processEvents();
        for (const QString& id : windows) {
            SCOPED_TRACE(id.toStdString());
            QWidget* window = open(id);
            ASSERT_TRUE(window);
            // The centre is read from the main window's actual frame after the move, not worked
            // out from the requested position, since a window manager may place the window
            // elsewhere.
            expectPlaced(window, main->frameGeometry().center());
            closeWindow(window);
        }
    }
    // With the main window closed: the screen's centre.
    main->close();
    processEvents();
    for (const QString& id : windows) {
        SCOPED_TRACE(id.toStdString());
        QWidget* window = open(id);
        ASSERT_TRUE(window);
        expectPlaced(window, area.center());
        if (id == u"software-update"_s) {
            // The program's icon is drawn where it belongs, not a blank.
            auto* icon = window->findChild<QLabel*>(u"programIcon"_s);
            ASSERT_TRUE(icon);
            const QImage drawn = icon->grab().toImage();
            int coloured = 0;
            // Counts clearly coloured pixels: saturation runs from 0 to 255, and a blank or grey
            // area has 0 or close to it. More than a quarter must qualify, so a 64 by 64 picture
            // needs over 1024 of its 4096. Using the picture's own size keeps the share right on
            // scaled displays.
            for (int y = 0; y < drawn.height(); ++y)
                for (int x = 0; x < drawn.width(); ++x)
                    coloured += QColor(drawn.pixel(x, y)).hsvSaturation() > 60 ? 1 : 0;
            EXPECT_GT(coloured, drawn.width() * drawn.height() / 4);
            test::saveGrab(window, u"software-update-window-icon"_s);
        }
        closeWindow(window);
    }
}

} // namespace
} // namespace corvane::ui
