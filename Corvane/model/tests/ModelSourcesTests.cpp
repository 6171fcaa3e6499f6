// Adding to and taking from the library over real files: dropped files, folders and
// favorites, the texts the user sees, a failing batch that leaves the store file as it was,
// the access that ends after every drop, the open panel's settings; removing sources and
// favorites, and choosing a moved source or favorite again.

#include "Corvane/model/tests/ModelTesting.h"
#include "Corvane/model/tests/SavedSubtitles.h"

#include "Corvane/library/MediaLibrary.h"
#include "Corvane/library/SourceAccess.h"

#include "tests/support/QtPrinting.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using OpenPanelSettings = AppModel::OpenPanelSettings;

// Waits for the future through waitUntil first, because result() on an unfinished future blocks
// the calling thread. The check is an EXPECT since gtest's ASSERT macros return without a value
// and cannot be used in a function that returns one.
template <typename T>
T settled(QFuture<T> future)
{
    EXPECT_TRUE(waitUntil([&] { return future.isFinished(); }));
    // QFuture<void> has no result(), so for void this branch must be discarded at compile time.
    if constexpr (!std::is_void_v<T>)
        return future.result();
}

// Each test gets a fresh home folder and a model over it, so saved bookmarks do not carry over
// from one test to the next.
class ModelSourcesTest : public ::testing::Test {
protected:
    // Loads the saved bookmarks and the playback preferences directly; the tests here work on the
    // model without calling startup().
    void SetUp() override
    {
        run(model->loadBookmarkFiles());
        model->loadPlaybackPreferences();
    }
    // Writes a one-byte file and returns its URL. The same name always leads to the same path, so
    // tests call it both to create a file and to name the expected one later.
    QUrl file(const QString& name)
    {
        home.folder().write(u"Media/"_s + name, "x");
        return QUrl::fromLocalFile(home.folder().filePath(u"Media/"_s + name));
    }
    // A bookmark file as the store wrote it (in the private application folder).
    QByteArray storeFile(const QString& name) const
    {
        // Reads the bytes on disk rather than the records in memory, so a test can tell whether a
        // change was really saved. A file that does not open gives an empty array.
        QFile stored(home.path(u"home/.local/share/com.vossikhq.Corvane/"_s + name));
        stored.open(QIODevice::ReadOnly);
        return stored.readAll();
    }
    // Asks about one record after another and stops at the first whose access is open; an empty
    // store gives false.
    bool anyActive(SourceAccess& store)
    {
        for (const SourceBookmark& record : store.records()) {
            if (settled(store.isActive(record.id)))
                return true;
        }
        return false;
    }

    // The home must be declared before the model: members are built in this order and destroyed in
    // reverse, so the folder is there for the model's whole life.
    ModelHome home;
    std::unique_ptr<AppModel> model = home.makeModel();
};

// The cases share one model and build on each other, so their order matters. The sources grow 0,
// 1, 2, 4 and the favorites go from 2 to 5; moving or adding a case changes the counts expected of
// those after it.
TEST_F(ModelSourcesTest, DropsAddWhatTheyShouldAndSayWhatHappened)
{
    // Two favorites to drop, saved first.
    const QList<SourceBookmark> favorites = settled(model->favoriteAccess().add({file(u"Fav One.mp4"_s), file(u"Fav Two.mkv"_s)}, false));
    // The table below indexes both favorites, so the test must stop here if one is missing.
    ASSERT_EQ(favorites.size(), 2);
    const QString invalid = u"Choose a valid media file or folder."_s;
    const QString placeSubtitles = u"Select one video in the library, then drop its SRT or VTT files to attach them."_s;

    struct Case {
        const char* name;
        // A function rather than a list, so that a case's files are written when its turn comes
        // and not while the table is being built.
        std::function<QList<MediaDropItem>()> items;
        MediaDropTarget target;
        std::optional<QString> notice;
        std::optional<QString> status; // none: unchanged
        int sources, favorites;         // records afterwards
        bool selectsVideo = false;
    };
    // The counts show what becomes a source. Fav Two.mkv is shared once, first as a favorite and
    // then as a plain file, so the count stays 1. Film.mp4 raises it to 2 and its subtitle adds
    // nothing. X.mp4 and Y.mp4 raise it to 4, but with two videos X.srt has no single target, so
    // the notice asks for a selection while the status still reports the library.
    const QList<Case> cases = {
        {"an empty drop", [] { return QList<MediaDropItem>(); }, MediaDropTarget::library, std::nullopt, std::nullopt, 0, 2},
        {"a favorite onto the favorites", [&] { return QList{MediaDropItem::favorite(favorites[0].id)}; },
         MediaDropTarget::favorites, invalid, std::nullopt, 0, 2},
        {"a web address", [] { return QList{MediaDropItem::file(QUrl(u"https://example.com/a.mp4"_s))}; },
         MediaDropTarget::library, invalid, std::nullopt, 0, 2},
        {"a file URL of another host", [] { return QList{MediaDropItem::file(QUrl(u"file://nas/share/a.mp4"_s))}; },
         MediaDropTarget::library, invalid, std::nullopt, 0, 2},
        {"three new favorites",
         [&] { return QList{MediaDropItem::file(file(u"A.mp4"_s)), MediaDropItem::file(file(u"B.mp4"_s)), MediaDropItem::file(file(u"C.mp3"_s))}; },
         MediaDropTarget::favorites, std::nullopt, u"Added 3 favorites."_s, 0, 5},
        {"a favorite onto the library", [&] { return QList{MediaDropItem::favorite(favorites[1].id)}; },
         MediaDropTarget::library, std::nullopt, u"1 item in your library."_s, 1, 5},
        {"a shared file again", [&] { return QList{MediaDropItem::file(file(u"Fav Two.mkv"_s))}; },
         MediaDropTarget::library, std::nullopt, u"1 item in your library."_s, 1, 5},
        {"one video with its subtitles",
         [&] { return QList{MediaDropItem::file(file(u"Film.mp4"_s)), MediaDropItem::file(file(u"Film.en.SRT"_s))}; },
         MediaDropTarget::library, std::nullopt, u"Subtitle attached. Its choice is saved for the next time you share."_s, 2, 5,
         true},
        {"two videos with subtitles",
         [&] { return QList{MediaDropItem::file(file(u"X.mp4"_s)), MediaDropItem::file(file(u"X.srt"_s)), MediaDropItem::file(file(u"Y.mp4"_s))}; },
         MediaDropTarget::library, placeSubtitles, u"4 items in your library."_s, 4, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without a notice, with a known status and with nothing selected.
        // "before" is what a case with no status of its own must still find, and clearing the
        // selection keeps Film.mp4 from staying selected into the case with two videos.
        model->setNotice(std::nullopt);
        model->setStatusMessage(u"before"_s);
        model->setSelectedIDs({});
        run(model->addDroppedItems(c.items(), c.target));
        // The selection's refresh after an attachment opens and closes the source by itself.
        spin(30ms);
        // The model is also idle before that refresh has begun, so this wait follows the short
        // spin and does not replace it.
        EXPECT_TRUE(waitUntil([&] { return !model->isBusy(); }));
        EXPECT_EQ(model->notice(), c.notice);
        EXPECT_EQ(model->statusMessage(), c.status.value_or(u"before"_s));
        // Compared after refused drops too, which shows that a refusal leaves no record behind.
        EXPECT_EQ(model->sourceAccess().records().size(), c.sources);
        EXPECT_EQ(model->favoriteAccess().records().size(), c.favorites);
        EXPECT_FALSE(model->isBusy());
        // Favorites are open only during a drop; sources too while the library is not shared.
        EXPECT_FALSE(anyActive(model->favoriteAccess()));
        EXPECT_FALSE(anyActive(model->sourceAccess()));
        if (c.selectsVideo) {
            // Guards the dereferences below; a failed ASSERT leaves the whole test, not just this
            // case.
            ASSERT_TRUE(model->selectedRow().has_value());
            EXPECT_EQ(model->selectedRow()->name, u"Film.mp4"_s);
            // Its subtitle went to the video as an attachment of its own.
            const QList<SubtitleAttachment> attached = savedSubtitles(*model).attachments;
            ASSERT_EQ(attached.size(), 1);
            // The attachment must carry the id of the row that the drop selected, which ties the
            // subtitle to Film.mp4 and not to a source of its own.
            EXPECT_EQ(attached[0].mediaID, model->selectedRow()->id);
        }
    }

    // A busy model changes nothing.
    ASSERT_TRUE(model->beginOperation());
    // Z.mp4 must not get in here: the count stays at the 4 of the last case, and the queue drop
    // below relies on the file still being new.
    run(model->addDroppedItems({MediaDropItem::file(file(u"Z.mp4"_s))}, MediaDropTarget::library));
    model->endOperation(false);
    EXPECT_EQ(model->sourceAccess().records().size(), 4);

    // A drop on the queue, a favorite's file included, is queued; what it queued is shared.
    model->setNotice(std::nullopt);
    // Neither file is a source yet, since only the other favorite was dropped on the library. Both
    // are added, so the sources go from 4 to 6, and the queue keeps the order of the drop.
    run(model->addDroppedItems({MediaDropItem::file(file(u"Z.mp4"_s)), MediaDropItem::favorite(favorites[0].id)},
                               MediaDropTarget::queue));
    EXPECT_EQ(model->notice(), std::nullopt);
    EXPECT_EQ(model->statusMessage(), u"Added 2 items to the queue."_s);
    ASSERT_EQ(model->queueRows().size(), 2);
    EXPECT_EQ(model->queueRows().at(0).name, u"Z.mp4"_s);
    EXPECT_EQ(model->queueRows().at(1).name, u"Fav One.mp4"_s);
    EXPECT_EQ(model->sourceAccess().records().size(), 6);
    EXPECT_FALSE(model->isBusy());
    EXPECT_FALSE(anyActive(model->favoriteAccess()));
    EXPECT_FALSE(anyActive(model->sourceAccess()));

    // A queue drop that fails shows the failure's sentence and keeps nothing.
    run(model->addDroppedItems({MediaDropItem::file(QUrl(u"https://example.com/a.mp4"_s))}, MediaDropTarget::queue));
    EXPECT_EQ(model->notice(), invalid);
    // Cleared so that the check for the missing file cannot pass on the notice of the web address.
    model->setNotice(std::nullopt);
    run(model->addDroppedItems({MediaDropItem::file(QUrl::fromLocalFile(home.path(u"Media/missing.mp4"_s)))},
                               MediaDropTarget::queue));
    EXPECT_TRUE(model->notice().has_value());
    // Counted after both failures: the queue still has its two rows, and the sources are still the
    // six from before.
    EXPECT_EQ(model->queueRows().size(), 2);
    EXPECT_EQ(model->sourceAccess().records().size(), 6);
}

// The first test refuses a file URL that names the host nas. Here localhost, in either case of
// letters, counts as this computer, and the favorites, the library and the queue must each accept
// it.
TEST_F(ModelSourcesTest, AFileURLWithTheHostLocalhostAddsThePathItNamesInEveryZone)
{
    // file() gives a URL without a host, so the host is put in afterwards and the path stays that
    // of a real file.
    const auto viaLocalhost = [&](const QString& name, const QString& host) {
        QUrl url = file(name);
        url.setHost(host);
        return url;
    };
    run(model->addDroppedItems({MediaDropItem::file(viaLocalhost(u"Fav.mp4"_s, u"localhost"_s))}, MediaDropTarget::favorites));
    EXPECT_EQ(model->notice(), std::nullopt);
    EXPECT_EQ(model->statusMessage(), u"Added a favorite."_s);
    run(model->addDroppedItems({MediaDropItem::file(viaLocalhost(u"Film.mp4"_s, u"LOCALHOST"_s))}, MediaDropTarget::library));
    EXPECT_EQ(model->notice(), std::nullopt);
    EXPECT_EQ(model->statusMessage(), u"1 item in your library."_s);
    run(model->addDroppedItems({MediaDropItem::file(viaLocalhost(u"Clip.mp4"_s, u"localhost"_s))}, MediaDropTarget::queue));
    EXPECT_EQ(model->notice(), std::nullopt);
    ASSERT_EQ(model->queueRows().size(), 1);
    EXPECT_EQ(model->queueRows().at(0).name, u"Clip.mp4"_s);

    // What the stores keep leads to the files themselves.
    const QList<SourceBookmark> favorites = model->favoriteAccess().records();
    ASSERT_EQ(favorites.size(), 1);
    // Comparing two QUrls includes the host, so being equal to file()'s URL shows that localhost
    // was not kept in what the store hands back.
    EXPECT_EQ(settled(model->favoriteAccess().activate(favorites[0].id)), file(u"Fav.mp4"_s));
    // Two sources are expected: Film.mp4 from the library drop and Clip.mp4, which the queue drop
    // shared as well.
    QStringList shared;
    for (const SourceBookmark& record : model->sourceAccess().records())
        shared << settled(model->sourceAccess().activate(record.id)).toLocalFile();
    // Film.mp4 was added first, but Clip.mp4 sorts first; sorting keeps the check independent of
    // the order of the records.
    shared.sort();
    EXPECT_EQ(shared, (QStringList{file(u"Clip.mp4"_s).toLocalFile(), file(u"Film.mp4"_s).toLocalFile()}));
}

// With 256 sources saved, a drop of two files would make 258. The batch is refused as a whole, and
// the unchanged bytes of the store file show that no part of it was written.
TEST_F(ModelSourcesTest, TheBatchThatWouldMakeThe257thSourceAddsNothing)
{
    QList<QUrl> urls;
    for (int i = 0; i < 256; ++i)
        urls.append(file(u"Clip %1.mp4"_s.arg(i)));
    // Added straight to the store, which fills it to the limit in one batch without going through
    // the model's drop handling.
    ASSERT_EQ(settled(model->sourceAccess().add(urls, false)).size(), 256);
    const QByteArray before = storeFile(u"SourceBookmarks.json"_s);
    // An unopened file would read as empty both times, and the comparison below would then prove
    // nothing.
    ASSERT_FALSE(before.isEmpty());

    run(model->addDroppedURLs({file(u"One More.mp4"_s), file(u"And Another.mp4"_s)}));
    EXPECT_EQ(model->notice(), u"Share up to 256 files and folders. A shared folder can contain many items."_s);
    EXPECT_EQ(storeFile(u"SourceBookmarks.json"_s), before);
    EXPECT_EQ(model->sourceAccess().records().size(), 256);
    EXPECT_FALSE(model->isBusy());
}

// A scripted panel stands in for the real one: it notes what it was asked and returns whatever
// answer holds at that moment. An empty answer counts as a cancelled panel.
TEST_F(ModelSourcesTest, ChoosingAsksThePanelForFilesOrOneFolderAndAddsWhatWasChosen)
{
    QList<AppModel::OpenPanelSettings> asked;
    QList<QUrl> answer;
    // The lambda is a coroutine and reaches its captures through the stored handler, so the
    // handler must stay in place until its task has ended. The settings come by value and live in
    // the coroutine's own frame.
    model->openPanelHandler = [&](AppModel::OpenPanelSettings settings) -> QCoro::Task<QList<QUrl>> {
        asked.append(settings);
        co_return answer;
    };
    run(model->chooseSources(false)); // cancelled
    answer = {QUrl::fromLocalFile(home.folder().mkdir(u"Shows"_s))};
    run(model->chooseSources(true));
    const QString message = u"Only the items you choose will be shared."_s;
    // The cancelled request is listed too. The two requests share the button text and the message;
    // the title differs, and the two flags at the end change places between files and a folder.
    EXPECT_EQ(asked, (QList<AppModel::OpenPanelSettings>{{u"Add Media Files"_s, u"Add"_s, message, false, true},
                                                         {u"Add a Shared Folder"_s, u"Add"_s, message, true, false}}));
    // The single record comes from the second call, as the cancelled first one added nothing.
    ASSERT_EQ(model->sourceAccess().records().size(), 1);
    EXPECT_EQ(model->sourceAccess().records().constFirst().displayName, u"Shows"_s);
    EXPECT_EQ(model->statusMessage(), u"1 item in your library."_s);
}

// Removing sources and favorites, and choosing them again through a scripted panel.
class ModelRemovalTest : public ModelSourcesTest {
protected:
    // The base setup runs first to load the stores; the panel is scripted after it, so a test only
    // has to set answer before it makes a choice.
    void SetUp() override
    {
        ModelSourcesTest::SetUp();
        model->openPanelHandler = [this](AppModel::OpenPanelSettings settings) -> QCoro::Task<QList<QUrl>> {
            asked.append(settings);
            co_return answer;
        };
    }
    // A saved folder source holding one video, restored into the library with its rows.
    SourceBookmark addFolder(const QString& name)
    {
        home.folder().write(name + u"/Film.mkv"_s, "x");
        const QList<SourceBookmark> added =
            settled(model->sourceAccess().add({QUrl::fromLocalFile(home.folder().filePath(name))}, false));
        EXPECT_EQ(added.size(), 1);
        // The folder went straight into the store, so the library and the rows have to be brought
        // up to date by hand before a test looks at them.
        run(AppModelTestAccess::restoreLibrary(*model));
        run(AppModelTestAccess::loadRows(*model));
        // value(0) gives an empty bookmark if the add failed, so the failure noted above does not
        // turn into an access out of range.
        return added.value(0);
    }
    // Keeps the order of the rows, so comparisons with it check the order as well as the contents.
    QStringList rowIDs() const
    {
        QStringList ids;
        for (const LibraryRow& row : model->rows())
            ids.append(row.id);
        return ids;
    }

    // Requests pile up over the whole test; their number shows whether a step opened the panel at
    // all.
    QList<AppModel::OpenPanelSettings> asked;
    QList<QUrl> answer;
};

// Removing a source must also take its row, its error, its history entry and the browsing path
// that leads into it, while the other source keeps what belongs to it.
TEST_F(ModelRemovalTest, RemovingSourcesTakesThemAndWhatPointsIntoThemAway)
{
    const SourceBookmark movies = addFolder(u"Movies"_s);
    const SourceBookmark shows = addFolder(u"Shows"_s);
    // An item's id is made from its source's id and its path inside the source, so the two
    // Film.mkv files have different ids and their history entries can be told apart.
    const QString film = MediaLibrary::itemID(movies.id, {u"Film.mkv"_s});
    ASSERT_EQ(rowIDs(), (QStringList{movies.id, shows.id}));
    const auto watched = [](const QString& mediaID, const QString& sourceID) {
        return PlaybackHistoryEntry{mediaID, sourceID, u"Film.mkv"_s, u"etag"_s, 600, 3600, PlaybackHistoryEntry::now(),
                                    QStringList{u"Film.mkv"_s}};
    };
    model->history().remember(watched(film, movies.id), false);
    model->history().remember(watched(MediaLibrary::itemID(shows.id, {u"Film.mkv"_s}), shows.id), false);
    model->saveHistory();
    // Put in by hand so that the removal has an error to clear; the check further down looks for
    // this key.
    AppModelTestAccess::sourceErrors(*model).insert(movies.id, u"a problem"_s);

    // Requests that change nothing: an empty set, an item inside a source, a busy model.
    model->setStatusMessage(u"before"_s);
    run(model->removeSources({}));
    // The set holds a real source next to an item inside it. Both sources must remain, so one id
    // that is no source stops the whole request.
    run(model->removeSources({movies.id, film}));
    ASSERT_TRUE(model->beginOperation());
    run(model->removeSources({movies.id}));
    model->endOperation(false);
    EXPECT_EQ(model->sourceAccess().records().size(), 2);
    EXPECT_EQ(model->statusMessage(), u"before"_s);
    EXPECT_TRUE(model->library().hasSource(movies.id));

    // Browsing a folder of the source, with a row selected.
    model->setFolders({FolderLocation{movies.id, movies.id, u"Movies"_s}});
    run(AppModelTestAccess::loadRows(*model));
    model->setSelectedIDs({film});
    // Emptied so that finding "library" afterwards proves that the removal set it.
    model->setSidebarSelection(std::nullopt);
    run(model->removeSources({movies.id}));
    EXPECT_EQ(model->statusMessage(), u"Removed from your library. Original files are unchanged."_s);
    EXPECT_EQ(model->notice(), std::nullopt);
    ASSERT_EQ(model->sourceAccess().records().size(), 1);
    EXPECT_EQ(model->sourceAccess().records().constFirst().id, shows.id);
    // Looks for the id in the bytes on disk, as the record count alone shows only what is in
    // memory.
    EXPECT_FALSE(storeFile(u"SourceBookmarks.json"_s).contains(movies.id.toUtf8()));
    EXPECT_FALSE(model->library().hasSource(movies.id));
    // Back at All Shared Items, nothing selected.
    EXPECT_TRUE(model->folders().isEmpty());
    EXPECT_EQ(model->sidebarSelection(), u"library"_s);
    EXPECT_TRUE(model->selectedIDs().isEmpty());
    EXPECT_EQ(rowIDs(), QStringList{shows.id});
    EXPECT_FALSE(AppModelTestAccess::sourceErrors(*model).contains(movies.id));
    EXPECT_FALSE(model->isBusy());
    EXPECT_FALSE(anyActive(model->sourceAccess()));
    // Continue Watching keeps the other source's entry, also as saved.
    ASSERT_EQ(model->continueWatching().size(), 1);
    EXPECT_EQ(model->continueWatching().constFirst().sourceID, shows.id);
    // The history must have reached the disk before the next line reads it through a second model.
    model->drainSavedState();
    // A new model over the same home knows only what was saved, so equal lists mean that the
    // removed entry will not return at the next start.
    EXPECT_EQ(home.makeModel()->history().entries(), model->continueWatching());
    // The files stay where they were.
    EXPECT_TRUE(QFile::exists(home.folder().filePath(u"Movies/Film.mkv"_s)));

    // Removing a source while another folder is browsed keeps the path.
    const SourceBookmark music = addFolder(u"Music"_s);
    model->setFolders({FolderLocation{shows.id, shows.id, u"Shows"_s}});
    // The path leads into Shows and the removed source is Music, so the one folder on the path
    // must stay.
    run(model->removeSources({music.id}));
    EXPECT_EQ(model->folders().size(), 1);
    EXPECT_EQ(model->sourceAccess().records().size(), 1);
}

// A source that was moved away gets its access back under its old id when the user picks its new
// place. A wrong pick must change nothing, so the refusals come first and the working choice last,
// all on the same lost source.
TEST_F(ModelRemovalTest, ChoosingAMovedSourceAgainKeepsItsIDAndRefusesWhatDoesNotFit)
{
    const SourceBookmark movies = addFolder(u"Movies"_s);
    const SourceBookmark shows = addFolder(u"Shows"_s);
    home.folder().write(u"clip.mp4"_s, "x");
    const QString film = MediaLibrary::itemID(movies.id, {u"Film.mkv"_s});
    // Moved into another folder: no longer found where it was.
    home.folder().mkdir(u"Elsewhere"_s);
    ASSERT_TRUE(QDir(home.folder().path()).rename(u"Movies"_s, u"Elsewhere/Movies"_s));
    run(AppModelTestAccess::restoreLibrary(*model));
    run(AppModelTestAccess::loadRows(*model));
    // The refusals check that this issue survives, so it has to be there before they start.
    ASSERT_TRUE(model->rows().constFirst().issue.has_value());
    const auto url = [&](const QString& name) { return QUrl::fromLocalFile(home.folder().filePath(name)); };
    const QString wrongKind = u"Choose the same kind of item as the original file or folder."_s;
    const QString duplicate = u"This item is already in the library. Choose the original item or remove the duplicate source."_s;

    struct Case {
        const char* name;
        QList<QUrl> chosen;
        std::optional<QString> notice;
    };
    // The kinds of refusal differ in what the user is told: cancelling says nothing, while Shows
    // is refused because another source already shares it and clip.mp4 because the lost source was
    // a folder.
    const QList<Case> refusals = {
        {"a cancelled panel", {}, std::nullopt},
        {"a folder another source shares", {url(u"Shows"_s)}, duplicate},
        {"a file for a folder source", {url(u"clip.mp4"_s)}, wrongKind},
    };
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.name);
        model->setNotice(std::nullopt);
        model->setStatusMessage(u"before"_s);
        answer = c.chosen;
        run(model->chooseAgain(movies.id));
        EXPECT_EQ(model->notice(), c.notice);
        EXPECT_EQ(model->statusMessage(), u"before"_s);
        EXPECT_EQ(model->sourceAccess().records().size(), 2);
        ASSERT_EQ(model->rows().size(), 2);
        EXPECT_TRUE(model->rows().constFirst().issue.has_value());
        // The issue is kept in two places, on the row and in the store, and a refused choice must
        // leave both.
        EXPECT_TRUE(model->sourceAccess().issues().contains(movies.id));
        EXPECT_FALSE(model->isBusy());
    }
    const OpenPanelSettings expected{u"Add a Shared Folder"_s, u"Restore Access"_s,
                                     u"Choose \u201CMovies\u201D to restore access."_s, true, false};
    // The first request belongs to the cancelled case. It names the lost source in its message and
    // asks for a folder, as the source was one.
    EXPECT_EQ(asked.value(0), expected);

    // At its new place: the same id, no issue, its items under their old ids; nothing said.
    answer = {url(u"Elsewhere/Movies"_s)};
    model->setNotice(std::nullopt);
    run(model->chooseAgain(movies.id));
    EXPECT_EQ(model->notice(), std::nullopt);
    EXPECT_EQ(model->statusMessage(), u"before"_s);
    ASSERT_EQ(model->sourceAccess().records().size(), 2);
    // Still in first place, so the renewal replaced the record and did not remove it and add a new
    // one at the end.
    EXPECT_EQ(model->sourceAccess().records().constFirst().id, movies.id);
    EXPECT_FALSE(model->sourceAccess().issues().contains(movies.id));
    EXPECT_FALSE(model->rows().constFirst().issue.has_value());
    // film was worked out before the move. Finding the same id here means that whatever refers to
    // the item by id still fits.
    EXPECT_EQ(model->library().browse(movies.id, 0, 0, false, {}).nodes.value(0).id, film);
    // Sharing is off: the renewed access ended again.
    EXPECT_FALSE(anyActive(model->sourceAccess()));
    EXPECT_FALSE(model->isBusy());
}

// A favorite that could not be used shows its problem in the sidebar; put back where it was
// saved, it loses the problem by itself, and its access is not kept.
TEST_F(ModelRemovalTest, AFavoritePutBackLosesItsProblemByItself)
{
    home.folder().write(u"Favs/One/a.mkv"_s, "x");
    // The folder to move into must exist, because a rename does not create missing parents.
    home.folder().mkdir(u"Aside"_s);
    const QList<SourceBookmark> favorites =
        settled(model->favoriteAccess().add({QUrl::fromLocalFile(home.folder().filePath(u"Favs/One"_s))}, false));
    ASSERT_EQ(favorites.size(), 1);
    ASSERT_TRUE(QDir(home.folder().path()).rename(u"Favs/One"_s, u"Aside/One"_s));
    // The drop cannot use the moved favorite, and this failed use is what records its problem.
    run(model->addDroppedItems({MediaDropItem::favorite(favorites[0].id)}, MediaDropTarget::library));
    ASSERT_TRUE(model->favoriteAccess().issues().contains(favorites[0].id));

    ASSERT_TRUE(QDir(home.folder().path()).rename(u"Aside/One"_s, u"Favs/One"_s));
    // Nothing is called between the rename and this wait, so the model has to notice the return on
    // its own. Both conditions are awaited, since the issue may be gone while the model is still
    // busy.
    EXPECT_TRUE(waitUntil([&] { return model->favoriteAccess().issues().isEmpty() && !model->isBusy(); }));
    EXPECT_FALSE(settled(model->favoriteAccess().isActive(favorites[0].id)));
    // Neither the failed drop nor the favorite's return may put the folder into the library.
    EXPECT_TRUE(model->sourceAccess().records().isEmpty());
}

// One shared folder sits in the library throughout, and the checks at the end compare it, the rows
// and the status line with the start, since favorites are kept in a store of their own.
TEST_F(ModelRemovalTest, FavoritesAreRemovedAndChosenAgainWithoutTouchingTheLibrary)
{
    const SourceBookmark shared = addFolder(u"Movies"_s);
    home.folder().write(u"Favs/One/a.mkv"_s, "x");
    home.folder().write(u"Favs/Two/b.mkv"_s, "x");
    home.folder().write(u"Favs/Three/c.mkv"_s, "x");
    home.folder().write(u"Favs/clip.mp4"_s, "x");
    const auto url = [&](const QString& name) { return QUrl::fromLocalFile(home.folder().filePath(u"Favs/"_s + name)); };
    const QList<SourceBookmark> favorites = settled(model->favoriteAccess().add({url(u"One"_s), url(u"Two"_s)}, false));
    ASSERT_EQ(favorites.size(), 2);
    // Remembered so that the renewal can be shown to keep the date, although the favorite then
    // leads to another folder.
    const QDateTime added = favorites[0].addedAt;
    model->setStatusMessage(u"before"_s);

    // Cancelled, then a file for a folder, then a folder that is already the other favorite.
    struct Case {
        const char* name;
        QList<QUrl> chosen;
        std::optional<QString> notice;
    };
    const QList<Case> refusals = {
        {"a cancelled panel", {}, std::nullopt},
        {"a file for a folder", {url(u"clip.mp4"_s)}, u"Choose the same kind of item as the original file or folder."_s},
        {"another favorite's folder", {url(u"Two"_s)},
         u"This item is already in the library. Choose the original item or remove the duplicate source."_s},
    };
    // Compared byte for byte after each refusal, so even a rewrite with other contents would show.
    const QByteArray before = storeFile(u"FavoriteBookmarks.json"_s);
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.name);
        model->setNotice(std::nullopt);
        answer = c.chosen;
        run(model->restoreFavoriteAccess(favorites[0].id));
        EXPECT_EQ(model->notice(), c.notice);
        EXPECT_EQ(storeFile(u"FavoriteBookmarks.json"_s), before);
        EXPECT_FALSE(model->isBusy());
    }
    EXPECT_EQ(asked.value(0), (OpenPanelSettings{u"Add a Shared Folder"_s, u"Restore Access"_s,
                                                 u"Choose \u201COne\u201D to restore access."_s, true, false}));

    // A folder that is no favorite yet renews the favorite under its id and date.
    answer = {url(u"Three"_s)};
    model->setNotice(std::nullopt);
    // The favorite saved for One now leads to Three: the displayed name follows the new folder,
    // while the id, the date and the place in the list stay.
    run(model->restoreFavoriteAccess(favorites[0].id));
    EXPECT_EQ(model->notice(), std::nullopt);
    ASSERT_EQ(model->favoriteAccess().records().size(), 2);
    EXPECT_EQ(model->favoriteAccess().records()[0].id, favorites[0].id);
    EXPECT_EQ(model->favoriteAccess().records()[0].displayName, u"Three"_s);
    EXPECT_EQ(model->favoriteAccess().records()[0].addedAt, added);

    // Removing one; an unknown id (also for choosing again) changes nothing.
    run(model->removeFavorite(favorites[1].id));
    run(model->removeFavorite(u"unknown"_s));
    run(model->restoreFavoriteAccess(u"unknown"_s));
    ASSERT_EQ(model->favoriteAccess().records().size(), 1);
    EXPECT_EQ(model->favoriteAccess().records()[0].id, favorites[0].id);
    EXPECT_FALSE(storeFile(u"FavoriteBookmarks.json"_s).contains(favorites[1].id.toUtf8()));
    EXPECT_EQ(model->notice(), std::nullopt);
    // Three refusals and one renewal make four requests, so neither the removals nor the unknown
    // id opened the panel.
    EXPECT_EQ(asked.size(), 4);

    // The library, the rows and the status line are as they were.
    EXPECT_EQ(rowIDs(), QStringList{shared.id});
    EXPECT_TRUE(model->library().hasSource(shared.id));
    EXPECT_EQ(model->statusMessage(), u"before"_s);
    EXPECT_FALSE(model->isBusy());
}

// What opening does depends on the row: a folder is entered, a row with an issue asks for its item
// again, and a file shows the inspector. Gone is deleted after it was added so that one row has an
// issue.
TEST_F(ModelRemovalTest, OpeningARowGoesIntoAFolderAsksForALostSourceOrOpensTheInspector)
{
    // Written before the source is added, so that the library already knows the inner folder when
    // it is opened below.
    home.folder().write(u"Movies/Extras/trailer.mp4"_s, "x");
    const SourceBookmark movies = addFolder(u"Movies"_s);
    const SourceBookmark gone = addFolder(u"Gone"_s);
    ASSERT_TRUE(QDir(home.folder().filePath(u"Gone"_s)).removeRecursively());
    run(AppModelTestAccess::restoreLibrary(*model));
    run(AppModelTestAccess::loadRows(*model));
    ASSERT_EQ(rowIDs(), (QStringList{movies.id, gone.id}));

    // Two rows, or a busy model: nothing.
    run(model->openSelection(QSet<QString>{movies.id, gone.id}));
    ASSERT_TRUE(model->beginOperation());
    run(model->openSelection(QSet<QString>{movies.id}));
    model->endOperation(false);
    EXPECT_TRUE(model->folders().isEmpty());
    EXPECT_TRUE(asked.isEmpty());

    // A row with an issue asks for its item again (cancelled here).
    run(model->openSelection(QSet<QString>{gone.id}));
    // Exactly one request, from the lost source; the two calls before it must not have opened the
    // panel. answer is still empty, so the request counts as cancelled and no folder is entered.
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0].message, u"Choose \u201CGone\u201D to restore access."_s);
    EXPECT_TRUE(model->folders().isEmpty());

    // Into the source and one of its folders, the selection and the search emptied each time.
    model->setSearchText(u"x"_s);
    run(model->openSelection(QSet<QString>{movies.id}));
    EXPECT_EQ(model->folders(), QList<FolderLocation>{(FolderLocation{movies.id, movies.id, u"Movies"_s})});
    EXPECT_EQ(model->currentTitle(), u"Movies"_s);
    EXPECT_TRUE(model->searchText().isEmpty());
    EXPECT_TRUE(model->selectedIDs().isEmpty());
    const QString extras = MediaLibrary::itemID(movies.id, {u"Extras"_s});
    model->setSelectedIDs({extras});
    // Without an argument the call opens the model's own selection, set just above to the inner
    // folder.
    run(model->openSelection());
    ASSERT_EQ(model->folders().size(), 2);
    // The inner location has its own id but keeps the id of the source, which still belongs to
    // Movies one level down.
    EXPECT_EQ(model->folders()[1], (FolderLocation{extras, movies.id, u"Extras"_s}));
    ASSERT_EQ(model->rows().size(), 1);
    EXPECT_EQ(model->rows()[0].name, u"trailer.mp4"_s);
    EXPECT_FALSE(model->isBusy());

    // A file while the library is not shared opens the TV inspector and sends nothing.
    model->setShowTVInspector(false);
    run(model->openSelection(QSet<QString>{model->rows()[0].id}));
    EXPECT_TRUE(model->showTVInspector());
    EXPECT_EQ(model->playbackSetupItem(), std::nullopt);
    EXPECT_EQ(model->lastSentItemID(), std::nullopt);

    // And back out.
    run(model->goBack());
    // Two levels were entered, so it takes two steps back to reach the list of sources again.
    run(model->goBack());
    EXPECT_TRUE(model->folders().isEmpty());
    EXPECT_EQ(rowIDs(), (QStringList{movies.id, gone.id}));
}

// Run as an ordinary user by the test below: root reads every folder.
TEST_F(ModelSourcesTest, AnUnreadableFolderIsNamedAndALaterAdditionClearsItChild)
{
    // The variable marks the run started by the test below; in an ordinary run of the whole suite
    // this body is skipped.
    if (!qEnvironmentVariableIsSet("CORVANE_UNPRIVILEGED_CHILD"))
        GTEST_SKIP() << "run by AnUnreadableFolderIsNamedAndALaterAdditionClearsIt as an ordinary user";
    // Root is not held back by a folder's mode, so the refusal expected below would not happen for
    // it.
    ASSERT_NE(::geteuid(), 0u);
    const QString folder = home.folder().mkdir(u"Private"_s);
    // Mode 0 takes away reading and entering even for the owner. The mode is put back further
    // down, so the folder can be read and removed again.
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0), 0);
    run(model->addDroppedItems({MediaDropItem::file(QUrl::fromLocalFile(folder))}, MediaDropTarget::library));
    // The sentence names the folder, and the check after it makes sure that the folder was not
    // kept as a source.
    EXPECT_EQ(model->notice(),
              u"Corvane cannot read \u201cPrivate\u201d. Choose this item again to restore read-only access."_s);
    EXPECT_TRUE(model->sourceAccess().records().isEmpty());
    ::chmod(QFile::encodeName(folder).constData(), 0700);

    // A later addition that works: the failure's sentence goes.
    model->setStatusMessage(u"before"_s);
    // The notice is not cleared by hand here, unlike in the other tests, because its going away by
    // itself is what is being checked.
    run(model->addDroppedItems({MediaDropItem::file(file(u"Film.mp4"_s))}, MediaDropTarget::library));
    EXPECT_EQ(model->notice(), std::nullopt);
    EXPECT_EQ(model->statusMessage(), u"1 item in your library."_s);
}

TEST(ModelSourcesUnprivilegedTest, AnUnreadableFolderIsNamedAndALaterAdditionClearsIt)
{
    // The test is picked by its full name as text, so renaming the fixture or the child test means
    // changing this string as well.
    expectPassesAsOrdinaryUser(u"ModelSourcesTest.AnUnreadableFolderIsNamedAndALaterAdditionClearsItChild"_s);
}

} // namespace
} // namespace corvane::test
