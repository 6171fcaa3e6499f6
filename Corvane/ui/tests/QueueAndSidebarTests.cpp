// The sidebar, its drop zones and the queue and Continue Watching panel in the main window,
// on the real model over real files: every zone against every kind of drop, favorites with
// their menu and a moved folder, the queue's selection, Delete, reorder and its strips'
// enable states, and the Continue Watching rows.
#include "Corvane/common/Counted.h"
#include "Corvane/model/AppModel.h"
#include "Corvane/model/tests/ModelTesting.h"
#include "Corvane/library/SourceAccess.h"
#include "Corvane/ui/kit/SymbolLabel.h"
#include "Corvane/ui/playback/NativeActionStrip.h"
#include "Corvane/ui/playback/PlaybackLibraryView.h"
#include "Corvane/ui/shell/LibraryContent.h"
#include "Corvane/ui/shell/StatusViews.h"
#include "Corvane/ui/shell/LibraryTable.h"
#include "Corvane/ui/shell/MainWindow.h"
#include "Corvane/ui/shell/MediaFileDrop.h"
#include "Corvane/ui/shell/Sidebar.h"
#include "Corvane/vlc/VlcRemote.h"
#include "Corvane/vlc/tests/VlcRemoteTestAccess.h"

#include "tests/support/MediaFixtures.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/gui/GuiTestSupport.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTest>
#include <QWindow>
#include <QToolButton>

#include <gtest/gtest.h>

namespace corvane::ui {
namespace {

using namespace Qt::Literals::StringLiterals;
using test::processEvents;
using test::waitUntil;

template <typename T>
T* find(QWidget* root, const QString& name)
{
    T* found = root->findChild<T*>(name);
    EXPECT_TRUE(found) << name.toStdString();
    return found;
}

// A drag over `widget` at `at`, then (when `drop`) released there: whether the zone took the
// drag and the drop, whether its highlight showed while the drag was over it, the action it
// took the drop with, and the reason it showed while refusing.
struct DragResult {
    bool acceptedMove = false;
    bool highlighted = false;
    bool acceptedDrop = false;
    Qt::DropAction dropAction = Qt::IgnoreAction;
    QString refusal;
    // Where the drag's source need not ask again (the answer stands for the whole area).
    QRect answerRect;
};

DragResult dragOnto(QWidget* widget, QPoint at, QMimeData* data, bool drop = true,
                    Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction)
{
    DragResult result;
    QDragEnterEvent enter(at, actions, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &enter);
    QDragMoveEvent move(at, actions, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &move);
    result.acceptedMove = enter.isAccepted() && move.isAccepted();
    result.answerRect = move.answerRect();
    for (const DropHighlight* highlight : widget->window()->findChildren<DropHighlight*>())
        result.highlighted = result.highlighted || highlight->isVisible();
    for (const QLabel* note : widget->window()->findChildren<QLabel*>(u"dropRefusal"_s))
        if (note->isVisible())
            result.refusal = note->text();
    if (drop) {
        QDropEvent dropping(at, actions, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(widget, &dropping);
        result.acceptedDrop = dropping.isAccepted();
        result.dropAction = dropping.isAccepted() ? dropping.dropAction() : Qt::IgnoreAction;
    } else {
        QDragLeaveEvent leave;
        QApplication::sendEvent(widget, &leave);
    }
    return result;
}

class QueueAndSidebarTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        media = new test::TemporaryFolder;
        const test::MediaFixtureOptions small{.seconds = 1, .width = 160, .height = 90};
        test::makeMediaFixture(test::MediaFixture::mp4IndexAtFront, media->filePath(u"Media/Clip.mp4"_s), small);
        test::makeMediaFixture(test::MediaFixture::mp3WithCover, media->filePath(u"Media/Song.mp3"_s), small);
        test::makeMediaFixture(test::MediaFixture::matroskaCuesInFront, media->filePath(u"Loose/Other.mkv"_s), small);
        test::makeMediaFixture(test::MediaFixture::mp4IndexAtFront, media->filePath(u"Loose/Second.mp4"_s), small);
        test::makeMediaFixture(test::MediaFixture::mp4IndexAtEnd, media->filePath(u"Favorite/Kept.mp4"_s), small);
    }
    static void TearDownTestSuite()
    {
        delete media;
        media = nullptr;
    }

    void SetUp() override { start(); }
    void TearDown() override
    {
        stop();
        home.reset();
    }

    // A model (in a new home unless one is kept) and its window.
    void start()
    {
        if (!home)
            home.emplace();
        model = home->makeModel();
        for (SourceAccess* store : {&model->sourceAccess(), &model->favoriteAccess()}) {
            const QFuture<void> loaded = store->load();
            ASSERT_TRUE(waitUntil([&] { return loaded.isFinished(); }));
        }
        window = std::make_unique<MainWindow>(*model, MainWindow::OpenWindow{});
        window->resize(1160, 800);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        processEvents();
        sidebar = find<SidebarList>(window.get(), u"sidebarList"_s);
    }
    void stop()
    {
        window.reset();
        model.reset();
    }
    void idle()
    {
        ASSERT_TRUE(waitUntil([&] { return !model->isBusy(); }));
        processEvents();
    }
    QString addFavorite(const QString& relative)
    {
        const QFuture<QList<SourceBookmark>> added = model->favoriteAccess().add({QUrl::fromLocalFile(media->filePath(relative))}, false);
        EXPECT_TRUE(waitUntil([&] { return added.isFinished(); }));
        processEvents();
        return added.result().value(0).id;
    }
    // The sidebar's row texts from the top.
    QStringList sidebarTexts() const
    {
        QStringList texts;
        for (int row = 0; row < sidebar->model()->rowCount(); ++row)
            texts << sidebar->model()->index(row, 0).data().toString();
        return texts;
    }
    QPoint rowCentre(const QModelIndex& index) const { return sidebar->visualRect(index).center(); }
    // The menu of the favorite row opened last (an earlier one may wait for its deletion).
    QMenu* favoriteMenu() const
    {
        const QList<QMenu*> menus = sidebar->findChildren<QMenu*>(u"favoriteMenu"_s, Qt::FindDirectChildrenOnly);
        EXPECT_FALSE(menus.isEmpty());
        return menus.isEmpty() ? nullptr : menus.last();
    }
    QModelIndex dropRow() const { return sidebar->model()->index(sidebar->model()->rowCount() - 1, 0); }
    PlaybackLibraryView* queueView() const { return window->findChild<PlaybackLibraryView*>(u"playbackLibraryView"_s); }
    void showQueue()
    {
        QTest::mouseClick(sidebar->viewport(), Qt::LeftButton, {}, rowCentre(sidebar->indexOfTag(u"queue"_s)));
        processEvents();
        ASSERT_TRUE(waitUntil([&] { return queueView() && queueView()->isVisible(); }));
        idle();
    }
    QUrl file(const QString& relative) const { return QUrl::fromLocalFile(media->filePath(relative)); }
    QStringList queueNames() const
    {
        QStringList names;
        for (const LibraryRow& row : model->queueRows())
            names << row.name;
        return names;
    }
    // Paired with a TV that reports playback, connected.
    void pairVLC(VlcKind kind = VlcKind::android)
    {
        VlcRemoteTestAccess::setSession(model->remote(), VlcSession{QUrl(u"https://10.203.0.2:8443"_s), QString(64, u'a'), kind, u"token"_s});
        VlcRemoteTestAccess::setKind(model->remote(), kind);
        VlcRemoteTestAccess::setConnectionState(model->remote(), VlcConnectionState::connected);
    }

    static inline test::TemporaryFolder* media = nullptr;
    std::optional<test::ModelHome> home;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<MainWindow> window;
    SidebarList* sidebar = nullptr;
};

TEST_F(QueueAndSidebarTest, SectionsFooterAndTheQueueComingAndGoing)
{
    // No favorites: the FAVORITES section holds only the drop row.
    EXPECT_EQ(sidebarTexts(), (QStringList{u"LIBRARY"_s, u"All Shared Items"_s, u"Queue"_s, u"FAVORITES"_s,
                                           u"Drop files or folders here"_s}));
    EXPECT_TRUE(dropRow().data(Qt::ToolTipRole).toString().contains(u"Drag favorites to All Shared Items or Queue"_s));
    auto* footer = find<SymbolLabel>(window.get(), u"sidebarFooter"_s);
    EXPECT_EQ(footer->text(), u"Read-only sharing"_s);
    EXPECT_EQ(footer->symbol(), u"lock.shield"_s);
    EXPECT_TRUE(footer->toolTip().contains(u"Only the files and folders you add are shared."_s));
    EXPECT_TRUE(sidebar->selectionModel()->isSelected(sidebar->indexOfTag(u"library"_s)));
    test::saveGrab(window.get(), u"Sidebar.empty"_s);

    // Queue, then a header and the drop row (not choices), then All Shared Items again.
    showQueue();
    EXPECT_EQ(model->sidebarSelection(), u"queue"_s);
    EXPECT_TRUE(window->libraryContent()->showsQueue());
    PlaybackLibraryView* view = queueView();
    ASSERT_TRUE(view);
    EXPECT_EQ(find<QLabel>(view, u"playbackHeading"_s)->text(), u"Queue"_s);
    EXPECT_EQ(find<QLabel>(view, u"playbackCount"_s)->text(), u"0 items"_s);
    auto* empty = find<EmptyStatePanel>(view, u"queueEmptyState"_s);
    EXPECT_TRUE(empty->isVisible());
    EXPECT_EQ(empty->titleLabel()->text(), u"Your queue is empty"_s);
    test::saveGrab(window.get(), u"Queue.empty"_s);
    for (const QModelIndex& index : {sidebar->model()->index(0, 0), dropRow()}) {
        QTest::mouseClick(sidebar->viewport(), Qt::LeftButton, {}, rowCentre(index));
        processEvents();
        EXPECT_EQ(model->sidebarSelection(), u"queue"_s);
    }
    QTest::mouseClick(sidebar->viewport(), Qt::LeftButton, {}, rowCentre(sidebar->indexOfTag(u"library"_s)));
    processEvents();
    idle();
    EXPECT_EQ(model->sidebarSelection(), u"library"_s);
    EXPECT_FALSE(window->libraryContent()->showsQueue());
    EXPECT_FALSE(queueView());
    EXPECT_TRUE(window->libraryTable()->isVisible());

    // Busy: every row is disabled, so the choice cannot change, by the mouse or the keys.
    const auto rowsEnabled = [&] {
        QList<bool> enabled;
        for (int row = 0; row < sidebar->model()->rowCount(); ++row)
            if (sidebar->model()->index(row, 0).data(SidebarList::kindRole).toInt() != SidebarList::header)
                enabled << bool(sidebar->model()->index(row, 0).flags() & Qt::ItemIsEnabled);
        return enabled;
    };
    ASSERT_TRUE(model->beginOperation());
    processEvents();
    EXPECT_EQ(rowsEnabled(), QList<bool>(rowsEnabled().size(), false));
    QTest::mouseClick(sidebar->viewport(), Qt::LeftButton, {}, rowCentre(sidebar->indexOfTag(u"queue"_s)));
    processEvents();
    EXPECT_EQ(model->sidebarSelection(), u"library"_s);
    sidebar->setFocus();
    QTest::keyClick(sidebar, Qt::Key_Down);
    processEvents();
    EXPECT_EQ(model->sidebarSelection(), u"library"_s);
    model->endOperation(false);
    processEvents();
    EXPECT_EQ(rowsEnabled(), QList<bool>(rowsEnabled().size(), true));
}

// The queue's and Continue Watching's messages come and go (the model's notice, the line for a
// VLC that cannot resume): no button, switch or picker of the panel moves.
TEST_F(QueueAndSidebarTest, NoControlOfTheQueueMovesWhileItsMessagesChange)
{
    const double now = PlaybackHistoryEntry::now();
    ASSERT_TRUE(model->history().remember({u"a"_s, u"src"_s, u"Film.mkv"_s, u"etag"_s, 3725, 7200, now, QStringList{}}, true));
    ASSERT_TRUE(model->history().remember({u"b"_s, u"src"_s, u"Show.mp4"_s, u"etag"_s, 75, 600, now, QStringList{}}, true));
    model->saveHistory();
    showQueue();
    PlaybackLibraryView* view = queueView();
    ASSERT_TRUE(view);
    test::ControlPlaces places(view);
    // The window's message row shows in the panel; its own button goes with its text.
    places.ignoreInside(window->libraryContent()->messageRow());
    const QString notice = u"The queue could not be saved. Check that your home folder has free space."_s;
    const struct {
        const char* name;
        std::function<void()> arrange;
        const char* shot; // a picture of the window in this state, or nullptr
    } states[] = {
        {"a notice", [&] { model->setNotice(notice); }, "Queue.notice"},
        {"a longer notice", [&] { model->setNotice(notice + u' ' + notice + u' ' + notice); }, nullptr},
        {"Continue Watching", [&] { find<QToolButton>(view, u"mediaFilterSegment1"_s)->click(); }, nullptr},
        {"a VLC that cannot resume", [&] { pairVLC(VlcKind::vega); }, "ContinueWatching.cannotResume"},
        {"the notice withdrawn", [&] { model->setNotice(std::nullopt); }, nullptr},
        {"the queue again", [&] { find<QToolButton>(view, u"mediaFilterSegment0"_s)->click(); }, nullptr},
        {"a notice over the queue again", [&] { model->setNotice(notice); }, nullptr},
    };
    for (const auto& state : states) {
        SCOPED_TRACE(state.name);
        state.arrange();
        processEvents();
        EXPECT_EQ(places.moved(), QStringList());
        if (state.shot)
            test::saveGrab(window.get(), QString::fromLatin1(state.shot));
    }
    for (const QString& name : {u"mediaFilterSegment0"_s, u"mediaFilterSegment1"_s, u"queueStrip"_s, u"playQueueStrip"_s,
                                u"resumeButton"_s, u"forgetButton"_s})
        EXPECT_TRUE(places.names().contains(name)) << name.toStdString();
    EXPECT_FALSE(find<QLabel>(view, u"cannotResumeLine"_s)->isHidden());
}

TEST_F(QueueAndSidebarTest, FavoritesRowsMenuAndAMovedFolder)
{
    const QString folderID = addFavorite(u"Favorite"_s);
    const QString fileID = addFavorite(u"Loose/Other.mkv"_s);
    ASSERT_FALSE(folderID.isEmpty());
    EXPECT_EQ(sidebarTexts().mid(4), (QStringList{u"Favorite"_s, u"Other.mkv"_s, u"Drop files or folders here"_s}));
    const QModelIndex folder = sidebar->indexOfFavorite(folderID);
    EXPECT_EQ(folder.data(SidebarList::symbolRole).toString(), u"folder"_s);
    EXPECT_EQ(sidebar->indexOfFavorite(fileID).data(SidebarList::symbolRole).toString(), u"doc"_s);
    EXPECT_TRUE(folder.data(Qt::ToolTipRole).toString().contains(u"Favorite"_s));
    // A favorite is never the sidebar's choice.
    QTest::mouseClick(sidebar->viewport(), Qt::LeftButton, {}, rowCentre(folder));
    processEvents();
    EXPECT_EQ(model->sidebarSelection(), u"library"_s);

    // Its menu: no "Restore Access…" while it is accessible; "Add to Queue" queues its files.
    const auto menuTexts = [&](const QModelIndex& index) {
        sidebar->customContextMenuRequested(rowCentre(index));
        QStringList texts;
        for (QAction* action : favoriteMenu()->actions())
            texts << (action->isSeparator() ? u"--"_s : action->text());
        return texts;
    };
    EXPECT_EQ(menuTexts(folder), (QStringList{u"Add to Shared Library"_s, u"Add to Queue"_s, u"--"_s, u"Remove Favorite"_s}));
    favoriteMenu()->actions().at(1)->trigger();
    favoriteMenu()->close();
    ASSERT_TRUE(waitUntil([&] { return !model->queueRows().isEmpty() && !model->isBusy(); }));
    EXPECT_EQ(queueNames(), QStringList{u"Kept.mp4"_s});
    EXPECT_EQ(model->sidebarSelection(), u"queue"_s);
    idle();
    test::saveGrab(window.get(), u"Sidebar.favorites"_s);

    // A folder moved to another drive (gone from this file system, so nothing can follow
    // it): using it fails, and from then on its row shows the triangle, the
    // problem as its tooltip and "Restore Access…".
    const QString away = home->folder().mkdir(u"Away"_s);
    ASSERT_TRUE(QFile::copy(media->filePath(u"Favorite/Kept.mp4"_s), away + u"/Kept.mp4"_s));
    const QFuture<QList<SourceBookmark>> added =
        model->favoriteAccess().add({QUrl::fromLocalFile(away)}, false);
    ASSERT_TRUE(waitUntil([&] { return added.isFinished(); }));
    const QString awayID = added.result().value(0).id;
    ASSERT_TRUE(QDir(away).removeRecursively());
    processEvents();
    menuTexts(sidebar->indexOfFavorite(awayID));
    favoriteMenu()->actions().at(0)->trigger();
    favoriteMenu()->close();
    ASSERT_TRUE(waitUntil([&] { return model->notice().has_value() && !model->isBusy(); }));
    processEvents();
    const QModelIndex moved = sidebar->indexOfFavorite(awayID);
    ASSERT_TRUE(moved.isValid());
    const QString issue = model->favoriteAccess().issues().value(awayID);
    EXPECT_FALSE(issue.isEmpty());
    EXPECT_EQ(model->notice(), issue);
    EXPECT_EQ(moved.data(SidebarList::symbolRole).toString(), u"exclamationmark.triangle"_s);
    EXPECT_TRUE(moved.data(Qt::ToolTipRole).toString().contains(issue.toHtmlEscaped()));
    EXPECT_EQ(menuTexts(moved), (QStringList{u"Add to Shared Library"_s, u"Add to Queue"_s, u"Restore Access\u2026"_s, u"--"_s,
                                             u"Remove Favorite"_s}));
    favoriteMenu()->close();
    test::saveGrab(window.get(), u"Sidebar.moved-favorite"_s);
    // "Remove Favorite" takes the row away.
    menuTexts(moved);
    favoriteMenu()->actions().last()->trigger();
    favoriteMenu()->close();
    ASSERT_TRUE(waitUntil([&] {
        processEvents();
        return !sidebar->indexOfFavorite(awayID).isValid();
    }));
}

// Every zone against every kind of drop, each on a fresh model: whether the zone takes the
// drag (and highlights), and what the model does with the drop.
TEST_F(QueueAndSidebarTest, DropsOnEveryZone)
{
    enum class Zone { allShared, queueRow, favoritesDrop, favoriteRow, table, queuePanel };
    enum class Content { files, folder, favorite, filesAndFavorite, webLink, remoteFile, busy, foreignFavorite, moveOnly, linkOnly };
    const QList<std::pair<Zone, const char*>> zones{{Zone::allShared, "All Shared Items"}, {Zone::queueRow, "Queue"},
                                                   {Zone::favoritesDrop, "favorites drop row"}, {Zone::favoriteRow, "a favorite"},
                                                   {Zone::table, "the table"}, {Zone::queuePanel, "the queue panel"}};
    const QList<std::pair<Content, const char*>> contents{
        {Content::files, "files"}, {Content::folder, "a folder"}, {Content::favorite, "a favorite"},
        {Content::filesAndFavorite, "files with a favorite"}, {Content::webLink, "a web link"},
        {Content::remoteFile, "another host's file URL"}, {Content::busy, "files while busy"},
        {Content::foreignFavorite, "a favorite from another program"}, {Content::moveOnly, "files offered only to move"},
        {Content::linkOnly, "files offered only to link"}};

    for (const auto& [zone, zoneName] : zones) {
        for (const auto& [content, contentName] : contents) {
            SCOPED_TRACE(std::string(contentName) + " on " + zoneName);
            stop();
            home.reset();
            start();
            const QString favoriteID = addFavorite(u"Favorite"_s);
            if (zone == Zone::queuePanel)
                showQueue();

            std::unique_ptr<QMimeData> data;
            const bool carriesFavorite = content == Content::favorite || content == Content::filesAndFavorite;
            if (carriesFavorite)
                data = std::make_unique<MediaDragData>(MediaDropItem::favorite(favoriteID));
            else
                data = std::make_unique<QMimeData>();
            switch (content) {
            case Content::files:
            case Content::busy:
            case Content::moveOnly:
            case Content::linkOnly:
                data->setUrls({file(u"Loose/Other.mkv"_s), file(u"Loose/Second.mp4"_s)});
                break;
            case Content::folder:
                data->setUrls({file(u"Media"_s)});
                break;
            case Content::filesAndFavorite:
                data->setUrls({file(u"Loose/Other.mkv"_s)});
                break;
            case Content::webLink:
                data->setUrls({QUrl(u"https://example.com/film.mp4"_s)});
                break;
            case Content::remoteFile:
                data->setUrls({QUrl(u"file://otherhost"_s + media->filePath(u"Loose/Other.mkv"_s))});
                break;
            case Content::foreignFavorite:
                data->setData(favoriteMimeType, MediaDropItem::favorite(favoriteID).encoded());
                break;
            case Content::favorite:
                break;
            }

            QWidget* target = sidebar->viewport();
            QPoint at;
            switch (zone) {
            case Zone::allShared: at = rowCentre(sidebar->indexOfTag(u"library"_s)); break;
            case Zone::queueRow: at = rowCentre(sidebar->indexOfTag(u"queue"_s)); break;
            case Zone::favoritesDrop: at = rowCentre(dropRow()); break;
            case Zone::favoriteRow: at = rowCentre(sidebar->indexOfFavorite(favoriteID)); break;
            case Zone::table:
                target = window->libraryTable()->viewport();
                at = target->rect().center();
                break;
            case Zone::queuePanel:
                target = find<QWidget>(queueView(), u"queueList"_s)->findChild<QWidget*>(u"qt_scrollarea_viewport"_s);
                at = target->rect().center();
                break;
            }
            const bool busy = content == Content::busy;
            if (busy)
                ASSERT_TRUE(model->beginOperation());
            processEvents();

            const bool favorites = zone == Zone::favoritesDrop || zone == Zone::favoriteRow;
            const bool valid = content == Content::files || content == Content::linkOnly || content == Content::folder
                               || (carriesFavorite && !favorites);
            // A file manager offers copy and move (and link); a drag made with Shift offers only
            // to move, and a drop taken as a move would make it delete the files.
            const Qt::DropActions offered = content == Content::moveOnly   ? Qt::DropActions(Qt::MoveAction)
                                            : content == Content::linkOnly ? Qt::DropActions(Qt::LinkAction)
                                                                           : Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
            const DragResult result = dragOnto(target, at, data.get(), true, offered);
            EXPECT_EQ(result.acceptedMove, valid);
            EXPECT_EQ(result.highlighted, valid);
            EXPECT_EQ(result.acceptedDrop, valid);
            if (valid)
                EXPECT_EQ(result.dropAction, content == Content::linkOnly ? Qt::LinkAction : Qt::CopyAction);
            // A refusal says why over the zone (the busy table too: its rows are disabled, the
            // table is not, so it is told of the drag).
            const QString why = valid                                  ? QString()
                                : content == Content::busy             ? u"Corvane is busy. Drop again when it is done."_s
                                : content == Content::moveOnly         ? u"This drag would move the files away. Drag them without holding Shift."_s
                                : carriesFavorite                      ? u"This is a favorite already."_s
                                                                       : u"Only files and folders on this computer can be dropped here."_s;
            EXPECT_EQ(result.refusal, why);
            // A refusal holds for the pointer's place alone: the source asks again at the next
            // move over the zone (after an operation ended, the same place may take the drop),
            // never leaving the whole row refused for the rest of the drag.
            if (!valid)
                EXPECT_LE(result.answerRect.width() * result.answerRect.height(), 1);
            if (zone == Zone::queueRow && (content == Content::busy || content == Content::moveOnly)) {
                // Pictured while the drag is over the row.
                QDragMoveEvent over(at, offered, data.get(), Qt::LeftButton, Qt::NoModifier);
                QApplication::sendEvent(target, &over);
                test::saveGrab(window.get(), content == Content::busy ? u"sidebar-drop-refused-busy"_s
                                                                      : u"sidebar-drop-refused-move-only"_s);
                QDragLeaveEvent away;
                QApplication::sendEvent(target, &away);
            }
            if (busy) {
                model->endOperation(false);
            }
            idle();
            ASSERT_TRUE(waitUntil([&] { return !model->isBusy(); }));
            processEvents();

            // What the model made of it, by its texts and stores.
            const int sources = int(model->sourceAccess().records().size());
            const int favoriteCount = int(model->favoriteAccess().records().size());
            if (!valid) {
                EXPECT_EQ(sources, 0);
                EXPECT_EQ(favoriteCount, 1);
                EXPECT_TRUE(model->queueRows().isEmpty());
                EXPECT_EQ(model->notice(), std::nullopt);
                continue;
            }
            const bool twoFiles = content == Content::files || content == Content::linkOnly;
            const int dropped = twoFiles ? 2 : 1 + (content == Content::filesAndFavorite ? 1 : 0);
            if (favorites) {
                EXPECT_EQ(favoriteCount, 1 + dropped);
                EXPECT_EQ(model->statusMessage(), dropped == 1 ? u"Added a favorite."_s : u"Added 2 favorites."_s);
            } else if (zone == Zone::queueRow || zone == Zone::queuePanel) {
                QStringList expected;
                if (carriesFavorite)
                    expected << u"Kept.mp4"_s;
                if (twoFiles || content == Content::filesAndFavorite)
                    expected << u"Other.mkv"_s;
                if (twoFiles)
                    expected << u"Second.mp4"_s;
                if (content == Content::folder)
                    expected << u"Clip.mp4"_s << u"Song.mp3"_s;
                EXPECT_EQ(queueNames(), expected);
                EXPECT_EQ(model->sidebarSelection(), u"queue"_s);
                EXPECT_TRUE(window->libraryContent()->showsQueue());
            } else {
                EXPECT_EQ(sources, dropped);
                EXPECT_TRUE(model->queueRows().isEmpty());
                EXPECT_EQ(model->statusMessage(), counted(dropped, u"item"_s, u"items"_s) + u" in your library."_s);
            }
        }
    }
}

TEST_F(QueueAndSidebarTest, ADropTakenAtTheLastMoveLandsWhenAnOperationBeginsBeforeTheRelease)
{
    enum class Zone { queueRow, favoritesDrop, queuePanel, table };
    for (const auto& [zone, zoneName] : {std::pair{Zone::queueRow, "Queue"}, std::pair{Zone::favoritesDrop, "favorites drop row"},
                                         std::pair{Zone::queuePanel, "the queue panel"}, std::pair{Zone::table, "the table"}}) {
        SCOPED_TRACE(zoneName);
        stop();
        home.reset();
        start();
        if (zone == Zone::queuePanel)
            showQueue();
        QWidget* target = sidebar->viewport();
        QPoint at = rowCentre(zone == Zone::queueRow ? sidebar->indexOfTag(u"queue"_s) : dropRow());
        if (zone == Zone::queuePanel) {
            target = find<QWidget>(queueView(), u"queueList"_s)->findChild<QWidget*>(u"qt_scrollarea_viewport"_s);
            at = target->rect().center();
        }
        if (zone == Zone::table) {
            target = window->libraryTable()->viewport();
            at = target->rect().center();
        }
        QMimeData data;
        data.setUrls({file(u"Loose/Other.mkv"_s)});
        const Qt::DropActions offered = Qt::CopyAction | Qt::LinkAction;
        // The drag reaches the window as the platform hands it over, and the window finds the
        // zone under the pointer (a disabled widget is passed over).
        QWindow* handle = window->windowHandle();
        ASSERT_TRUE(handle);
        at = target->mapTo(window.get(), at);
        // Taken while the model is idle: highlighted.
        QDragEnterEvent enter(at, offered, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(handle, &enter);
        QDragMoveEvent move(at, offered, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(handle, &move);
        ASSERT_TRUE(move.isAccepted());
        // An operation begins (a selection's refresh, a network change) just before the release.
        ASSERT_TRUE(model->beginOperation());
        processEvents();
        QDropEvent dropping(at, offered, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(handle, &dropping);
        EXPECT_TRUE(dropping.isAccepted());
        EXPECT_EQ(dropping.dropAction(), Qt::CopyAction);
        // The items wait for the operation, then land.
        processEvents();
        EXPECT_TRUE(model->queueRows().isEmpty());
        model->endOperation(false);
        idle();
        ASSERT_TRUE(waitUntil([&] { return !model->isBusy(); }));
        processEvents();
        if (zone == Zone::favoritesDrop)
            EXPECT_EQ(model->favoriteAccess().records().size(), 1);
        else if (zone == Zone::table)
            EXPECT_EQ(model->sourceAccess().records().size(), 1);
        else
            EXPECT_EQ(queueNames(), QStringList{u"Other.mkv"_s});
        // No highlight or reason is left behind.
        for (const DropHighlight* highlight : window->findChildren<DropHighlight*>())
            EXPECT_FALSE(highlight->isVisible());
        for (const QLabel* note : window->findChildren<QLabel*>(u"dropRefusal"_s))
            EXPECT_FALSE(note->isVisible());
    }
}

TEST_F(QueueAndSidebarTest, ADragThatEntersTheTableWhileBusyIsToldWhyAndTakenOnceIdle)
{
    // The drag reaches the window as the platform hands it over; the window finds the zone.
    QWindow* handle = window->windowHandle();
    ASSERT_TRUE(handle);
    QWidget* viewport = window->libraryTable()->viewport();
    const QPoint at = viewport->mapTo(window.get(), viewport->rect().center());
    QMimeData data;
    data.setUrls({file(u"Loose/Other.mkv"_s)});
    const Qt::DropActions offered = Qt::CopyAction | Qt::LinkAction;
    const auto highlighted = [&] {
        for (const DropHighlight* highlight : window->findChildren<DropHighlight*>())
            if (highlight->isVisible())
                return true;
        return false;
    };
    const auto refusal = [&] {
        for (const QLabel* note : window->findChildren<QLabel*>(u"dropRefusal"_s))
            if (note->isVisible())
                return note->text();
        return QString();
    };
    const auto moveOver = [&] {
        QDragMoveEvent move(at, offered, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(handle, &move);
        return move.isAccepted();
    };
    const auto endOperation = [&] {
        model->endOperation(false);
        idle();
        ASSERT_TRUE(waitUntil([&] { return !model->isBusy(); }));
        processEvents();
    };
    const QString busy = u"Corvane is busy. Drop again when it is done."_s;

    // The drag comes in while an operation runs (the shown folder reloaded): refused, saying why.
    ASSERT_TRUE(model->beginOperation());
    processEvents();
    QDragEnterEvent enter(at, offered, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(handle, &enter);
    EXPECT_FALSE(moveOver());
    EXPECT_FALSE(highlighted());
    EXPECT_EQ(refusal(), busy);
    // The operation ends while the drag goes on: the next move over the same place takes it.
    endOperation();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(moveOver());
    EXPECT_TRUE(highlighted());
    EXPECT_EQ(refusal(), QString());
    // Another begins: the next move is refused again and the highlight goes with it.
    ASSERT_TRUE(model->beginOperation());
    processEvents();
    EXPECT_FALSE(moveOver());
    EXPECT_FALSE(highlighted());
    EXPECT_EQ(refusal(), busy);
    endOperation();
    ASSERT_FALSE(HasFatalFailure());
    // Taken again, and released: the file is added.
    ASSERT_TRUE(moveOver());
    QDropEvent dropping(at, offered, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(handle, &dropping);
    EXPECT_TRUE(dropping.isAccepted());
    idle();
    ASSERT_TRUE(waitUntil([&] { return model->sourceAccess().records().size() == 1 && !model->isBusy(); }));
    EXPECT_FALSE(highlighted());
    EXPECT_EQ(refusal(), QString());
}

TEST_F(QueueAndSidebarTest, ADragThatCrossesTheTableOntoABusySidebarIsTheSidebarsOnceIdle)
{
    QWindow* handle = window->windowHandle();
    ASSERT_TRUE(handle);
    QWidget* table = window->libraryTable()->viewport();
    const QPoint overTable = table->mapTo(window.get(), table->rect().center());
    const QPoint overQueue = sidebar->viewport()->mapTo(window.get(), rowCentre(sidebar->indexOfTag(u"queue"_s)));
    QMimeData data;
    data.setUrls({file(u"Loose/Other.mkv"_s)});
    const Qt::DropActions offered = Qt::CopyAction | Qt::LinkAction;
    const auto moveTo = [&](QPoint at) {
        QDragMoveEvent move(at, offered, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(handle, &move);
        return move.isAccepted();
    };
    // Over the table first, taken there; then onto Queue while an operation runs: refused.
    QDragEnterEvent enter(overTable, offered, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(handle, &enter);
    ASSERT_TRUE(moveTo(overTable));
    ASSERT_TRUE(model->beginOperation());
    processEvents();
    EXPECT_FALSE(moveTo(overQueue));
    model->endOperation(false);
    idle();
    ASSERT_TRUE(waitUntil([&] { return !model->isBusy(); }));
    processEvents();
    // Idle again: Queue takes it, and the drop queues the file (it is not the table's).
    ASSERT_TRUE(moveTo(overQueue));
    QDropEvent dropping(overQueue, offered, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(handle, &dropping);
    EXPECT_TRUE(dropping.isAccepted());
    idle();
    ASSERT_TRUE(waitUntil([&] { return !model->queueRows().isEmpty() && !model->isBusy(); }));
    EXPECT_EQ(queueNames(), QStringList{u"Other.mkv"_s});
    EXPECT_TRUE(window->libraryContent()->showsQueue());
}

TEST_F(QueueAndSidebarTest, FavoriteMenuAndFavoriteDragOnQueueAreOneOperation)
{
    const QString favoriteID = addFavorite(u"Favorite"_s);
    MediaDragData data(MediaDropItem::favorite(favoriteID));
    // Onto another favorite row: refused, as the favorites list never takes a favorite.
    addFavorite(u"Loose"_s);
    EXPECT_FALSE(dragOnto(sidebar->viewport(), rowCentre(sidebar->indexOfFavorite(favoriteID)), &data).acceptedDrop);
    // Onto Queue: the favorite's files are queued, as its "Add to Queue" does.
    EXPECT_TRUE(dragOnto(sidebar->viewport(), rowCentre(sidebar->indexOfTag(u"queue"_s)), &data).acceptedDrop);
    ASSERT_TRUE(waitUntil([&] { return !model->queueRows().isEmpty() && !model->isBusy(); }));
    const QList<LibraryRow> dragged = model->queueRows();
    EXPECT_EQ(queueNames(), QStringList{u"Kept.mp4"_s});

    stop();
    start();
    sidebar->customContextMenuRequested(rowCentre(sidebar->indexOfFavorite(favoriteID)));
    favoriteMenu()->actions().at(1)->trigger();
    favoriteMenu()->close();
    ASSERT_TRUE(waitUntil([&] { return !model->queueRows().isEmpty() && !model->isBusy(); }));
    EXPECT_EQ(model->queueRows(), dragged);
}

TEST_F(QueueAndSidebarTest, QueueSelectionDeleteMovesAndPruning)
{
    // A shared folder queued whole, and two dropped files.
    const QFuture<QList<SourceBookmark>> added = model->sourceAccess().add({file(u"Media"_s), file(u"Loose"_s)}, false);
    ASSERT_TRUE(waitUntil([&] { return added.isFinished(); }));
    test::run(model->refreshLibrary());
    test::run(model->addDroppedItems({MediaDropItem::file(file(u"Media"_s)), MediaDropItem::file(file(u"Loose/Other.mkv"_s)),
                                      MediaDropItem::file(file(u"Loose/Second.mp4"_s))},
                                     MediaDropTarget::queue));
    idle();
    ASSERT_EQ(queueNames(), (QStringList{u"Clip.mp4"_s, u"Song.mp3"_s, u"Other.mkv"_s, u"Second.mp4"_s}));
    ASSERT_TRUE(window->libraryContent()->showsQueue());
    PlaybackLibraryView* view = queueView();
    auto* list = find<QueueTable>(view, u"queueList"_s);
    auto* strip = find<NativeActionStrip>(view, u"queueStrip"_s);
    EXPECT_EQ(find<QLabel>(view, u"playbackCount"_s)->text(), u"4 items"_s);
    EXPECT_EQ(list->model()->index(1, QueueListModel::nameColumn).data(QueueListModel::symbolRole).toString(), u"music.note"_s);
    EXPECT_EQ(list->model()->index(1, QueueListModel::kindColumn).data().toString(), u"Audio"_s);
    EXPECT_EQ(list->model()->index(0, QueueListModel::statusColumn).data().toString(), u"Ready"_s);
    const auto rowPoint = [&](int row) { return list->visualRect(list->model()->index(row, QueueListModel::nameColumn)).center(); };

    // Nothing selected: Delete and minus do nothing.
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Delete);
    processEvents();
    EXPECT_EQ(model->queueRows().size(), 4);
    EXPECT_FALSE(strip->segment(1)->isEnabled());

    // Alt+Down moves the current row one place later; the model's order is the list's.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rowPoint(0));
    processEvents();
    EXPECT_EQ(list->selectionModel()->selectedRows().size(), 1);
    EXPECT_TRUE(strip->segment(1)->isEnabled());
    QTest::keyClick(list, Qt::Key_Down, Qt::AltModifier);
    processEvents();
    EXPECT_EQ(queueNames(), (QStringList{u"Song.mp3"_s, u"Clip.mp4"_s, u"Other.mkv"_s, u"Second.mp4"_s}));
    QTest::keyClick(list, Qt::Key_Up, Qt::AltModifier);
    processEvents();
    EXPECT_EQ(queueNames(), (QStringList{u"Clip.mp4"_s, u"Song.mp3"_s, u"Other.mkv"_s, u"Second.mp4"_s}));
    // The row menu offers the same two moves.
    list->customContextMenuRequested(rowPoint(3));
    auto* menu = find<QMenu>(view, u"queueRowMenu"_s);
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions().at(0)->text(), u"Move earlier in queue"_s);
    EXPECT_EQ(menu->actions().at(1)->text(), u"Move later in queue"_s);
    EXPECT_FALSE(menu->actions().at(1)->isEnabled()); // the last row
    menu->actions().at(0)->trigger();
    menu->close();
    // The closed popup leaves no window active on the offscreen platform.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    processEvents();
    EXPECT_EQ(queueNames(), (QStringList{u"Clip.mp4"_s, u"Song.mp3"_s, u"Second.mp4"_s, u"Other.mkv"_s}));

    // A reorder drag: Clip and Other, dropped on the upper half of the first row's successor.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rowPoint(0));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier, rowPoint(3));
    processEvents();
    std::unique_ptr<QMimeData> rows(list->model()->mimeData(list->selectionModel()->selectedIndexes()));
    const QRect third = list->visualRect(list->model()->index(2, 0));
    // An in-process reorder offers the move only.
    EXPECT_TRUE(dragOnto(list->viewport(), QPoint(third.center().x(), third.top() + 2), rows.get(), true, Qt::MoveAction)
                    .acceptedDrop);
    processEvents();
    EXPECT_EQ(queueNames(), (QStringList{u"Song.mp3"_s, u"Clip.mp4"_s, u"Other.mkv"_s, u"Second.mp4"_s}));
    // The moved rows stay selected; the order is what a new model reads back.
    EXPECT_EQ(list->selectionModel()->selectedRows().size(), 2);
    model->drainSavedState();
    QStringList saved;
    for (const SavedQueueItem& item : PlaybackQueuePersistence::load(model->defaults().object(AppModel::queueKey).toByteArray()))
        saved << item.name;
    EXPECT_EQ(saved, (QStringList{u"Song.mp3"_s, u"Clip.mp4"_s, u"Other.mkv"_s, u"Second.mp4"_s}));

    // Delete removes the selected rows and empties the selection.
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Delete);
    processEvents();
    EXPECT_EQ(queueNames(), (QStringList{u"Song.mp3"_s, u"Second.mp4"_s}));
    EXPECT_TRUE(list->selectionModel()->selectedRows().isEmpty());
    EXPECT_EQ(find<QLabel>(view, u"playbackCount"_s)->text(), u"2 items"_s);

    // A selected row that leaves the queue by another path (its source removed) leaves the
    // selection, and minus is disabled again.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rowPoint(1));
    processEvents();
    EXPECT_TRUE(strip->segment(1)->isEnabled());
    // A dropped file is a shared source of its own.
    test::run(model->removeSources({model->queueRows().at(1).sourceID}));
    idle();
    EXPECT_EQ(queueNames(), QStringList{u"Song.mp3"_s});
    EXPECT_TRUE(list->selectionModel()->selectedRows().isEmpty());
    EXPECT_FALSE(strip->segment(1)->isEnabled());
    EXPECT_EQ(find<QLabel>(view, u"playbackCount"_s)->text(), u"1 item"_s);

    // Clear Queue from the gear's menu.
    strip->segment(2)->click();
    processEvents();
    QMenu* gear = strip->segmentMenu(2);
    ASSERT_TRUE(gear);
    ASSERT_EQ(gear->actions().size(), 1);
    EXPECT_EQ(gear->actions().at(0)->text(), u"Clear Queue"_s);
    gear->actions().at(0)->trigger();
    gear->close();
    processEvents();
    EXPECT_TRUE(model->queueRows().isEmpty());
    EXPECT_EQ(find<QLabel>(view, u"playbackCount"_s)->text(), u"0 items"_s);

    // Plus goes back to the library.
    strip->segment(0)->click();
    processEvents();
    idle();
    EXPECT_EQ(model->sidebarSelection(), u"library"_s);
    EXPECT_TRUE(window->libraryTable()->isVisible());
}

// The enable states of the queue panel's controls in the states a user meets.
TEST_F(QueueAndSidebarTest, EnableStatesOfStripsAndButtons)
{
    showQueue();
    PlaybackLibraryView* view = queueView();
    auto* list = find<QueueTable>(view, u"queueList"_s);
    auto* strip = find<NativeActionStrip>(view, u"queueStrip"_s);
    auto* play = find<NativeActionStrip>(view, u"playQueueStrip"_s);
    auto* available = find<QPushButton>(view, u"playAvailableButton"_s);
    const LibraryRow ready{u"ready-id"_s, u"src"_s, u"Ready.mkv"_s, false, u"video/x-matroska"_s, 10, std::nullopt};
    const LibraryRow missing{u"missing-id"_s, u"src"_s, u"Gone.mxf"_s, false, u"application/mxf"_s, 10, u"The file was moved."_s};
    const PlaybackHistoryEntry entry{u"ready-id"_s, u"src"_s, u"Ready.mkv"_s, u"etag"_s, 75, 600, 0, QStringList{}};

    struct Case {
        const char* name;
        QList<LibraryRow> rows;
        std::function<void()> arrange;
        // plus, minus, Clear Queue, play, the line shown, Play Available Items, Resume on TV, forget
        std::array<bool, 8> expected;
    };
    const auto sharing = [this] {
        model->setIsSharing(true);
        model->setMediaLibraryRequested(true);
        pairVLC();
    };
    const std::vector<Case> cases{
        {"empty", {}, sharing, {true, false, false, false, false, false, true, true}},
        {"one row", {ready}, sharing, {true, true, true, true, false, true, true, true}},
        {"one unavailable beside it", {ready, missing}, sharing, {true, true, true, true, true, true, true, true}},
        {"all unavailable", {missing}, sharing, {true, true, true, true, true, false, true, true}},
        {"busy", {ready, missing}, [&] { sharing(); ASSERT_TRUE(model->beginOperation()); },
         {false, false, false, false, true, false, false, true}},
        {"unpaired", {ready, missing}, [this] { model->setIsSharing(true); model->setMediaLibraryRequested(true); },
         {true, true, true, false, true, false, false, true}},
        {"mirroring", {ready, missing}, [&] { sharing(); model->setMirrorActive(true); },
         {true, true, true, false, true, false, false, true}},
        {"sharing off", {ready, missing}, [this] { pairVLC(); }, {true, true, true, false, true, false, false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stop();
        home.reset();
        start();
        model->setQueueRows(c.rows);
        model->setContinueWatching({entry});
        showQueue();
        view = queueView();
        list = find<QueueTable>(view, u"queueList"_s);
        strip = find<NativeActionStrip>(view, u"queueStrip"_s);
        play = find<NativeActionStrip>(view, u"playQueueStrip"_s);
        available = find<QPushButton>(view, u"playAvailableButton"_s);
        if (!c.rows.isEmpty()) {
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(0, 0)).center());
            processEvents();
        }
        c.arrange();
        processEvents();
        strip->segment(2)->click(); // the gear opens its menu whatever the state
        processEvents();
        ASSERT_TRUE(strip->segmentMenu(2));
        EXPECT_TRUE(strip->segment(2)->isEnabled());
        const bool clear = strip->segmentMenu(2)->actions().at(0)->isEnabled();
        strip->segmentMenu(2)->close();
        auto* history = find<QListWidget>(view, u"continueWatchingList"_s);
        auto* resume = history->findChild<QPushButton*>(u"resumeButton"_s);
        auto* forget = history->findChild<QToolButton*>(u"forgetButton"_s);
        ASSERT_TRUE(resume && forget);
        const std::array<bool, 8> seen{strip->segment(0)->isEnabled(), strip->segment(1)->isEnabled(), clear,
                                       play->segment(0)->isEnabled(), !find<QWidget>(view, u"unavailableLine"_s)->isHidden(),
                                       available->isEnabled(), resume->isEnabled(), forget->isEnabled()};
        EXPECT_EQ(seen, c.expected);
        EXPECT_EQ(list->isEnabled(), !model->isBusy());
        if (std::string_view(c.name) == "one unavailable beside it") {
            // The unavailable row: the triangle, "Unavailable" in orange, its locate button.
            const QModelIndex name = list->model()->index(1, QueueListModel::nameColumn);
            EXPECT_EQ(name.data(QueueListModel::symbolRole).toString(), u"exclamationmark.triangle"_s);
            EXPECT_EQ(list->model()->index(1, QueueListModel::kindColumn).data().toString(), u"Video"_s);
            EXPECT_EQ(list->model()->index(1, QueueListModel::statusColumn).data().toString(), u"Unavailable"_s);
            auto* locate = find<QPushButton>(view, u"locateFileButton"_s);
            EXPECT_EQ(locate->text(), u"Locate File\u2026"_s);
            EXPECT_EQ(locate->accessibleName(), u"Locate Gone.mxf"_s);
            test::saveGrab(window.get(), u"Queue.unavailable-row"_s);
        }
        if (model->isBusy())
            model->endOperation(false);
    }
}

TEST_F(QueueAndSidebarTest, ContinueWatchingRowsResumeLineAndForget)
{
    const double now = PlaybackHistoryEntry::now();
    const PlaybackHistoryEntry first{u"a"_s, u"src"_s, u"Film.mkv"_s, u"etag"_s, 3725, 7200, now, QStringList{}};
    const PlaybackHistoryEntry second{u"b"_s, u"src"_s, u"Show.mp4"_s, u"etag"_s, 75, 600, now, QStringList{}};
    ASSERT_TRUE(model->history().remember(first, true));
    ASSERT_TRUE(model->history().remember(second, true));
    model->saveHistory();
    showQueue();
    PlaybackLibraryView* view = queueView();
    // A drop on the panel while Continue Watching shows switches to the queue at once;
    // a refused one leaves it as it is.
    find<QToolButton>(view, u"mediaFilterSegment1"_s)->click();
    processEvents();
    EXPECT_EQ(find<QLabel>(view, u"playbackHeading"_s)->text(), u"Continue Watching"_s);
    EXPECT_EQ(find<QLabel>(view, u"playbackHeading"_s)->text(), u"Continue Watching"_s);
    EXPECT_EQ(find<QLabel>(view, u"playbackCount"_s)->text(), u"2 items"_s);
    auto* history = find<QListWidget>(view, u"continueWatchingList"_s);
    ASSERT_EQ(history->count(), 2);
    QStringList positions;
    for (QLabel* label : history->findChildren<QLabel*>(u"historyPosition"_s))
        positions << label->text();
    EXPECT_TRUE(positions.contains(u"Resume at 1:02:05"_s)) << positions.join(u", "_s).toStdString();
    EXPECT_TRUE(positions.contains(u"Resume at 1:15"_s));
    // Paired with a VLC that cannot seek: the explanation shows.
    auto* line = find<QLabel>(view, u"cannotResumeLine"_s);
    EXPECT_TRUE(line->isHidden());
    pairVLC(VlcKind::vega);
    processEvents();
    EXPECT_FALSE(line->isHidden());
    test::saveGrab(window.get(), u"ContinueWatching.rows"_s);

    QMimeData web;
    web.setUrls({QUrl(u"https://example.com/a.mp4"_s)});
    EXPECT_FALSE(dragOnto(view, QPoint(20, 20), &web).acceptedDrop);
    EXPECT_EQ(find<QLabel>(view, u"playbackHeading"_s)->text(), u"Continue Watching"_s);

    // Forgetting both: gone at once, and for a new model too; the empty state shows.
    for (int i = 0; i < 2; ++i) {
        history->findChild<QToolButton*>(u"forgetButton"_s)->click();
        processEvents();
    }
    EXPECT_TRUE(model->continueWatching().isEmpty());
    EXPECT_TRUE(find<EmptyStatePanel>(view, u"historyEmptyState"_s)->isVisible());
    EXPECT_EQ(find<QLabel>(view, u"playbackCount"_s)->text(), u"0 items"_s);
    EXPECT_TRUE(line->isHidden());

    QMimeData files;
    files.setUrls({file(u"Loose/Other.mkv"_s)});
    EXPECT_TRUE(dragOnto(view, QPoint(20, 20), &files).acceptedDrop);
    EXPECT_EQ(find<QLabel>(view, u"playbackHeading"_s)->text(), u"Queue"_s);
    idle();

    window.reset();
    model.reset();
    model = home->makeModel();
    EXPECT_TRUE(model->continueWatching().isEmpty());
}

} // namespace
} // namespace corvane::ui
