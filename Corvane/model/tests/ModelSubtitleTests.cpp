// The selected video's details and subtitles on real folders, with the library not shared:
// the details load (its token, its file access), opening a row's source with its companion
// folder, the saved companion-folder map, and attaching, choosing, restoring and removing
// subtitle files.

#include "Corvane/model/tests/ModelTesting.h"
#include "Corvane/model/tests/SavedSubtitles.h"

#include "Corvane/library/MediaLibrary.h"
#include "Corvane/library/SourceAccess.h"
#include "Corvane/model/CompanionFolderStorage.h"
#include "Corvane/model/ModelError.h"

#include "tests/support/QtPrinting.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QUuid>

#include <gtest/gtest.h>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

const QString attachedNotShared = u"Subtitle attached. Its choice is saved for the next time you share."_s;
const QString refusedSubtitle = u"Choose a readable SRT or VTT subtitle file smaller than 16 MB."_s;
const QString noLongerShared = u"This item is no longer shared."_s;
const QString unavailable = u"A saved subtitle is unavailable. Attach it again if its drive or location changed."_s;
const QString companionNeedsAccess =
    u"Nearby subtitles or artwork need access. Select the movie and choose Allow Subtitles and Artwork."_s;
const QString choiceNotSaved = u"The subtitle choice could not be saved. Select it again after restoring source access."_s;

template <typename T>
T settled(QFuture<T> future)
{
    EXPECT_TRUE(waitUntil([&] { return future.isFinished(); }));
    if constexpr (!std::is_void_v<T>)
        return future.result();
}

class ModelSubtitleTest : public ::testing::Test {
protected:
    void SetUp() override { model = makeModel(); }

    // A model as start-up leaves it: the stores and the saved values read.
    std::unique_ptr<AppModel> makeModel()
    {
        std::unique_ptr<AppModel> made = home.makeModel();
        run(made->loadBookmarkFiles());
        made->loadPlaybackPreferences();
        made->loadCompanionFolders();
        return made;
    }

    // A saved folder source "Movies" with these files, the browser inside it.
    void shareMovies(const QStringList& files)
    {
        for (const QString& name : files)
            home.folder().write(u"Movies/"_s + name, "x");
        const QList<SourceBookmark> added =
            settled(model->sourceAccess().add({QUrl::fromLocalFile(home.folder().filePath(u"Movies"_s))}, false));
        ASSERT_EQ(added.size(), 1);
        sourceID = added.constFirst().id;
        showMovies();
    }
    void showMovies()
    {
        run(AppModelTestAccess::restoreLibrary(*model));
        model->setFolders({FolderLocation{sourceID, sourceID, u"Movies"_s}});
        run(AppModelTestAccess::loadRows(*model));
        settle();
    }
    QString idOf(const QString& name) const { return MediaLibrary::itemID(sourceID, {name}); }
    // Selects the file and lets the selection's own refresh finish.
    void select(const QString& name)
    {
        model->setSelectedIDs({idOf(name)});
        settle();
    }
    void settle()
    {
        spin(30ms);
        EXPECT_TRUE(waitUntil([&] { return !model->isBusy(); }));
        spin(30ms);
    }
    // A subtitle file outside every shared folder.
    QUrl subtitleFile(const QString& name, qint64 bytes = 0)
    {
        const QString path = home.folder().write(u"Elsewhere/"_s + name, "1\n00:00:01,000 --> 00:00:02,000\nHello\n");
        if (bytes > 0) {
            QFile file(path);
            EXPECT_TRUE(file.resize(bytes));
        }
        return QUrl::fromLocalFile(path);
    }
    void attach(const QUrl& url)
    {
        run(model->attachSubtitle(url));
        settle();
    }
    bool active(SourceAccess& store, const QString& id) { return settled(store.isActive(id)); }
    // The Movies source's access, held as the library holds it: a descriptor on the folder,
    // which a release of the model's source access closes.
    void holdMovies()
    {
        settled(model->sourceAccess().activate(sourceID));
        ASSERT_TRUE(holdsOpen(home.folder().filePath(u"Movies"_s)));
    }
    bool holdsMovies() const { return holdsOpen(home.folder().filePath(u"Movies"_s)); }
    // The JSON object of a saved data value, once every value handed to the writer is written.
    QByteArray savedValue(const QString& key) const
    {
        model->drainSavedState();
        vossik::UserDefaults defaults = model->defaults();
        return defaults.object(key).toByteArray();
    }
    QStringList subtitleIDs(const QString& mediaID) const
    {
        QStringList ids;
        for (const MediaSubtitle& s : model->library().subtitles(mediaID))
            ids.append(s.id);
        return ids;
    }
    LibraryRow rowOf(const QString& name) const
    {
        for (const LibraryRow& row : model->rows()) {
            if (row.name == name)
                return row;
        }
        ADD_FAILURE() << name.toStdString();
        return {};
    }

    ModelHome home;
    std::unique_ptr<AppModel> model;
    QString sourceID;
};

// ---- Selection details ---------------------------------------------------------------------------

TEST_F(ModelSubtitleTest, ALocalLoadOpensAndReleasesAccessAndResetsAChoiceNoLongerListed)
{
    shareMovies({u"A.mp4"_s, u"A.en.srt"_s, u"B.mp4"_s});
    AppModelTestAccess::subtitlePreferences(*model).insert(idOf(u"A.mp4"_s), u"gone"_s);
    ASSERT_NO_FATAL_FAILURE(holdMovies());

    QSignalSpy chosen(model.get(), &AppModel::selectedSubtitleIDChanged);
    select(u"A.mp4"_s);
    ASSERT_EQ(model->selectedSubtitles().size(), 1);
    EXPECT_TRUE(model->selectedSubtitles()[0].isAutomatic);
    EXPECT_EQ(model->selectedSubtitleID(), QString());
    // Never published as chosen while it is not listed.
    for (int i = 0; i < chosen.count(); ++i)
        EXPECT_EQ(model->selectedSubtitleID(), QString());
    EXPECT_EQ(model->selectedReadiness(), std::nullopt);
    EXPECT_FALSE(holdsMovies());
    EXPECT_FALSE(active(model->sourceAccess(), sourceID));
    EXPECT_FALSE(model->isBusy());

    // A folder, or several rows: nothing is loaded and nothing cleared.
    model->setSelectedIDs({idOf(u"A.mp4"_s), idOf(u"B.mp4"_s)});
    ASSERT_NO_FATAL_FAILURE(holdMovies());
    run(AppModelTestAccess::updateSelectionDetails(*model, false, true));
    EXPECT_TRUE(holdsMovies());
}

TEST_F(ModelSubtitleTest, AStaleLoadIsNeverPublishedAndTheNewSelectionLoadsAfterIt)
{
    shareMovies({u"A.mp4"_s, u"A.srt"_s, u"B.mp4"_s, u"B.srt"_s});
    model->setSelectedIDs({idOf(u"A.mp4"_s)});
    // The selection's own refresh is held behind the block, holding the gate.
    std::optional<QueueBlock> block(std::in_place, *model);
    ASSERT_TRUE(waitUntil([&] { return model->isBusy(); }));

    QStringList published; // the videos whose lists were published
    QObject::connect(model.get(), &AppModel::selectedSubtitlesChanged, [&] {
        for (const MediaSubtitle& s : model->selectedSubtitles())
            published.append(s.mediaID);
    });
    model->setSelectedIDs({idOf(u"B.mp4"_s)});
    block.reset();
    ASSERT_TRUE(waitUntil([&] { return model->selectedSubtitles().size() == 1; }));
    settle();
    EXPECT_FALSE(published.contains(idOf(u"A.mp4"_s)));
    EXPECT_EQ(model->selectedSubtitles()[0].mediaID, idOf(u"B.mp4"_s));
    EXPECT_FALSE(active(model->sourceAccess(), sourceID));
}

TEST_F(ModelSubtitleTest, AServerForMirroringAloneLoadsOnlyWhatTheUserAsks)
{
    shareMovies({u"A.mp4"_s, u"A.srt"_s});
    model->setMirrorActive(true);
    select(u"A.mp4"_s);
    EXPECT_TRUE(model->selectedSubtitles().isEmpty());
    ASSERT_NO_FATAL_FAILURE(holdMovies());
    run(AppModelTestAccess::updateSelectionDetails(*model, false, false));
    EXPECT_TRUE(model->selectedSubtitles().isEmpty());
    EXPECT_TRUE(holdsMovies()) << "nothing loaded, nothing released";

    run(AppModelTestAccess::updateSelectionDetails(*model, false, true));
    EXPECT_EQ(model->selectedSubtitles().size(), 1);
    EXPECT_FALSE(holdsMovies());
    EXPECT_FALSE(model->isBusy());
    model->setMirrorActive(false);
}

// ---- Activation and companion folders ------------------------------------------------------------

TEST_F(ModelSubtitleTest, ASourceThatCannotBeOpenedFailsTheActivation)
{
    shareMovies({u"A.mp4"_s});
    const LibraryRow row = rowOf(u"A.mp4"_s);
    ASSERT_TRUE(QDir(home.folder().filePath(u"Movies"_s)).removeRecursively());
    EXPECT_ANY_THROW(run(model->activateMediaAccess(row)));
    // The store has published the source's problem.
    EXPECT_TRUE(model->sourceAccess().issues().contains(sourceID));
}

TEST_F(ModelSubtitleTest, CompanionFoldersOpenWithTheirMovieAndTheSharedBookmarkGoesWithTheLast)
{
    home.folder().write(u"Lone/One.mp4"_s, "x");
    home.folder().write(u"Lone/Two.mp4"_s, "x");
    home.folder().write(u"Lone/One.srt"_s, "1\n00:00:01,000 --> 00:00:02,000\nHi\n");
    home.folder().mkdir(u"Other"_s);
    const QList<SourceBookmark> movies = settled(model->sourceAccess().add(
        {QUrl::fromLocalFile(home.folder().filePath(u"Lone/One.mp4"_s)), QUrl::fromLocalFile(home.folder().filePath(u"Lone/Two.mp4"_s))},
        false));
    ASSERT_EQ(movies.size(), 2);
    const QString one = movies[0].id;
    const QString two = movies[1].id;
    const SourceBookmark folder = settled(model->companionAccess().addOrReuse(QUrl::fromLocalFile(home.folder().filePath(u"Lone"_s))));
    model->saveCompanionFolders({{one, folder.id}, {two, folder.id}});
    const LibraryRow row{one, one, u"One.mp4"_s, false, u"video/mp4"_s, std::nullopt, std::nullopt};

    // The movie itself closed: the folder stays closed, without a word.
    model->setStatusMessage(u"before"_s);
    run(model->restoreCompanionFolder(one));
    EXPECT_FALSE(active(model->companionAccess(), folder.id));
    EXPECT_EQ(model->statusMessage(), u"before"_s);

    // Opened with the movie: the sidecar beside it is listed.
    run(model->activateMediaAccess(row));
    EXPECT_TRUE(active(model->companionAccess(), folder.id));
    EXPECT_EQ(model->library().subtitles(one).size(), 1);
    EXPECT_EQ(model->statusMessage(), u"before"_s);

    // Taken out of use for one movie: the other still uses the bookmark.
    run(model->invalidateCompanionFolder(one));
    EXPECT_TRUE(active(model->companionAccess(), folder.id));
    EXPECT_TRUE(model->library().subtitles(one).isEmpty());
    EXPECT_EQ(model->companionFolderIDs().size(), 2);

    // Removed: the bookmark stays until the last movie naming it goes.
    run(model->removeCompanionFolder(one));
    EXPECT_EQ(model->companionFolderIDs(), (QMap<QString, QString>{{two, folder.id}}));
    EXPECT_EQ(model->companionAccess().records().size(), 1);
    run(model->removeCompanionFolder(two));
    EXPECT_TRUE(model->companionFolderIDs().isEmpty());
    EXPECT_TRUE(model->companionAccess().records().isEmpty());
    EXPECT_EQ(QJsonDocument::fromJson(savedValue(AppModel::companionFoldersKey)).object(), QJsonObject());

    // A folder that is not the movie's: the status text, the entry and the bookmark kept.
    const SourceBookmark other = settled(model->companionAccess().addOrReuse(QUrl::fromLocalFile(home.folder().filePath(u"Other"_s))));
    model->saveCompanionFolders({{one, other.id}});
    run(model->restoreCompanionFolders());
    EXPECT_EQ(model->statusMessage(), companionNeedsAccess);
    EXPECT_EQ(model->companionFolderIDs(), (QMap<QString, QString>{{one, other.id}}));
    EXPECT_EQ(model->companionAccess().records().size(), 1);
    EXPECT_EQ(model->notice(), std::nullopt);
}

TEST_F(ModelSubtitleTest, CompanionFoldersAreRestoredOneAtATimeInTheOrderOfTheirMovies)
{
    // Four single movies, each with its own companion folder that has gone since: the store
    // reports each folder's problem as the restore meets it.
    QMap<QString, QString> map;
    for (const QString& name : {u"D"_s, u"B"_s, u"A"_s, u"C"_s}) {
        home.folder().write(name + u"/Movie.mp4"_s, "x");
        const QList<SourceBookmark> movie = settled(
            model->sourceAccess().add({QUrl::fromLocalFile(home.folder().filePath(name + u"/Movie.mp4"_s))}, false));
        ASSERT_EQ(movie.size(), 1);
        settled(model->sourceAccess().activate(movie[0].id));
        const QString beside = home.folder().mkdir(name + u"/Beside"_s);
        const SourceBookmark folder = settled(model->companionAccess().addOrReuse(QUrl::fromLocalFile(beside)));
        ASSERT_TRUE(QDir(beside).removeRecursively());
        map.insert(movie[0].id, folder.id);
    }
    model->saveCompanionFolders(map);
    QStringList met;
    QObject::connect(&model->companionAccess(), &SourceAccess::issuesChanged, [&] {
        for (const QString& id : model->companionAccess().issues().keys())
            if (!met.contains(id))
                met.append(id);
    });
    run(model->restoreCompanionFolders());
    EXPECT_EQ(met, map.values()) << "the bookmarks in the ascending order of their movies' ids";
    EXPECT_EQ(model->statusMessage(), companionNeedsAccess);
    EXPECT_EQ(model->companionFolderIDs(), map);
}

TEST(CompanionFolderStorageTest, WhatIsReadAndWhatIsRefused)
{
    const auto object = [](int members, const QString& value = u"bookmark"_s) {
        QJsonObject json;
        for (int i = 0; i < members; ++i)
            json.insert(u"movie-%1"_s.arg(i), value);
        return QJsonDocument(json).toJson(QJsonDocument::Compact);
    };
    const QString threeByte = QString(43, QChar(0x20AC)); // 129 bytes in 43 characters
    struct Case {
        const char* what;
        std::optional<QByteArray> data;
        bool readable;
    };
    QByteArray padded = object(1);
    padded.insert(1, QByteArray(128000 - padded.size(), ' '));
    QByteArray over = padded;
    over.insert(1, ' ');
    const QList<Case> cases = {
        {"nothing stored", std::nullopt, true},
        {"256 members", object(256), true},
        {"257 members", object(257), false},
        {"a 128-byte value", object(1, QString(128, u'b')), true},
        {"a value of 129 bytes in 43 characters", object(1, threeByte), false},
        {"an empty value", object(1, QString()), false},
        {"a value with a slash", object(3, u"a/b"_s), false},
        {"a number value", "{\"movie\":1}", false},
        {"an array", "[]", false},
        {"128,000 bytes", padded, true},
        {"128,001 bytes", over, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.readable)
            EXPECT_NO_THROW(CompanionFolderStorage::load(c.data));
        else
            EXPECT_ANY_THROW(CompanionFolderStorage::load(c.data));
    }
    EXPECT_ANY_THROW(CompanionFolderStorage::validate({{QString(129, u'k'), u"b"_s}}));
    EXPECT_ANY_THROW(CompanionFolderStorage::validate({{u"k/"_s, u"b"_s}}));
}

TEST_F(ModelSubtitleTest, AnUnreadableSavedMapIsKeptAndNeverWrittenOver)
{
    home.writePreferences({{u"CompanionFolders"_s, u"<string>not data</string>"_s}});
    model = makeModel();
    EXPECT_EQ(model->notice(),
              u"Saved access to nearby subtitles and artwork could not be read. Its saved data has been kept unchanged."_s);
    EXPECT_TRUE(model->companionFolderIDs().isEmpty());
    EXPECT_ANY_THROW(model->saveCompanionFolders({{u"movie"_s, u"bookmark"_s}}));
    EXPECT_TRUE(model->companionFolderIDs().isEmpty());
    EXPECT_EQ(model->defaults().object(AppModel::companionFoldersKey).toString(), u"not data"_s);

    // A readable map: a refused save leaves it exactly as it was.
    home.writePreferences({});
    model = makeModel();
    EXPECT_NO_THROW(model->saveCompanionFolders({{u"movie"_s, u"bookmark"_s}}));
    EXPECT_ANY_THROW(model->saveCompanionFolders({{u"movie"_s, u"a/b"_s}}));
    EXPECT_EQ(model->companionFolderIDs(), (QMap<QString, QString>{{u"movie"_s, u"bookmark"_s}}));
}

// ---- Attaching -----------------------------------------------------------------------------------

TEST_F(ModelSubtitleTest, AttachingThroughThePanelSavesOneEntryPerFileAndReleasesAccess)
{
    shareMovies({u"A.mp4"_s, u"B.mp4"_s});
    select(u"A.mp4"_s);
    const QUrl first = subtitleFile(u"First.srt"_s);
    const QUrl second = subtitleFile(u"Second.VTT"_s);

    QList<AppModel::OpenPanelSettings> asked;
    QList<QUrl> answer;
    bool busyMeanwhile = false;
    model->openPanelHandler = [&](AppModel::OpenPanelSettings settings) -> QCoro::Task<QList<QUrl>> {
        asked.append(settings);
        busyMeanwhile |= model->isBusy();
        co_return answer;
    };
    // Cancelled: nothing, and the model never became busy.
    QSignalSpy busy(model.get(), &AppModel::isBusyChanged);
    run(model->attachSubtitle());
    EXPECT_EQ(busy.count(), 0);
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0], (AppModel::OpenPanelSettings{u"Attach a Subtitle"_s, u"Attach"_s,
                                                       u"Choose an SRT or VTT file for \u201CA.mp4\u201D."_s, false, false,
                                                       {u"srt"_s, u"vtt"_s}}));

    for (const QUrl& file : {first, second, first}) {
        answer = {file};
        model->setStatusMessage(u"before"_s);
        run(model->attachSubtitle());
        settle();
        EXPECT_EQ(model->statusMessage(), attachedNotShared);
        EXPECT_EQ(model->notice(), std::nullopt);
    }
    EXPECT_FALSE(busyMeanwhile);
    // One entry per file, the one attached again last, under its first id; one bookmark each.
    const SavedSubtitles kept = savedSubtitles(*model);
    const QList<SubtitleAttachment>& saved = kept.attachments;
    ASSERT_EQ(saved.size(), 2);
    EXPECT_EQ(kept.bookmarks.size(), 2);
    EXPECT_EQ(saved[1].mediaID, idOf(u"A.mp4"_s));
    EXPECT_EQ(saved[1].sourceID, sourceID);
    EXPECT_EQ(saved[1].components, QStringList{u"A.mp4"_s});
    EXPECT_EQ(kept.choices.value(idOf(u"A.mp4"_s)), saved[1].subtitleID);
    // The refreshed details name the chosen file; access ended with the operation.
    EXPECT_EQ(model->selectedSubtitleID(), saved[1].subtitleID);
    EXPECT_EQ(model->selectedSubtitles().size(), 2);
    EXPECT_FALSE(active(model->sourceAccess(), sourceID));
    EXPECT_FALSE(holdsOpen(first.toLocalFile()));
    EXPECT_FALSE(holdsOpen(second.toLocalFile()));

    // A file chosen after the selection moved to another video is dropped.
    answer = {subtitleFile(u"Third.srt"_s)};
    model->openPanelHandler = [&](AppModel::OpenPanelSettings) -> QCoro::Task<QList<QUrl>> {
        model->setSelectedIDs({idOf(u"B.mp4"_s)});
        co_return answer;
    };
    model->setStatusMessage(u"before"_s);
    run(model->attachSubtitle());
    settle();
    EXPECT_EQ(model->statusMessage(), u"before"_s);
    EXPECT_EQ(savedSubtitles(*model).bookmarks.size(), 2);
}

// "Subtitle attached" speaks of the movie it was attached to: selecting another takes it away,
// and selecting that movie again does not bring it back; a status of another cause stays.
TEST_F(ModelSubtitleTest, TheAttachedStatusGoesWhenAnotherMovieIsSelected)
{
    shareMovies({u"A.mp4"_s, u"B.mp4"_s});
    select(u"A.mp4"_s);
    const QUrl file = subtitleFile(u"First.srt"_s);
    attach(file);
    ASSERT_EQ(model->statusMessage(), attachedNotShared);
    select(u"A.mp4"_s); // the same selection again
    EXPECT_EQ(model->statusMessage(), attachedNotShared);
    select(u"B.mp4"_s);
    EXPECT_EQ(model->statusMessage(), QString());
    select(u"A.mp4"_s);
    EXPECT_EQ(model->statusMessage(), QString());

    attach(file);
    ASSERT_EQ(model->statusMessage(), attachedNotShared);
    model->setStatusMessage(u"Added 1 item to the queue."_s);
    select(u"B.mp4"_s);
    EXPECT_EQ(model->statusMessage(), u"Added 1 item to the queue."_s);
}

TEST_F(ModelSubtitleTest, RefusedFilesAndFullSavedStateLeaveNoBookmark)
{
    shareMovies({u"A.mp4"_s, u"B.mp4"_s});
    select(u"A.mp4"_s);
    struct Case {
        const char* what;
        QUrl file;
        std::optional<QString> notice;
    };
    const QList<Case> cases = {
        {"a text file", subtitleFile(u"Notes.txt"_s), refusedSubtitle},
        {"an SRT one byte over 16 MiB", subtitleFile(u"Big.srt"_s, 16777217), refusedSubtitle},
        {"an SRT of exactly 16 MiB", subtitleFile(u"Edge.srt"_s, 16777216), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        model->setNotice(std::nullopt);
        const qsizetype before = savedSubtitles(*model).bookmarks.size();
        attach(c.file);
        EXPECT_EQ(model->notice(), c.notice);
        EXPECT_EQ(savedSubtitles(*model).bookmarks.size(), before + (c.notice ? 0 : 1));
    }

    // The bookmark another video's attachment uses is reused, and survives a failure.
    const QUrl shared = subtitleFile(u"Shared.srt"_s);
    attach(shared);
    const qsizetype bookmarks = savedSubtitles(*model).bookmarks.size();
    select(u"B.mp4"_s);
    ASSERT_TRUE(QFile::remove(home.folder().filePath(u"Movies/B.mp4"_s)));
    model->setNotice(std::nullopt);
    attach(shared);
    EXPECT_TRUE(model->notice().has_value());
    EXPECT_EQ(savedSubtitles(*model).bookmarks.size(), bookmarks);
    home.folder().write(u"Movies/B.mp4"_s, "x");

    // 256 saved attachments of other subtitles: refused before any bookmark.
    QList<SubtitleAttachment>& attachments = AppModelTestAccess::subtitleAttachments(*model);
    const QList<SubtitleAttachment> real = attachments;
    while (attachments.size() < SubtitleAttachment::maximumEntries)
        attachments.append({QUuid::createUuid().toString(QUuid::WithoutBraces), u"b"_s, u"m"_s, u"s"_s, {u"x.mp4"_s}});
    model->setNotice(std::nullopt);
    attach(subtitleFile(u"Full.srt"_s));
    EXPECT_EQ(model->notice(), u"The saved subtitle attachments are full. Remove an attachment before adding another."_s);
    EXPECT_EQ(savedSubtitles(*model).bookmarks.size(), bookmarks);
    attachments = real;

    // 1000 saved choices and none for this video: refused before anything.
    QMap<QString, QString>& choices = AppModelTestAccess::subtitlePreferences(*model);
    for (int i = choices.size(); i < 1000; ++i)
        choices.insert(u"item-%1"_s.arg(i), u"sub"_s);
    model->setNotice(std::nullopt);
    attach(subtitleFile(u"Late.srt"_s));
    EXPECT_EQ(model->notice(),
              u"There are too many saved subtitle choices. Change an existing choice to Automatic before saving another."_s);
    EXPECT_EQ(savedSubtitles(*model).bookmarks.size(), bookmarks);
}

TEST_F(ModelSubtitleTest, AFailedSaveLeavesTheNoticeAloneAndTheStatusAsItWas)
{
    shareMovies({u"A.mp4"_s});
    select(u"A.mp4"_s);
    // The settings folder replaced by a file: no write can reach the property list.
    const QString config = home.path(u"home/.config"_s);
    ASSERT_TRUE(QDir().rename(config, config + u".aside"_s));
    home.folder().write(u"home/.config"_s, "not a folder");
    model->setStatusMessage(u"before"_s);
    ASSERT_TRUE(model->canManageSubtitles());
    // The saved subtitle state was read at start-up: no notice of an unreadable value.
    ASSERT_EQ(model->notice(), std::nullopt);
    attach(subtitleFile(u"First.srt"_s));
    EXPECT_TRUE(waitUntil([&] { return model->notice() == choiceNotSaved; }))
        << model->notice().value_or(u"none"_s).toStdString() << " / " << model->statusMessage().toStdString();
    EXPECT_EQ(model->statusMessage(), u"before"_s);
    EXPECT_FALSE(active(model->sourceAccess(), sourceID));
    QFile::remove(config);
    QDir().rename(config + u".aside"_s, config);
}

// ---- Choosing ------------------------------------------------------------------------------------

TEST_F(ModelSubtitleTest, ChoosingSavesOrClearsTheChoiceAndRefusesWhatCannotBeKept)
{
    shareMovies({u"A.mp4"_s, u"A.srt"_s, u"B.mp4"_s});
    select(u"A.mp4"_s);
    const QString video = idOf(u"A.mp4"_s);
    ASSERT_EQ(model->selectedSubtitles().size(), 1);
    const QString sidecar = model->selectedSubtitles()[0].id;

    run(model->selectSubtitle(sidecar));
    settle();
    const SavedSubtitles chosen = savedSubtitles(*model);
    EXPECT_EQ(chosen.choices.value(video), sidecar);
    EXPECT_EQ(chosen.locators.value(video), (MediaLocator{sourceID, {u"A.mp4"_s}}));
    EXPECT_EQ(model->selectedSubtitleID(), sidecar);
    EXPECT_TRUE(savedValue(AppModel::subtitlePreferencesKey).contains(video.toUtf8()));
    EXPECT_FALSE(active(model->sourceAccess(), sourceID));

    // Automatic: the stored record goes.
    run(model->selectSubtitle(QString()));
    settle();
    EXPECT_EQ(model->selectedSubtitleID(), QString());
    EXPECT_TRUE(waitUntil([&] { return !savedValue(AppModel::subtitlePreferencesKey).contains(video.toUtf8()); }));
    EXPECT_FALSE(savedSubtitles(*model).choices.contains(video));

    // An id the video does not list.
    run(model->selectSubtitle(u"unknown"_s));
    settle();
    EXPECT_EQ(model->notice(), noLongerShared);
    EXPECT_EQ(model->selectedSubtitleID(), QString());
    EXPECT_FALSE(savedSubtitles(*model).choices.contains(video));

    // A change of the selection while the source opens drops the choice silently.
    model->setNotice(std::nullopt);
    std::optional<QueueBlock> block(std::in_place, *model);
    auto choosing = model->selectSubtitle(sidecar);
    model->setSelectedIDs({idOf(u"B.mp4"_s)});
    block.reset();
    run(std::move(choosing));
    settle();
    EXPECT_EQ(model->notice(), std::nullopt);
    EXPECT_FALSE(savedSubtitles(*model).choices.contains(video));

    // The 1001st video is refused; automatic is still admitted.
    select(u"A.mp4"_s);
    EXPECT_EQ(model->selectedSubtitleID(), QString()); // the dropped choice was never applied
    QMap<QString, QString>& choices = AppModelTestAccess::subtitlePreferences(*model);
    for (int i = 0; i < 1000; ++i)
        choices.insert(u"item-%1"_s.arg(i), u"sub"_s);
    run(model->selectSubtitle(sidecar));
    settle();
    EXPECT_EQ(model->notice(),
              u"There are too many saved subtitle choices. Change an existing choice to Automatic before saving another."_s);
    EXPECT_EQ(model->selectedSubtitleID(), QString());
    EXPECT_FALSE(savedSubtitles(*model).choices.contains(video));
    model->setNotice(std::nullopt);
    run(model->selectSubtitle(QString()));
    settle();
    EXPECT_EQ(model->notice(), std::nullopt);
}

// ---- Restoring, dropping with the source, removing ---------------------------------------------------

TEST_F(ModelSubtitleTest, ASecondModelAttachesAgainWhatTheFirstSaved)
{
    shareMovies({u"A.mp4"_s, u"B.mp4"_s});
    const QString a = idOf(u"A.mp4"_s);
    const QString b = idOf(u"B.mp4"_s);
    select(u"A.mp4"_s);
    attach(subtitleFile(u"A1.srt"_s));
    select(u"B.mp4"_s);
    attach(subtitleFile(u"B1.srt"_s));
    attach(subtitleFile(u"B2.srt"_s));
    run(model->selectSubtitle(QString())); // B stays automatic
    settle();
    const QList<SubtitleAttachment> saved = savedSubtitles(*model).attachments;
    ASSERT_EQ(saved.size(), 3);

    QStringList statuses; // every status line the restarted model showed
    const auto restart = [&] {
        model.reset();
        model = makeModel();
        statuses.clear();
        QObject::connect(model.get(), &AppModel::statusMessageChanged, [&] { statuses.append(model->statusMessage()); });
        showMovies();
    };
    restart();
    EXPECT_EQ(savedSubtitles(*model).attachments, saved);
    EXPECT_EQ(subtitleIDs(a), QStringList{saved[0].subtitleID});
    // Automatic: the library's own order (attachments in order), not the last attached.
    EXPECT_EQ(subtitleIDs(b), (QStringList{saved[1].subtitleID, saved[2].subtitleID}));

    // A missing file: reported, kept, and attached once it is back.
    // (Moved to another folder: a rename in place would be followed.)
    const QString moved = home.folder().filePath(u"Elsewhere/A1.srt"_s);
    const QString away = home.folder().mkdir(u"Away"_s) + u"/A1.srt"_s;
    ASSERT_TRUE(QFile::rename(moved, away));
    restart();
    // The choice naming it is reported as unavailable after it.
    EXPECT_TRUE(statuses.contains(unavailable)) << statuses.join(u'|').toStdString();
    EXPECT_EQ(savedSubtitles(*model).attachments, saved);
    EXPECT_TRUE(subtitleIDs(a).isEmpty());
    ASSERT_TRUE(QFile::rename(away, moved));
    model->setStatusMessage(u"before"_s);
    run(model->restoreSubtitleAttachments(std::nullopt));
    EXPECT_EQ(model->statusMessage(), u"before"_s);
    EXPECT_EQ(subtitleIDs(a), QStringList{saved[0].subtitleID});

    // Records naming ".." or an unsafe subtitle id attach nothing.
    QList<SubtitleAttachment>& attachments = AppModelTestAccess::subtitleAttachments(*model);
    attachments.append({u"fine-id"_s, saved[0].bookmarkID, a, sourceID, {u".."_s, u"A.mp4"_s}});
    attachments.append({u"../../escape"_s, saved[0].bookmarkID, a, sourceID, {u"A.mp4"_s}});
    model->setStatusMessage(u"before"_s);
    run(model->restoreSubtitleAttachments(sourceID));
    EXPECT_EQ(model->statusMessage(), unavailable);
    EXPECT_EQ(subtitleIDs(a), QStringList{saved[0].subtitleID});
    attachments = saved;
}

TEST_F(ModelSubtitleTest, RemovingTheSourceDropsItsRecordsAndOnlyUnusedBookmarks)
{
    shareMovies({u"A.mp4"_s, u"B.mp4"_s});
    home.folder().write(u"Music/C.mp4"_s, "x");
    const QString other =
        settled(model->sourceAccess().add({QUrl::fromLocalFile(home.folder().filePath(u"Music"_s))}, false)).constFirst().id;
    showMovies();
    const QUrl both = subtitleFile(u"Both.srt"_s);
    select(u"A.mp4"_s);
    attach(both);
    attach(subtitleFile(u"OnlyA.srt"_s));
    // A choice of B naming an automatic subtitle goes too.
    home.folder().write(u"Movies/B.srt"_s, "1\n00:00:01,000 --> 00:00:02,000\nB\n");
    select(u"B.mp4"_s);
    run(model->selectSubtitle(model->selectedSubtitles().value(0).id));
    settle();
    ASSERT_TRUE(savedSubtitles(*model).choices.contains(idOf(u"B.mp4"_s)));
    // The same file attached to a video of the other source.
    model->setFolders({FolderLocation{other, other, u"Music"_s}});
    run(AppModelTestAccess::loadRows(*model));
    model->setSelectedIDs({MediaLibrary::itemID(other, {u"C.mp4"_s})});
    settle();
    attach(both);
    const SavedSubtitles before = savedSubtitles(*model);
    ASSERT_EQ(before.attachments.size(), 3);
    ASSERT_EQ(before.bookmarks.size(), 2);

    run(model->removeSources({sourceID}));
    const SavedSubtitles after = savedSubtitles(*model);
    ASSERT_EQ(after.attachments.size(), 1);
    EXPECT_EQ(after.attachments[0].sourceID, other);
    EXPECT_EQ(after.choices.keys(), QStringList{MediaLibrary::itemID(other, {u"C.mp4"_s})});
    ASSERT_EQ(after.bookmarks.size(), 1);
    EXPECT_EQ(after.bookmarks[0].id, after.attachments[0].bookmarkID);
    EXPECT_FALSE(savedValue(AppModel::subtitlePreferencesKey).contains(sourceID.toUtf8()));
}

TEST_F(ModelSubtitleTest, RemovingASubtitleNobodyReadsForgetsItAtOnce)
{
    shareMovies({u"A.mp4"_s, u"A.srt"_s});
    select(u"A.mp4"_s);
    attach(subtitleFile(u"Mine.srt"_s));
    attach(subtitleFile(u"Other.srt"_s));
    ASSERT_EQ(model->selectedSubtitles().size(), 3);
    const SubtitleAttachment mine = savedSubtitles(*model).attachments.value(0);
    MediaSubtitle subtitle;
    MediaSubtitle automatic;
    for (const MediaSubtitle& s : model->selectedSubtitles()) {
        if (s.id == mine.subtitleID)
            subtitle = s;
        else if (s.isAutomatic)
            automatic = s;
    }
    ASSERT_EQ(subtitle.id, mine.subtitleID);

    // An automatic subtitle is never removed.
    run(model->removeSubtitle(automatic));
    EXPECT_EQ(savedSubtitles(*model).attachments.size(), 2);

    const QString chosen = savedSubtitles(*model).choices.value(idOf(u"A.mp4"_s));
    run(model->removeSubtitle(subtitle));
    settle();
    EXPECT_EQ(model->notice(), std::nullopt);
    const SavedSubtitles after = savedSubtitles(*model);
    ASSERT_EQ(after.attachments.size(), 1);
    EXPECT_NE(after.attachments[0].subtitleID, mine.subtitleID);
    // The choice named the other file: it stays.
    EXPECT_EQ(after.choices.value(idOf(u"A.mp4"_s)), chosen);
    EXPECT_EQ(model->selectedSubtitleID(), chosen);
    EXPECT_EQ(after.bookmarks.size(), 1);
    EXPECT_EQ(model->selectedSubtitles().size(), 2);
    EXPECT_FALSE(active(model->sourceAccess(), sourceID));
}

} // namespace
} // namespace corvane::test
