// The menu bar's commands on the real model in the rig's server host, with the fake TV in its
// TV host: which items are enabled, how they are titled and which are present, as a table over
// the model's, the selection's, VLC's and the preparation's states; and the actions reaching
// their peers: the TV items in the fake TV's log (a pending prepared play dropped first, pause
// or resume chosen when the task runs, ±10 s exactly), a copied stream URL that the TV host
// fetches with a range, and Check Connection… showing the main window with its sheet.

#include "Corvane/model/AppModel.h"
#include "Corvane/model/tests/ModelPlaybackRig.h"
#include "Corvane/ui/shell/CorvaneCommands.h"
#include "Corvane/ui/shell/MainWindow.h"
#include "Corvane/vlc/VlcRemote.h"

#include "tests/support/gui/GuiTestSupport.h"

#include <QAction>
#include <QDialog>
#include <QMenu>
#include <QMenuBar>
#include <QTest>

#include <gtest/gtest.h>

namespace corvane::ui {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using test::processEvents;
using test::waitUntil;

// The items the table follows, by object name without "Action", in menu order.
const QStringList tableItems = {u"addFiles"_s,     u"addFolder"_s,     u"mirror"_s,       u"sharing"_s,
                                u"playFile"_s,     u"copyStreamURL"_s, u"prepare"_s,      u"prepareAndPlay"_s,
                                u"cancelPreparation"_s, u"refreshLibrary"_s, u"checkConnection"_s, u"playFolder"_s,
                                u"addToQueue"_s,   u"subtitles"_s,     u"pauseResume"_s,  u"rewind"_s,
                                u"forward"_s};

class CorvaneCommandsRigTest : public test::ModelPlaybackRigTest {
protected:
    CorvaneCommandsRigTest() { environment.pasteboard = pasteboard; }
    void SetUp() override
    {
        ModelPlaybackRigTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        startTV();
        shareMovies({{u"One.mp4"_s, test::MediaFixture::mp4IndexAtFront}, {u"Two.mp4"_s, test::MediaFixture::mp4IndexAtFront}});
        if (HasFatalFailure())
            return;
        // VLC's report is what each test sets, not what the model's poll reads meanwhile.
        AppModelTestAccess::stopPlaybackPolling(*model);
        pair();
        sharedRows = model->rows();
        commands = std::make_unique<CorvaneCommands>(*model, [this](const QString& id) { openWindow(id); });
        processEvents();
    }
    void TearDown() override
    {
        commands.reset();
        window.reset();
        ModelPlaybackRigTest::TearDown();
    }

    // The open-window action as the application has it: "main" is made once and raised.
    void openWindow(const QString& identifier)
    {
        opened << identifier;
        if (identifier != u"main"_s)
            return;
        if (!window) {
            window = std::make_unique<MainWindow>(*model, [this](const QString& id) { openWindow(id); });
            window->resize(1160, 800);
            commands->install(window->menuBar(), window->quitAction());
        }
        window->show();
    }

    QAction* action(const QString& name) const
    {
        for (QMenu* menu : {commands->fileMenu(), commands->sharingMenu(), commands->playbackMenu(), commands->helpMenu()})
            if (auto* found = menu->findChild<QAction*>(name + u"Action"_s))
                return found;
        ADD_FAILURE() << "no item " << name.toStdString();
        return nullptr;
    }
    // The table's items that are present and enabled, in menu order.
    QString enabledItems() const
    {
        QStringList enabled;
        for (const QString& name : tableItems)
            if (QAction* item = action(name); item && item->isVisible() && item->isEnabled())
                enabled << name;
        return enabled.join(u' ');
    }

    // The state every row starts from: the shared folder listed, nothing selected, the model
    // idle, VLC paired, idle and silent, no preparation.
    void baseState()
    {
        model->setIsBusy(false);
        model->setStoppingSharing(false);
        model->setSharingRequested(true);
        model->setIsSharing(true);
        model->setMirrorStarting(false);
        model->setMirrorActive(false);
        model->setPreparationStatus(u"idle"_s);
        model->setRows(sharedRows);
        choose({});
        pair();
        VlcRemoteTestAccess::setBusy(model->remote(), false);
        VlcRemoteTestAccess::clearPlayback(model->remote());
    }
    // Selects these rows and waits for the selection's refresh to end (the stream lookup and,
    // for one file, its details), so that the flags a row then sets by hand stay as set.
    void choose(const QSet<QString>& ids)
    {
        if (ids == model->selectedIDs())
            return;
        model->setSelectedIDs(ids);
        const std::optional<LibraryRow> row = model->selectedRow();
        const bool details = row && !row->isFolder && !row->issue;
        // One file's refresh ends with its details; any other selection's with its stream
        // state published again.
        if (!details)
            test::markSelectionStale(*model);
        ASSERT_TRUE(waitUntil([&] {
            processEvents();
            return !model->isBusy() && (details ? model->selectedReadiness().has_value() : test::selectionRefreshed(*model));
        }, 20s));
        processEvents();
    }
    void select(const QString& name) { choose({idOf(name)}); }
    // Selects the row after giving it an issue, as a source that must be chosen again has.
    void selectWithIssue(const QString& name)
    {
        QList<LibraryRow> rows = sharedRows;
        for (LibraryRow& row : rows)
            if (row.name == name)
                row.issue = u"Choose this item again."_s;
        model->setRows(rows);
        select(name);
    }
    void reportPlaying(bool playing)
    {
        VlcRemoteTestAccess::setNowPlaying(model->remote(), {QUrl(libraryURL(u"One.mp4"_s)), 50, 110, playing});
    }

    std::shared_ptr<test::ScriptedPasteboard> pasteboard = std::make_shared<test::ScriptedPasteboard>();
    QList<LibraryRow> sharedRows;
    std::unique_ptr<CorvaneCommands> commands;
    std::unique_ptr<MainWindow> window;
    QStringList opened;
};

TEST_F(CorvaneCommandsRigTest, ItemsFollowTheStateInPlace)
{
    // "Mirror Computer Screen…" is offered whenever the model is idle (with sharing off it opens
    // the Fire TV panel), and "Show Mirroring Status" even while it is busy.
    const QString base = u"addFiles addFolder mirror sharing refreshLibrary checkConnection"_s;
    const struct {
        const char* state;
        std::function<void()> arrange;
        QString enabled;
        QString mirrorTitle = u"Mirror Computer Screen\u2026"_s;
        QString sharingTitle = u"Stop Sharing"_s;
        QString pauseTitle = u"Resume on TV"_s;
    } rows[] = {
        {"nothing selected", [] {}, base},
        {"a file", [&] { select(u"One.mp4"_s); },
         u"addFiles addFolder mirror sharing playFile copyStreamURL prepare prepareAndPlay refreshLibrary checkConnection "
         "addToQueue subtitles"_s},
        {"a folder", [&] { select(u"Extras"_s); },
         u"addFiles addFolder mirror sharing copyStreamURL refreshLibrary checkConnection playFolder addToQueue"_s},
        {"a file with an issue",
         [&] { selectWithIssue(u"One.mp4"_s); },
         base + u" addToQueue"_s},
        {"a folder with an issue",
         [&] { selectWithIssue(u"Extras"_s); },
         base + u" addToQueue"_s},
        {"two rows", [&] { choose({idOf(u"One.mp4"_s), idOf(u"Two.mp4"_s)}); }, base + u" addToQueue"_s},
        {"busy with a file",
         [&] {
             select(u"One.mp4"_s);
             model->setIsBusy(true);
         },
         u"sharing"_s},
        {"stopping sharing",
         [&] {
             select(u"One.mp4"_s);
             model->setIsBusy(true);
             model->setStoppingSharing(true);
         },
         QString()},
        {"sharing off",
         [&] {
             select(u"One.mp4"_s);
             model->setSharingRequested(false);
             model->setIsSharing(false);
         },
         u"addFiles addFolder mirror sharing refreshLibrary checkConnection addToQueue subtitles"_s, u"Mirror Computer Screen\u2026"_s,
         u"Start Sharing"_s},
        {"sharing wanted, server not running",
         [&] { model->setIsSharing(false); }, base, u"Mirror Computer Screen\u2026"_s, u"Stop Sharing"_s},
        {"mirroring starting with a file",
         [&] {
             select(u"One.mp4"_s);
             model->setMirrorStarting(true);
         },
         u"addFiles addFolder mirror sharing copyStreamURL refreshLibrary checkConnection addToQueue subtitles"_s,
         u"Show Mirroring Status"_s},
        {"mirroring running while busy",
         [&] {
             select(u"One.mp4"_s);
             model->setMirrorActive(true);
             model->setIsBusy(true);
         },
         u"mirror sharing"_s, u"Show Mirroring Status"_s},
        {"VLC unpaired",
         [&] {
             select(u"One.mp4"_s);
             VlcRemoteTestAccess::setSession(model->remote(), std::nullopt);
             VlcRemoteTestAccess::setConnectionState(model->remote(), VlcConnectionState::unpaired);
         },
         u"addFiles addFolder mirror sharing copyStreamURL prepare refreshLibrary checkConnection addToQueue subtitles"_s},
        {"VLC busy",
         [&] {
             select(u"One.mp4"_s);
             VlcRemoteTestAccess::setBusy(model->remote(), true);
         },
         u"addFiles addFolder mirror sharing copyStreamURL prepare refreshLibrary checkConnection addToQueue subtitles"_s},
        {"VLC playing",
         [&] {
             select(u"One.mp4"_s);
             reportPlaying(true);
         },
         u"addFiles addFolder mirror sharing playFile copyStreamURL prepare prepareAndPlay refreshLibrary checkConnection "
         "addToQueue subtitles pauseResume rewind forward"_s,
         u"Mirror Computer Screen\u2026"_s, u"Stop Sharing"_s, u"Pause on TV"_s},
        {"VLC paused, model busy",
         [&] {
             reportPlaying(false);
             model->setIsBusy(true);
         },
         u"sharing"_s},
        {"VLC paused",
         [&] { reportPlaying(false); }, base + u" pauseResume rewind forward"_s},
        {"preparation working",
         [&] {
             select(u"One.mp4"_s);
             model->setPreparationStatus(u"working"_s);
         },
         u"addFiles addFolder mirror sharing playFile copyStreamURL cancelPreparation refreshLibrary checkConnection addToQueue "
         "subtitles"_s},
    };
    QAction* playFile = action(u"playFile"_s);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.state);
        baseState();
        row.arrange();
        // The items are the same objects, updated at the next turn.
        processEvents();
        EXPECT_EQ(enabledItems(), row.enabled);
        EXPECT_EQ(action(u"mirror"_s)->text(), row.mirrorTitle);
        EXPECT_EQ(action(u"stopMirroring"_s)->isVisible(), row.mirrorTitle == u"Show Mirroring Status"_s);
        EXPECT_EQ(action(u"sharing"_s)->text(), row.sharingTitle);
        EXPECT_EQ(action(u"pauseResume"_s)->text(), row.pauseTitle);
        EXPECT_EQ(action(u"pauseResume"_s)->property("symbol").toString(),
                  row.pauseTitle == u"Pause on TV"_s ? u"pause.fill"_s : u"play.fill"_s);
        // Never disabled and never hidden by any state.
        for (const QString& always : {u"showFireTV"_s, u"showQueue"_s, u"new"_s, u"about"_s, u"help"_s, u"acknowledgments"_s})
            EXPECT_TRUE(action(always)->isEnabled() && action(always)->isVisible()) << always.toStdString();
        EXPECT_EQ(action(u"playFile"_s), playFile);
    }
    baseState();

    // Titles and shortcuts as the menus show them; the Playback items have none.
    const QList<std::pair<QString, QString>> shortcuts = {
        {u"new"_s, u"Ctrl+N"_s},          {u"addFiles"_s, u"Ctrl+O"_s},  {u"addFolder"_s, u"Ctrl+Shift+O"_s},
        {u"playFile"_s, u"Ctrl+Return"_s}, {u"copyStreamURL"_s, u"Ctrl+Shift+C"_s}, {u"refreshLibrary"_s, u"Ctrl+R"_s},
        {u"showFireTV"_s, u"Ctrl+Alt+I"_s}, {u"about"_s, QString()},   {u"checkForUpdates"_s, QString()},
    };
    for (const auto& [name, keys] : shortcuts)
        EXPECT_EQ(action(name)->shortcut().toString(QKeySequence::PortableText), keys) << name.toStdString();
    for (QAction* item : commands->playbackMenu()->actions())
        EXPECT_TRUE(item->shortcut().isEmpty()) << item->text().toStdString();
    QStringList sharing;
    for (QAction* item : commands->sharingMenu()->actions())
        sharing << (item->isSeparator() ? u"-"_s : item->text());
    EXPECT_EQ(sharing, (QStringList{u"Mirror Computer Screen\u2026"_s, u"Stop Mirroring"_s, u"Stop Sharing"_s, u"-"_s,
                                    u"Play Selected File on TV"_s, u"Copy Stream URL"_s, u"-"_s,
                                    u"Prepare Selected File for Faster Seeking"_s, u"Prepare and Play Selected File on TV"_s,
                                    u"Cancel Preparation"_s, u"-"_s, u"Refresh Library"_s, u"Show Fire TV"_s,
                                    u"Check Connection\u2026"_s}));
}

TEST_F(CorvaneCommandsRigTest, TVItemsReachVLCAfterDroppingAPendingPreparedPlay)
{
    // The commands VLC received, as "message" or "message id".
    const auto received = [&] {
        QStringList list;
        for (const QJsonValue& entry : tv->state()[u"played"_s].toArray())
            list << entry[u"message"_s].toString();
        return list;
    };
    const struct {
        const char* item;
        bool playingShown;
        bool playingWhenRun;
        QString expected;
    } steps[] = {
        // Shown playing, paused by the time the task runs: resume is sent.
        {"pauseResume", true, false, u"play"_s},
        {"pauseResume", false, true, u"pause"_s},
        {"rewind", true, true, u"previous10"_s},
        {"forward", true, true, u"next10"_s},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.item);
        tv->set({{u"player"_s, QJsonObject{{u"uri"_s, libraryURL(u"One.mp4"_s)}, {u"playing"_s, step.playingWhenRun},
                                           {u"progress"_s, 50000}, {u"duration"_s, 110000}}}});
        reportPlaying(step.playingShown);
        processEvents();
        QAction* item = action(QString::fromLatin1(step.item));
        ASSERT_TRUE(item->isEnabled());
        model->setPlayWhenPreparationFinishes(true);
        const qsizetype before = received().size();
        item->trigger();
        // Dropped at once, before the task starts.
        EXPECT_FALSE(model->playWhenPreparationFinishes());
        reportPlaying(step.playingWhenRun);
        ASSERT_TRUE(waitUntil([&] { return received().size() > before; }, 20s));
        test::spin(300ms);
        EXPECT_EQ(received().mid(before), QStringList{step.expected});
        ASSERT_TRUE(waitUntil([&] { return !model->remote().isBusy(); }));
    }
}

TEST_F(CorvaneCommandsRigTest, ACopiedStreamURLAnswersTheTV)
{
    test::makeMediaFixture(test::MediaFixture::mp4IndexAtFront, home.path(u"Movies/Extras/Bonus.mp4"_s),
                           {.seconds = 5, .width = 160, .height = 90});
    const auto copied = [&](const QString& name) {
        select(name);
        processEvents();
        pasteboard->calls.clear();
        QAction* copy = action(u"copyStreamURL"_s);
        EXPECT_TRUE(copy->isEnabled());
        copy->trigger();
        EXPECT_TRUE(waitUntil([&] { return pasteboard->calls.size() == 2; }, 20s)) << pasteboard->calls.join(u'|').toStdString();
        EXPECT_EQ(pasteboard->calls.value(0), u"clear"_s);
        return pasteboard->calls.value(1).mid(4);
    };
    // A file: its stream, a range of which the TV host gets as partial content.
    const QString file = copied(u"One.mp4"_s);
    EXPECT_EQ(file, libraryURL(u"One.mp4"_s));
    const test::ProcessResult range = rig->run(
        test::NetHost::tv, u"curl"_s, {u"-sS"_s, u"-o"_s, u"/dev/null"_s, u"-w"_s, u"%{http_code} %{size_download}"_s, u"-r"_s, u"0-99"_s, file});
    EXPECT_EQ(range.standardOutput, "206 100") << range.standardError.toStdString();
    // A folder: the playlist of its files.
    const QString folder = copied(u"Extras"_s);
    const test::ProcessResult playlist = rig->run(test::NetHost::tv, u"curl"_s, {u"-sSf"_s, folder});
    EXPECT_TRUE(playlist.ok()) << folder.toStdString();
    EXPECT_TRUE(playlist.standardOutput.contains("Bonus.mp4")) << playlist.standardOutput.toStdString();
}

TEST_F(CorvaneCommandsRigTest, CheckConnectionShowsTheMainWindowWithItsSheet)
{
    ASSERT_FALSE(window);
    QAction* check = action(u"checkConnection"_s);
    ASSERT_TRUE(check->isEnabled());
    check->trigger();
    EXPECT_EQ(opened, QStringList{u"main"_s});
    ASSERT_TRUE(window && window->isVisible());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    QDialog* sheet = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        processEvents();
        sheet = window->findChild<QDialog*>(u"connectionCheckSheet"_s);
        return sheet && sheet->isVisible();
    }, 20s));
    ASSERT_TRUE(waitUntil([&] {
        processEvents();
        return !model->checkingConnection() && !model->isBusy();
    }, 60s));
    processEvents();
    EXPECT_TRUE(check->isEnabled());
    // The bar of the window holds the four menus.
    QStringList titles;
    for (QAction* menu : window->menuBar()->actions())
        titles << menu->text();
    EXPECT_EQ(titles, (QStringList{u"&File"_s, u"&Sharing"_s, u"&Playback"_s, u"&Help"_s}));
    test::saveGrab(window.get(), u"main-window-with-menu-bar"_s);
}

// Ctrl+Return in the main window plays the selected file on the TV; while VLC is busy the item
// is disabled and the same keys send nothing.
TEST_F(CorvaneCommandsRigTest, ControlReturnPlaysTheSelectedFileOnlyWhileTheItemIsEnabled)
{
    openWindow(u"main"_s);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    window->activateWindow();
    select(u"One.mp4"_s);
    VlcRemoteTestAccess::setBusy(model->remote(), true);
    processEvents();
    ASSERT_FALSE(action(u"playFile"_s)->isEnabled());
    QTest::keyClick(window.get(), Qt::Key_Return, Qt::ControlModifier);
    test::spin(500ms);
    EXPECT_TRUE(playedURLs().isEmpty());

    VlcRemoteTestAccess::setBusy(model->remote(), false);
    processEvents();
    ASSERT_TRUE(action(u"playFile"_s)->isEnabled());
    QTest::keyClick(window.get(), Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return !playedURLs().isEmpty(); }, 30s));
    EXPECT_EQ(playedURLs(), QStringList{libraryURL(u"One.mp4"_s)});
}

// The items whose result the main window shows open it first, then set what it shows.
TEST_F(CorvaneCommandsRigTest, ItemsShownInTheMainWindowOpenItFirst)
{
    const struct {
        const char* item;
        std::function<void()> arrange;
        std::function<bool()> shown;
    } items[] = {
        {"showFireTV", [&] { model->setShowTVInspector(false); }, [&] { return model->showTVInspector(); }},
        {"showQueue", [] {}, [&] { return model->showQueue(); }},
        {"subtitles", [&] { select(u"One.mp4"_s); }, [&] { return model->showSubtitles(); }},
        // Sharing: the mirroring sheet.
        {"mirror", [] {}, [&] { return model->showMirroring(); }},
        // Sharing off: the Fire TV panel, which holds Start Sharing.
        {"mirror",
         [&] {
             model->setShowTVInspector(false);
             model->setSharingRequested(false);
             model->setIsSharing(false);
         },
         [&] { return model->showTVInspector() && !model->showMirroring(); }},
        // While a broadcast starts, its status: the Fire TV panel, never the mirroring sheet.
        {"mirror",
         [&] {
             model->setShowTVInspector(false);
             model->setMirrorStarting(true);
         },
         [&] { return model->showTVInspector() && !model->showMirroring(); }},
    };
    for (const auto& item : items) {
        SCOPED_TRACE(item.item);
        window.reset();
        baseState();
        model->setSidebarSelection(u"library"_s);
        item.arrange();
        processEvents();
        opened.clear();
        QAction* action = this->action(QString::fromLatin1(item.item));
        ASSERT_TRUE(action->isEnabled());
        action->trigger();
        EXPECT_EQ(opened.value(0), u"main"_s);
        ASSERT_TRUE(window && window->isVisible());
        EXPECT_TRUE(item.shown());
        model->setShowSubtitles(false);
        model->setShowMirroring(false);
        processEvents();
    }
}

} // namespace
} // namespace corvane::ui
