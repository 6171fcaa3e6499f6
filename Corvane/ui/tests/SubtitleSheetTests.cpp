// The subtitle sheet on the real model, sharing from the rig's server host: presented by the
// main window while `showSubtitles` holds, what it offers for each kind of selection, drops
// (the extension in any letter case; folders, other files and other hosts refused as a
// whole), a dropped VTT attached and detached again, and "Prepare Video with Subtitle"
// closing the sheet as the copy begins.
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/library/SourceAccess.h"
#include "Corvane/model/AppModel.h"
#include "Corvane/model/tests/ModelTesting.h"
#include "Corvane/model/tests/SavedSubtitles.h"
#include "Corvane/ui/shell/MainWindow.h"
#include "Corvane/ui/shell/SubtitleSheet.h"

#include "tests/support/MediaFixtures.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/gui/GuiTestSupport.h"
#include "tests/support/netrig/NetRig.h"

#include <QComboBox>
#include <QDragEnterEvent>
#include <QFile>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace corvane::ui {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using test::NetHost;
using test::processEvents;
using test::waitUntil;

const QByteArray cue = "1\n00:00:01,000 --> 00:00:02,000\nHello\n";

class SubtitleSheetRigTest : public test::NetRigTest {
protected:
    void SetUp() override
    {
        NetRigTest::SetUp();
        if (IsSkipped())
            return;
        inside.emplace(*rig, NetHost::server);
        const QString movies = home.folder().mkdir(u"Movies"_s);
        test::makeMediaFixture(test::MediaFixture::mp4IndexAtFront, movies + u"/Film.mp4"_s, {.seconds = 3, .width = 160, .height = 90});
        home.folder().write(u"Movies/Film.srt"_s, cue);
        home.folder().write(u"Movies/Bare.mp4"_s, "x");
        home.folder().write(u"Movies/Song.mp3"_s, "x");
        home.folder().mkdir(u"Movies/Extras"_s);
        home.folder().write(u"Outside/Extra.vtt"_s, "WEBVTT\n\n00:01.000 --> 00:02.000\nHi\n");
        home.folder().write(u"Outside/Loud.SRT"_s, cue);
        home.folder().write(u"Outside/Notes.txt"_s, "x");

        model = home.makeModel();
        test::run(model->loadBookmarkFiles());
        model->loadPlaybackPreferences();
        model->loadCompanionFolders();
        const QFuture<QList<SourceBookmark>> added = model->sourceAccess().add({QUrl::fromLocalFile(movies)}, false);
        ASSERT_TRUE(waitUntil([&] { return added.isFinished(); }));
        sourceID = added.result().constFirst().id;
        test::run(model->startSharing());
        ASSERT_TRUE(model->isSharing());
        model->setFolders({FolderLocation{sourceID, sourceID, u"Movies"_s}});
        test::run(model->refreshLibrary());

        window = std::make_unique<MainWindow>(*model, MainWindow::OpenWindow{});
        window->resize(1160, 800);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void TearDown() override
    {
        window.reset();
        if (model && model->isSharing())
            test::run(model->shutdown());
        model.reset();
        inside.reset();
        NetRigTest::TearDown();
    }

    QDialog* sheet() const { return window ? window->findChild<QDialog*>(u"subtitleSheet"_s) : nullptr; }
    template <typename T>
    T* part(const QString& name) const
    {
        return sheet()->findChild<T*>(name);
    }
    void select(const std::optional<QString>& name)
    {
        model->setSelectedIDs(name ? QSet<QString>{MediaLibrary::itemID(sourceID, {*name})} : QSet<QString>{});
        settle();
    }
    void settle()
    {
        processEvents();
        ASSERT_TRUE(waitUntil([&] { return !model->isBusy(); }));
        test::spin(50ms);
        processEvents();
    }
    void open()
    {
        model->setShowSubtitles(true);
        ASSERT_TRUE(waitUntil([&] { return sheet() && sheet()->isVisible(); }));
        settle();
    }
    // Drops the URLs on the sheet; true when it took them.
    bool drop(const QList<QUrl>& urls)
    {
        QMimeData data;
        data.setUrls(urls);
        QDropEvent event(QPointF(100, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        event.setAccepted(false);
        // Handed to the sheet itself: the application delivers drops only during a drag.
        static_cast<QObject*>(sheet())->event(&event);
        return event.isAccepted();
    }
    // A drag of the URLs with `modifiers` held, offering `offered`, entering, moving over and
    // dropped on the sheet: the action the sheet answered at each step (IgnoreAction where it
    // refused).
    QList<Qt::DropAction> dragActions(const QList<QUrl>& urls, Qt::KeyboardModifiers modifiers,
                                      Qt::DropActions offered = Qt::CopyAction | Qt::MoveAction)
    {
        QMimeData data;
        data.setUrls(urls);
        const QPoint at(100, 100);
        QDragEnterEvent enter(at, offered, &data, Qt::LeftButton, modifiers);
        QDragMoveEvent move(at, offered, &data, Qt::LeftButton, modifiers);
        QDropEvent dropped(at, offered, &data, Qt::LeftButton, modifiers);
        QList<Qt::DropAction> actions;
        for (QDropEvent* event : {static_cast<QDropEvent*>(&enter), static_cast<QDropEvent*>(&move), &dropped}) {
            event->setAccepted(false);
            static_cast<QObject*>(sheet())->event(event);
            actions << (event->isAccepted() ? event->dropAction() : Qt::IgnoreAction);
        }
        return actions;
    }
    QUrl outside(const QString& name) const { return QUrl::fromLocalFile(home.folder().filePath(u"Outside/"_s + name)); }
    QStringList rowNames() const
    {
        QStringList names;
        for (QWidget* row : sheet()->findChildren<QWidget*>(u"subtitleRow"_s)) {
            if (row->isVisible())
                names << row->findChild<QLabel*>(u"subtitleName"_s)->text();
        }
        return names;
    }

    std::optional<test::NetRig::ScopedHost> inside;
    test::ModelHome home;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<MainWindow> window;
    QString sourceID;
};

TEST_F(SubtitleSheetRigTest, WhatTheSheetOffersForEachSelection)
{
    struct Case {
        const char* what;
        std::optional<QString> selected;
        QString header;
        bool manage;
        QStringList rows;
        bool placeholder;
        bool prepare;
    };
    const QList<Case> cases = {
        {"nothing selected", std::nullopt, u"Choose a video"_s, false, {}, true, false},
        {"a folder", u"Extras"_s, u"Extras"_s, false, {}, true, false},
        {"an audio file", u"Song.mp3"_s, u"Song.mp3"_s, false, {}, true, false},
        {"a video with a nearby subtitle", u"Film.mp4"_s, u"Film.mp4"_s, true, {u"Film.srt"_s}, false, true},
        {"a video without subtitles", u"Bare.mp4"_s, u"Bare.mp4"_s, true, {}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        select(c.selected);
        open();
        ASSERT_TRUE(sheet());
        EXPECT_EQ(sheet()->size(), SubtitleSheet::sheetSize);
        EXPECT_EQ(part<QLabel>(u"subtitleVideoName"_s)->text(), c.header);
        EXPECT_EQ(part<QComboBox>(u"preferredSubtitle"_s)->isEnabled(), c.manage);
        EXPECT_EQ(part<QToolButton>(u"addSubtitles"_s)->isEnabled(), c.manage);
        EXPECT_EQ(rowNames(), c.rows);
        EXPECT_EQ(part<QWidget>(u"noSubtitles"_s)->isVisible(), c.placeholder);
        // Nearby files carry no detach button.
        EXPECT_TRUE(part<QPushButton>(u"detachSubtitle"_s) == nullptr);
        EXPECT_EQ(part<QPushButton>(u"prepareWithSubtitle"_s)->isEnabled(), c.prepare);
        // "Automatic" is the empty choice, shown while the model's choice is empty.
        auto* picker = part<QComboBox>(u"preferredSubtitle"_s);
        EXPECT_EQ(picker->itemText(0), u"Automatic"_s);
        EXPECT_EQ(picker->itemData(0).toString(), QString());
        EXPECT_EQ(picker->currentIndex(), 0);
        EXPECT_EQ(picker->count(), c.rows.size() + 1);
        if (!c.manage)
            EXPECT_FALSE(drop({outside(u"Extra.vtt"_s)}));
        if (c.selected == u"Film.mp4"_s)
            test::saveGrab(sheet(), u"SubtitleSheet.nearby"_s);
        // Escape closes it and clears the flag.
        QTest::keyClick(sheet(), Qt::Key_Escape);
        processEvents();
        EXPECT_FALSE(model->showSubtitles());
    }

    // While the model is busy nothing can be managed.
    select(u"Film.mp4"_s);
    open();
    ASSERT_TRUE(model->beginOperation());
    processEvents();
    EXPECT_FALSE(part<QComboBox>(u"preferredSubtitle"_s)->isEnabled());
    EXPECT_FALSE(part<QToolButton>(u"addSubtitles"_s)->isEnabled());
    EXPECT_FALSE(drop({outside(u"Loud.SRT"_s)}));
    model->endOperation(false);
    processEvents();
    EXPECT_TRUE(part<QComboBox>(u"preferredSubtitle"_s)->isEnabled());
}

TEST_F(SubtitleSheetRigTest, DropsAttachAndDetachRemovesTheAttachment)
{
    select(u"Bare.mp4"_s);
    open();
    // Refused as a whole: a folder, a plain-text file (also beside a subtitle), another host.
    QUrl remote(u"file://elsewhere/tmp/Extra.vtt"_s);
    EXPECT_FALSE(drop({QUrl::fromLocalFile(home.folder().filePath(u"Outside"_s))}));
    EXPECT_FALSE(drop({outside(u"Notes.txt"_s)}));
    EXPECT_FALSE(drop({outside(u"Extra.vtt"_s), outside(u"Notes.txt"_s)}));
    EXPECT_FALSE(drop({remote}));
    EXPECT_FALSE(drop({}));
    settle();
    EXPECT_TRUE(test::savedSubtitles(*model).attachments.isEmpty());

    // A VTT: attached to the selected video and listed with its detach button.
    EXPECT_TRUE(drop({outside(u"Extra.vtt"_s)}));
    ASSERT_TRUE(waitUntil([&] { return model->selectedSubtitles().size() == 1; }));
    settle();
    EXPECT_EQ(rowNames(), QStringList{u"Extra.vtt"_s});
    auto* detach = part<QPushButton>(u"detachSubtitle"_s);
    ASSERT_TRUE(detach);
    EXPECT_TRUE(detach->isEnabled());
    EXPECT_EQ(part<QComboBox>(u"preferredSubtitle"_s)->currentText(), u"Extra.vtt"_s);
    EXPECT_TRUE(part<QPushButton>(u"prepareWithSubtitle"_s)->isEnabled());
    test::saveGrab(sheet(), u"SubtitleSheet.attached"_s);
    ASSERT_TRUE(model->beginOperation());
    processEvents();
    EXPECT_FALSE(detach->isEnabled());
    model->endOperation(false);
    processEvents();

    QTest::mouseClick(detach, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return model->selectedSubtitles().isEmpty(); }));
    settle();
    EXPECT_TRUE(test::savedSubtitles(*model).attachments.isEmpty());
    EXPECT_TRUE(rowNames().isEmpty());
    EXPECT_TRUE(part<QWidget>(u"noSubtitles"_s)->isVisible());

    // The extension in capitals is taken too.
    EXPECT_TRUE(drop({outside(u"Loud.SRT"_s)}));
    ASSERT_TRUE(waitUntil([&] { return model->selectedSubtitles().size() == 1; }));
}

TEST_F(SubtitleSheetRigTest, PrepareClosesTheSheetAsTheCopyBegins)
{
    select(u"Film.mp4"_s);
    open();
    auto* prepare = part<QPushButton>(u"prepareWithSubtitle"_s);
    ASSERT_TRUE(prepare->isEnabled());
    QTest::mouseClick(prepare, Qt::LeftButton);
    processEvents();
    EXPECT_FALSE(model->showSubtitles());
    EXPECT_TRUE(!sheet() || !sheet()->isVisible());
    ASSERT_TRUE(waitUntil([&] { return model->preparationStatus() == u"working"_s || model->preparedStorage()->fileCount == 1; }, 60s));
    ASSERT_TRUE(waitUntil([&] { return model->preparationStatus() != u"working"_s; }, 120s));
    EXPECT_EQ(model->preparedStorage()->fileCount, 1);
}

} // namespace
} // namespace corvane::ui

namespace corvane::ui {
namespace {

TEST_F(SubtitleSheetRigTest, DropsAreTakenAsCopiesAndALocalhostURLNamesItsFile)
{
    select(u"Bare.mp4"_s);
    open();
    // Shift held over the sheet asks for a move.
    QMimeData probe;
    probe.setUrls({outside(u"Extra.vtt"_s)});
    ASSERT_EQ(QDropEvent(QPointF(1, 1), Qt::CopyAction | Qt::MoveAction, &probe, Qt::LeftButton, Qt::ShiftModifier).proposedAction(),
              Qt::MoveAction);

    // A drag that offers only to move (a file manager's Shift drag) is refused at every step:
    // taken as a move, the file manager would delete the file.
    EXPECT_EQ(dragActions({outside(u"Extra.vtt"_s)}, Qt::ShiftModifier, Qt::MoveAction),
              (QList<Qt::DropAction>{Qt::IgnoreAction, Qt::IgnoreAction, Qt::IgnoreAction}));
    settle();
    EXPECT_TRUE(model->selectedSubtitles().isEmpty());

    // The sheet answers every step with a copy, so the file manager keeps the file; the
    // "localhost" form names the file itself.
    QUrl viaLocalhost = outside(u"Extra.vtt"_s);
    viaLocalhost.setHost(u"localhost"_s);
    EXPECT_EQ(dragActions({viaLocalhost}, Qt::ShiftModifier),
              (QList<Qt::DropAction>{Qt::CopyAction, Qt::CopyAction, Qt::CopyAction}));
    ASSERT_TRUE(waitUntil([&] { return model->selectedSubtitles().size() == 1; })) << model->notice().value_or(QString());
    settle();
    EXPECT_EQ(model->notice(), std::nullopt);
    EXPECT_EQ(rowNames(), QStringList{u"Extra.vtt"_s});
    // The bookmark kept leads to the file itself, as the next start-up opens it.
    SourceAccess next(subtitleBookmarksFile);
    const QFuture<void> loaded = next.load();
    ASSERT_TRUE(waitUntil([&] { return loaded.isFinished(); }));
    const QList<SourceBookmark> kept = next.records();
    ASSERT_EQ(kept.size(), 1);
    const QFuture<QUrl> activated = next.activate(kept[0].id);
    ASSERT_TRUE(waitUntil([&] { return activated.isFinished(); }));
    EXPECT_EQ(activated.result(), outside(u"Extra.vtt"_s));
    EXPECT_TRUE(QFile::exists(outside(u"Extra.vtt"_s).toLocalFile()));
}

TEST_F(SubtitleSheetRigTest, ThePickerChoosesAndTheNoticeBannerDismisses)
{
    select(u"Film.mp4"_s);
    open();
    auto* picker = part<QComboBox>(u"preferredSubtitle"_s);
    ASSERT_EQ(picker->count(), 2);
    const QString nearby = picker->itemData(1).toString();
    ASSERT_FALSE(nearby.isEmpty());
    // Choosing "Film.srt" makes it the model's choice, which the picker then shows.
    picker->setFocus();
    QTest::keyClick(picker, Qt::Key_Down);
    ASSERT_TRUE(waitUntil([&] { return model->selectedSubtitleID() == nearby; }));
    settle();
    EXPECT_EQ(picker->currentText(), u"Film.srt"_s);
    // And "Automatic" again.
    QTest::keyClick(picker, Qt::Key_Up);
    ASSERT_TRUE(waitUntil([&] { return model->selectedSubtitleID().isEmpty(); }));
    settle();
    EXPECT_EQ(picker->currentIndex(), 0);

    // The model's notice shows in the sheet's banner until it is dismissed there.
    const QString text = u"The subtitle could not be attached."_s;
    model->setNotice(text);
    processEvents();
    auto* banner = part<QWidget>(u"subtitleNotice"_s);
    ASSERT_TRUE(banner);
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->findChild<QLabel*>(u"noticeMessage"_s)->text(), text);
    test::saveGrab(sheet(), u"SubtitleSheet.notice"_s);
    QTest::mouseClick(banner->findChild<QToolButton*>(u"dismissButton"_s), Qt::LeftButton);
    processEvents();
    EXPECT_EQ(model->notice(), std::nullopt);
    EXPECT_FALSE(part<QWidget>(u"subtitleNoticeSlot"_s)->isVisible());
    EXPECT_TRUE(waitUntil([&] { return part<QWidget>(u"subtitleNotice"_s) == nullptr; }));
}

// The model's notice comes, grows and goes in the sheet's banner: no button, switch or picker
// of the sheet moves, the detach buttons of the listed subtitles included.
TEST_F(SubtitleSheetRigTest, NoControlMovesWhileTheNoticeComesAndGoes)
{
    select(u"Film.mp4"_s);
    open();
    EXPECT_TRUE(drop({outside(u"Extra.vtt"_s)}));
    ASSERT_TRUE(waitUntil([&] { return model->selectedSubtitles().size() == 2; }));
    settle();
    ASSERT_TRUE(part<QPushButton>(u"detachSubtitle"_s));
    test::ControlPlaces places(sheet());
    const QString notice = u"The subtitle could not be attached."_s;
    for (const std::optional<QString>& state :
         {std::optional(notice), std::optional(notice + u' ' + notice + u' ' + notice + u' ' + notice), std::optional<QString>(),
          std::optional(notice)}) {
        SCOPED_TRACE(state.value_or(u"no notice"_s).toStdString());
        model->setNotice(state);
        processEvents();
        EXPECT_EQ(places.moved(), QStringList());
        if (state && state->size() > notice.size())
            test::saveGrab(sheet(), u"SubtitleSheet.longNotice"_s);
    }
    for (const QString& name : {u"doneButton"_s, u"preferredSubtitle"_s, u"detachSubtitle"_s, u"addSubtitles"_s,
                                u"prepareWithSubtitle"_s})
        EXPECT_TRUE(places.names().contains(name)) << name.toStdString();
}

TEST_F(SubtitleSheetRigTest, FolderAccessOnlyForAMovieSharedOnItsOwnAndNothingForARowWithAnIssue)
{
    const QString solo = home.folder().write(u"Single/Solo.mp4"_s, "x");
    test::run(model->addDroppedURLs({QUrl::fromLocalFile(solo)}, std::nullopt));
    model->setFolders({});
    test::run(model->refreshLibrary());
    const auto rowNamed = [&](const QString& name) {
        for (const LibraryRow& row : model->rows()) {
            if (row.name == name)
                return std::optional(row);
        }
        return std::optional<LibraryRow>();
    };
    const std::optional<LibraryRow> movie = rowNamed(u"Solo.mp4"_s);
    ASSERT_TRUE(movie);
    ASSERT_EQ(movie->id, movie->sourceID);

    model->setSelectedIDs({movie->id});
    settle();
    open();
    auto* allow = part<QAction>(u"allowCompanionFolder"_s);
    EXPECT_TRUE(allow->isEnabled());
    EXPECT_TRUE(part<QToolButton>(u"addSubtitles"_s)->isEnabled());
    ASSERT_TRUE(model->beginOperation());
    processEvents();
    EXPECT_FALSE(allow->isEnabled());
    model->endOperation(false);
    processEvents();
    EXPECT_TRUE(allow->isEnabled());

    // A movie inside a shared folder has its folder already.
    model->setFolders({FolderLocation{sourceID, sourceID, u"Movies"_s}});
    test::run(model->refreshLibrary());
    select(u"Film.mp4"_s);
    EXPECT_TRUE(part<QToolButton>(u"addSubtitles"_s)->isEnabled());
    EXPECT_FALSE(allow->isEnabled());

    // A row with an issue: nothing can be managed and drops are refused.
    QList<LibraryRow> rows = model->rows();
    for (LibraryRow& row : rows) {
        if (row.name == u"Bare.mp4")
            row.issue = u"Corvane cannot read \u201cBare.mp4\u201d."_s;
    }
    model->setRows(rows);
    select(u"Bare.mp4"_s);
    ASSERT_TRUE(model->selectedRow() && model->selectedRow()->issue);
    EXPECT_FALSE(part<QComboBox>(u"preferredSubtitle"_s)->isEnabled());
    EXPECT_FALSE(part<QToolButton>(u"addSubtitles"_s)->isEnabled());
    EXPECT_FALSE(allow->isEnabled());
    EXPECT_FALSE(drop({outside(u"Extra.vtt"_s)}));
    settle();
    EXPECT_TRUE(test::savedSubtitles(*model).attachments.isEmpty());
}

} // namespace
} // namespace corvane::ui
