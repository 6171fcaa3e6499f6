// The library browser on real folders: restoring the roots from the saved sources, the rows
// of each level, the visible rows and the selection.

#include "Corvane/model/tests/ModelTesting.h"

#include "Corvane/library/MediaLibrary.h"
#include "Corvane/library/SourceAccess.h"
#include "Corvane/model/ModelError.h"
#include "Corvane/preparation/MediaPreparation.h"

#include "tests/support/MediaFixtures.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QUuid>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

template <typename T>
T settled(QFuture<T> future)
{
    EXPECT_TRUE(waitUntil([&] { return future.isFinished(); }));
    if constexpr (std::is_void_v<T>)
        future.waitForFinished();
    else
        return future.result();
}

class ModelLibraryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        settled(model->sourceAccess().load());
        spin(50ms);
    }

    // Adds folders (or files) of the media folder as saved sources, in this order.
    QList<SourceBookmark> addSources(const QStringList& names)
    {
        QList<QUrl> urls;
        for (const QString& name : names)
            urls.append(QUrl::fromLocalFile(media.filePath(name)));
        return settled(model->sourceAccess().add(urls, false));
    }
    QList<QString> rootIDs() const
    {
        QList<QString> ids;
        for (const SharedSource& root : model->library().sources())
            ids.append(root.id);
        return ids;
    }
    void restore() { run(AppModelTestAccess::restoreLibrary(*model)); }
    // Shares the media folder's "Alpha" and opens it from the top level.
    FolderLocation openAlpha()
    {
        const QList<SourceBookmark> added = addSources({u"Alpha"_s});
        const FolderLocation alpha{added[0].id, added[0].id, u"Alpha"_s};
        loadRows();
        model->setFolders({alpha});
        loadRows();
        return alpha;
    }
    void loadRows() { run(AppModelTestAccess::loadRows(*model)); }
    // The issue each top-level row shows, by id (the rows loaded first).
    QMap<QString, std::optional<QString>> rowIssues()
    {
        loadRows();
        QMap<QString, std::optional<QString>> issues;
        for (const LibraryRow& row : model->rows())
            issues.insert(row.id, row.issue);
        return issues;
    }
    QStringList rowNames() const
    {
        QStringList names;
        for (const LibraryRow& row : model->rows())
            names.append(row.name);
        return names;
    }

    ModelHome home;
    TemporaryFolder media;
    std::unique_ptr<AppModel> model = home.makeModel();
};

TEST_F(ModelLibraryTest, TwoSavedSourcesNamingOneFolderKeepTheEarlierAndFlagTheOther)
{
    media.mkdir(u"Movies"_s);
    const QList<SourceBookmark> added = addSources({u"Movies"_s});
    ASSERT_EQ(added.size(), 1);
    // A second record of the same item, as an older release or a copied file could leave.
    const QString file = home.path(u"home/.local/share/com.vossikhq.Corvane/SourceBookmarks.json"_s);
    QFile stored(file);
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    QJsonObject top = QJsonDocument::fromJson(stored.readAll()).object();
    stored.close();
    QJsonArray sources = top.value(u"sources"_s).toArray();
    QJsonObject copy = sources.at(0).toObject();
    const QString duplicateID = QUuid::createUuid().toString(QUuid::WithoutBraces);
    copy.insert(u"id"_s, duplicateID);
    sources.append(copy);
    top.insert(u"sources"_s, sources);
    home.folder().write(u"home/.local/share/com.vossikhq.Corvane/SourceBookmarks.json"_s,
                        QJsonDocument(top).toJson(QJsonDocument::Compact), 0600);
    settled(model->sourceAccess().load());

    restore();
    EXPECT_EQ(rootIDs(), QList<QString>{added[0].id});
    EXPECT_FALSE(settled(model->sourceAccess().isActive(duplicateID)));
    EXPECT_TRUE(settled(model->sourceAccess().isActive(added[0].id)));
    const QMap<QString, std::optional<QString>> issues = rowIssues();
    EXPECT_EQ(issues.value(duplicateID), sentence(SourceRemovalError::duplicate));

    // Restoring again with nothing changed: the same roots and the same sentences.
    restore();
    EXPECT_EQ(rootIDs(), QList<QString>{added[0].id});
    EXPECT_EQ(rowIssues(), issues);

    loadRows();
    ASSERT_EQ(model->rows().size(), 2);
    EXPECT_EQ(model->rows()[1].id, duplicateID);
    EXPECT_EQ(model->rows()[1].issue, sentence(SourceRemovalError::duplicate));
}

TEST_F(ModelLibraryTest, AFolderRenamedInPlaceKeepsItsIDAtTheNewPath)
{
    media.write(u"Movies/a.mp4"_s, "x");
    const QList<SourceBookmark> added = addSources({u"Movies"_s});
    restore();
    ASSERT_EQ(rootIDs(), QList<QString>{added[0].id});
    // As after every operation while the library is not shared, the access is given up.
    run(AppModelTestAccess::releaseSourceAccess(*model));
    ASSERT_TRUE(QDir(media.path()).rename(u"Movies"_s, u"Films"_s));
    restore();
    ASSERT_EQ(model->library().sources().size(), 1);
    const SharedSource root = model->library().sources().constFirst();
    EXPECT_EQ(root.id, added[0].id);
    EXPECT_EQ(root.url.toLocalFile(), media.filePath(u"Films"_s));
    EXPECT_EQ(rowIssues(), (QMap<QString, std::optional<QString>>{{added[0].id, std::nullopt}}));
}

TEST_F(ModelLibraryTest, ADeletedSourceShowsTheStoresIssueOverARestoreError)
{
    media.mkdir(u"Movies"_s);
    media.mkdir(u"Shows"_s);
    const QList<SourceBookmark> added = addSources({u"Movies"_s, u"Shows"_s});
    restore();
    ASSERT_EQ(rootIDs().size(), 2);
    ASSERT_TRUE(QDir(media.filePath(u"Shows"_s)).removeRecursively());
    restore();
    EXPECT_EQ(rootIDs(), QList<QString>{added[0].id});
    const QString storeIssue = model->sourceAccess().issues().value(added[1].id);
    ASSERT_FALSE(storeIssue.isEmpty());
    AppModelTestAccess::sourceErrors(*model).insert(added[1].id, u"A restore error."_s);
    loadRows();
    ASSERT_EQ(model->rows().size(), 2);
    const LibraryRow& gone = model->rows()[1];
    EXPECT_EQ(gone.issue, storeIssue);
    EXPECT_EQ(gone.name, u"Shows"_s); // the bookmark's display name
    EXPECT_EQ(gone.size, std::nullopt);
    EXPECT_TRUE(gone.mime.isEmpty());
    EXPECT_TRUE(gone.isFolder);
}

TEST_F(ModelLibraryTest, TopLevelRowsFollowTheSavedOrderAndFolderRowsTheLibrarys)
{
    media.mkdir(u"Zeta"_s);
    media.write(u"Alpha/b.mp3"_s, "x");
    media.write(u"Alpha/a.mkv"_s, "x");
    media.mkdir(u"Alpha/Sub"_s);
    const QList<SourceBookmark> added = addSources({u"Zeta"_s, u"Alpha"_s});
    // The library holds the roots the other way round.
    model->library().add(QUrl::fromLocalFile(media.filePath(u"Alpha"_s)), added[1].id);
    model->library().add(QUrl::fromLocalFile(media.filePath(u"Zeta"_s)), added[0].id);
    loadRows();
    EXPECT_EQ(rowNames(), (QStringList{u"Zeta"_s, u"Alpha"_s}));
    EXPECT_EQ(model->rows()[0].id, added[0].id);
    EXPECT_EQ(model->rows()[0].sourceID, added[0].id);
    // Not shared: the access taken to list the level is given up again.
    EXPECT_FALSE(settled(model->sourceAccess().isActive(added[1].id)));

    model->setFolders({FolderLocation{added[1].id, added[1].id, u"Alpha"_s}});
    loadRows();
    EXPECT_EQ(model->currentTitle(), u"Alpha"_s);
    ASSERT_EQ(model->rows().size(), 3);
    EXPECT_EQ(model->rows()[0].name, u"Sub"_s);
    EXPECT_TRUE(model->rows()[0].isFolder);
    EXPECT_EQ(model->rows()[0].kindLabel(), u"Folder"_s);
    QStringList kinds;
    for (const LibraryRow& row : model->rows())
        kinds.append(row.kindLabel());
    EXPECT_EQ(kinds, (QStringList{u"Folder"_s, u"Video"_s, u"Audio"_s}));
    EXPECT_EQ(model->rows()[1].size, 1);
    EXPECT_FALSE(model->notice());
}

TEST_F(ModelLibraryTest, AFolderThatFailsToListGivesEmptyRowsItsSentenceAndKeepsThePath)
{
    media.write(u"Alpha/Sub/a.mkv"_s, "x");
    const QList<SourceBookmark> added = addSources({u"Alpha"_s});
    loadRows();
    model->setFolders({FolderLocation{added[0].id, added[0].id, u"Alpha"_s}});
    loadRows();
    ASSERT_EQ(model->rows().size(), 1);
    const LibraryRow sub = model->rows()[0];
    model->setSelectedIDs({sub.id});
    model->setFolders({FolderLocation{added[0].id, added[0].id, u"Alpha"_s}, FolderLocation{sub.id, added[0].id, u"Sub"_s}});
    ASSERT_TRUE(QDir(media.filePath(u"Alpha/Sub"_s)).removeRecursively());
    loadRows();
    EXPECT_TRUE(model->rows().isEmpty());
    ASSERT_TRUE(model->notice());
    EXPECT_FALSE(model->notice()->isEmpty());
    EXPECT_EQ(model->folders().size(), 2);
    EXPECT_TRUE(model->selectedIDs().isEmpty());
}

// The sentence of a failed listing speaks of that listing only: the folder listed again once it
// is back, or any other level listed, takes it away; a message of another cause stays.
TEST_F(ModelLibraryTest, AFailedListingsSentenceGoesWithTheNextListing)
{
    media.write(u"Alpha/Sub/a.mkv"_s, "x");
    const FolderLocation alpha = openAlpha();
    ASSERT_EQ(rowNames(), QStringList{u"Sub"_s});
    const FolderLocation sub{model->rows()[0].id, alpha.sourceID, u"Sub"_s};
    model->setFolders({alpha, sub});

    struct Step {
        const char* name;
        std::function<void()> change;
        QList<FolderLocation> path;
        bool failed;
    };
    const QList<Step> steps{
        {"moved away", [&] { ASSERT_TRUE(QDir(media.filePath(u"Alpha"_s)).rename(u"Sub"_s, u"Away"_s)); }, {alpha, sub}, true},
        {"back and listed again", [&] { ASSERT_TRUE(QDir(media.filePath(u"Alpha"_s)).rename(u"Away"_s, u"Sub"_s)); }, {alpha, sub}, false},
        {"gone again", [&] { ASSERT_TRUE(QDir(media.filePath(u"Alpha/Sub"_s)).removeRecursively()); }, {alpha, sub}, true},
        {"one level up", [] {}, {alpha}, false},
        {"gone, then the top level", [&] { model->setFolders({alpha, sub}); loadRows(); }, {}, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        model->setFolders(step.path);
        loadRows();
        EXPECT_EQ(model->notice().has_value(), step.failed) << model->notice().value_or(QString()).toStdString();
    }

    // Another cause's message is not the listing's to take away.
    model->setNotice(u"Some unused copies could not be removed."_s);
    model->setFolders({alpha});
    loadRows();
    EXPECT_EQ(model->notice(), u"Some unused copies could not be removed."_s);
}

// A shared folder moved away cannot be reached; put back where it was, the top level takes it
// up again by itself: its row loses the issue and its files are in the library again.
TEST_F(ModelLibraryTest, ASourcePutBackIsTakenUpAgainWithoutARefresh)
{
    media.write(u"Alpha/a.mkv"_s, "x");
    media.mkdir(u"Elsewhere"_s);
    const QList<SourceBookmark> added = addSources({u"Alpha"_s});
    restore();
    loadRows();
    ASSERT_EQ(model->rows().size(), 1);
    ASSERT_FALSE(model->rows()[0].issue);

    ASSERT_TRUE(QDir(media.path()).rename(u"Alpha"_s, u"Elsewhere/Alpha"_s));
    run(model->refreshLibrary());
    ASSERT_EQ(model->rows().size(), 1);
    ASSERT_TRUE(model->rows()[0].issue);
    EXPECT_TRUE(rootIDs().isEmpty());

    ASSERT_TRUE(QDir(media.path()).rename(u"Elsewhere/Alpha"_s, u"Alpha"_s));
    EXPECT_TRUE(waitUntil([&] { return model->rows().size() == 1 && !model->rows()[0].issue && !model->isBusy(); }))
        << model->rows().value(0).issue.value_or(QString()).toStdString();
    EXPECT_EQ(rootIDs(), QList<QString>{added[0].id});
    model->setFolders({FolderLocation{added[0].id, added[0].id, u"Alpha"_s}});
    loadRows();
    EXPECT_EQ(rowNames(), QStringList{u"a.mkv"_s});
}

// Run as an ordinary user by the test below: root reads every folder. A folder that cannot be
// read is not listed, and says why; readable again, it is listed by itself and the sentence goes.
TEST_F(ModelLibraryTest, AnUnreadableFolderIsListedAgainOnceReadableChild)
{
    if (!qEnvironmentVariableIsSet("CORVANE_UNPRIVILEGED_CHILD"))
        GTEST_SKIP() << "run by AnUnreadableFolderIsListedAgainOnceReadable as an ordinary user";
    ASSERT_NE(::geteuid(), 0u);
    media.write(u"Alpha/Sub/a.mkv"_s, "x");
    const FolderLocation alpha = openAlpha();
    ASSERT_EQ(rowNames(), QStringList{u"Sub"_s});
    const FolderLocation sub{model->rows()[0].id, alpha.sourceID, u"Sub"_s};
    const QByteArray path = QFile::encodeName(media.filePath(u"Alpha/Sub"_s));
    ASSERT_EQ(::chmod(path.constData(), 0), 0);
    model->setFolders({alpha, sub});
    loadRows();
    EXPECT_TRUE(model->rows().isEmpty());
    EXPECT_EQ(model->notice(), u"This file or folder is unavailable or cannot be read."_s);
    EXPECT_TRUE(model->levelListingFailed());

    ASSERT_EQ(::chmod(path.constData(), 0755), 0);
    EXPECT_TRUE(waitUntil([&] { return rowNames() == QStringList{u"a.mkv"_s} && !model->isBusy(); }));
    EXPECT_EQ(model->notice(), std::nullopt);
    EXPECT_FALSE(model->levelListingFailed());
}

TEST(ModelLibraryUnprivilegedTest, AnUnreadableFolderIsListedAgainOnceReadable)
{
    expectPassesAsOrdinaryUser(u"ModelLibraryTest.AnUnreadableFolderIsListedAgainOnceReadableChild"_s);
}

TEST_F(ModelLibraryTest, GoingBackAndChoosingASectionMoveBetweenLevels)
{
    media.write(u"Alpha/Sub/a.mkv"_s, "x");
    media.write(u"Alpha/b.mp3"_s, "x");
    const FolderLocation alpha = openAlpha();
    ASSERT_EQ(rowNames(), (QStringList{u"Sub"_s, u"b.mp3"_s}));
    const LibraryRow sub = model->rows()[0];
    model->setFolders({alpha, FolderLocation{sub.id, alpha.sourceID, u"Sub"_s}});
    loadRows();
    ASSERT_EQ(rowNames(), QStringList{u"a.mkv"_s});

    // One level up: the folder's rows, the selection and the search emptied, "library" left
    // alone; then to the top, where "library" is chosen again.
    model->setSidebarSelection(std::nullopt);
    model->setSelectedIDs({model->rows()[0].id});
    model->setSearchText(u"a"_s);
    run(model->goBack());
    EXPECT_EQ(model->folders(), QList<FolderLocation>{alpha});
    EXPECT_EQ(model->currentTitle(), u"Alpha"_s);
    EXPECT_EQ(rowNames(), (QStringList{u"Sub"_s, u"b.mp3"_s}));
    EXPECT_TRUE(model->selectedIDs().isEmpty());
    EXPECT_TRUE(model->searchText().isEmpty());
    EXPECT_EQ(model->sidebarSelection(), std::nullopt);
    run(model->goBack());
    EXPECT_TRUE(model->folders().isEmpty());
    EXPECT_EQ(model->sidebarSelection(), u"library"_s);
    EXPECT_EQ(rowNames(), QStringList{u"Alpha"_s});
    EXPECT_FALSE(model->isBusy());
    run(model->goBack()); // nothing above the top
    EXPECT_EQ(rowNames(), QStringList{u"Alpha"_s});

    // The queue empties the path and keeps the library's rows as they are.
    model->setFolders({alpha});
    model->setSidebarSelection(u"queue"_s);
    QSignalSpy rowsSet(model.get(), &AppModel::rowsChanged);
    run(model->showSource(u"queue"_s));
    EXPECT_TRUE(model->folders().isEmpty());
    EXPECT_EQ(rowsSet.count(), 0);

    // Two choices queued behind a running operation: only the one still selected works; a
    // stopped call does nothing.
    ASSERT_TRUE(model->beginOperation());
    model->setFolders({alpha});
    auto toQueue = model->showSource(u"queue"_s);
    model->setSidebarSelection(u"library"_s);
    auto toLibrary = model->showSource(u"library"_s);
    std::stop_source stopped;
    stopped.request_stop();
    auto cancelled = model->showSource(u"library"_s, stopped.get_token());
    model->endOperation(false);
    run(std::move(toQueue));
    run(std::move(toLibrary));
    run(std::move(cancelled));
    EXPECT_TRUE(model->folders().isEmpty());
    EXPECT_EQ(rowsSet.count(), 1);
    EXPECT_EQ(rowNames(), QStringList{u"Alpha"_s});
    EXPECT_FALSE(model->isBusy());
}

TEST(LibraryRowTest, KindLabels)
{
    struct Case {
        bool folder;
        const char* mime;
        const char* label;
    };
    const Case cases[] = {
        {true, "", "Folder"},          {true, "video/mp4", "Folder"}, {false, "image/jpeg", "Photo"},
        {false, "audio/mpeg", "Audio"}, {false, "video/x-matroska", "Video"}, {false, "application/mxf", "Video"},
        {false, "text/plain", "File"}, {false, "", "File"},
    };
    for (const Case& c : cases) {
        LibraryRow row;
        row.isFolder = c.folder;
        row.mime = QString::fromLatin1(c.mime);
        EXPECT_EQ(row.kindLabel(), QString::fromLatin1(c.label)) << c.mime;
    }
    EXPECT_EQ(mediaFilter(u"Music"_s), MediaFilter::music);
    EXPECT_EQ(mediaFilter(u"music"_s), std::nullopt);
    EXPECT_EQ(rawValue(MediaFilter::photos), u"Photos"_s);
}

class ModelBrowserTest : public ::testing::Test {
protected:
    static LibraryRow row(const char* id, const QString& name, const char* mime, bool folder = false)
    {
        LibraryRow row;
        row.id = QString::fromLatin1(id);
        row.sourceID = u"s"_s;
        row.name = name;
        row.mime = QString::fromLatin1(mime);
        row.isFolder = folder;
        return row;
    }
    QStringList visibleIDs() const
    {
        QStringList ids;
        for (const LibraryRow& r : model->visibleRows())
            ids.append(r.id);
        return ids;
    }

    ModelHome home;
    std::unique_ptr<AppModel> model = home.makeModel();
};

TEST_F(ModelBrowserTest, FilterAndSearchDecideWhatIsVisible)
{
    model->setRows({
        row("folder-match", u"Café Concerts"_s, "", true),
        row("folder-other", u"Archive"_s, "", true),
        row("video", u"cafe night.mp4"_s, "video/mp4"),
        row("mxf", u"Camera.mxf"_s, "application/mxf"),
        row("audio", u"CAFÉ SONG.mp3"_s, "audio/mpeg"),
        row("photo", u"cafe.jpg"_s, "image/jpeg"),
        row("unknown", u"cafe notes"_s, ""),
        row("spaced", u"Two  Spaces"_s, "video/mp4"),
    });
    struct Case {
        const char* name;
        MediaFilter filter;
        QString search;
        QStringList visible; // in name order
    };
    const Case cases[] = {
        {"all, no search", MediaFilter::all, {},
         {u"folder-other"_s, u"audio"_s, u"folder-match"_s, u"mxf"_s, u"spaced"_s, u"video"_s, u"unknown"_s, u"photo"_s}},
        {"music with a search: only the matching folder passes", MediaFilter::music, u"cafe"_s,
         {u"audio"_s, u"folder-match"_s}},
        {"video: MXF passes, no type fails", MediaFilter::video, {}, {u"folder-other"_s, u"folder-match"_s, u"mxf"_s, u"spaced"_s, u"video"_s}},
        {"photos", MediaFilter::photos, {}, {u"folder-other"_s, u"folder-match"_s, u"photo"_s}},
        {"case and accents folded", MediaFilter::all, u"CAFE"_s,
         {u"audio"_s, u"folder-match"_s, u"video"_s, u"unknown"_s, u"photo"_s}},
        {"spaces only is a search", MediaFilter::all, u"  "_s, {u"spaced"_s}},
        {"music fails MXF", MediaFilter::music, u"camera"_s, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model->setFilter(c.filter);
        model->setSearchText(c.search);
        EXPECT_EQ(visibleIDs(), c.visible);
    }
}

TEST_F(ModelBrowserTest, NamesSortByCodePointsAndTheCacheFollowsRealChangesOnly)
{
    model->setRows({row("b", u"b"_s, "video/mp4"), row("emoji", u"\U0001F600"_s, "video/mp4"),
                    row("fullwidth", u"\uFF01"_s, "video/mp4"), row("A", u"A"_s, "video/mp4")});
    EXPECT_EQ(visibleIDs(), (QStringList{u"A"_s, u"b"_s, u"fullwidth"_s, u"emoji"_s}));
    // The model hands out the list it computed until a real change: a list computed again is
    // another list (the one held here keeps the earlier one alive).
    const auto sameList = [&](const QList<LibraryRow>& held) { return model->visibleRows().constData() == held.constData(); };
    QList<LibraryRow> held = model->visibleRows();
    model->setSearchText({});
    model->setFilter(MediaFilter::all);
    model->setSortOrder({RowComparator{}});
    EXPECT_TRUE(sameList(held));
    model->setSortOrder({RowComparator{RowComparator::Key::name, false}});
    EXPECT_FALSE(sameList(held));
    EXPECT_EQ(visibleIDs(), (QStringList{u"emoji"_s, u"fullwidth"_s, u"b"_s, u"A"_s}));
    held = model->visibleRows();
    EXPECT_TRUE(sameList(held)) << "computed once, not per read";
    model->setRows(model->rows());
    EXPECT_FALSE(sameList(held));
}

TEST_F(ModelBrowserTest, TheSelectionAndWhatItsChangeSetsOff)
{
    model->setRows({row("video", u"a.mp4"_s, "video/mp4"), row("mxf", u"b.mxf"_s, "application/mxf"),
                    row("folder", u"F"_s, "", true), row("audio", u"c.mp3"_s, "audio/mpeg")});
    // A first storage state, so a later report of the service refreshes nothing while watching.
    model->applyPreparedStorage(model->preparation().storage());
    spin(100ms);
    QSignalSpy busyChanges(model.get(), &AppModel::isBusyChanged);
    model->setSelectedIDs({u"mxf"_s});
    markSelectionStale(*model);
    EXPECT_EQ(model->selectedRow()->id, u"mxf"_s);
    EXPECT_TRUE(model->canManageSubtitles());
    // Its details load holds the gate until they are published (which may take a while on a
    // loaded machine): a choice made before then would be replaced by them.
    ASSERT_TRUE(waitUntil([&] { return busyChanges.size() >= 2 && !model->isBusy(); }));
    EXPECT_TRUE(selectionRefreshed(*model));
    // Once: nothing refreshes it again.
    markSelectionStale(*model);
    spin(50ms);
    EXPECT_FALSE(selectionRefreshed(*model));

    // The same selection again starts nothing and keeps the published details.
    model->setSelectedSubtitleID(u"sub"_s);
    model->setPlayWhenPreparationFinishes(true); // a play of a prepared copy waits
    model->setSelectedIDs({u"mxf"_s});
    spin(50ms);
    EXPECT_FALSE(selectionRefreshed(*model));
    EXPECT_EQ(model->selectedSubtitleID(), u"sub"_s);
    EXPECT_TRUE(model->playWhenPreparationFinishes());

    // Two rows: no selected row, no subtitles; a new selection clears the details.
    model->setSelectedIDs({u"mxf"_s, u"video"_s});
    EXPECT_FALSE(model->selectedRow());
    EXPECT_FALSE(model->canManageSubtitles());
    EXPECT_TRUE(model->selectedSubtitleID().isEmpty());
    EXPECT_FALSE(model->playWhenPreparationFinishes()) << "a new selection is a new playback request";
    for (const char* id : {"folder", "audio"}) {
        model->setSelectedIDs({QString::fromLatin1(id)});
        EXPECT_FALSE(model->canManageSubtitles()) << id;
    }

    // A filter hides the selected row: the window keeps only what is visible.
    model->setSelectedIDs({u"audio"_s, u"video"_s});
    model->setFilter(MediaFilter::video);
    model->keepVisibleSelection();
    EXPECT_EQ(model->selectedIDs(), QSet<QString>{u"video"_s});

    // Only saved sources can be removed; the queue empties the path, selection and search.
    EXPECT_FALSE(model->canRemoveSelection());
    EXPECT_EQ(model->currentTitle(), u"Shared Library"_s);
    model->setFolders({FolderLocation{u"f"_s, u"s"_s, u"Films"_s}});
    model->setSearchText(u"x"_s);
    model->setShowQueue(true);
    EXPECT_TRUE(model->showQueue());
    EXPECT_TRUE(model->folders().isEmpty());
    EXPECT_TRUE(model->selectedIDs().isEmpty());
    EXPECT_TRUE(model->searchText().isEmpty());
    model->setShowQueue(false);
    EXPECT_TRUE(model->showQueue());
}

} // namespace
} // namespace corvane::test
