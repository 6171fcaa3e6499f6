/*
 * Drives the settings pane and its host views as a user would and compares what they show with the
 * preferences and services behind them. A test makes the actions first, builds a pane on them,
 * clicks controls found by object name and lets events run, because the pane redraws itself after
 * a change. Controls are therefore looked up afresh after a click instead of being kept in a
 * variable. The tests cover the sections by channel, a running update check, failed saves, a pane
 * left without its actions, and the host and classic views.
 */
#include "maker-framework/VossikAnnouncementService.h"
#include "maker-framework/VossikMenuActions.h"
#include "maker-framework/VossikPreferences.h"
#include "maker-framework/VossikSettingsModel.h"
#include "maker-framework/VossikUpdateService.h"
#include "maker-framework/VossikUsageReporting.h"
#include "maker-framework/ui/VossikSettingsPanes.h"
#include "maker-framework/ui/VossikUpdateWindows.h"
#include "maker-framework/ui/tests/MakerActionsFixture.h"
#include "maker-framework/tests/TestHelpers.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/gui/GuiTestSupport.h"

#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace vossik;
using namespace vossik::test;
using namespace Qt::Literals::StringLiterals;
using corvane::test::processEvents;
using corvane::test::saveGrab;
using corvane::test::waitUntil;

namespace {

// The shown control of that name (a redrawn pane's old controls wait hidden for deletion).
template <typename T>
T* shown(QWidget* root, const QString& name)
{
    // isVisibleTo(root) asks whether the control would be seen if root were on screen, so the
    // result does not depend on the root's own window being shown.
    for (T* item : root->findChildren<T*>(name))
        if (item->isVisibleTo(root))
            return item;
    return nullptr;
}

// A missing label gives a null string, which compares equal to an empty one. Where a label must be
// absent, the tests compare shown() with nullptr instead.
QString textOf(QWidget* root, const QString& name)
{
    auto* label = shown<QLabel>(root, name);
    return label ? label->text() : QString();
}

class VossikSettingsPaneTest : public MakerActionsFixture {
protected:
    // Refuses writes for the rest of the test unless the hook is cleared. The test that calls this
    // empties the domain's after-write hook before the step that needs a save to succeed.
    void breakWrites() { test::refuseWrites(*m_preferences); }
};

} // namespace

TEST_F(VossikSettingsPaneTest, SectionsByChannelAndConfiguration)
{
    const QString announcements = u"Show Vossik announcements"_s;
    const QString withRecommendations = u"Show Vossik news and app recommendations"_s;
    // The longer news label needs both the allows flag and the second value of the configuration.
    // The row retail-announcements has the first false and retail-not-shown the second, and both
    // expect the plain announcements label. In the appstore and setapp rows both are true, yet the
    // channel leaves no news section at all.
    const struct {
        const char* shot;
        QString channel;
        bool allows;
        VossikSettingsConfiguration configuration;
        QString updatesText; // the text in place of the switch, when there is one
        QString newsLabel;   // empty: no news section
        QString newsTip;
        bool consent;
    } rows[] = {
        {"retail-announcements", u"retail"_s, false, {u"We send nothing about your media."_s, true}, {}, announcements,
         u"Choose whether to show Vossik announcements."_s, true},
        {"retail-recommendations", u"retail"_s, true, {{}, true}, {}, withRecommendations,
         u"Choose whether to show Vossik announcements and recommendations."_s, true},
        {"retail-not-shown", u"retail"_s, true, {{}, false}, {}, announcements, u"Choose whether to show Vossik announcements."_s, true},
        {"development", u"development"_s, true, {{}, true}, {}, withRecommendations,
         u"Choose whether to show Vossik announcements and recommendations."_s, false},
        {"appstore", u"appstore"_s, true, {{}, true}, u"Updates are managed by the Mac App Store."_s, {}, {}, true},
        {"setapp", u"setapp"_s, true, {u"Summary"_s, true}, u"Updates are managed by this edition\u2019s provider."_s, {}, {}, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.shot);
        // Declared before the pane, so the pane is destroyed first at the end of each row and does
        // not outlive the actions it refers to.
        auto actions = makeActions(r.channel, r.allows);
        VossikSettingsPane pane(*actions, r.configuration);
        pane.resize(560, 480);
        pane.show();
        processEvents();
        EXPECT_EQ(textOf(&pane, u"installedVersion"_s), u"2.0"_s);
        // An empty updatesText means the product looks after its own updates: the switch and the
        // last check must show. Otherwise both must be absent and the managed text stands in their
        // place.
        const bool vossik = r.updatesText.isEmpty();
        EXPECT_EQ(shown<QCheckBox>(&pane, u"automaticUpdates"_s) != nullptr, vossik);
        EXPECT_EQ(shown<QLabel>(&pane, u"lastChecked"_s) != nullptr, vossik);
        if (vossik) {
            EXPECT_EQ(textOf(&pane, u"lastChecked"_s), u"Never"_s);
            EXPECT_EQ(textOf(&pane, u"updateMessage"_s), u"Not checked."_s);
        } else {
            EXPECT_EQ(textOf(&pane, u"updatesManaged"_s), r.updatesText);
        }
        // Narrower than the managed text: setapp has such a text too, but no button to the App
        // Store.
        EXPECT_EQ(shown<QPushButton>(&pane, u"openAppStoreUpdates"_s) != nullptr, r.channel == u"appstore"_s);
        auto* news = shown<QCheckBox>(&pane, u"announcements"_s);
        // Fatal on a mismatch, so a row that expects a news section cannot skip the checks below
        // because the switch is missing.
        ASSERT_EQ(news != nullptr, !r.newsLabel.isEmpty());
        if (news) {
            EXPECT_EQ(news->text(), r.newsLabel);
            EXPECT_EQ(news->toolTip(), r.newsTip);
            EXPECT_TRUE(news->isChecked());
        }
        // Of these rows only development goes without the consent switch. Where it exists it
        // starts unchecked, as reporting needs an explicit yes.
        EXPECT_EQ(shown<QCheckBox>(&pane, u"usageSwitch"_s) != nullptr, r.consent);
        if (r.consent) {
            EXPECT_FALSE(shown<QCheckBox>(&pane, u"usageSwitch"_s)->isChecked());
            EXPECT_TRUE(textOf(&pane, u"usageDisclosure"_s).endsWith(u" Documents, locations, and passwords are excluded."_s));
        }
        // The details only with a summary, collapsed at first; the policy link always.
        auto* details = shown<QToolButton>(&pane, u"privacyDetails"_s);
        EXPECT_EQ(details != nullptr, !r.configuration.privacySummary.isEmpty());
        if (details) {
            EXPECT_EQ(shown<QLabel>(&pane, u"privacySummary"_s), nullptr);
            // No events are processed between the click and the lookup, so the summary has to
            // appear within the click itself.
            details->click();
            EXPECT_EQ(textOf(&pane, u"privacySummary"_s), r.configuration.privacySummary);
        }
        EXPECT_NE(shown<QPushButton>(&pane, u"privacyPolicy"_s), nullptr);
        EXPECT_EQ(shown<QLabel>(&pane, u"preferenceError"_s), nullptr);
        EXPECT_FALSE(saveGrab(&pane, u"vossik-settings-pane-"_s + QString::fromLatin1(r.shot)).isEmpty());
    }
}

TEST_F(VossikSettingsPaneTest, ACheckInProgressAndTheCheckAction)
{
    auto actions = makeActions();
    int ownChecks = 0;
    // The third argument replaces the update check behind the button. The counter shows that it
    // ran once, and versionChecks() that no request was made besides.
    VossikSettingsPane own(*actions, {}, [&] { ++ownChecks; });
    own.show();
    processEvents();
    QTest::mouseClick(shown<QPushButton>(&own, u"checkForUpdates"_s), Qt::LeftButton);
    processEvents();
    EXPECT_EQ(ownChecks, 1);
    EXPECT_EQ(versionChecks(), 0) << "the actions' own check is not run";

    // Without a check action the actions check; while it runs the row shows it.
    answerFeed("<products/>");
    // A first check against an empty product list leaves a failure message behind. The second
    // check below needs it: while that one runs, the earlier message must move to the tooltip.
    QCoro::waitFor(actions->updates()->check(true));
    // The delay of 1.5 seconds holds the second check open long enough to look at the row and grab
    // it. With an instant answer the progress bar could be gone before it is seen.
    answerFeed(feed("2.0"), std::chrono::milliseconds(1'500));
    VossikSettingsPane pane(*actions, {u"Summary"_s, false});
    pane.resize(560, 480);
    pane.show();
    processEvents();
    QTest::mouseClick(shown<QPushButton>(&pane, u"checkForUpdates"_s), Qt::LeftButton);
    // Waits for the bar instead of processing events once, since the check may take more than one
    // turn of the event loop to show.
    ASSERT_TRUE(waitUntil([&] { return shown<QProgressBar>(&pane, u"checkProgress"_s) != nullptr; }));
    const QString last = u"This product was not found unambiguously in the software update feed."_s;
    EXPECT_EQ(textOf(&pane, u"updateMessage"_s), u"Checking for updates…"_s);
    EXPECT_TRUE(shown<QLabel>(&pane, u"updateMessage"_s)->toolTip().contains(last));
    EXPECT_FALSE(shown<QPushButton>(&pane, u"checkForUpdates"_s)->isEnabled());
    EXPECT_FALSE(saveGrab(&pane, u"vossik-settings-pane-checking"_s).isEmpty());
    ASSERT_TRUE(waitUntil([&] { return !actions->updates()->checking(); }, std::chrono::seconds(30)));
    processEvents();
    // The feed offers 2.0, the same version the pane shows as installed, so the check succeeds
    // without finding anything newer.
    EXPECT_EQ(textOf(&pane, u"updateMessage"_s), u"No new software updates were available."_s);
    EXPECT_TRUE(shown<QPushButton>(&pane, u"checkForUpdates"_s)->isEnabled());
    EXPECT_NE(textOf(&pane, u"lastChecked"_s), u"Never"_s);
    // The check may have opened a window of its own. It is closed here, before the actions go out
    // of scope.
    if (QWidget* window = updateWindowOf(*actions))
        window->close();
}

TEST_F(VossikSettingsPaneTest, SwitchesAndConsentWithTheirFailures)
{
    auto actions = makeActions();
    VossikSettingsPane pane(*actions, {u"Summary"_s, true});
    pane.resize(560, 480);
    pane.show();
    processEvents();

    // The switch starts checked, so one click turns it off: false is stored, and the redrawn
    // switch must agree with the stored value.
    shown<QCheckBox>(&pane, u"automaticUpdates"_s)->click();
    processEvents();
    EXPECT_EQ(m_preferences->object(VossikUpdateService::automaticChecksKey), QVariant(false));
    EXPECT_FALSE(shown<QCheckBox>(&pane, u"automaticUpdates"_s)->isChecked());
    shown<QCheckBox>(&pane, u"usageSwitch"_s)->click();
    processEvents();
    EXPECT_TRUE(actions->usageReporting()->isEnabled());
    EXPECT_TRUE(shown<QCheckBox>(&pane, u"usageSwitch"_s)->isChecked());
    EXPECT_EQ(shown<QLabel>(&pane, u"usageSaveFailed"_s), nullptr);

    // Failed writes: the news switch shows the model's sentence and springs back; the consent
    // shows its red line and reporting stays off.
    breakWrites();
    // The click unchecks the box at once, but the write is refused. The box found after the events
    // must be checked again, because it follows the stored value and not the click.
    shown<QCheckBox>(&pane, u"announcements"_s)->click();
    processEvents();
    EXPECT_EQ(textOf(&pane, u"preferenceError"_s), VossikSettingsModel::announcementSaveFailure);
    EXPECT_TRUE(shown<QCheckBox>(&pane, u"announcements"_s)->isChecked());
    shown<QCheckBox>(&pane, u"usageSwitch"_s)->click();
    processEvents();
    // Ends the refusal. The expectations that follow read what the pane already shows, while the
    // click on the update switch further down needs its write to go through.
    m_preferences->domain()->setAfterWriteHook({});
    EXPECT_EQ(textOf(&pane, u"usageSaveFailed"_s), VossikUsageReportingControl::saveFailedText);
    EXPECT_FALSE(shown<QCheckBox>(&pane, u"usageSwitch"_s)->isChecked());
    EXPECT_FALSE(actions->usageReporting()->isEnabled());
    EXPECT_FALSE(saveGrab(&pane, u"vossik-settings-pane-failures"_s).isEmpty());

    // A later success removes the model's sentence; the consent's line stays through the
    // redraw, as reporting stays stopped.
    shown<QCheckBox>(&pane, u"automaticUpdates"_s)->click();
    // The switch was turned off earlier in this test, so this click turns it on again. Only the
    // fact that the save succeeds matters here.
    processEvents();
    EXPECT_EQ(shown<QLabel>(&pane, u"preferenceError"_s), nullptr);
    EXPECT_EQ(textOf(&pane, u"usageSaveFailed"_s), VossikUsageReportingControl::saveFailedText);
    EXPECT_FALSE(actions->usageReporting()->isEnabled());
}

TEST_F(VossikSettingsPaneTest, APaneThatOutlivesItsActionsDoesNothingWhenClicked)
{
    // Touching what is gone passes unseen in a normal build: the proof is scripts/sanitize.sh.
    auto actions = makeActions();
    VossikSettingsPane pane(*actions, {u"Summary"_s, true});
    pane.resize(560, 480);
    pane.show();
    processEvents();
    ASSERT_NE(shown<QCheckBox>(&pane, u"automaticUpdates"_s), nullptr);
    // Both stored values are noted while the actions still exist. The clicks come after the
    // actions are gone, so any difference later would mean that a click still reached the
    // preferences.
    const QVariant automatic = m_preferences->object(VossikUpdateService::automaticChecksKey);
    const QVariant news = m_preferences->object(VossikAnnouncementService::checksDisabledKey);

    // The actions and their settings model go; the pane's switches stay on screen.
    actions.reset();
    // Lets whatever the teardown queued run before the clicks, so they meet the pane in its
    // settled state.
    processEvents();
    shown<QCheckBox>(&pane, u"automaticUpdates"_s)->click();
    shown<QCheckBox>(&pane, u"announcements"_s)->click();
    processEvents();
    EXPECT_EQ(m_preferences->object(VossikUpdateService::automaticChecksKey), automatic);
    EXPECT_EQ(m_preferences->object(VossikAnnouncementService::checksDisabledKey), news);
}

TEST_F(VossikSettingsPaneTest, HostViewsFactoriesAndClassicViews)
{
    auto actions = makeActions();
    // The views are created as plain pointers in the table, and each turn of the loop takes one
    // into a unique_ptr. They are thus gone before the actions they were made from.
    const struct {
        const char* shot;
        VossikSettingsHostView* view;
        int height;
    } views[] = {
        {"updates", vossikMakeUpdatesSettingsView(*actions, {u"Summary"_s, true}), 480},
        {"debug", vossikMakeDebugSettingsView(*actions), 160},
        {"tall-content", new VossikSettingsHostView(new QLabel(u"tall"_s), 40), 40},
    };
    for (const auto& v : views) {
        SCOPED_TRACE(v.shot);
        std::unique_ptr<VossikSettingsHostView> owned(v.view);
        // Applies to the tall-content row, whose label then asks for 400 pixels while the view was
        // created with 40. The size hint must stay 560 by 40, so the content cannot stretch the
        // host.
        if (auto* label = qobject_cast<QLabel*>(v.view->content()))
            label->setMinimumHeight(400); // content that wants more than the view reports
        EXPECT_EQ(v.view->sizeHint(), QSize(560, v.height));
        EXPECT_EQ(v.view->preferredHeight(), v.height);
        v.view->show();
        processEvents();
        // Asked again after showing, because laying out the content must not change the reported
        // size.
        EXPECT_EQ(v.view->sizeHint(), QSize(560, v.height));
        EXPECT_FALSE(saveGrab(v.view, u"vossik-settings-host-"_s + QString::fromLatin1(v.shot)).isEmpty());
    }
    // The controllers have to report the same sizes as the views made directly above: 480 high for
    // updates and 160 for debug.
    const auto updates = vossikMakeUpdatesSettingsViewController(*actions, {});
    EXPECT_EQ(updates->preferredContentSize(), QSize(560, 480));
    const auto debug = vossikMakeDebugSettingsViewController(*actions);
    EXPECT_EQ(debug->preferredContentSize(), QSize(560, 160));
    debug->view()->show();
    processEvents();
    // The log window is expected right after the click, without processing events in between.
    QTest::mouseClick(shown<QPushButton>(debug->view(), u"showDebugLog"_s), Qt::LeftButton);
    ASSERT_NE(actions->logWindow(), nullptr);
    QWidget* log = vossikWindowOf(actions->logWindow());
    EXPECT_TRUE(log->isVisible());
    log->close();

    // A classic view registered with the actions follows every settings refresh until it goes.
    auto* classic = new VossikUpdatesSettingsView(actions->updates(), actions->announcements());
    // Registration does not hand over the view: the test keeps the pointer and deletes it itself
    // below.
    vossikRegisterSettingsView(*actions, classic);
    classic->refresh();
    EXPECT_EQ(classic->date()->text(), u"Never"_s);
    // Writing the date does not update the label by itself as far as this test is concerned: the
    // refresh of the actions that follows is what must carry it to the registered view.
    ASSERT_TRUE(m_preferences->set(VossikUpdateService::lastCheckKey, QDateTime::currentDateTimeUtc()));
    actions->refreshSettings();
    EXPECT_NE(classic->date()->text(), u"Never"_s);
    // Deleting the view has to end its registration. The refresh after it has no expectation of
    // its own: it must simply not touch the deleted view.
    delete classic;
    actions->refreshSettings();
}
