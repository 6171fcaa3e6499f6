// The playback queue over a real tree: what adding the selection or a drop puts in the queue
// and says, the 1000-row limit, moving and removing rows, and the saved queue as a second
// model reads it back, matches it against the library and rewrites it.

#include "Corvane/model/tests/ModelTesting.h"

#include "Corvane/library/MediaLibrary.h"
#include "Corvane/library/MediaLibraryError.h"
#include "Corvane/library/SourceAccess.h"

#include "tests/support/MediaFixtures.h"
#include "tests/support/QtPrinting.h"

#include <QFile>

#include <gtest/gtest.h>

namespace corvane {
namespace test {
namespace {

using namespace Qt::Literals::StringLiterals;

// Wording is spelled out here in full, so a changed sentence in the model fails these tests. This
// one is expected on rows that have been read from the preferences but not yet matched by
// restoreLibrary.
const QString unchecked = u"Source access will be checked when the library opens."_s;
// Expected as a row's issue once the library has been matched and the row's file was not found.
const QString unavailable =
    u"Unavailable. Reconnect its disk or restore access to its shared folder before playing the queue."_s;
// Arrives as the notice, not the status message, when an add would take the queue past 1000 rows.
// The status message then stays as it was.
const QString tooMany = u"This folder contains too many items to browse. Share a smaller folder."_s;
// Arrives as the status message: an add that finds nothing new is a completed add, not a failed
// one.
const QString nothingNew = u"No new playable items were added to the queue."_s;

// Waits for a future through waitUntil and hands on its result, so a test can treat asynchronous
// source access calls as plain ones.
template <typename T>
T settled(QFuture<T> future)
{
    // An expectation rather than an assertion, because the ASSERT macros return without a value
    // and would not compile where T is not void.
    EXPECT_TRUE(waitUntil([&] { return future.isFinished(); }));
    // The branch is discarded for QFuture<void>, which has no result() to return, so one template
    // serves both kinds of call.
    if constexpr (!std::is_void_v<T>)
        return future.result();
}

// The stored value of a key as the file holds it.
QVariant storedValue(const ModelHome& home, const QString& key)
{
    // A fresh UserDefaults over the same directory is built for each read instead of asking the
    // model, so the answer is what was really written. Call drainSavedState on the model first, or
    // a save still pending will not be seen.
    return vossik::UserDefaults(QStringLiteral("com.vossikhq.Corvane"), home.path(u"home/.config"_s)).object(key);
}

// Keeps the order of the rows, so comparing with a list of names checks the sequence as well as
// the content.
QStringList namesOf(const QList<LibraryRow>& rows)
{
    QStringList names;
    for (const LibraryRow& row : rows)
        names.append(row.name);
    return names;
}

// Gives each test its own home directory and model, with the Shows folder already shared as the
// first source. Tests reach the queue by the same steps: share makes a source, select marks rows
// in the browser, and addSelectionToQueue turns the selection into queue rows.
class ModelQueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The stored sources have to be loaded before share adds to them at the end of this
        // method.
        settled(model->sourceAccess().load());
        // A folder of ffmpeg media, a photo, an MXF clip and a subfolder.
        makeMediaFixture(MediaFixture::mp4IndexAtFront, home.path(u"Shows/B.mp4"_s));
        // The names are picked for the sort order. A lower-case "a" before "B" shows that case is
        // ignored, and Episode9 before Episode10 shows that digits compare as numbers; plain
        // character order would reverse both pairs.
        makeMediaFixture(MediaFixture::mp3WithCover, home.path(u"Shows/a.mp3"_s));
        makeMediaFixture(MediaFixture::matroskaCuesAtEnd, home.path(u"Shows/Episode10.mkv"_s));
        makeMediaFixture(MediaFixture::matroskaCuesAtEnd, home.path(u"Shows/Episode9.mkv"_s));
        makeMediaFixture(MediaFixture::jpegPoster, home.path(u"Shows/cover.jpg"_s));
        // Adding the Shows folder is expected to give five rows, without this file: an add takes a
        // folder's own files and does not go down into subfolders.
        makeMediaFixture(MediaFixture::mp4IndexAtFront, home.path(u"Shows/Extras/Bonus.mp4"_s));
        const ProcessResult mxf = runProcess(ffmpegPath(), {u"-v"_s, u"error"_s, u"-f"_s, u"lavfi"_s, u"-i"_s,
                                                            u"testsrc2=size=160x90:rate=25"_s, u"-t"_s, u"1"_s,
                                                            u"-c:v"_s, u"mpeg2video"_s, u"-f"_s, u"mxf"_s,
                                                            home.path(u"Shows/Clip.mxf"_s)});
        // A failed assertion in SetUp keeps the test body from running, so no test works with a
        // folder that lacks the clip. ffmpeg's own error output goes into the failure message.
        ASSERT_TRUE(mxf.ok()) << mxf.standardError.toStdString();
        shows = share(u"Shows"_s);
    }

    // Saves the folder (or file) as a source and restores the library; its source id.
    QString share(const QString& relative)
    {
        // Adding a source only records it. The restoreLibrary call that follows makes the library
        // take it up, and it also matches the queue again, which some tests rely on to mark lost
        // files as unavailable.
        const QList<SourceBookmark> added =
            settled(model->sourceAccess().add({QUrl::fromLocalFile(home.path(relative))}, false));
        EXPECT_EQ(added.size(), 1);
        run(AppModelTestAccess::restoreLibrary(*model));
        // value(0) gives an empty id when nothing was added, where at(0) would stop the whole run
        // after the failed expectation above.
        return added.value(0).id;
    }
    // Shows the top level (no folder) or one folder of a source, and selects rows by name.
    void select(const QStringList& names, const std::optional<FolderLocation>& folder = std::nullopt)
    {
        model->setSidebarSelection(u"library"_s);
        // With an empty folder list the browser shows the sources themselves, so a shared folder
        // or a shared single file is selected there by its own name.
        model->setFolders(folder ? QList{*folder} : QList<FolderLocation>());
        // Row ids come from visibleRows below, so the rows must be loaded for the new folder
        // first; otherwise the names would be looked up among the previous folder's rows.
        run(AppModelTestAccess::loadRows(*model));
        QSet<QString> ids;
        for (const LibraryRow& row : model->visibleRows()) {
            if (names.contains(row.name))
                ids.insert(row.id);
        }
        // Fails if a name has no row, and also if two rows carry the same name, since one name
        // would then give two ids. The assertion leaves only this helper; the calling test goes
        // on.
        ASSERT_EQ(ids.size(), names.size()) << names.join(u", "_s).toStdString();
        model->setSelectedIDs(ids);
    }
    FolderLocation folder(const QString& sourceID, const QStringList& components, const QString& name) const
    {
        // The root of a source has the source id itself as its id; a folder below it gets an id
        // computed from the source id and the path components.
        return FolderLocation{components.isEmpty() ? sourceID : MediaLibrary::itemID(sourceID, components), sourceID,
                              name};
    }
    // Works through removeQueueItems, which refuses while an operation is running, so call it only
    // when the model is idle. On an empty queue it passes an empty set and changes nothing.
    void clearQueue()
    {
        QSet<QString> ids;
        for (const LibraryRow& row : model->queueRows())
            ids.insert(row.id);
        model->removeQueueItems(ids);
    }
    // Returns the raw bytes so that a test can tell whether a store file was rewritten at all. A
    // file that cannot be opened reads as empty, so a test comparing two reads should first check
    // that the earlier one is not empty.
    QByteArray storeFile(const QString& name) const
    {
        QFile stored(home.path(u"home/.local/share/com.vossikhq.Corvane/"_s + name));
        stored.open(QIODevice::ReadOnly);
        return stored.readAll();
    }

    // Must stay declared before the model: members are built in this order and destroyed in
    // reverse, so the model is made from a finished home and is gone before the home is.
    ModelHome home;
    std::unique_ptr<AppModel> model = home.makeModel();
    QString shows;
};

TEST_F(ModelQueueTest, AddingTheSelectionQueuesNewFilesAndSaysHowMany)
{
    // 999 placeholder files, and subfolders of one and two more to go past the limit with.
    for (int i = 0; i < 999; ++i)
        home.folder().write(u"Many/Clip %1.mp4"_s.arg(i, 4, 10, QChar(u'0')), "x");
    // One holds a single file and Two holds two, to meet the limit from both sides: 999 + 1 = 1000
    // still fits, while 999 + 2 = 1001 does not.
    home.folder().write(u"Many/One/Extra 1.mp4"_s, "x");
    home.folder().write(u"Many/Two/Extra 2.mp4"_s, "x");
    home.folder().write(u"Many/Two/Extra 3.mp4"_s, "x");
    const QString many = share(u"Many"_s);
    const FolderLocation manyFolder = folder(many, {}, u"Many"_s);
    // Brings the queue to 999 rows whatever it held before. Adding Many takes its direct files and
    // leaves those in One and Two, which therefore remain new for the cases that use them.
    const auto fill999 = [&] {
        clearQueue();
        select({u"Many"_s});
        run(model->addSelectionToQueue());
        ASSERT_EQ(model->queueRows().size(), 999);
    };
    const FolderLocation showsFolder = folder(shows, {}, u"Shows"_s);

    // One add: arrange prepares the queue, choose sets the selection, and the rest is what must
    // hold afterwards. An empty status means that the message must be left untouched; an empty
    // notice means that none may appear.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> choose;
        std::optional<QString> status;
        std::optional<QString> notice;
        qsizetype rows;
        QStringList firstNames; // the queue's first names afterwards (empty: not checked)
    };
    // Order matters, because a case with an empty arrange goes on with the queue of the one
    // before: cover.jpg makes 1 row, B.mp4 makes 2, adding B.mp4 again leaves 2, and Bonus.mp4
    // makes 3. The photo is queued when chosen directly, though adding its folder skips it.
    const QList<Case> cases = {
        {"a folder: its playable files in title order", [&] { clearQueue(); }, [&] { select({u"Shows"_s}); },
         u"Added 5 items to the queue."_s, std::nullopt, 5,
         {u"a.mp3"_s, u"B.mp4"_s, u"Clip.mxf"_s, u"Episode9.mkv"_s, u"Episode10.mkv"_s}},
        {"a photo alone", [&] { clearQueue(); },
         [&] { select({u"cover.jpg"_s}, showsFolder); }, u"Added 1 item to the queue."_s,
         std::nullopt, 1, {u"cover.jpg"_s}},
        {"a queued file and a new one", [] {},
         [&] { select({u"cover.jpg"_s, u"B.mp4"_s}, showsFolder); },
         u"Added 1 item to the queue."_s, std::nullopt, 2, {u"cover.jpg"_s, u"B.mp4"_s}},
        {"only queued files", [] {}, [&] { select({u"B.mp4"_s}, showsFolder); }, nothingNew,
         std::nullopt, 2, {}},
        {"a subfolder's files", [] {}, [&] { select({u"Extras"_s}, showsFolder); },
         u"Added 1 item to the queue."_s, std::nullopt, 3, {u"cover.jpg"_s, u"B.mp4"_s, u"Bonus.mp4"_s}},
        {"999 and 1 new", fill999, [&] { select({u"One"_s}, manyFolder); },
         u"Added 1 item to the queue."_s, std::nullopt, 1000, {}},
        {"999 and 2 new", fill999,
         [&] { select({u"Two"_s}, manyFolder); }, std::nullopt, tooMany,
         999, {}},
        {"999, 1 new and 5 queued", fill999,
         [&] {
             // Six selected entries stand for six files, but five are queued already. Only the new
             // one counts towards the limit, so 999 + 1 = 1000 is accepted; counting the whole
             // selection would give 1005 and a refusal.
             select({u"One"_s, u"Clip 0000.mp4"_s, u"Clip 0001.mp4"_s, u"Clip 0002.mp4"_s, u"Clip 0003.mp4"_s,
                     u"Clip 0004.mp4"_s},
                    manyFolder);
         },
         u"Added 1 item to the queue."_s, std::nullopt, 1000, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        c.choose();
        // A known text and an empty notice are set after choose and just before the add, so
        // whatever is found afterwards comes from the add and not from selecting or from an
        // earlier case.
        model->setStatusMessage(u"before"_s);
        model->setNotice(std::nullopt);
        run(model->addSelectionToQueue());
        // Without an expected status the marker text must still be there, which proves that a
        // refused add did not write a message.
        EXPECT_EQ(model->statusMessage(), c.status.value_or(u"before"_s));
        EXPECT_EQ(model->notice(), c.notice);
        EXPECT_EQ(model->queueRows().size(), c.rows);
        if (!c.firstNames.isEmpty()) {
            EXPECT_EQ(namesOf(model->queueRows().mid(0, c.firstNames.size())), c.firstNames);
        }
        EXPECT_FALSE(model->isBusy());
        // A completed add shows the queue; a failed one leaves the browser where it was.
        EXPECT_EQ(model->showQueue(), !c.notice.has_value());
        for (const LibraryRow& row : model->queueRows())
            EXPECT_FALSE(row.issue.has_value());
    }
    // The last case's queue is the one saved.
    model->drainSavedState();
    // A queue exactly at the limit is also saved and read back whole.
    EXPECT_EQ(PlaybackQueuePersistence::load(storedValue(home, AppModel::queueKey).toByteArray()).size(), 1000);

    // One add naming the same file twice (directly and through its folder) queues it once.
    clearQueue();
    // The id is computed from the path, and must equal the one found by walking the Extras folder,
    // since ids are what tells duplicates apart.
    const QString bonus = MediaLibrary::itemID(shows, {u"Extras"_s, u"Bonus.mp4"_s});
    // appendToQueue is called directly here, so the test opens and closes the operation around it
    // itself.
    ASSERT_TRUE(model->beginOperation());
    const int added = run(model->appendToQueue(
        {LibraryRow{bonus, shows, u"Bonus.mp4"_s, false, u"video/mp4"_s, std::nullopt, std::nullopt},
         LibraryRow{MediaLibrary::itemID(shows, {u"Extras"_s}), shows, u"Extras"_s, true, {}, std::nullopt, std::nullopt}},
        model->library()));
    model->endOperation(false);
    EXPECT_EQ(added, 1);
    EXPECT_EQ(namesOf(model->queueRows()), QStringList{u"Bonus.mp4"_s});
}

// Runs two drops within one operation. What is checked is the list of sources as much as the
// queue: a drop may add a source, but must not leave one behind that gave the queue nothing.
TEST_F(ModelQueueTest, DropsOnTheQueueKeepOnlySourcesThatAddedSomething)
{
    home.folder().write(u"Stills/one.jpg"_s, "x");
    makeMediaFixture(MediaFixture::mp4IndexAtFront, home.path(u"Loose/Film.mp4"_s));
    const QByteArray before = storeFile(u"SourceBookmarks.json"_s);
    // Guards the comparison below: if the file could not be read, both reads would be empty and
    // would match without proving anything.
    ASSERT_FALSE(before.isEmpty());

    // A folder without playable files: nothing queued, the store file as it was.
    ASSERT_TRUE(model->beginOperation());
    run(AppModelTestAccess::addDroppedSourcesToQueue(*model, {QUrl::fromLocalFile(home.path(u"Stills"_s))}));
    EXPECT_EQ(model->statusMessage(), nothingNew);
    EXPECT_TRUE(model->queueRows().isEmpty());
    EXPECT_EQ(storeFile(u"SourceBookmarks.json"_s), before);
    // The one record is Shows from SetUp; Stills was not kept.
    EXPECT_EQ(model->sourceAccess().records().size(), 1);

    // A shared folder and a new file: both queued, the shared folder stays, the file is shared.
    run(AppModelTestAccess::addDroppedSourcesToQueue(
        *model, {QUrl::fromLocalFile(home.path(u"Shows"_s)), QUrl::fromLocalFile(home.path(u"Loose/Film.mp4"_s))}));
    model->endOperation(false);
    // Five files from Shows and the single Film.mp4.
    EXPECT_EQ(model->statusMessage(), u"Added 6 items to the queue."_s);
    EXPECT_EQ(namesOf(model->queueRows()), (QStringList{u"a.mp3"_s, u"B.mp4"_s, u"Clip.mxf"_s, u"Episode9.mkv"_s,
                                                        u"Episode10.mkv"_s, u"Film.mp4"_s}));
    // Shows was shared before the drop and must not be recorded a second time, so only Film.mp4
    // adds a record.
    ASSERT_EQ(model->sourceAccess().records().size(), 2);
    const QString film = model->sourceAccess().records().at(1).id;
    // A shared file's item id is its source id, known to the application's library now.
    EXPECT_EQ(model->queueRows().constLast().id, film);
    EXPECT_EQ(model->library().resolveFile(film).node.name, u"Film.mp4"_s);
    model->drainSavedState();
    const QList<SavedQueueItem> saved = PlaybackQueuePersistence::load(storedValue(home, AppModel::queueKey).toByteArray());
    ASSERT_EQ(saved.size(), 6);
    EXPECT_EQ(saved.constLast().mediaID, film);
    // A shared file is its own source, so its locator has the source id and no path components.
    EXPECT_EQ(saved.constLast().locator, (MediaLocator{film, {}}));
}

TEST_F(ModelQueueTest, MovingAndRemovingRows)
{
    select({u"Shows"_s});
    run(model->addSelectionToQueue());
    // a.mp3, B.mp4, Clip.mxf, Episode9.mkv, Episode10.mkv as A B C D E.
    const QList<LibraryRow> start = model->queueRows();
    // Writes the queue as letters, each found by the row's index in the starting list: index 0
    // gives A, index 4 gives E. A row that differs from its original in some field has index -1
    // and shows as "@", so unintended changes are caught too.
    const auto order = [&] {
        QString letters;
        for (const LibraryRow& row : model->queueRows())
            letters += QChar(char16_t(u'A' + start.indexOf(row)));
        return letters;
    };
    // A marker in the stored value shows whether an operation saved.
    const auto mark = [&] {
        // Saves still waiting are written out before the marker is set; one finishing later would
        // replace the marker and look like a save by the operation under test.
        model->drainSavedState();
        model->defaults().set(AppModel::queueKey, QByteArray("marker"));
    };
    // Drains first, so that a save the operation has just started is counted. Any value other than
    // the marker means that the queue was written.
    const auto saved = [&] {
        model->drainSavedState();
        return storedValue(home, AppModel::queueKey).toByteArray() != "marker";
    };

    // Act returns the model's answer. moveQueueItem's result is not looked at, so those cases
    // return true themselves and are judged by the order and the save alone.
    struct Move {
        const char* name;
        std::function<bool()> act;
        QString order; // afterwards, from ABCDE
        bool changed;
    };
    // Each case starts from the order left by the one before. Destinations for moveQueueItems are
    // gaps counted before the rows are taken out: in CBADE, rows 0 and 1 to gap 3 land after A,
    // giving ACBDE. Gap 5 is the end of five rows, so rows 0 and 2 of ACBDE give CDEAB, and gap 6
    // is refused.
    const QList<Move> moves = {
        {"one row two down: a swap", [&] { model->moveQueueItem(start[0].id, 2); return true; }, u"CBADE"_s, true},
        {"one row past the end", [&] { model->moveQueueItem(start[0].id, 3); return true; }, u"CBADE"_s, false},
        {"one row before the start", [&] { model->moveQueueItem(start[1].id, -2); return true; }, u"CBADE"_s, false},
        {"an unknown row", [&] { model->moveQueueItem(u"item-x"_s, 1); return true; }, u"CBADE"_s, false},
        {"rows 0 and 1 to 3", [&] { return model->moveQueueItems({0, 1}, 3); }, u"ACBDE"_s, true},
        {"a move that changes nothing", [&] { return model->moveQueueItems({1, 2}, 1); }, u"ACBDE"_s, false},
        {"rows to the end", [&] { return model->moveQueueItems({0, 2}, 5); }, u"CDEAB"_s, true},
        {"a destination past the end", [&] { return model->moveQueueItems({0}, 6); }, u"CDEAB"_s, false},
        {"no rows", [&] { return model->moveQueueItems({}, 0); }, u"CDEAB"_s, false},
        {"ids not queued", [&] { return model->removeQueueItems({u"item-x"_s}); }, u"CDEAB"_s, false},
        {"two rows", [&] { return model->removeQueueItems({start[3].id, start[0].id}); }, u"CEB"_s, true},
    };
    for (const Move& m : moves) {
        SCOPED_TRACE(m.name);
        mark();
        const bool answer = m.act();
        EXPECT_EQ(order(), m.order);
        EXPECT_EQ(saved(), m.changed);
        if (m.changed) {
            QStringList stored;
            for (const SavedQueueItem& item :
                 PlaybackQueuePersistence::load(storedValue(home, AppModel::queueKey).toByteArray()))
                stored.append(item.name);
            EXPECT_EQ(stored, namesOf(model->queueRows()));
        }
        // A change must be answered with true. The answer for a call that changed nothing is left
        // open here.
        EXPECT_TRUE(answer || !m.changed);
    }
    // The removed rows went with the save.
    model->drainSavedState();
    EXPECT_EQ(PlaybackQueuePersistence::load(storedValue(home, AppModel::queueKey).toByteArray()).size(), 3);

    // While an operation runs nothing moves.
    ASSERT_TRUE(model->beginOperation());
    // Each of the three calls would change an idle queue, as the cases above show: row 0 to gap 3
    // would turn CEB into EBC. An unchanged order at the end therefore comes from the running
    // operation.
    EXPECT_FALSE(model->moveQueueItems({0}, 3));
    model->moveQueueItem(start[2].id, 1);
    EXPECT_FALSE(model->removeQueueItems({start[2].id}));
    model->endOperation(false);
    EXPECT_EQ(order(), u"CEB"_s);
}

// Follows the saved queue through a restart in two stages: first the rows are shown from the saved
// entries alone, then restoreLibrary matches them with the files, two of which changed in between.
TEST_F(ModelQueueTest, ASecondModelReadsTheQueueAndMatchesItAgainstTheLibrary)
{
    select({u"Shows"_s});
    run(model->addSelectionToQueue());
    ASSERT_EQ(model->queueRows().size(), 5);
    model->drainSavedState();
    const QList<SavedQueueItem> first = PlaybackQueuePersistence::load(storedValue(home, AppModel::queueKey).toByteArray());
    // The first model is destroyed before the files change and before the second is made, so that
    // it can neither notice the changes nor write to the same home.
    model.reset();

    QFile::remove(home.path(u"Shows/Episode9.mkv"_s));
    {
        // The enclosing block closes the file, which writes out its buffer, before the size is
        // read below.
        QFile grown(home.path(u"Shows/a.mp3"_s));
        ASSERT_TRUE(grown.open(QIODevice::Append));
        grown.write(QByteArray(1000, '\0'));
    }
    const qint64 grownSize = QFileInfo(home.path(u"Shows/a.mp3"_s)).size();

    model = home.makeModel();
    settled(model->sourceAccess().load());
    // The rows must exist after this call, before restoreLibrary has run. Their ids and names can
    // come only from the saved entries, and each row carries the unchecked text.
    model->loadPlaybackPreferences();
    EXPECT_FALSE(model->notice().has_value());
    ASSERT_EQ(model->queueRows().size(), 5);
    for (qsizetype i = 0; i < first.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(model->queueRows()[i].id, first[i].mediaID);
        EXPECT_EQ(model->queueRows()[i].name, first[i].name);
        EXPECT_EQ(model->queueRows()[i].issue, unchecked);
    }

    run(AppModelTestAccess::restoreLibrary(*model));
    const QList<LibraryRow>& rows = model->queueRows();
    ASSERT_EQ(namesOf(rows), (QStringList{u"a.mp3"_s, u"B.mp4"_s, u"Clip.mxf"_s, u"Episode9.mkv"_s, u"Episode10.mkv"_s}));
    for (qsizetype i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        // Index 3 is Episode9.mkv, deleted above. The others lose the unchecked text and have no
        // issue left.
        EXPECT_EQ(rows[i].issue, i == 3 ? std::optional(unavailable) : std::nullopt);
        EXPECT_EQ(rows[i].id, first[i].mediaID);
    }
    // The grown file is saved again with its new size; the missing one keeps its entry.
    EXPECT_EQ(rows[0].size, grownSize);
    model->drainSavedState();
    const QList<SavedQueueItem> stored = PlaybackQueuePersistence::load(storedValue(home, AppModel::queueKey).toByteArray());
    ASSERT_EQ(stored.size(), 5);
    EXPECT_EQ(stored[0].size, grownSize);
    // The whole entry is compared, so a file that cannot be found must not lose its saved size or
    // locator, and can be matched again later.
    EXPECT_EQ(stored[3], first[3]);
}

TEST_F(ModelQueueTest, AnUnreadableStoredQueueStaysUntilTheFirstAdd)
{
    // The SetUp model goes first, so that it cannot write its own preferences over the ones
    // prepared here.
    model.reset();
    // JSON cut off inside an entry. The subtitle records fail in another way: they are stored as a
    // string where data is expected.
    const QByteArray damaged = "{\"version\":1,\"items\":[{\"mediaID\":";
    home.writePreferences({{u"PlaybackQueue"_s, u"<data>"_s + QString::fromLatin1(damaged.toBase64()) + u"</data>"_s},
                           {u"SubtitlePreferenceRecords"_s, u"<string>not data</string>"_s}});
    model = home.makeModel();
    settled(model->sourceAccess().load());
    model->loadPlaybackPreferences();
    // Both unreadable: the subtitle sentence is the one left.
    EXPECT_EQ(model->notice(), u"Some saved subtitle choices could not be read. Their saved data has been kept unchanged."_s);
    EXPECT_TRUE(model->queueRows().isEmpty());

    // Matching, removing from the empty queue and saving it write nothing.
    run(AppModelTestAccess::restoreLibrary(*model));
    EXPECT_FALSE(model->removeQueueItems({u"item-x"_s}));
    // Saving is asked for explicitly while the queue is empty. Writing an empty list at this point
    // would destroy the damaged bytes, which must stay byte for byte.
    model->saveQueue();
    model->drainSavedState();
    EXPECT_EQ(storedValue(home, AppModel::queueKey).toByteArray(), damaged);

    // The first add writes a new queue.
    select({u"B.mp4"_s}, folder(shows, {}, u"Shows"_s));
    run(model->addSelectionToQueue());
    model->drainSavedState();
    const QList<SavedQueueItem> stored = PlaybackQueuePersistence::load(storedValue(home, AppModel::queueKey).toByteArray());
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].locator, (MediaLocator{shows, {u"B.mp4"_s}}));
}

TEST_F(ModelQueueTest, RemovingASourceDropsItsRowsAndAQueuedSharedFileIsChosenAgain)
{
    makeMediaFixture(MediaFixture::mp4IndexAtFront, home.path(u"Loose/Film.mp4"_s));
    makeMediaFixture(MediaFixture::mp4IndexAtFront, home.path(u"Other/x.mp4"_s));
    // A shared file and a shared folder besides Shows make three sources, so removing one can be
    // checked against both kinds that stay.
    const QString film = share(u"Loose/Film.mp4"_s);
    const QString other = share(u"Other"_s);
    // Rows of the three sources, interleaved: B.mp4, Film.mp4, a.mp3, x.mp4.
    select({u"B.mp4"_s}, folder(shows, {}, u"Shows"_s));
    run(model->addSelectionToQueue());
    // Film.mp4 is selected at the top level, where a shared file has its own row; the other files
    // are selected inside their folders.
    select({u"Film.mp4"_s});
    run(model->addSelectionToQueue());
    select({u"a.mp3"_s}, folder(shows, {}, u"Shows"_s));
    run(model->addSelectionToQueue());
    select({u"x.mp4"_s}, folder(other, {}, u"Other"_s));
    run(model->addSelectionToQueue());
    ASSERT_EQ(namesOf(model->queueRows()), (QStringList{u"B.mp4"_s, u"Film.mp4"_s, u"a.mp3"_s, u"x.mp4"_s}));

    // The removed source's rows go; the others keep their order, and the queue is saved so.
    run(model->removeSources({shows}));
    EXPECT_EQ(model->statusMessage(), u"Removed from your library. Original files are unchanged."_s);
    EXPECT_EQ(namesOf(model->queueRows()), (QStringList{u"Film.mp4"_s, u"x.mp4"_s}));
    model->drainSavedState();
    const QList<SavedQueueItem> stored = PlaybackQueuePersistence::load(storedValue(home, AppModel::queueKey).toByteArray());
    ASSERT_EQ(stored.size(), 2);
    EXPECT_EQ(stored.at(0).locator, (MediaLocator{film, {}}));
    EXPECT_EQ(stored.at(1).locator, (MediaLocator{other, {u"x.mp4"_s}}));

    // A queued shared single file that went: locating it chooses its source again, under
    // the same id, and the row is available in its place.
    // The new file is made first, so it cannot take over the old file's inode.
    makeMediaFixture(MediaFixture::mp4IndexAtFront, home.path(u"Loose/Film moved.mp4"_s));
    ASSERT_TRUE(QFile::remove(home.path(u"Loose/Film.mp4"_s)));
    // Matching the library again marks the row as unavailable, which it has to be: locateQueueFile
    // does not open a panel for a row without an issue.
    run(AppModelTestAccess::restoreLibrary(*model));
    ASSERT_TRUE(model->queueRows().at(0).issue.has_value());
    QList<AppModel::OpenPanelSettings> asked;
    // Stands in for the file dialog by recording the settings and answering at once. It captures
    // local variables by reference, so the handler must not be called after the test body has
    // ended.
    model->openPanelHandler = [&](AppModel::OpenPanelSettings settings) -> QCoro::Task<QList<QUrl>> {
        asked.append(settings);
        co_return QList{QUrl::fromLocalFile(home.path(u"Loose/Film moved.mp4"_s))};
    };
    run(model->locateQueueFile(model->queueRows().at(0)));
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked.at(0).message, u"Choose \u201CFilm.mp4\u201D to restore access."_s);
    EXPECT_FALSE(asked.at(0).folders);
    EXPECT_FALSE(model->isBusy());
    ASSERT_EQ(model->queueRows().size(), 2);
    // The id is still that of the old source although the file has another name, so the source was
    // pointed at the new file and not replaced by a second one.
    EXPECT_EQ(model->queueRows().at(0).id, film);
    EXPECT_FALSE(model->queueRows().at(0).issue.has_value());
    EXPECT_EQ(model->queueRows().at(0).name, u"Film moved.mp4"_s);
}

// A queued file moved away is unavailable; put back where it was, its row is ready again by
// itself, in a shared folder and as a shared file of its own.
TEST_F(ModelQueueTest, AQueuedFileMovedAwayAndBackIsReadyAgainWithoutARefresh)
{
    makeMediaFixture(MediaFixture::mp4IndexAtFront, home.path(u"Single.mp4"_s));
    share(u"Single.mp4"_s);
    select({u"Shows"_s, u"Single.mp4"_s});
    run(model->addSelectionToQueue());
    const QStringList queued = namesOf(model->queueRows());
    // Positions are looked up by name, so the test does not depend on where the shared file is
    // placed among the files of Shows.
    const qsizetype b = queued.indexOf(u"B.mp4"_s);
    const qsizetype single = queued.indexOf(u"Single.mp4"_s);
    ASSERT_GE(b, 0);
    ASSERT_GE(single, 0);
    // Lies outside both sources, so a file moved there is gone from the library while it remains
    // the same file for the move back.
    home.folder().mkdir(u"Aside"_s);

    struct Case {
        const char* name;
        QString file;
        qsizetype row;
    };
    for (const Case& c : {Case{"in a shared folder", u"Shows/B.mp4"_s, b}, Case{"a shared file", u"Single.mp4"_s, single}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(QFile::rename(home.path(c.file), home.path(u"Aside/moved.mp4"_s)));
        // This refresh makes the model notice the loss. None follows the move back, where the
        // model has to notice by itself.
        run(model->refreshLibrary());
        ASSERT_TRUE(model->queueRows().at(c.row).issue.has_value());
        ASSERT_TRUE(QFile::rename(home.path(u"Aside/moved.mp4"_s), home.path(c.file)));
        // Waits for the model to be idle as well as for the row, so that the next case does not
        // start its refresh in the middle of running work.
        EXPECT_TRUE(waitUntil([&] { return !model->queueRows().at(c.row).issue && !model->isBusy(); }))
            << model->queueRows().at(c.row).issue.value_or(QString()).toStdString();
        for (const LibraryRow& row : model->queueRows())
            EXPECT_FALSE(row.issue.has_value()) << row.name.toStdString();
    }
}

TEST_F(ModelQueueTest, LocatingAMissingFileKeepsItsQueuePosition)
{
    // Six queued files that then go, behind the five that stay.
    for (int i = 1; i <= 6; ++i)
        makeMediaFixture(MediaFixture::mp4IndexAtFront, home.path(u"Shows/Lost %1.mp4"_s.arg(i)));
    select({u"Shows"_s});
    run(model->addSelectionToQueue());
    ASSERT_EQ(model->queueRows().size(), 11);
    for (int i = 1; i <= 6; ++i)
        QFile::remove(home.path(u"Shows/Lost %1.mp4"_s.arg(i)));
    // Made after the add, so it lies in a shared folder without being queued and can be chosen
    // later.
    makeMediaFixture(MediaFixture::mp4IndexAtFront, home.path(u"Shows/Found.mp4"_s));
    home.folder().symlink(home.path(u"Shows/B.mp4"_s), u"Shows/Link.mp4"_s);
    home.folder().symlink(home.path(u"Shows"_s), u"Shows Link"_s);
    makeMediaFixture(MediaFixture::mp4IndexAtFront, home.path(u"Loose/New.mp4"_s));
    home.folder().write(u"Loose/notes.txt"_s, "x");
    // "Café" composed is shared; a decomposed "Café" beside it holds a file.
    const QString composed = u"Caf\u00E9"_s;
    // Both names look the same but differ in their characters: U+00E9 is one character, e with
    // U+0301 is two. They are two folders on disk, and treating them as equal would assign the
    // file to the wrong source.
    const QString decomposed = u"Cafe\u0301"_s;
    home.folder().mkdir(composed);
    makeMediaFixture(MediaFixture::mp4IndexAtFront, home.path(decomposed + u"/x.mp4"_s));
    // Extras lies inside Shows, so Bonus.mp4 is now reachable from two sources.
    const QString extras = share(u"Shows/Extras"_s);
    share(composed);
    ASSERT_EQ(model->sourceAccess().records().size(), 3);
    for (qsizetype i = 5; i < 11; ++i)
        ASSERT_EQ(model->queueRows().at(i).issue, unavailable) << i;

    QList<AppModel::OpenPanelSettings> asked;
    // Set anew for each case and called only when the panel opens, so a case can also change files
    // or the queue at that moment.
    std::function<QList<QUrl>()> answer;
    model->openPanelHandler = [&](AppModel::OpenPanelSettings settings) -> QCoro::Task<QList<QUrl>> {
        asked.append(settings);
        co_return answer();
    };
    const auto at = [&](const QString& relative) { return [url = QUrl::fromLocalFile(home.path(relative))] { return QList{url}; }; };
    const auto located = [](const QString& name) { return u"Located "_s + name + u". Its queue position was preserved."_s; };
    // A function, since the id exists only once the file has been located; the newest source is
    // the last record.
    const auto newSource = [&] { return model->sourceAccess().records().constLast().id; };

    // One call of locateQueueFile for the row at index. When located is set, the row must equal
    // its result and the others keep their places; without it the queue must not be changed by the
    // call. Located is a function because new ids are not known when the list is built.
    struct Case {
        const char* name;
        int index;
        std::function<QList<QUrl>()> answer;
        bool panel;
        std::optional<QString> notice;
        QString status;                      // "" : unchanged
        std::function<LibraryRow()> located; // the row afterwards; none: unchanged
        int newSources = 0;
        std::function<void()> arrange = [] {};
        std::function<void()> after = [] {};
    };
    // The cases share one queue, where Lost 1 to Lost 6 begin at indexes 5 to 10. A located row is
    // no longer unavailable, so later cases move on to the next index; refused choices leave index
    // 9 free to be used again.
    const QList<Case> cases = {
        {"a row that is not missing", 1, at(u"Shows/Found.mp4"_s), false, std::nullopt, {}, {}},
        {"while an operation runs", 5, at(u"Shows/Found.mp4"_s), false, std::nullopt, {}, {}, 0,
         [&] { ASSERT_TRUE(model->beginOperation()); }, [&] { model->endOperation(false); }},
        {"a cancelled panel", 5, [] { return QList<QUrl>(); }, true, std::nullopt, {}, {}},
        {"nested roots: the subfolder's root", 5, at(u"Shows/Extras/Bonus.mp4"_s), true, std::nullopt,
         located(u"Bonus.mp4"_s),
         [&] {
             // The file lies under both Shows and Extras; the expected id is built on Extras, the
             // deeper of the two.
             return LibraryRow{MediaLibrary::itemID(extras, {u"Bonus.mp4"_s}), extras, u"Bonus.mp4"_s, false,
                               u"video/mp4"_s, QFileInfo(home.path(u"Shows/Extras/Bonus.mp4"_s)).size(), std::nullopt};
         }},
        {"a file already queued", 6, at(u"Shows/B.mp4"_s), true, u"This file already has a position in the queue."_s,
         {}, {}},
        {"through a linked folder", 6, at(u"Shows Link/Found.mp4"_s), true, std::nullopt, located(u"Found.mp4"_s),
         [&] {
             // Picked through the link "Shows Link", but expected under Shows with its real path,
             // and without a new source.
             return LibraryRow{MediaLibrary::itemID(shows, {u"Found.mp4"_s}), shows, u"Found.mp4"_s, false,
                               u"video/mp4"_s, QFileInfo(home.path(u"Shows/Found.mp4"_s)).size(), std::nullopt};
         }},
        {"a decomposed folder is not the composed root", 7, at(decomposed + u"/x.mp4"_s), true, std::nullopt,
         located(u"x.mp4"_s),
         [&] {
             return LibraryRow{newSource(), newSource(), u"x.mp4"_s, false, u"video/mp4"_s,
                               QFileInfo(home.path(decomposed + u"/x.mp4"_s)).size(), std::nullopt};
         },
         1},
        {"a file outside every root", 8, at(u"Loose/New.mp4"_s), true, std::nullopt, located(u"New.mp4"_s),
         [&] {
             return LibraryRow{newSource(), newSource(), u"New.mp4"_s, false, u"video/mp4"_s,
                               QFileInfo(home.path(u"Loose/New.mp4"_s)).size(), std::nullopt};
         },
         1},
        {"a file that is not media", 9, at(u"Loose/notes.txt"_s), true,
         sentence(MediaLibraryError::unsupportedMedia), {}, {}},
        {"a linked file inside a root", 9, at(u"Shows/Link.mp4"_s), true, sentence(MediaLibraryError::unavailable),
         {}, {}},
        {"an entry removed while the panel is open", 9,
         [&] {
             // Removal is refused during an operation, yet this one takes effect, so no operation
             // is held while the panel is open. The queue shrinks from 11 to 10 rows, Lost 6 moves
             // up to index 9, and the chosen file must not land on it.
             model->removeQueueItems({model->queueRows().at(9).id});
             return QList{QUrl::fromLocalFile(home.path(u"Shows/Found.mp4"_s))};
         },
         true, std::nullopt, {}, {}},
        {"another computer's file", 9,
         [&] { return QList{QUrl(u"file://server.local"_s + home.path(u"Shows/Found.mp4"_s))}; }, true,
         sentence(MediaLibraryError::invalidArguments), {}, {}},
        // As a file manager may give it: "file://localhost/...", the path on this computer.
        {"the very file the entry named", 9,
         [&] {
             // Index 9 is now Lost 6, after the removal two cases earlier. Its file is made again
             // under the same path, so the row gets back the id it had and must not be refused as
             // a duplicate of itself.
             makeMediaFixture(MediaFixture::mp4IndexAtFront, home.path(u"Shows/Lost 6.mp4"_s));
             return QList{QUrl(u"file://localhost"_s + home.path(u"Shows/Lost 6.mp4"_s))};
         },
         true, std::nullopt, located(u"Lost 6.mp4"_s),
         [&] {
             return LibraryRow{MediaLibrary::itemID(shows, {u"Lost 6.mp4"_s}), shows, u"Lost 6.mp4"_s, false,
                               u"video/mp4"_s, QFileInfo(home.path(u"Shows/Lost 6.mp4"_s)).size(), std::nullopt};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The list is kept as a value to compare with, since the call may change the model's own
        // rows.
        const QList<LibraryRow> before = model->queueRows();
        const QByteArray storeBefore = storeFile(u"SourceBookmarks.json"_s);
        const qsizetype sourcesBefore = model->sourceAccess().records().size();
        const qsizetype askedBefore = asked.size();
        answer = c.answer;
        model->setNotice(std::nullopt);
        model->setStatusMessage(u"before"_s);
        // Runs last before the call, so that an operation begun here does not get in the way of
        // the preparation; after ends it again before anything is checked.
        c.arrange();
        run(model->locateQueueFile(before.at(c.index)));
        c.after();
        EXPECT_EQ(asked.size() - askedBefore, c.panel ? 1 : 0);
        EXPECT_EQ(model->notice(), c.notice);
        EXPECT_EQ(model->statusMessage(), c.status.isEmpty() ? u"before"_s : c.status);
        EXPECT_EQ(model->sourceAccess().records().size(), sourcesBefore + c.newSources);
        // A refused or cancelled choice must leave no trace in the stored sources, not even a
        // rewrite with other bytes.
        if (c.newSources == 0)
            EXPECT_EQ(storeFile(u"SourceBookmarks.json"_s), storeBefore);
        EXPECT_FALSE(model->isBusy());
        if (c.located) {
            ASSERT_EQ(model->queueRows().size(), before.size());
            EXPECT_EQ(model->queueRows().at(c.index), c.located());
            model->drainSavedState();
            const QList<SavedQueueItem> saved =
                PlaybackQueuePersistence::load(storedValue(home, AppModel::queueKey).toByteArray());
            ASSERT_EQ(saved.size(), before.size());
            EXPECT_EQ(saved.at(c.index).mediaID, c.located().id);
            // Checks that the library knows the new id and that the saved entry points to the same
            // place, as the next start finds the file by that locator.
            EXPECT_EQ(saved.at(c.index).locator, model->library().locator(c.located().id));
            for (qsizetype i = 0; i < before.size(); ++i) {
                if (i != c.index)
                    EXPECT_EQ(model->queueRows().at(i).id, before.at(i).id) << i;
            }
        } else if (c.index < model->queueRows().size() && model->queueRows().size() == before.size()) {
            // Skipped for the entry removed while the panel was open, because the queue then has a
            // different length.
            EXPECT_EQ(model->queueRows().at(c.index), before.at(c.index));
        }
    }
    // The first recorded panel belongs to the cancelled case for Lost 1, as the two cases before
    // it must not open one.
    EXPECT_EQ(asked.value(0), (AppModel::OpenPanelSettings{u"Locate \u201CLost 1.mp4\u201D"_s, u"Use This File"_s,
                                                           u"Choose the file for this queue position. A file outside "
                                                           "your shared folders will be added to the library."_s,
                                                           false, false}));
    // The saved queue holds the new locators in the entries' places.
    model->drainSavedState();
    const QList<SavedQueueItem> stored = PlaybackQueuePersistence::load(storedValue(home, AppModel::queueKey).toByteArray());
    // Eleven rows less the one removed while its panel was open.
    ASSERT_EQ(stored.size(), 10);
    EXPECT_EQ(stored.at(5).locator, (MediaLocator{extras, {u"Bonus.mp4"_s}}));
    EXPECT_EQ(stored.at(6).locator, (MediaLocator{shows, {u"Found.mp4"_s}}));
    // New.mp4 became a source of its own, so its media id and source id are the same and the path
    // is empty.
    EXPECT_EQ(stored.at(8).locator, (MediaLocator{stored.at(8).mediaID, {}}));
}

} // namespace
} // namespace test
} // namespace corvane
