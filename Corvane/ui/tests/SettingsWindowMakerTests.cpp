// The Settings window on the real model with its maker framework on the fake maker: the stored
// pane, each pane's controls against the model (keep-awake, the network-address binding and
// its gate, the storage figures and warning, the clearing buttons and the Continue Watching
// confirmation) and the Updates pane's privacy summary and check by channel.
#include "Corvane/maker-bridge/VossikService.h"
#include "Corvane/maker-bridge/tests/BridgeTesting.h"
#include "Corvane/model/AppModel.h"
#include "Corvane/model/tests/ModelTesting.h"
#include "Corvane/ui/kit/ByteCount.h"
#include "Corvane/ui/settings/SettingsWindow.h"
#include "Corvane/ui/shell/CorvaneApp.h"
#include "Corvane/ui/shell/CorvaneCommands.h"

#include "maker-framework/ui/VossikMenuActionsHost.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/gui/GuiTestSupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

namespace corvane::ui {
namespace {

using namespace Qt::Literals::StringLiterals;
using test::fakeMaker;
using test::processEvents;

// Each test builds its own model and window, while the fake maker is shared by the suite. A test
// calls makeModel first and open after it, because open hands the window a reference to the model.
class SettingsWindowMakerTest : public ::testing::Test {
protected:
    // Runs once for the suite, before its first test. The fake keeps running between tests, so
    // SetUp lays its routes again for each of them.
    static void SetUpTestSuite() { test::startFakeMaker(); }
    static void TearDownTestSuite() { test::stopFakeMaker(); }

    void SetUp() override
    {
        // Both routes answer 200 with an empty root element, so a version check or an announcement
        // request gets well-formed XML that lists nothing. They are in place before a test makes a
        // model that could ask for them.
        fakeMaker().service().route("GET", test::versionCheckPath, test::FakeMakerResponse::text(200, "<products/>", "text/xml"));
        fakeMaker().service().route("GET", test::announcementPath, test::FakeMakerResponse::text(200, "<notices/>", "text/xml"));
    }
    void TearDown() override
    {
        // The window was built on a reference to the model, so it has to go first. In a test that
        // moved the model away both pointers are null and the resets do nothing.
        window.reset();
        model.reset();
    }

    // Makes a model for the given channel over the fixture's one home. A second call in the same
    // test therefore starts from what the model before it saved, which the Continue Watching test
    // relies on.
    void makeModel(const QString& channel = u"retail"_s)
    {
        // The earlier window goes before the model it refers to, and that model goes before the
        // next is made, so two models never work on the same home at once.
        window.reset();
        model.reset();
        AppModel::Environment environment;
        environment.vossik.configuration = VossikConfiguration::fromInformation({{u"CorvaneDistributionChannel"_s, channel}});
        // Given as a function, so the fake's configuration is fetched when the model's side asks
        // for it and not while the environment is put together.
        environment.vossik.httpConfiguration = [] { return fakeMaker().configuration(); };
        model = home.makeModel(std::move(environment));
        // The widget host is installed on the actions of this very model, so it has to be done
        // again for each model made.
        vossik::vossikInstallWidgetHost(model->vossik().actions());
    }
    // Builds a fresh window without showing it; tests that measure places or sizes call show()
    // themselves. An earlier window is destroyed only after the new one is constructed, so any
    // check that needs the old one gone cannot rely on this call.
    SettingsWindow& open()
    {
        opened.clear();
        // Requests to open another window are recorded by id and nothing is opened, so a test can
        // check what was asked for. The lambda holds the fixture, which outlives the window.
        window = std::make_unique<SettingsWindow>(*model, [this](const QString& id) { opened << id; });
        return *window;
    }
    // A missing child is reported by name, yet the null is still returned: an ASSERT cannot be
    // used in a function that returns a value. Callers that use the result directly depend on the
    // name being right.
    template <typename T = QWidget>
    T* find(const QString& name) const
    {
        auto* found = window->findChild<T*>(name);
        EXPECT_TRUE(found) << name.toStdString();
        return found;
    }
    // Asks whether the widget would be visible if the window were, so it works on a window that
    // was never shown. A widget on a tab page that is not current counts as hidden, which is why
    // the storage tests select their tab first.
    bool shown(const QString& name) const { return find(name)->isVisibleTo(window.get()); }
    // Looked up afresh on each call, since the question is made on demand. Null means that none
    // exists at the moment.
    QMessageBox* alert() const { return window->findChild<QMessageBox*>(u"clearContinueWatchingAlert"_s); }

    // Declared first so that it is destroyed last, after the model that was made from it.
    test::ModelHome home;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<SettingsWindow> window;
    QStringList opened;
};

TEST_F(SettingsWindowMakerTest, FileSettingsOpensTheOneSettingsWindow)
{
    makeModel();
    // The app takes the model over, so the fixture's own pointer is null from here on. The app is
    // local and is destroyed, with its windows, before TearDown runs.
    CorvaneApp app(std::move(model));
    auto* item = app.commands().fileMenu()->findChild<QAction*>(u"settingsAction"_s);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->text(), u"Settings\u2026"_s);
    EXPECT_EQ(item->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    item->trigger();
    // A QPointer turns null when the window is destroyed, which the check after closing needs; a
    // plain pointer would be left dangling.
    QPointer<SettingsWindow> settings = app.settingsWindow();
    ASSERT_TRUE(settings);
    EXPECT_TRUE(settings->isVisible());
    EXPECT_EQ(settings->size(), QSize(580, 535));
    // Its shortcut works there too, and brings back the same window.
    EXPECT_TRUE(settings->actions().contains(item));
    item->trigger();
    EXPECT_EQ(app.settingsWindow(), settings);
    // Closed, it is made anew.
    settings->close();
    processEvents();
    // Qt's processEvents leaves deferred deletions waiting when called from the same loop level,
    // so they are delivered explicitly. Without this the closed window would still exist at the
    // next check.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(settings);
    item->trigger();
    EXPECT_TRUE(app.settingsWindow() && app.settingsWindow()->isVisible());
}

TEST_F(SettingsWindowMakerTest, TheStoredPaneOpensAndEachChoiceIsKeptAndTitlesTheWindow)
{
    makeModel();
    // Pairs of stored value and expected title. The match is exact: "sharing" opens Sharing, but
    // "Sharing" falls back to General. So does "updates", because the Updates pane is stored as
    // "vossik".
    const std::pair<std::optional<QString>, QString> cases[] = {
        {std::nullopt, u"General"_s},   {u"sharing"_s, u"Sharing"_s}, {u"storage"_s, u"Storage"_s},
        {u"vossik"_s, u"Updates"_s},    {u"Sharing"_s, u"General"_s}, {u"updates"_s, u"General"_s},
        {u""_s, u"General"_s},
    };
    for (const auto& [stored, title] : cases) {
        SCOPED_TRACE(stored.value_or(u"(absent)"_s).toStdString());
        if (stored)
            model->defaults().set(SettingsWindow::paneKey, *stored);
        else
            model->defaults().remove(SettingsWindow::paneKey);
        // The stored pane is read as the window is built, so each case needs a new one after the
        // default was set or removed.
        open();
        EXPECT_EQ(window->windowTitle(), title);
        EXPECT_EQ(find<QTabWidget>(u"settingsTabs"_s)->tabText(find<QTabWidget>(u"settingsTabs"_s)->currentIndex()), title);
    }
    EXPECT_EQ(window->size(), QSize(580, 535));
    auto* tabs = find<QTabWidget>(u"settingsTabs"_s);
    // Choosing a tab stores its key at once, with no events processed in between. Index 3 stores
    // "vossik" and index 2 then replaces it with "storage", which the window opened last starts
    // on.
    tabs->setCurrentIndex(3);
    EXPECT_EQ(window->windowTitle(), u"Updates"_s);
    EXPECT_EQ(model->defaults().string(SettingsWindow::paneKey), u"vossik"_s);
    tabs->setCurrentIndex(2);
    EXPECT_EQ(model->defaults().string(SettingsWindow::paneKey), u"storage"_s);
    open();
    EXPECT_EQ(window->windowTitle(), u"Storage"_s);
}

// Every pane, the maker's Updates pane included, starts its first group at the same margins.
TEST_F(SettingsWindowMakerTest, EveryPaneHasTheSameMargins)
{
    makeModel();
    open().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    auto* tabs = find<QTabWidget>(u"settingsTabs"_s);
    // Holds the place found on the previous pane. The first pane is compared with itself, and each
    // later one with its predecessor, so a chain of equal places means that all of them agree.
    std::optional<QPoint> first;
    for (int index = 0; index < tabs->count(); ++index) {
        SCOPED_TRACE(tabs->tabText(index).toStdString());
        tabs->setCurrentIndex(index);
        processEvents();
        QGroupBox* group = nullptr;
        // findChildren follows the object tree and not the layout, so the topmost visible group is
        // picked by its y. Places are mapped to the tab widget, the frame that all the pages
        // share.
        for (QGroupBox* candidate : tabs->currentWidget()->findChildren<QGroupBox*>())
            if (candidate->isVisible() && (!group || candidate->mapTo(tabs, QPoint()).y() < group->mapTo(tabs, QPoint()).y()))
                group = candidate;
        ASSERT_TRUE(group);
        const QPoint place = group->mapTo(tabs, QPoint(0, 0));
        EXPECT_EQ(place, first.value_or(place));
        first = place;
        test::saveGrab(window.get(), u"Settings.pane-"_s + tabs->tabText(index));
    }
}

// A link-local IPv6 address with its zone is the longest title the interface picker shows: it
// is drawn whole.
TEST_F(SettingsWindowMakerTest, TheInterfacePickerShowsAnIPv6AddressWhole)
{
    makeModel();
    model->defaults().set(SettingsWindow::paneKey, u"sharing"_s);
    model->setInterfaces({{u"enp0s31f6"_s, u"fe80::bcb0:4cff:fe12:3456%enp0s31f6"_s}, {u"wlan0"_s, u"192.168.1.21"_s}});
    open().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    processEvents();
    auto* picker = find<QComboBox>(u"networkInterfacePicker"_s);
    ASSERT_EQ(picker->count(), 2);
    // setCurrentIndex changes what the picker displays but does not emit activated, the signal Qt
    // keeps for a choice made by the user.
    picker->setCurrentIndex(0);
    processEvents();
    EXPECT_TRUE(picker->currentText().contains(u"fe80::bcb0:4cff:fe12:3456%enp0s31f6"_s)) << picker->currentText().toStdString();
    // Two sides of the same rule: the picker is at least as wide as its size hint, and its right
    // edge, in window coordinates, does not pass the window's width.
    EXPECT_GE(picker->width(), picker->sizeHint().width()) << picker->currentText().toStdString();
    EXPECT_LE(picker->mapTo(window.get(), QPoint(picker->width(), 0)).x(), window->size().width());
    test::saveGrab(window.get(), u"Settings.interface-picker-ipv6"_s);
}

TEST_F(SettingsWindowMakerTest, TheKeepAwakeSwitchAndTheModelFollowEachOther)
{
    makeModel();
    open();
    auto* keepAwake = find<QCheckBox>(u"keepAwakeSwitch"_s);
    EXPECT_EQ(keepAwake->text(), u"Keep this computer awake while sharing"_s);
    EXPECT_FALSE(keepAwake->isChecked());
    keepAwake->click();
    EXPECT_TRUE(model->keepMacAwake());
    EXPECT_TRUE(model->defaults().boolValue(AppModel::keepAwakeKey));
    // The other direction: the model is changed behind the switch's back, and events are processed
    // before the switch is read.
    model->setKeepMacAwake(false);
    processEvents();
    EXPECT_FALSE(keepAwake->isChecked());
}

TEST_F(SettingsWindowMakerTest, TheNetworkBindingIgnoresTheSameAddressAndWaitsForTheGate)
{
    makeModel();
    const QList<NetworkInterface> interfaces{{u"eth0"_s, u"192.168.1.20"_s}, {u"wlan0"_s, u"192.168.1.21"_s}};
    model->setInterfaces(interfaces);
    // Set before the window opens, so the picker starts on index 0 and activating that index again
    // is a choice of the same address.
    model->setSelectedAddress(interfaces[0].address);
    open();
    processEvents();
    auto* picker = find<QComboBox>(u"networkInterfacePicker"_s);
    ASSERT_EQ(picker->count(), 2);
    EXPECT_EQ(find<QLabel>(u"libraryName"_s)->text(), model->server().name());

    // The shown address again: nothing is set, nothing is saved.
    Q_EMIT picker->activated(0);
    processEvents();
    EXPECT_FALSE(model->defaults().object(AppModel::networkAddressKey).isValid());

    // Chosen while an operation holds the gate: shown at once, applied when it ends.
    ASSERT_TRUE(model->beginOperation());
    // The signal is emitted by hand because setting the index in code would not send it. The model
    // takes the new address right away; the saved default is what waits for the gate.
    Q_EMIT picker->activated(1);
    EXPECT_EQ(model->selectedAddress(), interfaces[1].address);
    processEvents();
    EXPECT_EQ(picker->currentIndex(), 1);
    EXPECT_FALSE(picker->isEnabled());
    EXPECT_FALSE(model->defaults().object(AppModel::networkAddressKey).isValid());
    model->endOperation(false);
    // Ending the operation does not finish the binding within the call, so the saved address is
    // waited for.
    EXPECT_TRUE(test::waitUntil([&] { return model->defaults().string(AppModel::networkAddressKey) == interfaces[1].address; }));
    EXPECT_TRUE(picker->isEnabled());

    // The connection check shows its result in the main window, opened first.
    find<QPushButton>(u"checkConnectionButton"_s)->click();
    // Checked before any waiting: the request for the main window is made during the click itself,
    // ahead of the check's result.
    EXPECT_EQ(opened, QStringList{u"main"_s});
    EXPECT_TRUE(test::waitUntil([&] { return model->showConnectionCheck(); }));
}

TEST_F(SettingsWindowMakerTest, StorageShowsItsFiguresAndTheWarningOnlyAboveTheLimit)
{
    makeModel();
    open().show();
    find<QTabWidget>(u"settingsTabs"_s)->setCurrentIndex(2);
    // The preparation service's own reports of its real, empty state can still arrive from its
    // worker: a state is given again until the pane shows it, and the pane is read at once.
    const auto showState = [&](const std::optional<PreparedStorageState>& state) {
        return test::waitUntil([&] {
            if (model->preparedStorage() != state)
                model->setPreparedStorage(state);
            else
                processEvents();
            // All of this must hold at once: the service has not replaced the state, the figures
            // are shown exactly when a state exists, and the copies label has caught up. The cases
            // below use 1, 2 and 3 copies, so the label tells them apart.
            return model->preparedStorage() == state && shown(u"storageFigures"_s) == state.has_value()
                && (!state || find<QLabel>(u"completedCopiesValue"_s)->text() == QString::number(state->fileCount));
        });
    };
    // No storage state: the limit picker and the clear button only.
    ASSERT_TRUE(showState(std::nullopt));
    EXPECT_TRUE(shown(u"storageLimitPicker"_s));
    EXPECT_TRUE(shown(u"clearPreparedButton"_s));

    // The limit is chosen in GiB, so the figures beside it are told in binary units as well.
    const QLocale previousLocale;
    // The expected texts have a decimal point, so the default locale is fixed for these cases and
    // put back after them.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // 1,500,000,000 / 2^30 is 1.397, shown as 1.40 GiB, and 5,000,000,000 / 2^30 is 4.657, shown
    // as 4.66 GiB. The last two cases differ by one byte and read the same, but use equal to the
    // limit does not warn and one byte above it does.
    const struct {
        qint64 used;
        int copies;
        qint64 limit;
        bool warning;
        const char* usedText;
    } cases[] = {{1'500'000'000, 1, 5'000'000'000, false, "1.40 GiB"},
                 {5'000'000'000, 2, 5'000'000'000, false, "4.66 GiB"},
                 {5'000'000'001, 3, 5'000'000'000, true, "4.66 GiB"}};
    // The warning's room is kept while the figures show: no button moves as it comes and goes.
    std::optional<test::ControlPlaces> places;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.used);
        // The fourth value is the protected size: 700,000,000 / 2^20 is 667.57, shown as 667.6 MiB
        // in each case.
        ASSERT_TRUE(showState(PreparedStorageState{c.used, c.copies, c.limit, 700'000'000, 0}));
        EXPECT_EQ(find<QLabel>(u"usedValue"_s)->text(), QString::fromLatin1(c.usedText));
        EXPECT_EQ(find<QLabel>(u"protectedValue"_s)->text(), u"667.6 MiB"_s);
        EXPECT_EQ(shown(u"storageLimitWarning"_s), c.warning);
        EXPECT_EQ(test::formsEndingInAHiddenRow(window.get()), QStringList());
        processEvents(); // the layouts placed for the state shown
        if (!places)
            places.emplace(window.get());
        // The places were taken in the first case, without the warning. The third case is the one
        // that brings it up, so a control pushed aside by it would be listed here.
        EXPECT_EQ(places->moved(), QStringList());
    }
    test::saveGrab(window.get(), u"settings-storage-over-limit"_s);
    QLocale::setDefault(previousLocale);

    // A preparation running disables the prepared clear, not the previews'.
    model->setPreparationStatus(u"working"_s);
    processEvents();
    EXPECT_FALSE(find(u"clearPreparedButton"_s)->isEnabled());
    EXPECT_TRUE(find(u"clearPreviewsButton"_s)->isEnabled());
    model->setPreparationStatus(u"idle"_s);
    processEvents();
    EXPECT_TRUE(find(u"clearPreparedButton"_s)->isEnabled());
    // The gate held: every action waits.
    ASSERT_TRUE(model->beginOperation());
    processEvents();
    for (const QString& name : {u"clearPreparedButton"_s, u"clearPreviewsButton"_s, u"checkConnectionButton"_s})
        EXPECT_FALSE(find(name)->isEnabled()) << name.toStdString();
    model->endOperation(false);

    // The limit: six sizes, the model's shown, a choice saved and applied by the service.
    auto* limit = find<QComboBox>(u"storageLimitPicker"_s);
    QStringList titles;
    for (int i = 0; i < limit->count(); ++i)
        titles << limit->itemText(i);
    EXPECT_EQ(titles, (QStringList{u"5 GiB"_s, u"10 GiB"_s, u"20 GiB"_s, u"50 GiB"_s, u"100 GiB"_s, u"200 GiB"_s}));
    EXPECT_EQ(limit->currentText(), u"20 GiB"_s);
    // Index 3 is 50 GiB in the list above. The model and the default have it at once, while the
    // service reports its limit later, as 50 * 2^30 or 53,687,091,200 bytes. The LL suffix keeps
    // that shift from overflowing a 32-bit int.
    Q_EMIT limit->activated(3);
    EXPECT_EQ(model->preparedStorageLimitGiB(), 50);
    EXPECT_EQ(model->defaults().integer(AppModel::storageLimitKey), 50);
    EXPECT_TRUE(test::waitUntil([&] { return model->preparedStorage() && model->preparedStorage()->limitBytes == 50LL << 30; }));
}

TEST_F(SettingsWindowMakerTest, AClearShowsItsSpinnerUntilTheModelsOperationReturns)
{
    makeModel();
    open();
    find<QTabWidget>(u"settingsTabs"_s)->setCurrentIndex(2);
    for (const auto& [buttonName, spinnerName] : {std::pair{u"clearPreparedButton"_s, u"clearPreparedSpinner"_s},
                                                  std::pair{u"clearPreviewsButton"_s, u"clearPreviewsSpinner"_s}}) {
        SCOPED_TRACE(buttonName.toStdString());
        // Emptied on each turn, so the message found at the end was left by this clear and not by
        // the one before.
        model->setStatusMessage({});
        auto* clear = find<QPushButton>(buttonName);
        EXPECT_FALSE(shown(spinnerName));
        clear->click();
        // Read straight after the click, before events are processed, so the spinner has to appear
        // within the click. The button's return to enabled is then taken as the end of the
        // operation.
        EXPECT_TRUE(shown(spinnerName));
        EXPECT_FALSE(clear->isEnabled());
        EXPECT_TRUE(test::waitUntil([&] { return clear->isEnabled(); }));
        EXPECT_FALSE(shown(spinnerName));
        // The outcome is the model's, in the status bar.
        EXPECT_FALSE(model->statusMessage().isEmpty());
    }
}

TEST_F(SettingsWindowMakerTest, ClearingContinueWatchingAsksFirstAndLastsForANewModel)
{
    makeModel();
    PlaybackHistoryEntry entry{u"m1"_s, u"s1"_s, u"Film.mkv"_s, u"etag"_s, 600, 5400, PlaybackHistoryEntry::now(), QStringList{u"Film.mkv"_s}};
    // The entry is remembered before the window opens, so the clear button starts enabled and
    // there is a position to lose.
    ASSERT_TRUE(model->history().remember(entry, true));
    model->saveHistory();
    open();
    auto* clear = find<QPushButton>(u"clearContinueWatchingButton"_s);
    ASSERT_TRUE(clear->isEnabled());

    // The question does not block: click returns with the box open, and the test can then press
    // its buttons.
    clear->click();
    processEvents();
    ASSERT_TRUE(alert());
    EXPECT_EQ(alert()->text(), u"Clear all Continue Watching positions?"_s);
    alert()->findChild<QPushButton*>(u"cancelButton"_s)->click();
    processEvents();
    // Either outcome passes, a box already deleted or one that is merely hidden. What matters is
    // that the position is still there after Cancel.
    EXPECT_FALSE(alert() && alert()->isVisible());
    EXPECT_EQ(model->continueWatching().size(), 1);

    clear->click();
    processEvents();
    ASSERT_TRUE(alert());
    alert()->findChild<QPushButton*>(u"clearPositionsButton"_s)->click();
    processEvents();
    EXPECT_TRUE(model->continueWatching().isEmpty());
    EXPECT_EQ(model->statusMessage(), u"Continue Watching cleared."_s);
    EXPECT_FALSE(clear->isEnabled());

    // The new model reads the same home, so an empty list here shows that the clearing was saved
    // and not just made in memory.
    window.reset();
    makeModel();
    EXPECT_TRUE(model->continueWatching().isEmpty());
}

TEST_F(SettingsWindowMakerTest, UpdatesShowTheChannelsSummaryAndCheckInSoftwareUpdateFirst)
{
    const QString local = u"Your media, filenames, thumbnails, and playback positions stay on your computer and local network. "_s;
    const struct {
        QString channel;
        QString summaryStart;
        QString button;
        bool opensSoftwareUpdate;
    } cases[] = {
        {u"retail"_s, local + u"Recommendations and their icons are bundled"_s, u"checkForUpdates"_s, true},
        {u"development"_s, local + u"Recommendations and their icons are bundled"_s, u"checkForUpdates"_s, true},
        {u"appstore"_s, local + u"The app store handles updates."_s, u"openAppStoreUpdates"_s, false},
        {u"distributor"_s, local + u"Your distribution provider manages updates."_s, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channel.toStdString());
        // The channel is part of the configuration a model is made with, so each case needs a new
        // model and a new window.
        makeModel(c.channel);
        open();
        auto* summary = find<QLabel>(u"privacySummary"_s);
        EXPECT_TRUE(summary->text().startsWith(c.summaryStart)) << summary->text();
        if (c.channel == u"retail"_s) {
            EXPECT_TRUE(summary->text().contains(u"system version"_s));
        }
        if (c.button.isEmpty())
            continue;
        find<QPushButton>(c.button)->click();
        // open() emptied the list for this channel, so a request recorded for an earlier one
        // cannot count. It is read before events are processed, so the request has to come from
        // the click itself.
        EXPECT_EQ(opened.contains(u"software-update"_s), c.opensSoftwareUpdate);
        processEvents();
    }
}

} // namespace
} // namespace corvane::ui
