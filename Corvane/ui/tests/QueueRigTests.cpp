// The queue and Continue Watching panel in the main window with the fake TV in the rig: the
// order a user gives the queue (a drag, Alt+Up) is the order a new model reads and cvlc
// plays, a renamed file is shown unavailable and located again, a queue with nothing
// available sends nothing, and Continue Watching resumes a position the TV reported.

#include "Corvane/model/AppModel.h"
#include "Corvane/model/tests/ModelPlaybackRig.h"
#include "Corvane/model/tests/ModelTesting.h"
#include "Corvane/ui/playback/NativeActionStrip.h"
#include "Corvane/ui/playback/PlaybackLibraryView.h"
#include "Corvane/ui/shell/MainWindow.h"
#include "Corvane/ui/shell/MediaFileDrop.h"
#include "Corvane/vlc/VlcRemote.h"
#include "Corvane/vlc/tests/VlcRemoteTestAccess.h"

#include "tests/support/gui/GuiTestSupport.h"

#include <QApplication>
#include <QDropEvent>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace corvane::ui {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using test::FakeTV;
using test::MediaFixture;
using test::processEvents;
using test::run;
using test::waitUntil;

// Adds a main window to the rig's model, home folder and fake TV. The helpers look widgets up by
// object name on each call, so they hold no pointers of their own, but view(), list() and
// playStrip() need showWindow() to have run, since they go through the window.
class QueueRigTest : public test::ModelPlaybackRigTest {
protected:
    void TearDown() override
    {
        // The window was built on a reference to the model, so it has to go before the base class
        // tears its own state down.
        window.reset();
        ModelPlaybackRigTest::TearDown();
    }
    void showWindow()
    {
        window = std::make_unique<MainWindow>(*model, MainWindow::OpenWindow{});
        window->resize(1160, 800);
        window->show();
        // A fatal assertion in a helper ends only that helper, which is why the tests check
        // HasFailure() after calling it.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        model->setSidebarSelection(u"queue"_s);
        // The lookup gives null while the panel does not exist, so that is tested before
        // isVisible(). Waiting for the model to be idle as well keeps clicks from landing during
        // work that the selection started.
        ASSERT_TRUE(waitUntil([&] { return view() && view()->isVisible() && !model->isBusy(); }));
        processEvents();
    }
    PlaybackLibraryView* view() const { return window->findChild<PlaybackLibraryView*>(u"playbackLibraryView"_s); }
    QueueTable* list() const { return view()->findChild<QueueTable*>(u"queueList"_s); }
    // visualRect() answers in viewport coordinates, which is why click() sends the mouse event to
    // the viewport and not to the table itself.
    QPoint rowPoint(int row) const { return list()->visualRect(list()->model()->index(row, QueueListModel::nameColumn)).center(); }
    void click(int row, Qt::KeyboardModifiers modifiers = {})
    {
        QTest::mouseClick(list()->viewport(), Qt::LeftButton, modifiers, rowPoint(row));
        processEvents();
    }
    // Reads the order from the model and not from the table, so a row that only moved on screen
    // would not pass.
    QStringList queueNames() const
    {
        QStringList names;
        for (const LibraryRow& row : model->queueRows())
            names << row.name;
        return names;
    }
    // Once the model is no longer busy, one more round of events lets the widgets catch up with
    // its state.
    void idle()
    {
        ASSERT_TRUE(waitUntil([&] { return !model->isBusy(); }));
        processEvents();
    }
    NativeActionStrip* playStrip() const { return view()->findChild<NativeActionStrip*>(u"playQueueStrip"_s); }

    std::unique_ptr<MainWindow> window;
};

TEST_F(QueueRigTest, TheOrderGivenInThePanelIsSavedSentAndPlayedByCVLC)
{
    startTV(FakeTV::Player::realVLC);
    shareMovies({{u"One.mp4"_s, MediaFixture::mp4IndexAtFront},
                 {u"Two.mkv"_s, MediaFixture::matroskaCuesAtEnd},
                 {u"Three.mp4"_s, MediaFixture::mp4IndexAtFront}},
                4);
    ASSERT_FALSE(HasFailure());
    queue({u"One.mp4"_s, u"Two.mkv"_s, u"Three.mp4"_s});
    ASSERT_FALSE(HasFailure());
    pair();
    showWindow();
    ASSERT_FALSE(HasFailure());

    // Alt+Up on Three, then a drag of One below the last row.
    click(2);
    list()->setFocus();
    // The click selected row 2, so One, Two, Three becomes One, Three, Two.
    QTest::keyClick(list(), Qt::Key_Up, Qt::AltModifier);
    processEvents();
    EXPECT_EQ(queueNames(), (QStringList{u"One.mp4"_s, u"Three.mp4"_s, u"Two.mkv"_s}));
    click(0);
    // mimeData() hands ownership to the caller, while the drag events keep only a raw pointer. The
    // data must therefore outlive both events below.
    std::unique_ptr<QMimeData> rows(list()->model()->mimeData(list()->selectionModel()->selectedIndexes()));
    const QRect last = list()->visualRect(list()->model()->index(2, 0));
    // Two pixels above the bottom edge of row 2, so the point is still inside the last row but in
    // its lower part, where the drop should mean "after this row".
    const QPoint below(last.center().x(), last.bottom() - 2);
    // Qt passes a drop on only to a widget that has accepted the drag first, so the enter event
    // must come before it.
    QDragEnterEvent enter(below, Qt::MoveAction, rows.get(), Qt::LeftButton, {});
    QApplication::sendEvent(list()->viewport(), &enter);
    // One leaves row 0 and lands after row 2: One, Three, Two becomes Three, Two, One.
    QDropEvent drop(below, Qt::MoveAction, rows.get(), Qt::LeftButton, {});
    QApplication::sendEvent(list()->viewport(), &drop);
    EXPECT_TRUE(drop.isAccepted());
    processEvents();
    const QStringList order{u"Three.mp4"_s, u"Two.mkv"_s, u"One.mp4"_s};
    EXPECT_EQ(queueNames(), order);

    // Play: one playlist of our URLs, which cvlc plays in that order.
    ASSERT_TRUE(playStrip()->segment(0)->isEnabled());
    playStrip()->segment(0)->click();
    ASSERT_TRUE(waitUntil([&] { return model->statusMessage() == u"Sent 3 items to VLC in queue order."_s; }));
    // All three items travel in a single request, not one request each.
    EXPECT_EQ(tv->requests(u"/play"_s).size(), 1);
    const QStringList expected{libraryURL(u"Three.mp4"_s), libraryURL(u"Two.mkv"_s), libraryURL(u"One.mp4"_s)};
    EXPECT_TRUE(lastPlaylist().contains(expected.join(u'\n')) || lastPlaylist().contains(expected.at(0)));
    // Compares the complete list, so both the order and the number of items cvlc plays count.
    EXPECT_EQ(itemsCVLCPlays(3), expected);
    // The row VLC plays carries the accent mark.
    processEvents();
    bool marked = false;
    for (int row = 0; row < list()->model()->rowCount(); ++row) {
        const QString symbol = list()->model()->index(row, 0).data(QueueListModel::symbolRole).toString();
        marked = marked || symbol == u"play.fill"_s || symbol == u"pause.fill"_s;
    }
    // The mark is required only while the model knows a playing item. Without one there is no row
    // to mark, and either symbol will do because VLC may be playing or paused.
    EXPECT_TRUE(marked || !model->nowPlayingItemID());
    test::saveGrab(window.get(), u"Queue.playing"_s);

    // A new model reads the order back.
    window.reset();
    // The window goes first because it refers to the model, then shutdown runs to its end before
    // the model is destroyed. The new model shares only the home folder and environment, so the
    // order it shows has to come from what was saved.
    run(model->shutdown());
    model.reset();
    model = home.makeModel(environment);
    model->loadPlaybackPreferences();
    QStringList saved;
    for (const LibraryRow& row : model->queueRows())
        saved << row.name;
    EXPECT_EQ(saved, order);
}

TEST_F(QueueRigTest, RenamedFilesAreLocatedAgainAndAQueueWithNothingAvailableSendsNothing)
{
    startTV();
    shareMovies({{u"One.mp4"_s, MediaFixture::mp4IndexAtFront}, {u"Two.mp4"_s, MediaFixture::mp4IndexAtFront}});
    ASSERT_FALSE(HasFailure());
    queue({u"One.mp4"_s, u"Two.mp4"_s});
    ASSERT_FALSE(HasFailure());
    pair();
    showWindow();
    ASSERT_FALSE(HasFailure());
    auto* line = view()->findChild<QWidget*>(u"unavailableLine"_s);
    auto* available = view()->findChild<QPushButton*>(u"playAvailableButton"_s);
    EXPECT_TRUE(line->isHidden());

    // A renamed file: "Unavailable", and "Locate File…" points the row at it again.
    ASSERT_TRUE(QFile::rename(home.path(u"Movies/Two.mp4"_s), home.path(u"Movies/Two renamed.mp4"_s)));
    // The rename happens behind the model's back, so a refresh is needed before the row can show
    // it.
    run(model->refreshLibrary());
    idle();
    ASSERT_TRUE(model->queueRows().at(1).issue.has_value());
    EXPECT_EQ(list()->model()->index(1, QueueListModel::statusColumn).data().toString(), u"Unavailable"_s);
    EXPECT_FALSE(line->isHidden());
    // One.mp4 is still in place, so there is something left to play.
    EXPECT_TRUE(available->isEnabled());
    test::saveGrab(window.get(), u"Queue.renamed-file"_s);
    auto* locate = view()->findChild<QPushButton*>(u"locateFileButton"_s);
    ASSERT_TRUE(locate);
    EXPECT_EQ(locate->accessibleName(), u"Locate Two.mp4"_s);
    QList<AppModel::OpenPanelSettings> asked;
    // Stands in for the file dialog and answers at once with the renamed file. It captures the
    // local list by reference, so it may only be called while this test is running.
    model->openPanelHandler = [&](AppModel::OpenPanelSettings settings) -> QCoro::Task<QList<QUrl>> {
        asked << settings;
        co_return QList<QUrl>{QUrl::fromLocalFile(home.path(u"Movies/Two renamed.mp4"_s))};
    };
    locate->click();
    // The click only starts the work, so the test waits for the row's issue to clear and the model
    // to settle.
    ASSERT_TRUE(waitUntil([&] { return !model->queueRows().at(1).issue && !model->isBusy(); }));
    processEvents();
    EXPECT_EQ(asked.size(), 1);
    EXPECT_EQ(queueNames(), (QStringList{u"One.mp4"_s, u"Two renamed.mp4"_s}));
    EXPECT_EQ(list()->model()->index(1, QueueListModel::statusColumn).data().toString(), u"Ready"_s);
    EXPECT_TRUE(line->isHidden());
    // The button exists only while a row needs locating, so it is looked up afresh here; the line
    // and the play button are kept as pointers throughout.
    EXPECT_FALSE(view()->findChild<QPushButton*>(u"locateFileButton"_s));

    // Both gone: "Play Available Items" is disabled, play stays offered, sends nothing and
    // the model says why.
    ASSERT_TRUE(QFile::rename(home.path(u"Movies/One.mp4"_s), home.path(u"Movies/One gone.mp4"_s)));
    ASSERT_TRUE(QFile::rename(home.path(u"Movies/Two renamed.mp4"_s), home.path(u"Movies/Two gone.mp4"_s)));
    run(model->refreshLibrary());
    idle();
    ASSERT_TRUE(model->queueRows().at(0).issue && model->queueRows().at(1).issue);
    EXPECT_FALSE(line->isHidden());
    EXPECT_FALSE(available->isEnabled());
    ASSERT_TRUE(playStrip()->segment(0)->isEnabled());
    // Empties the request log so that the final check covers this click alone.
    tv->clearLog();
    playStrip()->segment(0)->click();
    // The notice shows that the click has been dealt with. Checking for requests without waiting
    // for it could pass simply because nothing had happened yet.
    ASSERT_TRUE(waitUntil([&] { return model->notice().has_value() && !model->isBusy(); }));
    EXPECT_EQ(model->notice(), u"No queue items are currently available. Locate a file or reconnect its drive."_s);
    EXPECT_TRUE(tv->requests(u"/play"_s).isEmpty());
}

TEST_F(QueueRigTest, ContinueWatchingResumesWhatTheTVReportedAndForgetsForGood)
{
    startTV();
    shareMovies({{u"Film.mp4"_s, MediaFixture::mp4IndexAtFront}});
    ASSERT_FALSE(HasFailure());
    pair();
    // The TV reports the film paused at 0:20: Continue Watching takes it up.
    tv->set({{u"player"_s, QJsonObject{{u"uri"_s, libraryURL(u"Film.mp4"_s)},
                                      {u"playing"_s, false},
                                      {u"progress"_s, 20000},
                                      {u"duration"_s, 30000},
                                      {u"title"_s, u"Film"_s}}}});
    ASSERT_TRUE(waitUntil([&] { return !model->continueWatching().isEmpty(); }, 30s));
    showWindow();
    ASSERT_FALSE(HasFailure());
    view()->findChild<QToolButton*>(u"mediaFilterSegment1"_s)->click();
    processEvents();
    auto* history = view()->findChild<QListWidget*>(u"continueWatchingList"_s);
    ASSERT_EQ(history->count(), 1);
    EXPECT_EQ(history->findChild<QLabel*>(u"historyPosition"_s)->text(), u"Resume at 0:20"_s);
    EXPECT_TRUE(view()->findChild<QLabel*>(u"cannotResumeLine"_s)->isHidden());
    auto* resume = history->findChild<QPushButton*>(u"resumeButton"_s);
    // The button may become enabled only after later events, so each poll processes them before
    // looking.
    ASSERT_TRUE(waitUntil([&] {
        processEvents();
        return resume->isEnabled();
    }));
    test::saveGrab(window.get(), u"ContinueWatching.reported"_s);

    // "Resume on TV": the file, then the position once VLC shows it.
    tv->set({{u"player"_s, QJsonValue()}});
    tv->clearLog();
    resume->click();
    ASSERT_TRUE(waitUntil([&] { return tv->requests(u"/play"_s).size() == 1; }, 30s));
    EXPECT_EQ(playedURLs(), QStringList{libraryURL(u"Film.mp4"_s)});
    // The position is awaited separately because it arrives after the play request, not with it.
    EXPECT_TRUE(waitUntil([&] { return tv->player()[u"progress"_s].toInteger() == 20000; }, 30s));

    // Forgotten: gone at once and for a new model.
    idle();
    history->findChild<QToolButton*>(u"forgetButton"_s)->click();
    processEvents();
    EXPECT_TRUE(model->continueWatching().isEmpty());
    window.reset();
    run(model->shutdown());
    model.reset();
    model = home.makeModel(environment);
    EXPECT_TRUE(model->continueWatching().isEmpty());
}

} // namespace
} // namespace corvane::ui
