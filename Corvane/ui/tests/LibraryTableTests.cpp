// The library table, its action strips and the preparation controls in the main window, on
// the real model over a real tree: media made with ffmpeg, a subfolder, a photo, a text file
// and a shared file that was moved away (its row has an issue).
#include "Corvane/model/AppModel.h"
#include "Corvane/model/tests/ModelTesting.h"
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/library/SourceAccess.h"
#include "Corvane/preparation/MediaPreparation.h"
#include "Corvane/server/MediaServer.h"
#include "Corvane/ui/kit/BusySpinner.h"
#include "Corvane/ui/kit/ElidedLabel.h"
#include "Corvane/ui/kit/Typography.h"
#include "Corvane/ui/playback/NativeActionStrip.h"
#include "Corvane/ui/shell/FileDialogPanel.h"
#include "Corvane/ui/shell/LibraryContent.h"
#include "Corvane/ui/shell/LibraryHeader.h"
#include "Corvane/ui/shell/LibraryTable.h"
#include "Corvane/ui/shell/MainWindow.h"
#include "Corvane/ui/shell/PreparationControls.h"
#include "Corvane/ui/shell/SelectionActions.h"
#include "Corvane/ui/shell/StatusViews.h"
#include "Corvane/vlc/VlcRemote.h"
#include "Corvane/vlc/tests/VlcRemoteTestAccess.h"

#include "tests/support/MediaFixtures.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/fake-tv/FakeTV.h"
#include "tests/support/gui/GuiTestSupport.h"
#include "tests/support/netrig/NetRig.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <signal.h>

namespace corvane::ui {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using test::processEvents;
using test::waitUntil;

// The titles of the enabled entries (separators and disabled entries left out).
QStringList enabledTitles(const std::vector<std::optional<IconAction>>& items)
{
    QStringList titles;
    for (const std::optional<IconAction>& item : items)
        if (item && item->enabled)
            titles << item->title;
    return titles;
}

// Both strips as the user finds them: enabled buttons, and "menu/entry" for the enabled
// entries of a menu whose button is enabled.
QStringList enabledStripTitles(const SelectionActions* actions)
{
    QStringList titles;
    for (const NativeActionStrip* strip : {actions->sourceStrip(), actions->playStrip()}) {
        for (int i = 0; i < strip->segmentCount(); ++i) {
            const IconAction& action = strip->actions().at(i);
            EXPECT_EQ(strip->segment(i)->isEnabled(), action.enabled) << action.title.toStdString();
            if (!action.enabled)
                continue;
            titles << action.title;
            for (const QString& entry : enabledTitles(action.menuItems))
                titles << action.title + u'/' + entry;
        }
    }
    return titles;
}

// Whether a process started by this one (at any depth) runs the program `name`.
bool descendantRuns(const QString& name)
{
    QHash<qint64, qint64> parents;
    QList<qint64> named;
    for (const QString& pid : QDir(u"/proc"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(u"/proc/"_s + pid + u"/stat"_s);
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QString text = QString::fromLatin1(stat.readAll());
        const qsizetype open = text.indexOf(u'('), close = text.lastIndexOf(u')');
        const QStringList rest = text.mid(close + 2).split(u' ');
        if (open < 0 || close < 0 || rest.size() < 2)
            continue;
        parents.insert(pid.toLongLong(), rest.at(1).toLongLong());
        if (text.mid(open + 1, close - open - 1) == name)
            named.append(pid.toLongLong());
    }
    const qint64 self = ::getpid();
    for (qint64 pid : named) {
        for (int depth = 0; depth < 64 && pid > 1; ++depth) {
            pid = parents.value(pid, 0);
            if (pid == self)
                return true;
        }
    }
    return false;
}

class LibraryTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        model = home.makeModel(environment());
        const QFuture<void> loaded = model->sourceAccess().load();
        ASSERT_TRUE(waitUntil([&] { return loaded.isFinished(); }));
        window = std::make_unique<MainWindow>(*model, MainWindow::OpenWindow{});
        window->resize(1160, 800);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        processEvents();
        table = window->libraryTable();
    }
    void TearDown() override
    {
        window.reset();
        model.reset();
    }
    virtual AppModel::Environment environment() { return {}; }

    // The tree: Media/ (a video, a song, a photo, a text file, Sub/ with a video), Lone.mkv
    // shared on its own, and Moved.mp4 shared on its own and then moved away.
    void shareTree()
    {
        const test::MediaFixtureOptions small{.seconds = 1, .width = 160, .height = 90};
        test::makeMediaFixture(test::MediaFixture::mp4IndexAtFront, media.filePath(u"Media/Clip.mp4"_s), small);
        test::makeMediaFixture(test::MediaFixture::mp3WithCover, media.filePath(u"Media/Song.mp3"_s), small);
        test::makeMediaFixture(test::MediaFixture::jpegPoster, media.filePath(u"Media/Poster.jpg"_s), small);
        media.write(u"Media/Notes.txt"_s, "notes");
        test::makeMediaFixture(test::MediaFixture::matroskaCuesInFront, media.filePath(u"Media/Sub/Inner.mkv"_s), small);
        test::makeMediaFixture(test::MediaFixture::matroskaCuesAtEnd, media.filePath(u"Lone.mkv"_s), small);
        test::makeMediaFixture(test::MediaFixture::mp4IndexAtEnd, media.filePath(u"Moved.mp4"_s), small);
        const QFuture<QList<SourceBookmark>> added = model->sourceAccess().add(
            {QUrl::fromLocalFile(media.filePath(u"Media"_s)), QUrl::fromLocalFile(media.filePath(u"Lone.mkv"_s)),
             QUrl::fromLocalFile(media.filePath(u"Moved.mp4"_s))},
            false);
        ASSERT_TRUE(waitUntil([&] { return added.isFinished(); }));
        const QList<SourceBookmark> records = added.result();
        ASSERT_EQ(records.size(), 3);
        mediaID = records[0].id;
        loneID = records[1].id;
        movedID = records[2].id;
        // Away from its folder and its file system: nothing can follow it.
        ASSERT_TRUE(QFile::remove(media.filePath(u"Moved.mp4"_s)));
        refresh();
    }
    void refresh()
    {
        test::run(model->refreshLibrary());
        processEvents();
    }
    // Into a folder of the top level, as opening it does.
    void enter(const QString& id, const QString& name)
    {
        model->setFolders({FolderLocation{id, mediaID, name}});
        test::run(AppModelTestAccess::loadRows(*model));
        processEvents();
    }

    QStringList shownNames() const
    {
        QStringList names;
        for (const LibraryRow& row : table->rowsModel()->rows())
            names << row.name;
        return names;
    }
    QString idOf(const QString& name) const
    {
        for (const LibraryRow& row : model->rows())
            if (row.name == name)
                return row.id;
        ADD_FAILURE() << "no row " << name.toStdString();
        return {};
    }
    QRect rowRect(const QString& name) const
    {
        const int row = table->rowsModel()->indexOf(idOf(name));
        return table->visualRect(table->rowsModel()->index(row, 0));
    }
    void click(const QString& name, Qt::KeyboardModifiers modifiers = {})
    {
        QTest::mouseClick(table->viewport(), Qt::LeftButton, modifiers, rowRect(name).center());
        processEvents();
        settleSelection();
    }
    // Without sharing, a new selection's details load holds the gate while it opens the file.
    void settleSelection()
    {
        EXPECT_TRUE(waitUntil([&] { return !model->isBusy(); }));
        processEvents();
    }
    void clickHeader(int column)
    {
        QHeaderView* header = table->horizontalHeader();
        const QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2, header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
        processEvents();
    }
    // Paired with a TV and connected, as after a successful connect.
    void pairVLC()
    {
        VlcRemoteTestAccess::setSession(model->remote(), VlcSession{QUrl(u"https://10.203.0.2:8443"_s), QString(64, u'a'),
                                                                     VlcKind::android, u"token"_s});
        VlcRemoteTestAccess::setConnectionState(model->remote(), VlcConnectionState::connected);
    }

    test::ModelHome home;
    test::TemporaryFolder media;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<MainWindow> window;
    LibraryTable* table = nullptr;
    QString mediaID, loneID, movedID;
};

TEST_F(LibraryTableTest, RowsSortFilterSearchAndSelectionByIDOnARealTree)
{
    shareTree();
    ASSERT_FALSE(HasFailure());
    LibraryTableModel* rows = table->rowsModel();
    ASSERT_EQ(shownNames(), (QStringList{u"Lone.mkv"_s, u"Media"_s, u"Moved.mp4"_s}));
    EXPECT_EQ(table->horizontalHeader()->sectionSize(LibraryTableModel::kindColumn), 75);
    EXPECT_EQ(table->horizontalHeader()->sectionSize(LibraryTableModel::sizeColumn), 85);
    EXPECT_GE(table->horizontalHeader()->sectionSize(LibraryTableModel::accessColumn), 90);
    EXPECT_GE(table->horizontalHeader()->sectionSize(LibraryTableModel::nameColumn), 300);
    EXPECT_TRUE(table->alternatingRowColors());

    // The row with an issue: the triangle, "Needs Access" in orange and the issue as tooltip.
    const LibraryRow moved = rows->rows().at(2);
    ASSERT_TRUE(moved.issue.has_value());
    const auto cell = [&](int row, int column, int role) { return rows->data(rows->index(row, column), role); };
    EXPECT_EQ(LibraryTableModel::rowSymbol(moved), u"exclamationmark.triangle"_s);
    EXPECT_EQ(cell(2, LibraryTableModel::accessColumn, Qt::DisplayRole).toString(), u"Needs Access"_s);
    EXPECT_EQ(cell(2, LibraryTableModel::accessColumn, Qt::ForegroundRole).value<QColor>(), problemColor());
    EXPECT_TRUE(cell(2, LibraryTableModel::nameColumn, Qt::ToolTipRole).toString().contains(moved.issue->toHtmlEscaped()));
    EXPECT_EQ(cell(2, LibraryTableModel::sizeColumn, Qt::DisplayRole).toString(), u"\u2014"_s);
    EXPECT_EQ(cell(0, LibraryTableModel::kindColumn, Qt::DisplayRole).toString(), u"Video"_s);
    EXPECT_EQ(cell(1, LibraryTableModel::kindColumn, Qt::DisplayRole).toString(), u"Folder"_s);
    EXPECT_EQ(cell(0, LibraryTableModel::accessColumn, Qt::DisplayRole).toString(), u"Ready"_s);
    model->setIsSharing(true);
    model->setMediaLibraryRequested(true);
    processEvents();
    EXPECT_EQ(cell(0, LibraryTableModel::accessColumn, Qt::DisplayRole).toString(), u"Shared"_s);
    test::saveGrab(window.get(), u"LibraryTable.top-level"_s);

    // Inside the folder: the level's rows, sorted by name, then by kind from the header.
    enter(mediaID, u"Media"_s);
    // The text file is not media: the library does not list it.
    EXPECT_EQ(shownNames(), (QStringList{u"Clip.mp4"_s, u"Poster.jpg"_s, u"Song.mp3"_s, u"Sub"_s}));
    EXPECT_EQ(LibraryTableModel::rowSymbol(rows->rows().at(0)), u"film"_s);
    EXPECT_EQ(LibraryTableModel::rowSymbol(rows->rows().at(1)), u"photo"_s);
    EXPECT_EQ(LibraryTableModel::rowSymbol(rows->rows().at(2)), u"music.note"_s);
    EXPECT_EQ(LibraryTableModel::rowSymbol(rows->rows().at(3)), u"folder"_s);
    clickHeader(LibraryTableModel::nameColumn);
    EXPECT_EQ(model->sortOrder().constFirst(), (RowComparator{RowComparator::Key::name, false}));
    EXPECT_EQ(shownNames(), (QStringList{u"Sub"_s, u"Song.mp3"_s, u"Poster.jpg"_s, u"Clip.mp4"_s}));
    EXPECT_EQ(table->horizontalHeader()->sortIndicatorOrder(), Qt::DescendingOrder);
    // Selection is by id: a re-sort moves the selected row and keeps it selected.
    click(u"Poster.jpg"_s);
    EXPECT_EQ(model->selectedIDs(), QSet<QString>{idOf(u"Poster.jpg"_s)});
    clickHeader(LibraryTableModel::kindColumn);
    EXPECT_EQ(model->sortOrder().constFirst(), (RowComparator{RowComparator::Key::kind, true}));
    EXPECT_EQ(shownNames(), (QStringList{u"Song.mp3"_s, u"Sub"_s, u"Poster.jpg"_s, u"Clip.mp4"_s}));
    EXPECT_EQ(table->horizontalHeader()->sortIndicatorSection(), int(LibraryTableModel::kindColumn));
    EXPECT_EQ(table->shownSelection(), QSet<QString>{idOf(u"Poster.jpg"_s)});
    // Size and Access do not sort.
    clickHeader(LibraryTableModel::sizeColumn);
    EXPECT_EQ(model->sortOrder().constFirst().key, RowComparator::Key::kind);
    EXPECT_EQ(table->horizontalHeader()->sortIndicatorSection(), int(LibraryTableModel::kindColumn));
    clickHeader(LibraryTableModel::nameColumn);
    EXPECT_EQ(model->sortOrder(), (QList<RowComparator>{{RowComparator::Key::name, true}, {RowComparator::Key::kind, true}}));

    // Both ways: Ctrl-click and Shift-click write the model; the model's set is shown.
    click(u"Clip.mp4"_s);
    click(u"Poster.jpg"_s, Qt::ControlModifier);
    EXPECT_EQ(model->selectedIDs(), (QSet<QString>{idOf(u"Clip.mp4"_s), idOf(u"Poster.jpg"_s)}));
    click(u"Song.mp3"_s, Qt::ShiftModifier);
    EXPECT_TRUE(model->selectedIDs().contains(idOf(u"Song.mp3"_s)));
    EXPECT_EQ(model->selectedIDs(), table->shownSelection());
    model->setSelectedIDs({idOf(u"Clip.mp4"_s), idOf(u"Sub"_s)});
    processEvents();
    EXPECT_EQ(table->shownSelection(), (QSet<QString>{idOf(u"Clip.mp4"_s), idOf(u"Sub"_s)}));
    table->setFocus();
    QTest::keyClick(table, Qt::Key_A, Qt::ControlModifier);
    processEvents();
    EXPECT_EQ(model->selectedIDs().size(), 4);

    // The Music filter and the search narrow the rows (folders pass the filter) and the
    // selection keeps only what they show.
    QTest::mouseClick(window->libraryContent()->header()->filter()->segment(2), Qt::LeftButton);
    processEvents();
    EXPECT_EQ(shownNames(), (QStringList{u"Song.mp3"_s, u"Sub"_s}));
    EXPECT_EQ(model->selectedIDs(), (QSet<QString>{idOf(u"Song.mp3"_s), idOf(u"Sub"_s)}));
    EXPECT_EQ(table->shownSelection(), model->selectedIDs());
    model->setFilter(MediaFilter::all);
    window->searchField()->setFocus();
    QTest::keyClicks(window->searchField(), u"po"_s);
    processEvents();
    EXPECT_EQ(shownNames(), QStringList{u"Poster.jpg"_s});
    EXPECT_TRUE(model->selectedIDs().isEmpty());
    EXPECT_TRUE(table->shownSelection().isEmpty());
    test::saveGrab(window.get(), u"LibraryTable.search"_s);
}

TEST_F(LibraryTableTest, PrimaryActionAndContextMenuApplyToTheRightRows)
{
    shareTree();
    ASSERT_FALSE(HasFailure());
    QList<QSet<QString>> opened;
    QObject::connect(table, &LibraryTable::primaryAction, [&](const QSet<QString>& ids) { opened << ids; });

    // A double-click on a folder opens it; Return on a folder opens it too.
    click(u"Media"_s);
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, rowRect(u"Media"_s).center());
    ASSERT_FALSE(opened.isEmpty());
    EXPECT_EQ(opened.constLast(), QSet<QString>{mediaID});
    ASSERT_TRUE(waitUntil([&] { return model->folders().size() == 1 && !model->isBusy(); }));
    processEvents();
    EXPECT_EQ(window->libraryContent()->header()->titleLabel()->fullText(), u"Media"_s);
    EXPECT_EQ(shownNames(), (QStringList{u"Clip.mp4"_s, u"Poster.jpg"_s, u"Song.mp3"_s, u"Sub"_s}));
    click(u"Sub"_s);
    table->setFocus();
    QTest::keyClick(table, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return model->folders().size() == 2 && !model->isBusy(); }));
    processEvents();
    EXPECT_EQ(shownNames(), QStringList{u"Inner.mkv"_s});
    // The keyboard goes on in the table once the folder is loaded.
    EXPECT_TRUE(table->hasFocus());
    test::run(model->goBack());
    processEvents();

    // Return on several rows hands all of them to the model, which opens nothing.
    click(u"Clip.mp4"_s);
    click(u"Song.mp3"_s, Qt::ControlModifier);
    table->setFocus();
    QTest::keyClick(table, Qt::Key_Return);
    EXPECT_EQ(opened.constLast(), (QSet<QString>{idOf(u"Clip.mp4"_s), idOf(u"Song.mp3"_s)}));
    processEvents();
    EXPECT_EQ(model->folders().size(), 1);

    // The menu's ids: the whole selection on a selected row, that row on another, none below.
    EXPECT_EQ(table->menuIDs(rowRect(u"Clip.mp4"_s).center()), (QSet<QString>{idOf(u"Clip.mp4"_s), idOf(u"Song.mp3"_s)}));
    EXPECT_EQ(table->menuIDs(rowRect(u"Poster.jpg"_s).center()), QSet<QString>{idOf(u"Poster.jpg"_s)});
    const QPoint below(20, table->viewport()->height() - 4);
    EXPECT_EQ(table->menuIDs(below), QSet<QString>());

    // The menu always lists the same twelve entries; below the rows all are disabled.
    Q_EMIT table->customContextMenuRequested(below);
    QMenu* menu = table->contextMenu();
    ASSERT_TRUE(menu);
    EXPECT_TRUE(menu->isVisible());
    QStringList titles;
    int separators = 0;
    for (QAction* action : menu->actions()) {
        if (action->isSeparator()) {
            ++separators;
            continue;
        }
        titles << action->text();
        EXPECT_FALSE(action->isEnabled()) << action->text().toStdString();
    }
    EXPECT_EQ(titles, (QStringList{u"Open Folder"_s, u"Play on TV"_s, u"Play Folder on TV"_s, u"Add to Queue"_s,
                                   u"Subtitles\u2026"_s, u"Allow Subtitles and Artwork\u2026"_s, u"Copy Stream URL"_s,
                                   u"Restore Access\u2026"_s, u"Remove from Library"_s}));
    EXPECT_EQ(separators, 3);
    test::saveGrab(menu, u"LibraryTable.context-menu"_s);
    menu->hide();
}

TEST_F(LibraryTableTest, EnableStatesOfTheMenuAndBothStripsOverRowKindsAndStates)
{
    shareTree();
    ASSERT_FALSE(HasFailure());
    // One level holding every kind of row: the three shared items and a file inside the folder.
    enter(mediaID, u"Media"_s);
    LibraryRow inner;
    for (const LibraryRow& row : model->rows())
        if (row.name == u"Clip.mp4"_s)
            inner = row;
    ASSERT_EQ(inner.name, u"Clip.mp4"_s);
    model->setFolders({});
    refresh();
    QList<LibraryRow> level = model->rows();
    level.append(inner);
    model->setRows(level);
    processEvents();

    enum class State { ready, busy, notSharing, unpaired, vlcBusy, mirroring };
    const auto apply = [&](State state) {
        model->setIsBusy(state == State::busy);
        model->setIsSharing(state != State::notSharing);
        model->setMediaLibraryRequested(state != State::notSharing);
        model->setMirrorActive(state == State::mirroring);
        if (state == State::unpaired)
            VlcRemoteTestAccess::setSession(model->remote(), std::nullopt);
        else
            pairVLC();
        VlcRemoteTestAccess::setBusy(model->remote(), state == State::vlcBusy);
    };
    const QString add = u"Add files or a shared folder"_s;
    const QString library = u"Library actions"_s;
    const QStringList adding{add, add + u"/Add Files\u2026"_s, add + u"/Add Folder\u2026"_s};
    const QString remove = u"Remove selected items from the library"_s;
    const QString openFolder = library + u"/Open Folder"_s;
    const QString restore = library + u"/Restore Access\u2026"_s;
    const QString refresh = library + u"/Refresh Library"_s;
    const QString playFile = u"Play selection on TV"_s;
    const QStringList idle = adding + QStringList{library, refresh};
    // A row of the shared library while idle: its stream URL can be copied, whatever VLC does.
    const QString copyURL = u"Copy Stream URL"_s;
    const QString copyLibrary = library + u"/Copy Stream URL"_s;
    const QString prepare = u"Prepare for faster seeking"_s;
    const QString prepareAndPlay = u"Prepare and play on TV"_s;
    const QString removeEntry = u"Remove from Library"_s;
    // Any selection can be queued while the model is idle: from the library menu and the strip.
    const QString queue = u"Add to Queue"_s;
    const auto queueing = [&](QStringList strips) {
        const qsizetype copyAt = strips.indexOf(copyLibrary);
        strips.insert(copyAt >= 0 ? copyAt : strips.indexOf(refresh), library + u"/Add to Queue"_s);
        strips.insert(strips.indexOf(refresh) + 1, u"Add selection to queue"_s);
        return strips;
    };
    // A video without an issue while idle: its subtitles, and the folder beside it when it is
    // shared on its own, in the menu after "Add to Queue" and in both strips.
    const auto subtitled = [&](bool allow, QStringList list) {
        const QString menuSubtitles = u"Subtitles\u2026"_s;
        const QString menuAllow = u"Allow Subtitles and Artwork\u2026"_s;
        if (const qsizetype at = list.indexOf(queue); at >= 0) {
            list.insert(at + 1, menuSubtitles);
            if (allow)
                list.insert(at + 2, menuAllow);
        }
        if (const qsizetype at = list.indexOf(library + u"/Add to Queue"_s); at >= 0) {
            list.insert(at + 1, library + u'/' + menuSubtitles);
            if (allow)
                list.insert(at + 2, library + u'/' + menuAllow);
        }
        if (const qsizetype at = list.indexOf(u"Add selection to queue"_s); at >= 0)
            list.insert(at + 1, u"Choose or attach subtitles"_s);
        return list;
    };
    const struct {
        const char* name;
        QStringList selection; // names; none for empty space
        State state;
        QStringList menu;
        QStringList strips;
    } cases[] = {
        {"folder", {u"Media"_s}, State::ready, {u"Open Folder"_s, u"Play Folder on TV"_s, queue, copyURL, removeEntry},
         queueing(adding + QStringList{remove, library, openFolder, copyLibrary, refresh}) + QStringList{u"Play folder on TV"_s}},
        {"file inside a folder", {u"Clip.mp4"_s}, State::ready, subtitled(false, {u"Play on TV"_s, queue, copyURL}),
         subtitled(false, queueing(adding + QStringList{library, copyLibrary, refresh}) + QStringList{prepare, prepareAndPlay, playFile})},
        {"file shared alone", {u"Lone.mkv"_s}, State::ready, subtitled(true, {u"Play on TV"_s, queue, copyURL, removeEntry}),
         subtitled(true, queueing(adding + QStringList{remove, library, copyLibrary, refresh}) + QStringList{prepare, prepareAndPlay, playFile})},
        {"row with an issue", {u"Moved.mp4"_s}, State::ready, {queue, u"Restore Access\u2026"_s, removeEntry},
         queueing(adding + QStringList{remove, library, restore, refresh})},
        {"several rows", {u"Lone.mkv"_s, u"Media"_s}, State::ready, {queue, removeEntry},
         queueing(adding + QStringList{remove, library, refresh})},
        {"several rows, one inside a folder", {u"Lone.mkv"_s, u"Clip.mp4"_s}, State::ready, {queue}, queueing(idle)},
        {"empty space", {}, State::ready, {}, idle},
        {"folder while busy", {u"Media"_s}, State::busy, {}, {library}},
        {"file while busy", {u"Lone.mkv"_s}, State::busy, {}, {library}},
        {"folder, not sharing", {u"Media"_s}, State::notSharing, {u"Open Folder"_s, queue, removeEntry},
         queueing(adding + QStringList{remove, library, openFolder, refresh})},
        {"file, not sharing", {u"Lone.mkv"_s}, State::notSharing, subtitled(true, {queue, removeEntry}),
         subtitled(true, queueing(adding + QStringList{remove, library, refresh}))},
        {"file, VLC not paired", {u"Lone.mkv"_s}, State::unpaired, subtitled(true, {queue, copyURL, removeEntry}),
         subtitled(true, queueing(adding + QStringList{remove, library, copyLibrary, refresh}) + QStringList{prepare})},
        {"file, VLC busy", {u"Lone.mkv"_s}, State::vlcBusy, subtitled(true, {queue, copyURL, removeEntry}),
         subtitled(true, queueing(adding + QStringList{remove, library, copyLibrary, refresh}) + QStringList{prepare})},
        {"file while mirroring", {u"Lone.mkv"_s}, State::mirroring, subtitled(true, {queue, copyURL, removeEntry}),
         subtitled(true, queueing(adding + QStringList{remove, library, copyLibrary, refresh}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        apply(c.state);
        QSet<QString> ids;
        for (const QString& name : c.selection)
            ids.insert(idOf(name));
        model->setSelectedIDs(ids);
        processEvents();
        if (c.state != State::busy)
            settleSelection();
        EXPECT_EQ(enabledTitles(table->contextMenuItems(ids)), c.menu);
        EXPECT_EQ(enabledStripTitles(window->selectionActions()), c.strips);
        // The play button names what it plays.
        const IconAction& play = window->selectionActions()->playStrip()->actions().at(4);
        const bool folder = c.selection == QStringList{u"Media"_s};
        EXPECT_EQ(play.title, folder ? u"Play folder on TV"_s : u"Play selection on TV"_s);
        // Busy: the rows look disabled, the header takes no click, and neither a click, a
        // double-click nor a key changes the selection; the table itself stays enabled, so a
        // drag over it is answered.
        const bool busy = c.state == State::busy;
        EXPECT_TRUE(table->isEnabled());
        EXPECT_EQ(bool(table->model()->index(0, 0).flags() & Qt::ItemIsEnabled), !busy);
        EXPECT_EQ(table->horizontalHeader()->isEnabled(), !busy);
        if (busy) {
            const QPoint last = table->visualRect(table->model()->index(table->model()->rowCount() - 1, 0)).center();
            QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, last);
            QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, last);
            QTest::keyClick(table, Qt::Key_Up);
            QTest::keyClick(table, Qt::Key_A, Qt::ControlModifier);
            processEvents();
            EXPECT_EQ(model->selectedIDs(), ids);
        }
    }
    EXPECT_EQ(window->selectionActions()->sourceStrip()->size(), SelectionActions::sourceStripSize);
    EXPECT_EQ(window->selectionActions()->playStrip()->size(), SelectionActions::playStripSize);
    ASSERT_EQ(window->selectionActions()->sourceStrip()->segmentCount(), 3);
    ASSERT_EQ(window->selectionActions()->playStrip()->segmentCount(), 5);
    EXPECT_EQ(window->selectionActions()->libraryActionItems().size(), 9u);
    test::saveGrab(window.get(), u"LibraryTable.enable-states"_s);
}

TEST_F(LibraryTableTest, DeleteRemovesSharedItemsAndNothingInsideASharedFolder)
{
    shareTree();
    ASSERT_FALSE(HasFailure());
    const auto savedIDs = [&] {
        QSet<QString> ids;
        for (const SourceBookmark& record : model->sourceAccess().records())
            ids.insert(record.id);
        return ids;
    };

    // Inside the folder: the item is not a shared item of its own; Delete does nothing.
    enter(mediaID, u"Media"_s);
    click(u"Clip.mp4"_s);
    table->setFocus();
    QTest::keyClick(table, Qt::Key_Delete);
    processEvents();
    processEvents();
    EXPECT_FALSE(model->isBusy());
    EXPECT_EQ(savedIDs(), (QSet<QString>{mediaID, loneID, movedID}));
    EXPECT_EQ(shownNames().size(), 4);

    // At the top: Delete removes the selected shared item.
    model->setFolders({});
    refresh();
    click(u"Lone.mkv"_s);
    table->setFocus();
    QTest::keyClick(table, Qt::Key_Delete);
    ASSERT_TRUE(waitUntil([&] { return !savedIDs().contains(loneID) && !model->isBusy(); }));
    processEvents();
    EXPECT_EQ(savedIDs(), (QSet<QString>{mediaID, movedID}));
    EXPECT_EQ(shownNames(), (QStringList{u"Media"_s, u"Moved.mp4"_s}));

    // The menu's "Remove from Library" on a row that is not selected selects it and removes it.
    Q_EMIT table->customContextMenuRequested(rowRect(u"Moved.mp4"_s).center());
    ASSERT_TRUE(table->contextMenu());
    for (QAction* action : table->contextMenu()->actions())
        if (action->text() == u"Remove from Library"_s && action->isEnabled())
            action->trigger();
    table->contextMenu()->hide();
    ASSERT_TRUE(waitUntil([&] { return !savedIDs().contains(movedID) && !model->isBusy(); }));
    processEvents();
    EXPECT_EQ(shownNames(), QStringList{u"Media"_s});
}

// The open folder follows the file system: a file added or deleted in a file manager appears or
// goes without Refresh, and a deleted selected row leaves the selection.
TEST_F(LibraryTableTest, TheOpenFolderFollowsItsFilesOnDisk)
{
    shareTree();
    ASSERT_FALSE(HasFailure());
    enter(mediaID, u"Media"_s);
    ASSERT_EQ(shownNames(), (QStringList{u"Clip.mp4"_s, u"Poster.jpg"_s, u"Song.mp3"_s, u"Sub"_s}));
    click(u"Poster.jpg"_s);
    ASSERT_EQ(model->selectedIDs(), QSet<QString>{idOf(u"Poster.jpg"_s)});

    test::makeMediaFixture(test::MediaFixture::mp4IndexAtFront, media.filePath(u"Media/Added.mp4"_s),
                           {.seconds = 1, .width = 160, .height = 90});
    EXPECT_TRUE(waitUntil([&] {
        processEvents();
        return shownNames().contains(u"Added.mp4"_s);
    })) << shownNames().join(u", "_s).toStdString();

    ASSERT_TRUE(QFile::remove(media.filePath(u"Media/Poster.jpg"_s)));
    EXPECT_TRUE(waitUntil([&] {
        processEvents();
        return !shownNames().contains(u"Poster.jpg"_s) && !model->isBusy();
    })) << shownNames().join(u", "_s).toStdString();
    EXPECT_TRUE(model->selectedIDs().isEmpty());
    EXPECT_EQ(shownNames(), (QStringList{u"Added.mp4"_s, u"Clip.mp4"_s, u"Song.mp3"_s, u"Sub"_s}));
}

// A right-click opens the menu for the row under the pointer without moving the selection.
TEST_F(LibraryTableTest, ARightClickLeavesTheSelection)
{
    shareTree();
    ASSERT_FALSE(HasFailure());
    click(u"Lone.mkv"_s);
    ASSERT_EQ(model->selectedIDs(), QSet<QString>{loneID});
    const QPoint point = rowRect(u"Moved.mp4"_s).center();
    QTest::mousePress(table->viewport(), Qt::RightButton, {}, point);
    QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, point, table->viewport()->mapToGlobal(point));
    QApplication::sendEvent(table->viewport(), &menuEvent);
    QTest::mouseRelease(table->viewport(), Qt::RightButton, {}, point);
    processEvents();
    EXPECT_EQ(model->selectedIDs(), QSet<QString>{loneID});
    EXPECT_EQ(table->selectionModel()->selectedRows().size(), 1);
    ASSERT_TRUE(table->contextMenu());
    EXPECT_TRUE(table->contextMenu()->isVisible());
    table->contextMenu()->hide();
    processEvents();
    EXPECT_EQ(model->selectedIDs(), QSet<QString>{loneID});
}

// Sizes are shown in the units the Storage pane uses for its figures and its limit (binary), in
// the user's locale (the tests run in German).
TEST_F(LibraryTableTest, SizesInTheStoragePanesUnits)
{
    model->setRows({LibraryRow{u"a"_s, u"a"_s, u"Alpha.mkv"_s, false, u"video/x-matroska"_s, 1'500'000, std::nullopt},
                    LibraryRow{u"b"_s, u"b"_s, u"Beta.mkv"_s, false, u"video/x-matroska"_s, 3'000'000'000, std::nullopt}});
    processEvents();
    LibraryTableModel* rows = table->rowsModel();
    const auto size = [&](int row) { return rows->data(rows->index(row, LibraryTableModel::sizeColumn), Qt::DisplayRole).toString(); };
    EXPECT_EQ(size(0), u"1,4 MiB"_s);
    EXPECT_EQ(size(1), u"2,79 GiB"_s);
    test::saveGrab(window.get(), u"LibraryTable.sizes"_s);
}

TEST_F(LibraryTableTest, PlaybackMarksOfTheNameCell)
{
    model->setRows({LibraryRow{u"a"_s, u"a"_s, u"Alpha.mkv"_s, false, u"video/x-matroska"_s, 1000, std::nullopt},
                    LibraryRow{u"b"_s, u"b"_s, u"Beta.mkv"_s, false, u"video/x-matroska"_s, std::nullopt, std::nullopt}});
    processEvents();
    LibraryTableModel* rows = table->rowsModel();
    const auto help = [&](int row) { return rows->data(rows->index(row, 0), LibraryTableModel::markHelpRole).toString(); };
    EXPECT_TRUE(help(0).isEmpty());
    EXPECT_EQ(rows->data(rows->index(1, LibraryTableModel::sizeColumn), Qt::DisplayRole).toString(), u"\u2014"_s);

    // Reported by VLC: playing, then paused. The model takes each report up itself (while not
    // sharing it names nothing playing); the item is then set as a report of a shared file sets it.
    pairVLC();
    const auto report = [&](bool playing) {
        VlcRemoteTestAccess::setNowPlaying(model->remote(), VlcPlaybackState{QUrl(u"http://x/a"_s), 1, 10, playing});
        processEvents();
        model->setNowPlayingItemID(u"a"_s);
        processEvents();
    };
    report(true);
    EXPECT_EQ(help(0), u"Playing on Fire TV \u2014 confirmed by VLC"_s);
    EXPECT_EQ(rows->data(rows->index(0, 0), LibraryTableModel::markLabelRole).toString(), u"Playing on Fire TV"_s);
    report(false);
    EXPECT_EQ(help(0), u"Paused on Fire TV \u2014 confirmed by VLC"_s);
    test::saveGrab(window.get(), u"LibraryTable.paused-mark"_s);

    // Sent to an interface that reports playback: nothing until VLC reports it; to one that
    // cannot report, the paper plane.
    model->setLastSentItemID(u"b"_s);
    processEvents();
    EXPECT_TRUE(help(1).isEmpty());
    VlcRemoteTestAccess::setSession(model->remote(), VlcSession{QUrl(u"https://10.203.0.2:8443"_s), QString(64, u'a'),
                                                                 VlcKind::vega, u"token"_s});
    ASSERT_FALSE(model->remote().capabilities().reportsPlayback);
    // A new pairing forgets what was sent under the old one: sent again.
    EXPECT_FALSE(model->lastSentItemID().has_value());
    model->setLastSentItemID(u"b"_s);
    processEvents();
    EXPECT_EQ(help(1), u"Sent to VLC. This version cannot confirm playback."_s);
    EXPECT_EQ(rows->data(rows->index(1, 0), LibraryTableModel::markLabelRole).toString(), u"Sent to VLC; playback is not confirmed"_s);
}

TEST_F(LibraryTableTest, EmptyStatesAndTheirAddButtonsThroughTheOpenPanel)
{
    EmptyStatePanel* empty = table->emptyState();
    // No shared items: the TV symbol and both add buttons.
    EXPECT_TRUE(empty->isVisible());
    EXPECT_EQ(empty->symbol(), u"tv"_s);
    EXPECT_EQ(empty->titleLabel()->text(), u"Your TV library starts here"_s);
    EXPECT_EQ(empty->messageLabel()->text(), u"Add media files or folders, then browse them in VLC on your Fire TV."_s);
    EXPECT_TRUE(empty->addFilesButton()->isVisible());
    EXPECT_TRUE(empty->addFolderButton()->isVisible());
    test::saveGrab(window.get(), u"LibraryTable.empty-library"_s);
    // Busy: no panel over the empty table.
    model->setIsBusy(true);
    processEvents();
    EXPECT_FALSE(empty->isVisible());
    model->setIsBusy(false);
    processEvents();

    // The add buttons open the program's file dialog: "Add Folder…" asks for one folder (a
    // cancelled panel adds nothing), "Add Files…" for files; a chosen file is shared.
    model->openPanelHandler = &FileDialogPanel::chooseForModel;
    media.mkdir(u"Empty"_s);
    test::makeMediaFixture(test::MediaFixture::mp4IndexAtFront, media.filePath(u"Film.mp4"_s));
    const auto openPanel = [&]() -> QFileDialog* {
        QFileDialog* dialog = nullptr;
        waitUntil([&] {
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (widget->objectName() == u"openPanel"_s && widget->isVisible())
                    dialog = qobject_cast<QFileDialog*>(widget);
            return dialog != nullptr;
        });
        return dialog;
    };
    QTest::mouseClick(empty->addFolderButton(), Qt::LeftButton);
    QFileDialog* dialog = openPanel();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->windowTitle(), u"Add a Shared Folder"_s);
    EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
    dialog->reject();
    processEvents();
    EXPECT_TRUE(model->sourceAccess().records().isEmpty());

    QTest::mouseClick(empty->addFilesButton(), Qt::LeftButton);
    dialog = openPanel();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->windowTitle(), u"Add Media Files"_s);
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFiles);
    // As the user does: type the file's path and press Add.
    auto* name = dialog->findChild<QLineEdit*>(u"fileNameEdit"_s);
    ASSERT_TRUE(name);
    name->setText(media.filePath(u"Film.mp4"_s));
    QMetaObject::invokeMethod(dialog, "accept");
    // The new movie's folder is offered in a panel of its own: one folder, starting beside
    // the movie, no new folders; cancelled here.
    ASSERT_TRUE(waitUntil([&] {
        dialog = openPanel();
        return dialog && dialog->windowTitle() == u"Allow Subtitles and Artwork"_s;
    }));
    EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
    EXPECT_TRUE(dialog->testOption(QFileDialog::ReadOnly));
    EXPECT_TRUE(dialog->testOption(QFileDialog::DontResolveSymlinks));
    EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir(media.path()).canonicalPath());
    EXPECT_EQ(dialog->labelText(QFileDialog::Accept), u"Allow Access"_s);
    EXPECT_TRUE(dialog->findChild<QLabel*>(u"openPanelMessage"_s)->text().contains(u"\u201CFilm.mp4\u201D"_s));
    dialog->reject();
    ASSERT_TRUE(waitUntil([&] { return model->rows().size() == 1 && !model->isBusy(); }))
        << model->statusMessage().toStdString() << " / " << model->notice().value_or(QString()).toStdString();
    processEvents();
    EXPECT_FALSE(empty->isVisible());
    EXPECT_EQ(shownNames(), QStringList{u"Film.mp4"_s});

    // A media-type filter or a search that hides every row.
    model->setFilter(MediaFilter::photos);
    processEvents();
    EXPECT_TRUE(empty->isVisible());
    EXPECT_EQ(empty->symbol(), u"folder"_s);
    EXPECT_EQ(empty->titleLabel()->text(), u"No matching items"_s);
    EXPECT_EQ(empty->messageLabel()->text(), u"Choose another media type or clear the search field."_s);
    EXPECT_FALSE(empty->addFilesButton()->isVisible());
    model->setFilter(MediaFilter::all);
    model->setSearchText(u"zzz"_s);
    processEvents();
    EXPECT_EQ(empty->titleLabel()->text(), u"No matching items"_s);
    model->setSearchText({});

    // Shared items but an empty folder: the folder symbol, no buttons.
    const QFuture<QList<SourceBookmark>> added = model->sourceAccess().add({QUrl::fromLocalFile(media.filePath(u"Empty"_s))}, false);
    ASSERT_TRUE(waitUntil([&] { return added.isFinished(); }));
    refresh();
    const QString emptyID = added.result().constFirst().id;
    model->setFolders({FolderLocation{emptyID, emptyID, u"Empty"_s}});
    test::run(AppModelTestAccess::loadRows(*model));
    processEvents();
    EXPECT_TRUE(empty->isVisible());
    EXPECT_EQ(empty->symbol(), u"folder"_s);
    EXPECT_EQ(empty->titleLabel()->text(), u"No items in this folder"_s);
    EXPECT_EQ(empty->messageLabel()->text(), u"Add files to this folder in the file manager, then refresh the library."_s);
    EXPECT_FALSE(empty->addFilesButton()->isVisible());
    EXPECT_FALSE(empty->addFolderButton()->isVisible());
    test::saveGrab(window.get(), u"LibraryTable.empty-folder"_s);
}

// The preparation service runs the real ffmpeg, slowed to real time so the job lasts.
class PreparationControlsTest : public LibraryTableTest {
protected:
    AppModel::Environment environment() override
    {
        tools = std::make_unique<test::ToolWrappers>(toolFolder.path(), test::ToolWrappers::Mode::slow);
        AppModel::Environment environment;
        environment.preparationTools = tools->directory();
        return environment;
    }
    test::TemporaryFolder toolFolder;
    std::unique_ptr<test::ToolWrappers> tools;
};

TEST_F(PreparationControlsTest, ProgressStripFollowsARealJobAndCancelEndsIt)
{
    PreparationControls* controls = window->preparationControls();
    EXPECT_EQ(controls->shown(), PreparationControls::Shown::nothing);
    EXPECT_FALSE(controls->preparedLabel()->isVisible() || controls->readinessLabel()->isVisible()
                 || controls->cancelButton()->isVisible());
    // The action row above the strip stays put whatever the strip shows (nothing, a file's
    // readiness, a running job), so no click on it lands on another control.
    auto* actionRow = window->findChild<QWidget*>(u"selectionActions"_s);
    ASSERT_TRUE(actionRow);
    const auto actionRowAt = [&] { return actionRow->mapTo(window.get(), QPoint(0, 0)); };
    const QPoint actionRowPlace = actionRowAt();

    // The readiness column's forms, from the model's fields, for a selected audio file.
    model->setRows({LibraryRow{u"song"_s, u"song"_s, u"Song.mp3"_s, false, u"audio/mpeg"_s, 10, std::nullopt},
                    LibraryRow{u"pic"_s, u"pic"_s, u"Poster.jpg"_s, false, u"image/jpeg"_s, 10, std::nullopt}});
    QSignalSpy gate(model.get(), &AppModel::isBusyChanged);
    model->setSelectedIDs({u"song"_s});
    // Selecting starts the details load under the gate, which clears the readiness fields and
    // releases the file's source at its end; the fields set below by hand must come after it,
    // or it takes them back.
    ASSERT_TRUE(waitUntil([&] {
        processEvents();
        return gate.size() >= 2 && !model->isBusy();
    }));
    const auto shows = [&](bool prepared, bool original, bool readiness) {
        return controls->preparedLabel()->isVisible() == prepared && controls->originalLabel()->isVisible() == original
            && controls->readinessLabel()->isVisible() == readiness;
    };
    EXPECT_EQ(controls->shown(), PreparationControls::Shown::readiness);
    EXPECT_TRUE(shows(false, false, false)); // nothing decided yet: an empty column
    EXPECT_EQ(actionRowAt(), actionRowPlace);
    model->setSelectedStreamIsPrepared(false);
    model->setSelectedReadiness(SeekReadiness{SeekReadiness::Status::recommended, u"The index is at the end."_s});
    processEvents();
    EXPECT_TRUE(shows(false, true, true));
    EXPECT_EQ(controls->readinessLabel()->text(), u"Preparation may improve seeking"_s);
    EXPECT_TRUE(controls->readinessLabel()->toolTip().contains(u"The index is at the end."_s));
    EXPECT_EQ(actionRowAt(), actionRowPlace);
    test::saveGrab(window.get(), u"PreparationControls.readiness"_s);
    model->setSelectedStreamIsPrepared(true);
    processEvents();
    EXPECT_TRUE(shows(true, false, false)); // never the readiness beside a prepared copy
    for (const auto& [status, text] : {std::pair{SeekReadiness::Status::ready, u"Preparation usually unnecessary"_s},
                                       std::pair{SeekReadiness::Status::unknown, u"Seek readiness unknown"_s},
                                       std::pair{SeekReadiness::Status::unsupported, u"Preparation unavailable"_s}})
        EXPECT_EQ(PreparationControls::readinessText(status), text);
    model->setSelectedIDs({u"pic"_s});
    processEvents();
    EXPECT_EQ(controls->shown(), PreparationControls::Shown::nothing);
    EXPECT_EQ(actionRowAt(), actionRowPlace);
    test::saveGrab(window.get(), u"PreparationControls.nothing"_s);

    // A real job: the strip shows whatever is selected (a photo here), first the spinner,
    // then the bar once ffmpeg reports a fraction.
    const QString folder = media.mkdir(u"Shared"_s);
    test::makeMediaFixture(test::MediaFixture::mp4IndexAtEnd, folder + u"/Long.mp4"_s, {.seconds = 60, .width = 160, .height = 90});
    test::runFileWork(*model, [library = &model->library(), url = QUrl::fromLocalFile(folder)] {
        library->add(url, u"root"_s);
        library->browse(u"root"_s, 0, 0, false, {});
    });
    const QString id = MediaLibrary::itemID(u"root"_s, {u"Long.mp4"_s});
    QFuture<PreparedMedia> job = model->preparation().prepare(id);
    ASSERT_TRUE(waitUntil([&] { return controls->shown() == PreparationControls::Shown::progress; }));
    if (!model->preparationProgress())
        EXPECT_TRUE(controls->spinner()->isVisible() && !controls->progressBar()->isVisible());
    ASSERT_TRUE(waitUntil([&] { return controls->progressBar()->isVisible(); }, 60s)) << model->preparationMessage().toStdString();
    EXPECT_FALSE(controls->spinner()->isVisible());
    EXPECT_EQ(controls->progressBar()->width(), 100);
    EXPECT_EQ(controls->messageLabel()->text(), model->preparationMessage());
    EXPECT_FALSE(controls->whenReadyLabel()->isVisible());
    model->setPlayWhenPreparationFinishes(true);
    processEvents();
    EXPECT_TRUE(controls->whenReadyLabel()->isVisible());
    EXPECT_EQ(actionRowAt(), actionRowPlace);
    EXPECT_TRUE(waitUntil([&] { return descendantRuns(u"ffmpeg"_s); }));
    test::saveGrab(window.get(), u"PreparationControls.progress"_s);

    // Cancel: the pending play is dropped, the job ends, the strip goes and no ffmpeg is left.
    QTest::mouseClick(controls->cancelButton(), Qt::LeftButton);
    EXPECT_FALSE(model->playWhenPreparationFinishes());
    ASSERT_TRUE(waitUntil([&] { return job.isFinished(); }, 30s));
    ASSERT_TRUE(waitUntil([&] { return controls->shown() != PreparationControls::Shown::progress; }));
    EXPECT_NE(model->preparationStatus(), u"working"_s);
    EXPECT_TRUE(waitUntil([&] { return !descendantRuns(u"ffmpeg"_s); }));
}

// Play on TV from the context menu reaches the fake TV in the rig with our server's URL.
class LibraryTableRigTest : public test::NetRigTest {
protected:
    void SetUp() override
    {
        NetRigTest::SetUp();
        if (IsSkipped())
            return;
        rig->ip(test::NetHost::server, {u"-6"_s, u"address"_s, u"flush"_s, u"dev"_s, rig->server().interfaceName});
        inside.emplace(*rig, test::NetHost::server);
        model = home.makeModel();
        const QFuture<void> loaded = model->sourceAccess().load();
        ASSERT_TRUE(waitUntil([&] { return loaded.isFinished(); }));
        window = std::make_unique<MainWindow>(*model, MainWindow::OpenWindow{});
        window->resize(1160, 800);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void TearDown() override
    {
        if (tv)
            EXPECT_EQ(tv->violations(), QStringList());
        window.reset();
        if (model && model->isSharing())
            test::runFileWork(*model, [server = &model->server()] { server->stop(); });
        model.reset();
        tv.reset();
        inside.reset();
        NetRigTest::TearDown();
    }

    test::ModelHome home;
    test::TemporaryFolder tvFolder;
    std::optional<test::NetRig::ScopedHost> inside;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<test::FakeTV> tv;
};

TEST_F(LibraryTableRigTest, PlayOnTVFromTheMenuSendsOurServersURLToTheTV)
{
    const QString folder = home.folder().mkdir(u"Movies"_s);
    test::makeMediaFixture(test::MediaFixture::mp4IndexAtFront, folder + u"/Plain.mp4"_s);
    const QFuture<QList<SourceBookmark>> added = model->sourceAccess().add({QUrl::fromLocalFile(folder)}, false);
    ASSERT_TRUE(waitUntil([&] { return added.isFinished(); }));
    const QString sourceID = added.result().constFirst().id;
    tv = std::make_unique<test::FakeTV>(*rig, tvFolder.path(), test::FakeTV::Mode::android, test::FakeTV::Player::simulated);
    tv->addSession(u"0123456789abcdef0123456789abcdef"_s);
    tv->set({{u"longPollHold"_s, 0.0}});
    VlcRemoteTestAccess::setSession(model->remote(), VlcSession{QUrl(tv->httpsOrigin()), tv->certificate().fingerprint,
                                                                 VlcKind::android, u"0123456789abcdef0123456789abcdef"_s});
    VlcRemoteTestAccess::setConnectionState(model->remote(), VlcConnectionState::connected);
    model->setSharingRequested(true);
    model->setMediaLibraryRequested(true);
    model->server().setLibraryExposed(true);
    test::runFileWork(*model, [server = &model->server(), address = rig->server().ipv4] { server->start(address); });
    ASSERT_TRUE(waitUntil([&] { return model->isSharing(); }));
    test::run(AppModelTestAccess::restoreLibrary(*model));
    model->setFolders({FolderLocation{sourceID, sourceID, u"Movies"_s}});
    test::run(AppModelTestAccess::loadRows(*model));
    processEvents();
    LibraryTable* table = window->libraryTable();
    ASSERT_EQ(table->rowsModel()->rows().size(), 1);
    const QString id = MediaLibrary::itemID(sourceID, {u"Plain.mp4"_s});

    // Right-click the row (nothing selected yet): the menu's Play on TV selects it and sends it.
    const QRect row = table->visualRect(table->rowsModel()->index(0, 0));
    Q_EMIT table->customContextMenuRequested(row.center());
    ASSERT_TRUE(table->contextMenu());
    QAction* play = nullptr;
    for (QAction* action : table->contextMenu()->actions())
        if (action->text() == u"Play on TV"_s)
            play = action;
    ASSERT_TRUE(play);
    ASSERT_TRUE(play->isEnabled());
    play->trigger();
    table->contextMenu()->hide();
    EXPECT_EQ(model->selectedIDs(), QSet<QString>{id});
    ASSERT_TRUE(waitUntil([&] { return !tv->requests(u"/play"_s).isEmpty(); }, 30s));
    const QString sent = tv->playedURLs().first();
    EXPECT_EQ(sent, model->server().advertisedBaseURL().value().toString() + u"/library/"_s + id + u"/Plain.mp4"_s);
    ASSERT_TRUE(waitUntil([&] { return model->lastSentItemID() == id; }));

    // At the top level the folder's menu plays the folder as a playlist and queues its files.
    model->setFolders({});
    test::run(AppModelTestAccess::loadRows(*model));
    processEvents();
    const auto menuAction = [&](const QString& title) -> QAction* {
        Q_EMIT table->customContextMenuRequested(table->visualRect(table->rowsModel()->index(0, 0)).center());
        for (QAction* action : table->contextMenu()->actions())
            if (action->text() == title)
                return action;
        return nullptr;
    };
    QAction* playFolder = menuAction(u"Play Folder on TV"_s);
    ASSERT_TRUE(playFolder && playFolder->isEnabled());
    playFolder->trigger();
    table->contextMenu()->hide();
    ASSERT_TRUE(waitUntil([&] { return tv->requests(u"/play"_s).size() == 2; }, 30s));
    EXPECT_TRUE(waitUntil([&] { return model->sentQueueIDs() == QSet<QString>{id}; }));
    EXPECT_TRUE(tv->playedURLs().at(1).endsWith(u".m3u"_s));

    QAction* queue = menuAction(u"Add to Queue"_s);
    ASSERT_TRUE(queue && queue->isEnabled());
    queue->trigger();
    table->contextMenu()->hide();
    ASSERT_TRUE(waitUntil([&] { return model->queueRows().size() == 1; }));
    EXPECT_EQ(model->queueRows().constFirst().id, id);
    EXPECT_TRUE(model->showQueue());
}

} // namespace
} // namespace corvane::ui
