// Companion folders granted on real folders with the library not shared, the open panel
// scripted: the offer after an add, Allow Subtitles and Artwork on the selected movie, the
// reuse of an active shared folder, what an install refuses, and an open panel at shutdown.

#include "Corvane/model/tests/ModelTesting.h"

#include "Corvane/common/TaskCancellation.h"
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/library/SourceAccess.h"
#include "Corvane/model/ModelError.h"

#include "tests/support/QtPrinting.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

const QString installed = u"Nearby subtitles and artwork are available for this movie."_s;
const QByteArray cue = "1\n00:00:01,000 --> 00:00:02,000\nHello\n";

template <typename T>
T settled(QFuture<T> future)
{
    EXPECT_TRUE(waitUntil([&] { return future.isFinished(); }));
    if constexpr (!std::is_void_v<T>)
        return future.result();
}

class ModelCompanionFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        model = makeModel();
        model->openPanelHandler = [this](AppModel::OpenPanelSettings settings) -> QCoro::Task<QList<QUrl>> {
            asked.append(settings);
            if (duringPanel)
                duringPanel();
            // A copy: a task's co_return takes what it is given.
            QList<QUrl> chosen = answer;
            co_return chosen;
        };
    }

    // A model as start-up leaves it: the stores and the saved values read.
    std::unique_ptr<AppModel> makeModel()
    {
        std::unique_ptr<AppModel> made = home.makeModel();
        run(made->loadBookmarkFiles());
        made->loadPlaybackPreferences();
        made->loadCompanionFolders();
        return made;
    }
    QUrl file(const QString& relative, const QByteArray& bytes = "x") const
    {
        return QUrl::fromLocalFile(home.folder().write(relative, bytes));
    }
    QUrl folder(const QString& relative) const { return QUrl::fromLocalFile(home.folder().filePath(relative)); }
    // The saved source of a file or folder, by its display name.
    QString sourceOf(const QString& name) const
    {
        for (const SourceBookmark& record : model->sourceAccess().records()) {
            if (record.displayName == name)
                return record.id;
        }
        return {};
    }
    void settle()
    {
        spin(30ms);
        EXPECT_TRUE(waitUntil([&] { return !model->isBusy(); }));
        spin(30ms);
    }
    // Selects the top-level row of a single file and lets the selection's refresh finish.
    void selectSource(const QString& name)
    {
        model->setSelectedIDs({sourceOf(name)});
        settle();
        ASSERT_TRUE(model->selectedRow().has_value());
    }
    bool active(SourceAccess& store, const QString& id) { return settled(store.isActive(id)); }

    ModelHome home;
    std::unique_ptr<AppModel> model;
    QList<AppModel::OpenPanelSettings> asked;
    QList<QUrl> answer;
    std::function<void()> duringPanel;
};

TEST_F(ModelCompanionFolderTest, ThreeSingleMoviesFromOneFolderAreAskedInOrderAndShareOneBookmark)
{
    const QUrl a = file(u"Lone/A.mp4"_s);
    const QUrl b = file(u"Lone/B.mkv"_s);
    const QUrl c = file(u"Lone/C.mp4"_s);
    file(u"Lone/A.srt"_s, cue);
    answer = {folder(u"Lone"_s)};

    run(model->addDroppedURLs({a, b, c}));
    settle();

    ASSERT_EQ(asked.size(), 3);
    AppModel::OpenPanelSettings expected;
    expected.title = u"Allow Subtitles and Artwork"_s;
    expected.prompt = u"Allow Access"_s;
    expected.message = u"Choose the containing folder for \u201CA.mp4\u201D to read nearby subtitles and artwork. Other "
                       "videos in this folder will not be shared."_s;
    expected.folders = true;
    expected.multiple = false;
    expected.directory = folder(u"Lone"_s);
    expected.canCreateFolders = false;
    expected.closing = asked[0].closing;
    EXPECT_EQ(asked[0], expected);
    EXPECT_TRUE(asked[1].message.contains(u"\u201CB.mkv\u201D"_s));
    EXPECT_TRUE(asked[2].message.contains(u"\u201CC.mp4\u201D"_s));

    // One bookmark for the folder, named by all three movies.
    ASSERT_EQ(model->companionAccess().records().size(), 1);
    const QString bookmark = model->companionAccess().records().constFirst().id;
    EXPECT_EQ(model->companionFolderIDs(), (QMap<QString, QString>{{sourceOf(u"A.mp4"_s), bookmark},
                                                                   {sourceOf(u"B.mkv"_s), bookmark},
                                                                   {sourceOf(u"C.mp4"_s), bookmark}}));
    EXPECT_EQ(model->statusMessage(), u"3 items in your library."_s);
    EXPECT_EQ(model->notice(), std::nullopt);

    // A later add offers only the new movie; one that has its folder is not asked about again.
    asked.clear();
    const QUrl d = file(u"Lone/D.mp4"_s);
    run(model->addDroppedURLs({d, a}));
    settle();
    ASSERT_EQ(asked.size(), 1);
    EXPECT_TRUE(asked[0].message.contains(u"\u201CD.mp4\u201D"_s));

    // A new model on the same home opens the granted folder with the movie.
    model.reset();
    model = makeModel();
    run(AppModelTestAccess::restoreLibrary(*model));
    EXPECT_TRUE(active(model->companionAccess(), bookmark));
    EXPECT_EQ(model->library().subtitles(sourceOf(u"A.mp4"_s)).size(), 1);
}

TEST_F(ModelCompanionFolderTest, AMovieInsideAnActiveSharedFolderGetsItsFolderWithoutAPanel)
{
    const QUrl movies = QUrl::fromLocalFile(home.folder().mkdir(u"Movies"_s));
    const QUrl film = file(u"Movies/Film.mp4"_s);
    file(u"Movies/Film.srt"_s, cue);
    run(model->addDroppedURLs({movies}));
    settle();
    run(model->addDroppedURLs({film}));
    settle();

    // From the offer.
    EXPECT_TRUE(asked.isEmpty());
    const QString movie = sourceOf(u"Film.mp4"_s);
    ASSERT_EQ(model->companionFolderIDs().keys(), QStringList{movie});
    ASSERT_EQ(model->companionAccess().records().size(), 1);
    EXPECT_EQ(model->companionAccess().records().constFirst().displayName, u"Movies"_s);

    // From Allow Subtitles and Artwork, once the movie's folder was forgotten, while the
    // shared folder's access is open (as while sharing).
    run(model->removeCompanionFolder(movie));
    ASSERT_TRUE(model->companionFolderIDs().isEmpty());
    selectSource(u"Film.mp4"_s);
    settled(model->sourceAccess().activate(sourceOf(u"Movies"_s)));
    ASSERT_TRUE(model->canAllowCompanionFolder());
    run(model->allowCompanionFolder());
    settle();
    EXPECT_TRUE(asked.isEmpty());
    EXPECT_EQ(model->companionFolderIDs().keys(), QStringList{movie});
    EXPECT_EQ(model->statusMessage(), installed);
    // The details show the nearby subtitle; the library is not shared, so access ends after.
    ASSERT_EQ(model->selectedSubtitles().size(), 1);
    EXPECT_EQ(model->selectedSubtitles().constFirst().name, u"Film.srt"_s);
    EXPECT_FALSE(active(model->sourceAccess(), movie));

    // Its access ended with the operation: now the folder covers nothing and the panel asks.
    run(model->removeCompanionFolder(movie));
    answer = {};
    run(model->allowCompanionFolder());
    settle();
    EXPECT_EQ(asked.size(), 1);
}

TEST_F(ModelCompanionFolderTest, WhoMayAllowAFolder)
{
    const LibraryRow single{u"s"_s, u"s"_s, u"Film.mp4"_s, false, u"video/mp4"_s, 1, std::nullopt};
    struct Case {
        const char* what;
        LibraryRow row;
        bool visible = true;
        bool busy = false;
        bool allowed = false;
    };
    const auto with = [&](auto change) {
        LibraryRow row = single;
        change(row);
        return row;
    };
    const QList<Case> cases = {
        {"a video shared on its own", single, true, false, true},
        {"an MXF file shared on its own", with([](LibraryRow& r) { r.mime = u"application/mxf"_s; }), true, false, true},
        {"a file without a MIME type", with([](LibraryRow& r) { r.mime = u"application/octet-stream"_s; })},
        {"an unknown type", with([](LibraryRow& r) { r.mime.clear(); })},
        {"an audio file", with([](LibraryRow& r) { r.mime = u"audio/mpeg"_s; })},
        {"a folder", with([](LibraryRow& r) { r.isFolder = true; r.mime.clear(); })},
        {"a video inside a shared folder", with([](LibraryRow& r) { r.id = u"child"_s; })},
        {"a row with an issue", with([](LibraryRow& r) { r.issue = u"Gone"_s; })},
        {"the main window hidden", single, false},
        {"the model busy", single, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        model->setRows({c.row});
        model->setSelectedIDs({c.row.id});
        settle();
        model->setMainWindowVisible(c.visible);
        model->setIsBusy(c.busy);
        EXPECT_EQ(model->canAllowCompanionFolder(), c.allowed);
        if (!c.allowed) {
            QSignalSpy busy(model.get(), &AppModel::isBusyChanged);
            run(model->allowCompanionFolder());
            EXPECT_EQ(busy.count(), 0);
        }
        model->setIsBusy(false);
        model->setMainWindowVisible(true);
    }
    EXPECT_TRUE(asked.isEmpty());
}

TEST_F(ModelCompanionFolderTest, AnInstallThatFailsLeavesNoBookmarkBehind)
{
    file(u"Lone/A.mp4"_s);
    home.folder().mkdir(u"Other"_s);
    answer = {};
    run(model->addDroppedURLs({folder(u"Lone/A.mp4"_s)}));
    settle();
    const QString movie = sourceOf(u"A.mp4"_s);
    const LibraryRow row{movie, movie, u"A.mp4"_s, false, u"video/mp4"_s, 1, std::nullopt};
    run(model->activateMediaAccess(row));

    // A folder that does not hold the movie: the library refuses it, its new bookmark goes.
    EXPECT_ANY_THROW(run(model->installCompanionFolder(folder(u"Other"_s), movie)));
    EXPECT_TRUE(model->companionAccess().records().isEmpty());
    EXPECT_TRUE(model->companionFolderIDs().isEmpty());
    // A file is no folder.
    EXPECT_ANY_THROW(run(model->installCompanionFolder(folder(u"Lone/A.mp4"_s), movie)));
    EXPECT_TRUE(model->companionAccess().records().isEmpty());

    // Granting the same folder twice: the second saves the map unchanged and says so again.
    run(model->installCompanionFolder(folder(u"Lone"_s), movie));
    const QMap<QString, QString> granted = model->companionFolderIDs();
    model->setStatusMessage(u"before"_s);
    run(model->installCompanionFolder(folder(u"Lone"_s), movie));
    EXPECT_EQ(model->companionFolderIDs(), granted);
    EXPECT_EQ(model->companionAccess().records().size(), 1);
    EXPECT_EQ(model->statusMessage(), installed);

    // With 256 movies mapped, a 257th fails in the store's check, before any bookmark.
    QMap<QString, QString> full;
    for (int i = 0; full.size() < 256; ++i)
        full.insert(u"movie-%1"_s.arg(i), granted.value(movie));
    model->saveCompanionFolders(full);
    home.folder().mkdir(u"Third"_s);
    file(u"Third/B.mp4"_s);
    EXPECT_ANY_THROW(run(model->installCompanionFolder(folder(u"Third"_s), movie)));
    EXPECT_EQ(model->companionAccess().records().size(), 1);
    EXPECT_EQ(model->companionFolderIDs(), full);

    // A map that could not be read at start-up: every install fails before the store.
    home.writePreferences({{u"CompanionFolders"_s, u"<string>not data</string>"_s}});
    model = makeModel();
    try {
        run(model->installCompanionFolder(folder(u"Lone"_s), movie));
        ADD_FAILURE() << "installed";
    } catch (...) {
        EXPECT_EQ(userSentence(std::current_exception()),
                  u"Saved nearby-file access could not be read. Its data has been kept unchanged."_s);
    }
    EXPECT_EQ(model->companionAccess().records().size(), 1);
}

TEST_F(ModelCompanionFolderTest, ACancelledPanelOrAChangedSelectionEndsQuietly)
{
    file(u"Lone/A.mp4"_s);
    file(u"Lone/A.srt"_s, cue);
    answer = {};
    run(model->addDroppedURLs({folder(u"Lone/A.mp4"_s)}));
    settle();
    ASSERT_EQ(asked.size(), 1);
    selectSource(u"A.mp4"_s);
    const QString movie = sourceOf(u"A.mp4"_s);

    // Cancelled: the details are refreshed all the same, without a word.
    model->setSelectedSubtitles({MediaSubtitle{}});
    run(model->allowCompanionFolder());
    settle();
    EXPECT_EQ(asked.size(), 2);
    EXPECT_TRUE(model->selectedSubtitles().isEmpty());
    EXPECT_EQ(model->notice(), std::nullopt);
    EXPECT_FALSE(model->isBusy());
    EXPECT_FALSE(active(model->sourceAccess(), movie));

    // The selection changes while the panel is open: the chosen folder is dropped.
    answer = {folder(u"Lone"_s)};
    duringPanel = [this] { model->setSelectedIDs({}); };
    run(model->allowCompanionFolder());
    settle();
    EXPECT_EQ(asked.size(), 3);
    EXPECT_TRUE(model->companionFolderIDs().isEmpty());
    EXPECT_TRUE(model->companionAccess().records().isEmpty());
    EXPECT_EQ(model->notice(), std::nullopt);

    // Granted: the nearby subtitle shows at once.
    duringPanel = {};
    selectSource(u"A.mp4"_s);
    run(model->allowCompanionFolder());
    settle();
    EXPECT_EQ(model->notice(), std::nullopt);
    EXPECT_EQ(asked.size(), 4) << model->statusMessage().toStdString();
    EXPECT_EQ(model->companionFolderIDs().keys(), QStringList{movie});
    ASSERT_EQ(model->selectedSubtitles().size(), 1);
    EXPECT_EQ(model->selectedSubtitles().constFirst().name, u"A.srt"_s);
}

TEST_F(ModelCompanionFolderTest, ShutdownClosesAnOpenPanelAsCancelled)
{
    file(u"Lone/A.mp4"_s);
    file(u"Lone/B.mp4"_s);
    bool open = false;
    // A panel that stays open until it is closed, then answers as a cancel would not.
    model->openPanelHandler = [&](AppModel::OpenPanelSettings settings) -> QCoro::Task<QList<QUrl>> {
        asked.append(settings);
        open = true;
        while (!settings.closing.stop_requested())
            co_await sleepFor(5ms, {});
        open = false;
        co_return QList<QUrl>{folder(u"Lone"_s)};
    };
    QCoro::Task<void> adding = model->addDroppedURLs({folder(u"Lone/A.mp4"_s), folder(u"Lone/B.mp4"_s)});
    ASSERT_TRUE(waitUntil([&] { return open; }));
    EXPECT_TRUE(model->isBusy());

    run(model->shutdown());
    run(std::move(adding));
    EXPECT_FALSE(open);
    // The first panel closed and the offer ended there: no second panel, nothing granted.
    EXPECT_EQ(asked.size(), 1);
    EXPECT_TRUE(model->companionFolderIDs().isEmpty());
    EXPECT_TRUE(model->companionAccess().records().isEmpty());
}

} // namespace
} // namespace corvane::test
