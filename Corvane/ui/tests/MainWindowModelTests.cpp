// The main window on the real model, made inside the network rig's server host: the
// inspector and search field follow the model, the certificate-prompt reaction, the
// play-setup alert's buttons, the header and status bar, and the byte figure while the TV
// host streams a file with curl.
#include "Corvane/model/AppModel.h"
#include "Corvane/model/tests/ModelTesting.h"
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/library/SourceAccess.h"
#include "Corvane/server/MediaServer.h"
#include "Corvane/ui/kit/BusySpinner.h"
#include "Corvane/ui/kit/ElidedLabel.h"
#include "Corvane/ui/kit/ViewRenderer.h"
#include "Corvane/ui/playback/PlaybackNotice.h"
#include "Corvane/ui/shell/CorvaneApp.h"
#include "Corvane/ui/shell/CorvaneAppDelegate.h"
#include "Corvane/ui/shell/FileDialogPanel.h"
#include "Corvane/ui/shell/LibraryContent.h"
#include "Corvane/ui/shell/LibraryHeader.h"
#include "Corvane/ui/shell/LibraryTable.h"
#include "Corvane/ui/shell/MainWindow.h"
#include "Corvane/ui/shell/StatusViews.h"
#include "Corvane/vlc/VlcRemote.h"
#include "Corvane/vlc/tests/VlcRemoteTestAccess.h"

#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/gui/GuiTestSupport.h"
#include "tests/support/netrig/NetRig.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QSignalSpy>
#include <QPushButton>
#include <QSplitter>
#include <QTextDocument>
#include <QToolTip>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

namespace corvane::ui {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using test::processEvents;
using test::runFileWork;

// One model in a private home with its window shown at the default size.
class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override { makeWindow(); }
    void TearDown() override
    {
        window.reset();
        model.reset();
    }

    void makeWindow()
    {
        if (!model)
            model = home.makeModel();
        window = std::make_unique<MainWindow>(*model, [this](const QString& id) { opened << id; });
        window->resize(1160, 800);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        processEvents();
    }
    // Lets the window's one render of this turn run.
    void settle() { processEvents(); }
    // Shares `path` as the library's first source; its id, or empty when the add failed.
    QString share(const QString& path)
    {
        QFuture<void> loaded = model->sourceAccess().load();
        EXPECT_TRUE(test::waitUntil([&] { return loaded.isFinished(); }));
        QFuture<QList<SourceBookmark>> added = model->sourceAccess().add({QUrl::fromLocalFile(path)}, false);
        EXPECT_TRUE(test::waitUntil([&] { return added.isFinished(); }));
        return added.isFinished() && !added.result().isEmpty() ? added.result().at(0).id : QString();
    }

    QWidget* toolbarButton(QAction* action) const { return window->mainToolbar()->widgetForAction(action); }
    // Shares `media`'s "Alpha", which holds "Films/Movie.mp4" (and "Elsewhere" beside it), and
    // shows "Films": the path to it.
    QList<FolderLocation> showFilms(test::TemporaryFolder& media)
    {
        media.write(u"Alpha/Films/Movie.mp4"_s, "x");
        media.mkdir(u"Elsewhere"_s);
        const QString alphaID = share(media.filePath(u"Alpha"_s));
        EXPECT_FALSE(alphaID.isEmpty());
        test::run(model->refreshLibrary());
        const FolderLocation alpha{alphaID, alphaID, u"Alpha"_s};
        model->setFolders({alpha});
        test::run(AppModelTestAccess::loadRows(*model));
        EXPECT_EQ(model->rows().size(), 1);
        const QList<FolderLocation> path{alpha, FolderLocation{model->rows().value(0).id, alphaID, u"Films"_s}};
        model->setFolders(path);
        test::run(AppModelTestAccess::loadRows(*model));
        settle();
        return path;
    }

    test::ModelHome home;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<MainWindow> window;
    QStringList opened;
};

TEST_F(MainWindowTest, ColumnsKeepTheirBoundsAndTheWindowItsLowerBound)
{
    EXPECT_EQ(window->windowTitle(), u"Corvane"_s);
    EXPECT_EQ(window->minimumSize(), QSize(900, 650));
    QSplitter* splitter = window->splitter();
    ASSERT_EQ(splitter->count(), 3);
    EXPECT_EQ(splitter->widget(0), window->sidebarColumn());
    EXPECT_EQ(splitter->widget(1), static_cast<QWidget*>(window->libraryContent()));
    EXPECT_EQ(splitter->widget(2), window->inspectorColumn());
    // The inspector is open when the window first appears; the columns at their ideal widths.
    EXPECT_TRUE(window->inspectorColumn()->isVisible());
    EXPECT_EQ(window->sidebarColumn()->width(), 205);
    EXPECT_EQ(window->inspectorColumn()->width(), 300);
    test::saveGrab(window.get(), u"MainWindow.frame"_s);

    const struct {
        QList<int> asked;
        int sidebar;
        int inspector;
    } cases[] = {
        {{1000, 10, 1000}, 290, 360},
        {{10, 2000, 10}, 175, 280},
    };
    for (const auto& c : cases) {
        splitter->setSizes(c.asked);
        processEvents();
        EXPECT_EQ(window->sidebarColumn()->width(), c.sidebar);
        EXPECT_EQ(window->inspectorColumn()->width(), c.inspector);
    }
    window->resize(400, 300);
    processEvents();
    EXPECT_EQ(window->size(), QSize(900, 650));
    EXPECT_GE(window->sidebarColumn()->width(), 175);
    EXPECT_GE(window->inspectorColumn()->width(), 280);
    EXPECT_GT(window->libraryContent()->width(), 300);
    test::saveGrab(window.get(), u"MainWindow.smallest"_s);
}

TEST_F(MainWindowTest, InspectorFollowsTheFireTVButtonAndTheModel)
{
    window->splitter()->setSizes({205, 600, 340});
    processEvents();
    QWidget* button = toolbarButton(window->inspectorAction());
    ASSERT_TRUE(button);
    EXPECT_TRUE(button->isEnabled());
    EXPECT_TRUE(button->toolTip().contains(u"Show sharing, mirroring and VLC connection controls."_s));

    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_FALSE(model->showTVInspector());
    settle();
    EXPECT_FALSE(window->inspectorColumn()->isVisible());
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(model->showTVInspector());
    settle();
    EXPECT_TRUE(window->inspectorColumn()->isVisible());
    EXPECT_EQ(window->inspectorColumn()->width(), 340); // back at the width it had

    model->setShowTVInspector(false);
    settle();
    EXPECT_FALSE(window->isInspectorShown());
    model->setIsBusy(true);
    settle();
    EXPECT_TRUE(button->isEnabled()); // never disabled
    model->setShowTVInspector(true);
    settle();
    EXPECT_TRUE(window->isInspectorShown());
}

TEST_F(MainWindowTest, SearchFieldIsTheModelsAndAbsentWhileTheQueueIsShown)
{
    QLineEdit* search = window->searchField();
    EXPECT_TRUE(search->isVisible());
    search->setFocus();
    QTest::keyClicks(search, u"Cafe"_s);
    EXPECT_EQ(model->searchText(), u"Cafe"_s);

    model->setSidebarSelection(u"queue"_s);
    settle();
    EXPECT_FALSE(search->isVisible());
    EXPECT_FALSE(window->libraryContent()->header()->isVisible());
    EXPECT_TRUE(window->libraryContent()->showsQueue());
    // No count and no divider in the queue.
    EXPECT_FALSE(window->libraryContent()->statusBar()->countLabel()->isVisible());
    EXPECT_FALSE(window->backAction()->isEnabled());

    // Choosing the library again opens its section anew, with an empty search; the field
    // shows whatever the model's search text is.
    model->setSidebarSelection(u"library"_s);
    settle();
    EXPECT_TRUE(search->isVisible());
    EXPECT_TRUE(window->libraryContent()->header()->isVisible());
    ASSERT_TRUE(test::waitUntil([&] { return !model->isBusy(); }));
    EXPECT_TRUE(search->text().isEmpty());
    model->setSearchText(u"News"_s);
    settle();
    EXPECT_EQ(search->text(), u"News"_s);
}

TEST_F(MainWindowTest, CertificatePromptOpensTheInspectorOncePerPrompt)
{
    VlcRemote& remote = model->remote();
    const VlcSession tv{QUrl(u"https://10.203.0.2:8443"_s), QString(64, u'a'), VlcKind::android, std::nullopt};
    int inspectorSets = 0;
    QObject::connect(model.get(), &AppModel::showTVInspectorChanged, [&] { ++inspectorSets; });

    model->setShowTVInspector(false);
    settle();
    inspectorSets = 0;
    VlcRemoteTestAccess::raiseTrustRequest(remote, tv);
    settle();
    EXPECT_TRUE(model->showTVInspector());
    EXPECT_EQ(inspectorSets, 1);
    // Other changes of the remote while the same prompt stands do not set it again.
    model->setShowTVInspector(false);
    VlcRemoteTestAccess::setConnectionState(remote, VlcConnectionState::connecting);
    settle();
    EXPECT_FALSE(model->showTVInspector());
    EXPECT_EQ(inspectorSets, 2); // the test's own assignment only

    // A new prompt opens it again; while the mirroring sheet is open it is left as it is.
    model->setShowMirroring(true);
    VlcRemoteTestAccess::raiseTrustRequest(remote, tv);
    settle();
    EXPECT_FALSE(model->showTVInspector());
    model->setShowMirroring(false);
    VlcRemoteTestAccess::raiseTrustRequest(remote, tv);
    settle();
    EXPECT_TRUE(model->showTVInspector());
}

TEST_F(MainWindowTest, ANewPairingOrALostOneReachesTheModel)
{
    VlcRemote& remote = model->remote();
    const VlcSession tv{QUrl(u"https://10.203.0.2:8443"_s), QString(64, u'a'), VlcKind::android, u"token"_s};
    // Every call of the model's reaction starts a new playback request, which drops a play of
    // a prepared copy that waits.
    model->setPlayWhenPreparationFinishes(true);
    const auto reacted = [&] {
        settle();
        const bool renewed = !model->playWhenPreparationFinishes();
        model->setPlayWhenPreparationFinishes(true);
        return renewed;
    };

    VlcRemoteTestAccess::setSession(remote, tv);
    EXPECT_TRUE(reacted()) << "paired: a new revision";
    VlcRemoteTestAccess::setConnectionState(remote, VlcConnectionState::connecting);
    EXPECT_FALSE(reacted()) << "the same pairing";

    // A broadcast sent to VLC under this pairing ends when VLC pairs anew.
    AppModelTestAccess::setMirrorSentToVLC(*model, remote.pairingRevision());
    VlcSession other = tv;
    other.token = u"other"_s;
    VlcRemoteTestAccess::setSession(remote, other);
    EXPECT_TRUE(reacted());
    EXPECT_TRUE(test::waitUntil([&] { return !model->mirrorActive(); }, 10s));
    EXPECT_EQ(model->mirrorMessage(), u"VLC pairing changed. Pair the TV and start mirroring again."_s);

    VlcRemoteTestAccess::setSession(remote, std::nullopt);
    EXPECT_TRUE(reacted()) << "no longer paired";
    EXPECT_FALSE(reacted());
}

TEST_F(MainWindowTest, PlaySetupAlertAndBothItsButtons)
{
    // A name that reads as markup is shown as it stands.
    const LibraryRow row{u"item-1"_s, u"root"_s, u"<i>Bold & name.mkv"_s, false, u"video/x-matroska"_s, 1000, std::nullopt};
    const QString message =
        u"Open VLC \u2192 Browse on your Fire TV to watch \u201c<i>Bold & name.mkv\u201d, or pair VLC to start playback from this computer."_s;
    for (const char* button : {"pairButton", "cancelButton"}) {
        SCOPED_TRACE(button);
        model->setShowTVInspector(false);
        model->setPlaybackSetupItem(row);
        settle();
        QMessageBox* alert = window->playSetupAlert();
        ASSERT_TRUE(alert);
        EXPECT_TRUE(alert->isVisible());
        EXPECT_EQ(alert->windowTitle(), u"Play on Fire TV"_s);
        EXPECT_EQ(alert->informativeText(), message);
        EXPECT_EQ(alert->textFormat(), Qt::PlainText);
        test::saveGrab(alert, u"MainWindow.play-setup-alert"_s);
        // What is drawn is the plain text: the same pixels as a plain label of the same text.
        auto* informative = alert->findChild<QLabel*>(u"qt_msgbox_informativelabel"_s);
        ASSERT_TRUE(informative);
        QLabel plain;
        plain.setTextFormat(Qt::PlainText);
        plain.setWordWrap(informative->wordWrap());
        plain.setFont(informative->font());
        plain.setPalette(informative->palette());
        plain.setAlignment(informative->alignment());
        plain.setContentsMargins(informative->contentsMargins());
        plain.setIndent(informative->indent());
        plain.setMargin(informative->margin());
        plain.setText(message);
        plain.resize(informative->size());
        const auto pixels = [](QWidget* label) { return label->grab().toImage().convertToFormat(QImage::Format_RGB32); };
        EXPECT_EQ(pixels(informative), pixels(&plain));
        auto* pushed = alert->findChild<QPushButton*>(QString::fromLatin1(button));
        ASSERT_TRUE(pushed);
        QTest::mouseClick(pushed, Qt::LeftButton);
        ASSERT_TRUE(test::waitUntil([&] { return !model->playbackSetupItem().has_value(); }));
        settle();
        EXPECT_FALSE(window->playSetupAlert());
        EXPECT_EQ(model->showTVInspector(), std::string(button) == "pairButton");
    }
    // Cleared by the model: the alert goes away.
    model->setPlaybackSetupItem(row);
    settle();
    ASSERT_TRUE(window->playSetupAlert());
    model->setPlaybackSetupItem(std::nullopt);
    settle();
    EXPECT_TRUE(test::waitUntil([&] { return !window->playSetupAlert(); }));
}

TEST_F(MainWindowTest, HeaderToolbarCountAndMessageRow)
{
    LibraryContent* content = window->libraryContent();
    LibraryHeader* header = content->header();
    LibraryStatusBar* status = content->statusBar();
    EXPECT_EQ(header->titleLabel()->fullText(), u"Shared Library"_s);
    EXPECT_FALSE(header->spinner()->isVisible());
    EXPECT_EQ(status->countLabel()->text(), u"0 items"_s);
    EXPECT_EQ(status->messageLabel()->fullText(), u"Add files or folders to begin."_s);
    // At the top level there is nothing to go back to.
    EXPECT_FALSE(window->backAction()->isEnabled());

    model->setIsBusy(true);
    settle();
    EXPECT_TRUE(header->spinner()->isVisible());
    EXPECT_FALSE(window->backAction()->isEnabled());
    EXPECT_FALSE(window->refreshAction()->isEnabled());
    model->setIsBusy(false);
    settle();
    EXPECT_FALSE(header->spinner()->isVisible());

    model->setRows({LibraryRow{u"a"_s, u"a"_s, u"Films"_s, true, {}, std::nullopt, std::nullopt}});
    settle();
    EXPECT_EQ(status->countLabel()->text(), u"1 item"_s);
    model->setRows({});
    settle();
    EXPECT_EQ(status->countLabel()->text(), u"0 items"_s);

    EXPECT_FALSE(content->messageRow()->isVisible());
    model->setNotice(u"The shared sources could not be read."_s);
    settle();
    EXPECT_TRUE(content->messageRow()->isVisible());
    EXPECT_EQ(content->messageRow()->message(), u"The shared sources could not be read."_s);
    test::saveGrab(window.get(), u"MainWindow.message-row"_s);
    QTest::mouseClick(content->messageRow()->notice()->dismissButton(), Qt::LeftButton);
    EXPECT_FALSE(model->notice().has_value());
    settle();
    EXPECT_FALSE(content->messageRow()->isVisible());
}

// The selection's details (the prepared copy, the seek readiness) arrive after the row is
// selected: the action row keeps its place meanwhile, so a click lands where it was aimed.
TEST_F(MainWindowTest, TheActionRowKeepsItsPlaceWhileTheSelectionsDetailsLoad)
{
    const LibraryRow video{u"v"_s, u"v"_s, u"Film.mkv"_s, false, u"video/x-matroska"_s, 1000, std::nullopt};
    model->setRows({video});
    model->setSelectedIDs({u"v"_s});
    model->setSelectedStreamIsPrepared(std::nullopt);
    model->setSelectedReadiness(std::nullopt);
    settle();
    auto* strip = window->findChild<QWidget*>(u"playStrip"_s);
    ASSERT_TRUE(strip);
    const auto place = [&] {
        settle();
        return strip->mapTo(window.get(), QPoint(0, 0));
    };
    const QPoint loading = place();
    test::saveGrab(window.get(), u"MainWindow.selection-details-loading"_s);
    const struct {
        const char* name;
        std::optional<bool> prepared;
        std::optional<SeekReadiness> readiness;
    } details[] = {
        {"the original, with its readiness", false, SeekReadiness{SeekReadiness::Status::recommended, u"No index."_s}},
        {"a prepared copy", true, std::nullopt},
        {"the original, readiness unknown", false, std::nullopt},
    };
    for (const auto& d : details) {
        SCOPED_TRACE(d.name);
        model->setSelectedStreamIsPrepared(d.prepared);
        model->setSelectedReadiness(d.readiness);
        EXPECT_EQ(place(), loading);
    }
    test::saveGrab(window.get(), u"MainWindow.selection-details-loaded"_s);
}

// The library's texts change around its controls: the model's notice above the table, the
// status line, the count, the activity at the foot, the header's spinner and the selection's
// details. No button, switch, picker or strip of the window moves.
TEST_F(MainWindowTest, NoControlMovesWhileTheLibrarysTextsChange)
{
    const LibraryRow video{u"v"_s, u"v"_s, u"Film.mkv"_s, false, u"video/x-matroska"_s, 1000, std::nullopt};
    model->setRows({video});
    model->setSelectedIDs({u"v"_s});
    settle();
    test::ControlPlaces places(window.get());
    const QString notice = u"The shared sources could not be read."_s;
    QList<LibraryRow> many;
    for (int i = 0; i < 10000; ++i)
        many << LibraryRow{u"r%1"_s.arg(i), u"r%1"_s.arg(i), u"Clip %1.mp4"_s.arg(i), false, u"video/mp4"_s, 1000, std::nullopt};
    const struct {
        const char* name;
        std::function<void()> arrange;
    } states[] = {
        {"a notice", [&] { model->setNotice(notice); }},
        {"a long notice", [&] { model->setNotice((notice + u' ').repeated(8)); }},
        {"a status line", [&] { model->setStatusMessage(u"Removed 3 prepared copies. Kept 1 in use."_s); }},
        {"a long status line", [&] { model->setStatusMessage(u"Sharing stopped. "_s.repeated(30)); }},
        {"busy", [&] { model->setIsBusy(true); }},
        {"idle", [&] { model->setIsBusy(false); }},
        {"ten thousand rows", [&] { model->setRows(many); }},
        {"the selection's details",
         [&] {
             model->setRows({video});
             model->setSelectedIDs({u"v"_s});
             model->setSelectedStreamIsPrepared(false);
             model->setSelectedReadiness(SeekReadiness{SeekReadiness::Status::recommended, u"No index."_s});
         }},
        {"the notice withdrawn", [&] { model->setNotice(std::nullopt); }},
        {"no status line", [&] { model->setStatusMessage({}); }},
    };
    for (const auto& state : states) {
        SCOPED_TRACE(state.name);
        state.arrange();
        settle();
        EXPECT_EQ(places.moved(), QStringList());
        if (QString::fromLatin1(state.name) == u"ten thousand rows"_s) {
            EXPECT_EQ(window->libraryContent()->statusBar()->countLabel()->text(), u"10.000 items"_s) << "grouped as in German";
            test::saveGrab(window.get(), u"MainWindow.ten-thousand-rows"_s);
        }
    }
    for (const QString& name : {u"sourceStrip"_s, u"playStrip"_s, u"mediaFilterSegment0"_s, u"searchField"_s})
        EXPECT_TRUE(places.names().contains(name)) << name.toStdString();
    test::saveGrab(window.get(), u"MainWindow.no-status-line"_s);
}

// A control disabled for a reason the user can act on says it in its tooltip, and a tooltip
// line is drawn whole, never wrapped mid-phrase.
TEST_F(MainWindowTest, DisabledControlsSayWhyInTooltipsThatDoNotWrap)
{
    const LibraryRow video{u"v"_s, u"v"_s, u"Film.mkv"_s, false, u"video/x-matroska"_s, 1000, std::nullopt};
    model->setRows({video});
    QSignalSpy gate(model.get(), &AppModel::isBusyChanged);
    model->setSelectedIDs({u"v"_s});
    // The selection's details load opens the file's source under the gate and, at its end,
    // releases it; that release makes the server report its status, which publishes isSharing.
    // The sharing state set below must come after that report, or the report takes it back.
    ASSERT_TRUE(test::waitUntil([&] {
        processEvents();
        return gate.size() >= 2 && !model->isBusy();
    }));
    settle();
    QToolButton* play = nullptr;
    for (auto* button : window->findChild<QWidget*>(u"playStrip"_s)->findChildren<QToolButton*>())
        if (button->accessibleName() == u"Play selection on TV"_s)
            play = button;
    ASSERT_TRUE(play);
    EXPECT_FALSE(play->isEnabled());
    const QString notSharing = u"Start Sharing in the Fire TV panel to play on your TV."_s;
    const auto shownTip = [&](QWidget* widget) -> QLabel* {
        QToolTip::showText(widget->mapToGlobal(QPoint(4, 4)), widget->toolTip(), widget);
        processEvents();
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->objectName() == u"qtooltip_label"_s && top->isVisible())
                return qobject_cast<QLabel*>(top);
        return nullptr;
    };
    QLabel* tip = shownTip(play);
    ASSERT_TRUE(tip);
    QTextDocument shown;
    shown.setHtml(tip->text());
    EXPECT_EQ(shown.toPlainText(), u"Play selection on TV\n"_s + notSharing);
    // The reason's line fits the tip's width: it was not broken.
    EXPECT_GE(tip->width(), QFontMetrics(tip->font()).horizontalAdvance(notSharing));
    test::saveGrab(tip, u"MainWindow.disabled-play-tooltip"_s);
    QToolTip::hideText();

    model->setSharingRequested(true);
    model->setMediaLibraryRequested(true);
    model->setIsSharing(true);
    settle();
    EXPECT_TRUE(play->toolTip().contains(u"Choose your Fire TV and pair VLC in the Fire TV panel."_s)) << play->toolTip().toStdString();
    EXPECT_EQ(play->accessibleDescription(), u"Choose your Fire TV and pair VLC in the Fire TV panel."_s);

    // A long title alone stays one line too.
    QWidget* inspector = toolbarButton(window->findChild<QAction*>(u"inspectorAction"_s));
    tip = shownTip(inspector);
    ASSERT_TRUE(tip);
    EXPECT_GE(tip->width(), QFontMetrics(tip->font()).horizontalAdvance(u"Show sharing, mirroring and VLC connection controls."_s));
    QToolTip::hideText();
}

TEST_F(MainWindowTest, BackRefreshFilterAndSearchFollowTheLibraryLevel)
{
    test::TemporaryFolder media;
    media.write(u"Alpha/Sub/a.mkv"_s, "x");
    media.write(u"Alpha/b.mp3"_s, "x");
    media.write(u"Alpha/c.jpg"_s, "x");
    const QString alphaID = share(media.filePath(u"Alpha"_s));
    ASSERT_FALSE(alphaID.isEmpty());
    LibraryContent* content = window->libraryContent();
    LibraryStatusBar* status = content->statusBar();
    MediaFilterPicker* filter = content->header()->filter();
    const auto rowID = [&](const QString& name) {
        for (const LibraryRow& row : model->rows())
            if (row.name == name)
                return row.id;
        return QString();
    };

    // Refresh rebuilds the library from the saved sources and loads the top level.
    QTest::mouseClick(toolbarButton(window->refreshAction()), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return model->rows().size() == 1 && !model->isBusy(); }));
    settle();
    EXPECT_EQ(status->countLabel()->text(), u"1 item"_s);
    EXPECT_FALSE(window->backAction()->isEnabled());

    // Inside a folder: its title, its count, and Back offered unless the model is busy.
    model->setFolders({FolderLocation{alphaID, alphaID, u"Alpha"_s}});
    test::run(AppModelTestAccess::loadRows(*model));
    settle();
    EXPECT_EQ(content->header()->titleLabel()->fullText(), u"Alpha"_s);
    EXPECT_EQ(status->countLabel()->text(), u"3 items"_s);
    EXPECT_TRUE(window->backAction()->isEnabled());
    EXPECT_TRUE(window->refreshAction()->isEnabled());
    model->setIsBusy(true);
    settle();
    EXPECT_FALSE(window->backAction()->isEnabled());
    EXPECT_FALSE(window->refreshAction()->isEnabled());
    EXPECT_TRUE(window->inspectorAction()->isEnabled());
    model->setIsBusy(false);
    settle();

    // The filter is the model's both ways; a change keeps only the visible selection.
    model->setSelectedIDs({rowID(u"c.jpg"_s), rowID(u"Sub"_s)});
    QTest::mouseClick(filter->segment(2), Qt::LeftButton);
    EXPECT_EQ(model->filter(), MediaFilter::music);
    settle();
    EXPECT_EQ(status->countLabel()->text(), u"2 items"_s);
    EXPECT_EQ(model->selectedIDs(), QSet<QString>{rowID(u"Sub"_s)});
    model->setFilter(MediaFilter::all);
    settle();
    EXPECT_EQ(filter->selected(), 0);
    EXPECT_EQ(status->countLabel()->text(), u"3 items"_s);

    // So is the search: the count follows it, and the selection keeps only what it shows.
    model->setSelectedIDs({rowID(u"b.mp3"_s)});
    window->searchField()->setFocus();
    QTest::keyClicks(window->searchField(), u"Su"_s);
    settle();
    EXPECT_EQ(status->countLabel()->text(), u"1 item"_s);
    EXPECT_TRUE(model->selectedIDs().isEmpty());
    test::saveGrab(window.get(), u"MainWindow.folder"_s);

    // Back: one level up, to the top, with the search emptied.
    QTest::mouseClick(toolbarButton(window->backAction()), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return model->folders().isEmpty() && !model->isBusy(); }));
    settle();
    EXPECT_EQ(content->header()->titleLabel()->fullText(), u"Shared Library"_s);
    EXPECT_TRUE(window->searchField()->text().isEmpty());
    EXPECT_FALSE(window->backAction()->isEnabled());
    EXPECT_EQ(status->countLabel()->text(), u"1 item"_s);

    // A new sidebar choice is handed to the model, which empties the path.
    model->setFolders({FolderLocation{alphaID, alphaID, u"Alpha"_s}});
    model->setSidebarSelection(u"queue"_s);
    ASSERT_TRUE(test::waitUntil([&] { return model->folders().isEmpty(); }));
    EXPECT_FALSE(window->backAction()->isEnabled());
}

// The sentence of a folder that could not be listed stands above that folder's rows only: the
// folder back and refreshed, or the top level reached with Back, and it is gone, and the rows
// are where they were before it came.
TEST_F(MainWindowTest, AFailedListingsMessageGoesWithTheNextListing)
{
    test::TemporaryFolder media;
    showFilms(media);
    LibraryContent* content = window->libraryContent();
    const auto refresh = [&] {
        test::run(model->refreshLibrary());
        settle();
    };
    const auto rowsTop = [&] { return window->libraryTable()->mapTo(window.get(), QPoint(0, 0)).y(); };
    const int top = rowsTop();
    EXPECT_FALSE(content->messageRow()->isVisible());

    const auto moveAway = [&] {
        ASSERT_TRUE(QDir(media.path()).rename(u"Alpha/Films"_s, u"Elsewhere/Films"_s));
        refresh();
        EXPECT_TRUE(content->messageRow()->isVisible());
    };
    moveAway();
    test::saveGrab(window.get(), u"MainWindow.listingFailed"_s);
    ASSERT_TRUE(QDir(media.path()).rename(u"Elsewhere/Films"_s, u"Alpha/Films"_s));
    refresh();
    EXPECT_FALSE(content->messageRow()->isVisible());
    EXPECT_EQ(model->rows().size(), 1);
    EXPECT_EQ(rowsTop(), top);
    test::saveGrab(window.get(), u"MainWindow.listingBack"_s);

    moveAway();
    QTest::mouseClick(toolbarButton(window->backAction()), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return model->folders().size() == 1 && !model->isBusy(); }));
    QTest::mouseClick(toolbarButton(window->backAction()), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return model->folders().isEmpty() && !model->isBusy(); }));
    settle();
    EXPECT_FALSE(content->messageRow()->isVisible());
    EXPECT_EQ(rowsTop(), top);
    test::saveGrab(window.get(), u"MainWindow.listingFailedThenTopLevel"_s);
}

// A folder that cannot be listed shows why, and no empty-folder advice beside it; put back, it
// is listed again by itself and the sentence goes.
TEST_F(MainWindowTest, AnUnlistedFolderSaysOnlyWhyAndIsListedAgainWhenBack)
{
    test::TemporaryFolder media;
    showFilms(media);
    LibraryContent* content = window->libraryContent();
    auto* empty = window->findChild<QWidget*>(u"emptyState"_s);
    ASSERT_NE(empty, nullptr);
    // The start's hint to add files went with the first saved source.
    EXPECT_EQ(content->statusBar()->messageLabel()->fullText(), QString());

    ASSERT_TRUE(QDir(media.path()).rename(u"Alpha/Films"_s, u"Elsewhere/Films"_s));
    test::run(model->refreshLibrary());
    settle();
    EXPECT_TRUE(content->messageRow()->isVisible());
    EXPECT_TRUE(model->rows().isEmpty());
    EXPECT_FALSE(empty->isVisible());
    test::saveGrab(window.get(), u"MainWindow.unlistedFolderSaysOnlyWhy"_s);

    ASSERT_TRUE(QDir(media.path()).rename(u"Elsewhere/Films"_s, u"Alpha/Films"_s));
    EXPECT_TRUE(test::waitUntil([&] {
        settle();
        return model->rows().size() == 1 && !model->isBusy() && !content->messageRow()->isVisible();
    }));
    EXPECT_FALSE(empty->isVisible());
    test::saveGrab(window.get(), u"MainWindow.unlistedFolderBackByItself"_s);

    // Emptied for real, the folder is empty, and says so.
    ASSERT_TRUE(QFile::remove(media.filePath(u"Alpha/Films/Movie.mp4"_s)));
    EXPECT_TRUE(test::waitUntil([&] {
        settle();
        return model->rows().isEmpty() && !model->isBusy() && empty->isVisible();
    }));
    EXPECT_FALSE(content->messageRow()->isVisible());
}

// A shared folder renamed shows its new name and its shared file as needing access; renamed back,
// both read as before without Refresh. A queued file moved away is unavailable, with the queue's
// line; put back, the row is ready and the line gone, without Refresh.
TEST_F(MainWindowTest, ItemsPutBackAreShownAgainByThemselves)
{
    test::TemporaryFolder media;
    media.write(u"Movies/Film.mp4"_s, "x");
    const QString moviesID = share(media.filePath(u"Movies"_s));
    QFuture<QList<SourceBookmark>> added =
        model->sourceAccess().add({QUrl::fromLocalFile(media.filePath(u"Movies/Film.mp4"_s))}, false);
    ASSERT_TRUE(test::waitUntil([&] { return added.isFinished(); }));
    test::run(model->refreshLibrary());
    settle();
    const auto rowsRead = [&](const QStringList& names, const QList<bool>& issues) {
        settle();
        return test::showsRows(*model, names, issues);
    };
    ASSERT_TRUE(rowsRead({u"Movies"_s, u"Film.mp4"_s}, {false, false}));

    ASSERT_TRUE(QDir(media.path()).rename(u"Movies"_s, u"Movies-renamed"_s));
    EXPECT_TRUE(test::waitUntil([&] { return rowsRead({u"Movies-renamed"_s, u"Film.mp4"_s}, {false, true}); }));
    test::saveGrab(window.get(), u"MainWindow.sharedFolderRenamed"_s);
    ASSERT_TRUE(QDir(media.path()).rename(u"Movies-renamed"_s, u"Movies"_s));
    EXPECT_TRUE(test::waitUntil([&] { return rowsRead({u"Movies"_s, u"Film.mp4"_s}, {false, false}); }));
    EXPECT_TRUE(model->library().hasSource(moviesID));
    test::saveGrab(window.get(), u"MainWindow.sharedFolderRenamedBack"_s);

    // The folder's file in the queue.
    model->setSelectedIDs({moviesID});
    test::run(model->addSelectionToQueue());
    ASSERT_EQ(model->queueRows().size(), 1);
    model->setShowQueue(true);
    settle();
    auto* line = window->findChild<QWidget*>(u"unavailableLine"_s);
    auto* play = window->findChild<QWidget*>(u"playQueueStrip"_s);
    ASSERT_NE(line, nullptr);
    ASSERT_NE(play, nullptr);
    EXPECT_FALSE(line->isVisible());
    const auto playAt = [&] { return play->mapTo(window.get(), QPoint(0, 0)); };
    const QPoint playBefore = playAt();
    media.mkdir(u"Aside"_s);
    ASSERT_TRUE(QFile::rename(media.filePath(u"Movies/Film.mp4"_s), media.filePath(u"Aside/Film.mp4"_s)));
    test::run(model->refreshLibrary());
    EXPECT_TRUE(test::waitUntil([&] { settle(); return model->queueRows().value(0).issue && line->isVisible(); }));
    EXPECT_EQ(playAt(), playBefore); // the line has its room: nothing above it moves
    test::saveGrab(window.get(), u"MainWindow.queuedFileUnavailable"_s);
    ASSERT_TRUE(QFile::rename(media.filePath(u"Aside/Film.mp4"_s), media.filePath(u"Movies/Film.mp4"_s)));
    EXPECT_TRUE(test::waitUntil([&] {
        settle();
        return !model->queueRows().value(0).issue && !model->isBusy() && !line->isVisible();
    }));
    EXPECT_EQ(playAt(), playBefore);
    test::saveGrab(window.get(), u"MainWindow.queuedFileBack"_s);
}

// The status line's "Subtitle attached" speaks of its movie: another movie selected, it goes.
TEST_F(MainWindowTest, TheAttachedSubtitlesStatusGoesWhenAnotherMovieIsSelected)
{
    test::TemporaryFolder media;
    media.write(u"Alpha/Films/Other.mp4"_s, "x");
    showFilms(media);
    ASSERT_EQ(model->rows().size(), 2);
    const QString subtitle = media.write(u"Elsewhere/Movie.srt"_s, "1\n00:00:01,000 --> 00:00:02,000\nHello\n");
    const auto idOf = [&](const QString& name) {
        for (const LibraryRow& row : model->rows())
            if (row.name == name)
                return row.id;
        return QString();
    };
    // The saved subtitle state read, as start-up leaves it.
    test::run(model->loadBookmarkFiles());
    model->loadPlaybackPreferences();
    model->loadCompanionFolders();
    model->setSelectedIDs({idOf(u"Movie.mp4"_s)});
    ASSERT_TRUE(test::waitUntil([&] { return !model->isBusy(); }));
    test::run(model->attachSubtitle(QUrl::fromLocalFile(subtitle)));
    settle();
    EXPECT_EQ(model->notice(), std::nullopt);
    auto* status = window->libraryContent()->statusBar()->messageLabel();
    EXPECT_EQ(status->fullText(), u"Subtitle attached. Its choice is saved for the next time you share."_s);
    ASSERT_TRUE(test::waitUntil([&] {
        settle();
        return !model->isBusy();
    }));
    test::saveGrab(window.get(), u"MainWindow.subtitleAttached"_s);

    ASSERT_TRUE(test::waitUntil([&] {
        settle();
        return !model->isBusy() && window->libraryTable()->isEnabled();
    }));
    QAbstractItemModel* rows = window->libraryTable()->model();
    int other = 0;
    while (other < rows->rowCount() && rows->index(other, 0).data().toString() != u"Other.mp4"_s)
        ++other;
    QTest::mouseClick(window->libraryTable()->viewport(), Qt::LeftButton, {},
                      window->libraryTable()->visualRect(rows->index(other, 0)).center());
    settle();
    EXPECT_EQ(model->selectedIDs(), QSet<QString>{idOf(u"Other.mp4"_s)});
    EXPECT_EQ(status->fullText(), QString());
    ASSERT_TRUE(test::waitUntil([&] {
        settle();
        return !model->isBusy();
    }));
    test::saveGrab(window.get(), u"MainWindow.subtitleAttachedOtherMovieSelected"_s);
}

TEST_F(MainWindowTest, AppearingInstallsTheOpenLibraryActionAndFollowsVisibility)
{
    EXPECT_TRUE(model->isMainWindowVisible());
    ASSERT_TRUE(model->openLibrary);
    window->close();
    processEvents();
    EXPECT_FALSE(model->isMainWindowVisible());
    ASSERT_TRUE(model->openLibrary); // kept for reopening
    model->openLibrary();
    EXPECT_EQ(opened, QStringList{u"main"_s});
}

TEST(CorvaneAppDelegate, ReopenAndUntitledFileRules)
{
    test::ModelHome home;
    std::unique_ptr<AppModel> model = home.makeModel();
    int opens = 0;
    const struct {
        const char* name;
        bool handOver;
        bool visible;
        bool openLibrary;
        bool reopen;        // the reopen answer
        bool untitled;      // the untitled-file answer
        int opensByEach;    // openLibrary calls of each rule
    } cases[] = {
        {"no model yet", false, false, true, true, false, 0},
        {"window open", true, true, true, true, true, 0},
        {"window closed", true, false, true, false, true, 1},
        {"window closed, nothing installed", true, false, false, true, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CorvaneAppDelegate delegate;
        if (c.handOver)
            delegate.model = model.get();
        model->setMainWindowVisible(c.visible);
        model->openLibrary = c.openLibrary ? std::function<void()>([&opens] { ++opens; }) : std::function<void()>();
        EXPECT_FALSE(delegate.applicationShouldTerminateAfterLastWindowClosed());
        opens = 0;
        EXPECT_EQ(delegate.applicationShouldHandleReopen(), c.reopen);
        EXPECT_EQ(opens, c.opensByEach);
        opens = 0;
        EXPECT_EQ(delegate.applicationOpenUntitledFile(), c.untitled);
        EXPECT_EQ(opens, c.opensByEach);
    }
}

// Whatever the model's stop throws, the first request is answered (the program ends) and a later
// request does not start a second stop.
TEST(CorvaneAppDelegate, AFailedShutdownStillEndsTheProgram)
{
    test::ModelHome home;
    std::unique_ptr<AppModel> model = home.makeModel();
    const std::function<void()> failures[] = {
        [] { throw std::runtime_error("the server would not stop"); },
        [] { throw 42; },
    };
    for (const std::function<void()>& fail : failures) {
        CorvaneAppDelegate delegate;
        delegate.model = model.get();
        int stops = 0;
        delegate.stopModel = [&](AppModel&) -> QCoro::Task<void> {
            ++stops;
            fail();
            co_return;
        };
        QSignalSpy replies(&delegate, &CorvaneAppDelegate::replyToApplicationShouldTerminate);
        EXPECT_EQ(delegate.applicationShouldTerminate(), CorvaneAppDelegate::TerminateReply::later);
        ASSERT_TRUE(test::waitUntil([&] { return replies.count() == 1; }));
        EXPECT_TRUE(replies.at(0).at(0).toBool());
        EXPECT_EQ(delegate.applicationShouldTerminate(), CorvaneAppDelegate::TerminateReply::later);
        processEvents();
        EXPECT_EQ(stops, 1);
    }
}

TEST(CorvaneApp, QuitBeforeTheWindowAppearedEndsAtOnce)
{
    test::ModelHome home;
    CorvaneApp app(home.makeModel());
    // The program's open panel is the file dialog.
    using Handler = QCoro::Task<QList<QUrl>> (*)(AppModel::OpenPanelSettings);
    ASSERT_TRUE(app.model().openPanelHandler.target<Handler>());
    EXPECT_EQ(*app.model().openPanelHandler.target<Handler>(), &FileDialogPanel::chooseForModel);
    QSignalSpy finished(&app, &CorvaneApp::finished);
    app.requestTermination();
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toInt(), 0);
    EXPECT_FALSE(app.delegate().isTerminating());
}

// The application with its model made in the rig's server host: showing the main window
// starts the model (it shares on the host's address), and quitting shuts it down.
class CorvaneAppRigTest : public test::NetRigTest {
protected:
    void SetUp() override
    {
        NetRigTest::SetUp();
        if (IsSkipped())
            return;
        const test::NetRig::ScopedHost inside(*rig, test::NetHost::server);
        app = std::make_unique<CorvaneApp>(home.makeModel());
    }
    void TearDown() override
    {
        app.reset();
        NetRigTest::TearDown();
    }
    // What curl in the TV host gets for the server's description at the address it
    // advertised while sharing.
    test::ProcessResult description() const
    {
        return rig->run(test::NetHost::tv, u"curl"_s,
            {u"-sS"_s, u"-g"_s, u"--max-time"_s, u"10"_s, base.resolved(QUrl(u"/description.xml"_s)).toString()});
    }
    QUrl base;

    test::ModelHome home;
    std::unique_ptr<CorvaneApp> app;
};

TEST_F(CorvaneAppRigTest, MainWindowByIdentifierStartUpOnceAndOneShutdownForTwoQuits)
{
    app->openWindow(u"main"_s);
    QPointer<MainWindow> first = app->mainWindow();
    ASSERT_TRUE(first);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(first));
    EXPECT_EQ(first->size(), QSize(1160, 800));
    EXPECT_EQ(app->delegate().model, &app->model());
    app->openWindow(u"main"_s);
    EXPECT_EQ(app->mainWindow(), first.data()); // raised, not made again

    // The first appearance starts the model: it shares, and the TV host sees the server.
    ASSERT_TRUE(test::waitUntil([&] { return app->model().isSharing() && !app->model().isBusy(); }));
    ASSERT_TRUE(app->model().server().advertisedBaseURL());
    base = *app->model().server().advertisedBaseURL();
    const test::ProcessResult shared = description();
    EXPECT_TRUE(shared.ok()) << shared.standardError.toStdString();
    // The network monitor's first report, confirmed a moment after start-up and arriving
    // while the steps below run, announces the server again without taking the gate.

    // Closed: deleted, the model keeps running and sharing, and the delegate can bring a new
    // window back; its start-up returns at once.
    first->close();
    EXPECT_TRUE(test::waitUntil([&] { return first.isNull(); }));
    EXPECT_FALSE(app->model().isMainWindowVisible());
    EXPECT_TRUE(description().ok());
    int busyChanges = 0;
    QObject::connect(&app->model(), &AppModel::isBusyChanged, [&] { ++busyChanges; });
    app->activate();
    ASSERT_TRUE(app->mainWindow());
    EXPECT_TRUE(app->mainWindow()->isVisible());
    EXPECT_TRUE(app->model().isMainWindowVisible());
    // With the window open a second activation changes nothing.
    QPointer<MainWindow> second = app->mainWindow();
    app->activate();
    EXPECT_EQ(app->mainWindow(), second.data());
    processEvents();
    EXPECT_EQ(busyChanges, 0);

    // Two requests in a row: one shutdown, one answer; the server is stopped when it comes.
    QSignalSpy finished(app.get(), &CorvaneApp::finished);
    app->requestTermination();
    app->requestTermination();
    EXPECT_TRUE(app->delegate().isTerminating());
    EXPECT_EQ(finished.count(), 0);
    ASSERT_TRUE(test::waitUntil([&] { return finished.count() == 1; }, 30s));
    processEvents();
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toInt(), 0);
    EXPECT_EQ(busyChanges, 2); // taken once, freed once
    EXPECT_TRUE(app->model().shuttingDown());
    EXPECT_FALSE(app->model().isSharing());
    EXPECT_FALSE(app->model().server().isRunning());
    EXPECT_FALSE(description().ok());
    // Once terminating, reopening is left to the default and opens nothing.
    EXPECT_TRUE(app->delegate().applicationShouldHandleReopen());
    EXPECT_FALSE(app->delegate().applicationOpenUntitledFile());
}

// The same window with its model's server in the rig's server host and the TV host reading.
class MainWindowRigTest : public test::NetRigTest {
protected:
    void SetUp() override
    {
        NetRigTest::SetUp();
        if (IsSkipped())
            return;
        shared = home.folder().mkdir(u"Shared"_s);
        {
            const test::NetRig::ScopedHost inside(*rig, test::NetHost::server);
            model = home.makeModel();
        }
        window = std::make_unique<MainWindow>(*model, MainWindow::OpenWindow{});
        window->resize(1160, 800);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void TearDown() override
    {
        window.reset();
        if (model)
            runFileWork(*model, [server = &model->server()] { server->stop(); });
        model.reset();
        NetRigTest::TearDown();
    }

    test::ModelHome home;
    QString shared;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<MainWindow> window;
};

TEST_F(MainWindowRigTest, BytesSentWhileTheTVStreamsAndPreviewsTakePrecedence)
{
    // Far more than the sockets on the way can hold, so the server is still sending while
    // the TV reads slowly; sparse, so it costs no disk.
    {
        QFile large(shared + u"/large.mkv"_s);
        ASSERT_TRUE(large.open(QIODevice::WriteOnly));
        ASSERT_TRUE(large.resize(qint64(512) * 1024 * 1024));
    }
    MediaLibrary& library = model->library();
    library.add(QUrl::fromLocalFile(shared), u"root"_s);
    library.browse(u"root"_s, 0, 0, false, {});
    const QString id = MediaLibrary::itemID(u"root"_s, {u"large.mkv"_s});
    runFileWork(*model, [server = &model->server(), address = rig->server().ipv4] { server->start(address); });
    ASSERT_TRUE(test::waitUntil([&] { return model->isSharing(); }));

    LibraryStatusBar* status = window->libraryContent()->statusBar();
    EXPECT_FALSE(status->sentLabel()->isVisible());
    const QString url = model->server().mediaURL(id).toString();
    std::unique_ptr<QProcess> curl = rig->start(test::NetHost::tv, u"curl"_s,
        {u"-sS"_s, u"-o"_s, u"/dev/null"_s, u"--limit-rate"_s, u"2M"_s, url});
    ASSERT_TRUE(test::waitUntil([&] { return status->sentLabel()->isVisible() && model->bytesSent() > 0; }));
    EXPECT_TRUE(status->sentLabel()->text().endsWith(u" sent"_s)) << status->sentLabel()->text();
    EXPECT_FALSE(status->previewLabel()->isVisible());
    test::saveGrab(window.get(), u"MainWindow.streaming"_s);

    // While previews load, only that is shown, even with the stream still running.
    model->setPreviewRequests(1);
    processEvents();
    EXPECT_TRUE(model->activeStreams() >= 1) << "curl " << int(curl->state()) << " exit " << curl->exitCode() << " "
                                             << curl->readAllStandardError().toStdString() << " bytes " << model->bytesSent();
    EXPECT_TRUE(status->previewLabel()->isVisible());
    EXPECT_FALSE(status->sentLabel()->isVisible());
    model->setPreviewRequests(0);
    processEvents();
    EXPECT_TRUE(status->sentLabel()->isVisible() || model->activeStreams() == 0);

    curl->kill();
    curl->waitForFinished(10000);
    EXPECT_TRUE(test::waitUntil([&] { return model->activeStreams() == 0; }));
    processEvents();
    EXPECT_FALSE(status->sentLabel()->isVisible());
}

} // namespace
} // namespace corvane::ui
