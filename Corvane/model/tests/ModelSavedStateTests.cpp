// The model's saved playback state in the user's property list: the history read at
// construction and saved off the GUI thread, the saved data values, the subtitle choices
// re-applied to a real tree with sidecars, and writes that do not reach the file.

#include "Corvane/model/tests/ModelTesting.h"

#include "Corvane/common/Error.h"
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/library/MediaLibraryError.h"
#include "Corvane/model/SavedJSON.h"

#include "tests/support/MediaFixtures.h"

#include <QFile>
#include <QProcess>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <atomic>
#include <sys/stat.h>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

// These sentences are compared as whole strings with the model's notice or status message, so a
// change of wording in the model has to be repeated here.
const QString choiceNotSaved = u"The subtitle choice could not be saved. Select it again after restoring source access."_s;
const QString choiceUnavailable =
    u"A saved subtitle choice is unavailable. Its choice is retained for when the file returns."_s;
// The test hands this text to storeSavedValue itself and expects it back as the notice, so it
// tests the passing on of a text and not the model's own wording.
const QString queueNotSaved = u"The queue could not be saved. Restore access to its items or use a smaller queue."_s;

// Only the id, position and date vary; the file name and path follow from the id, so "item-a"
// gives "item-a.mkv".
PlaybackHistoryEntry watched(const QString& id, double position, double date)
{
    return PlaybackHistoryEntry{id, u"source-1"_s, id + u".mkv"_s, u"etag"_s, position, 3600, date,
                                QStringList{id + u".mkv"_s}};
}

// The stored value of a key as the file holds it.
QVariant storedValue(const ModelHome& home, const QString& key)
{
    // A separate UserDefaults object is opened on the test home for each call, so the answer does
    // not come from the object the model holds.
    return vossik::UserDefaults(QStringLiteral("com.vossikhq.Corvane"), home.path(u"home/.config"_s)).object(key);
}

class ModelSavedStateTest : public ::testing::Test {
protected:
    // The home has to be declared before the model: members are built in this order and destroyed
    // in reverse, and the model's initialiser already calls the home.
    ModelHome home;
    // The model exists before a test body starts. A test that needs a prepared property list must
    // drop it, write the list and make another.
    std::unique_ptr<AppModel> model = home.makeModel();
};

TEST_F(ModelSavedStateTest, TheScreenSharingRestoreTokensAreKeptPerKindInTheDefaults)
{
    const MirrorRestoreTokens tokens = AppModel::mirrorRestoreTokens(model->defaults());
    // A kind without a stored token loads as an empty string, so callers need no separate check
    // for a missing one.
    EXPECT_EQ(tokens.load(MirrorSource::Kind::display), QString());
    tokens.save(MirrorSource::Kind::display, u"screen-token"_s);
    tokens.save(MirrorSource::Kind::window, u"window-token"_s);
    // Both kinds share one map under one key, so saving the window token has to keep the display
    // entry that is already there.
    EXPECT_EQ(storedValue(home, AppModel::mirrorRestoreTokensKey),
              QVariant(QVariantMap {{u"display"_s, u"screen-token"_s}, {u"window"_s, u"window-token"_s}}));
    // A later program reads them; a grant that gave no token forgets that kind's.
    const std::unique_ptr<AppModel> second = home.makeModel();
    const MirrorRestoreTokens again = AppModel::mirrorRestoreTokens(second->defaults());
    EXPECT_EQ(again.load(MirrorSource::Kind::window), u"window-token"_s);
    again.save(MirrorSource::Kind::window, {});
    // This object was made before the second model cleared the token, so the check holds only if
    // load looks the value up again instead of keeping a copy.
    EXPECT_EQ(tokens.load(MirrorSource::Kind::window), QString());
    EXPECT_EQ(tokens.load(MirrorSource::Kind::display), u"screen-token"_s);
}

TEST_F(ModelSavedStateTest, ASecondModelReadsWhatTheFirstSaved)
{
    // A key that was never written gives nullopt, while a value of the wrong type throws, as the
    // test of unreadable values shows.
    EXPECT_EQ(model->savedPlaybackData(AppModel::queueKey), std::nullopt);
    QSignalSpy published(model.get(), &AppModel::continueWatchingChanged);
    model->history().remember(watched(u"item-a"_s, 100, 10), false);
    model->history().remember(watched(u"item-b"_s, 200, 20), false);
    model->saveHistory();
    // Two entries were remembered and then saved, yet the signal came once in all.
    EXPECT_EQ(published.count(), 1);
    EXPECT_EQ(model->continueWatching(), model->history().entries());

    // The first flag stands for the choices and the second for the attachments. They are raised by
    // hand here, because saving leaves the stored choices alone while their flag is down.
    AppModelTestAccess::setSubtitleStateLoaded(*model, true, true);
    AppModelTestAccess::subtitlePreferences(*model).insert(u"item-a"_s, u"sub-1"_s);
    // A saved choice is put together from two tables with the same key: the subtitle id from the
    // preferences and the source and path from the locators. The record expected below holds both
    // parts.
    AppModelTestAccess::subtitleLocators(*model).insert(u"item-a"_s, {u"source-1"_s, {u"item-a.mkv"_s}});
    AppModelTestAccess::subtitleAttachments(*model).append({u"sub-1"_s, u"bookmark-1"_s, u"item-a"_s, u"source-1"_s, {u"item-a.mkv"_s}});
    model->saveSubtitlePreferences();
    // The pending writes must be finished before the second model is made. It reads the history at
    // construction and would miss a write that is still waiting.
    model->drainSavedState();

    const std::unique_ptr<AppModel> second = home.makeModel();
    EXPECT_EQ(second->history().entries(), model->history().entries());
    EXPECT_EQ(second->continueWatching(), model->history().entries());
    EXPECT_EQ(SubtitlePreferencePersistence::load(second->savedPlaybackData(AppModel::subtitlePreferencesKey)),
              (QList<SavedSubtitlePreference>{{u"item-a"_s, {u"source-1"_s, {u"item-a.mkv"_s}}, u"sub-1"_s}}));
    EXPECT_EQ(SubtitleAttachment::load(second->savedPlaybackData(AppModel::subtitleAttachmentsKey)),
              AppModelTestAccess::subtitleAttachments(*model));
    EXPECT_FALSE(model->notice().has_value());
}

TEST_F(ModelSavedStateTest, ValuesThatCannotBeReadAreLeftAsTheyAre)
{
    // The first model goes before the file is replaced, and the new one is made only afterwards,
    // since the history is read just once, at construction.
    model.reset();
    // The JSON breaks off inside an item. Stored as proper data it passes the type check and fails
    // only when parsed, unlike the two strings, which are no data at all.
    const QByteArray damaged = "{\"version\":1,\"items\":[{\"mediaID\":";
    home.writePreferences({
        {u"PlaybackHistory"_s, u"<string>not data</string>"_s},
        {u"PlaybackQueue"_s, u"<string>not data</string>"_s},
        {u"SubtitlePreferenceRecords"_s, u"<data>"_s + QString::fromLatin1(damaged.toBase64()) + u"</data>"_s},
    });
    model = home.makeModel();
    // A history that is not data reads as empty without a word.
    EXPECT_TRUE(model->history().entries().isEmpty());
    EXPECT_FALSE(model->notice().has_value());
    // The error's code is checked as well as its type, which EXPECT_THROW alone would not do.
    // ADD_FAILURE covers the case that nothing is thrown.
    try {
        model->savedPlaybackData(AppModel::queueKey);
        ADD_FAILURE();
    } catch (const Failure<MediaLibraryError>& failure) {
        EXPECT_EQ(failure.code(), MediaLibraryError::invalidArguments);
    }
    // Here the bytes are fetched without trouble and the parsing fails, so the error type differs
    // from the one for the queue.
    EXPECT_THROW(SubtitlePreferencePersistence::load(model->savedPlaybackData(AppModel::subtitlePreferencesKey)),
                 Failure<SavedDataError>);

    // The choices were not read (their flag stays false); the attachments were.
    AppModelTestAccess::setSubtitleStateLoaded(*model, false, true);
    AppModelTestAccess::subtitleAttachments(*model).append({u"sub-1"_s, u"bookmark-1"_s, u"item-a"_s, u"source-1"_s, {}});
    EXPECT_FALSE(model->canSaveSubtitleChoice(u"item-a"_s, false));
    EXPECT_EQ(model->notice(), u"The saved subtitle choices could not be read."_s);
    // One call handles both lists, each under its own flag: the damaged choices must stay byte for
    // byte as they were, while the one attachment is written.
    model->saveSubtitlePreferences();
    model->drainSavedState();
    EXPECT_EQ(storedValue(home, AppModel::subtitlePreferencesKey).toByteArray(), damaged);
    EXPECT_EQ(SubtitleAttachment::load(model->savedPlaybackData(AppModel::subtitleAttachmentsKey)).size(), 1);
    EXPECT_EQ(storedValue(home, AppModel::queueKey).toString(), u"not data"_s);
}

TEST_F(ModelSavedStateTest, SavedChoicesOnARealTreeWithSidecars)
{
    makeMediaFixture(MediaFixture::matroskaCuesAtEnd, home.path(u"Movies/Film.mkv"_s));
    makeMediaFixture(MediaFixture::matroskaCuesAtEnd, home.path(u"Movies/Other.mkv"_s));
    home.folder().write(u"Movies/Film.en.srt"_s, "1\n00:00:01,000 --> 00:00:02,000\nHello\n");
    home.folder().write(u"Movies/Film.fr.srt"_s, "1\n00:00:01,000 --> 00:00:02,000\nBonjour\n");
    MediaLibrary& library = model->library();
    library.add(QUrl::fromLocalFile(home.path(u"Movies"_s)), u"source-1"_s);
    library.browse(u"source-1"_s, 0, 0, false, {});
    // The id is worked out from the source id and the path alone, so the test can name an item
    // without searching a listing for it.
    const QString film = MediaLibrary::itemID(u"source-1"_s, {u"Film.mkv"_s});
    const QString other = MediaLibrary::itemID(u"source-1"_s, {u"Other.mkv"_s});
    const QList<MediaSubtitle> subtitles = library.subtitles(film);
    ASSERT_EQ(subtitles.size(), 2);
    const QString chosen = subtitles.last().id; // not the automatic choice

    // These are references to the model's own tables: the inserts below change the model directly,
    // and the later size checks see what the model did to them.
    auto& preferences = AppModelTestAccess::subtitlePreferences(*model);
    auto& locators = AppModelTestAccess::subtitleLocators(*model);
    AppModelTestAccess::setSubtitleStateLoaded(*model, true, true);
    preferences.insert(film, chosen);
    locators.insert(film, {u"source-1"_s, {u"Film.mkv"_s}});
    // The counter is atomic so that a notification from another thread would be counted correctly
    // too.
    std::atomic<int> notified = 0;
    library.observeChanges([&] { ++notified; });

    run(model->restoreSavedSubtitlePreferences(std::nullopt));
    // The applied choice is listed first. It was the last of two before the restore, so its new
    // place shows that the restore took effect.
    EXPECT_EQ(library.subtitles(film).first().id, chosen);
    EXPECT_EQ(notified, 1);
    EXPECT_NE(model->statusMessage(), choiceUnavailable);
    run(model->restoreSavedSubtitlePreferences(u"source-1"_s));
    EXPECT_EQ(notified, 1); // nothing changed, nobody told

    // A subtitle id the video no longer lists counts as not applied; the video keeps its choice.
    preferences.insert(other, u"subtitle-gone"_s);
    locators.insert(other, {u"source-1"_s, {u"Other.mkv"_s}});
    run(model->restoreSavedSubtitlePreferences(u"source-1"_s));
    // One choice that cannot be applied is enough for the message, even though the film's choice
    // from the same source is still in force.
    EXPECT_EQ(model->statusMessage(), choiceUnavailable);
    EXPECT_EQ(library.subtitles(film).first().id, chosen);

    // With the source gone every choice stays saved.
    model->setStatusMessage({});
    library.remove(u"source-1"_s);
    run(model->restoreSavedSubtitlePreferences(u"source-1"_s));
    EXPECT_EQ(model->statusMessage(), choiceUnavailable);
    EXPECT_EQ(preferences.size(), 2);
    EXPECT_EQ(locators.size(), 2);
    // Another source's choices are not touched, nor is the message set for them.
    model->setStatusMessage({});
    run(model->restoreSavedSubtitlePreferences(u"source-2"_s));
    EXPECT_TRUE(model->statusMessage().isEmpty());

    // Forgetting the source takes exactly its choices out of both tables.
    preferences.insert(u"item-elsewhere"_s, u"sub-2"_s);
    locators.insert(u"item-elsewhere"_s, {u"source-2"_s, {u"x.mkv"_s}});
    // This choice has no locator, so nothing ties it to a source, and forgetting a source must
    // leave it alone. Of four preferences and three locators, two and one remain.
    preferences.insert(u"item-nowhere"_s, u"sub-3"_s);
    model->forgetSubtitlePreferences(u"source-1"_s);
    EXPECT_EQ(preferences.keys(), (QStringList{u"item-elsewhere"_s, u"item-nowhere"_s}));
    EXPECT_EQ(locators.keys(), QStringList{u"item-elsewhere"_s});
}

TEST_F(ModelSavedStateTest, SavedQueueEntriesAreMatchedAgainstTheLibrary)
{
    makeMediaFixture(MediaFixture::matroskaCuesAtEnd, home.path(u"Shared/Season/Film.mkv"_s));
    MediaLibrary& library = model->library();
    library.add(QUrl::fromLocalFile(home.path(u"Shared"_s)), u"source-1"_s);
    // The id follows from the source and path unless one is given, which lets a case pair a real
    // path with an id that does not belong to it.
    const auto saved = [](const QString& sourceID, const QStringList& components, const QString& mediaID = {}) {
        return SavedQueueItem{mediaID.isEmpty() ? MediaLibrary::itemID(sourceID, components) : mediaID,
                              {sourceID, components}, components.isEmpty() ? QString() : components.last(),
                              u"video/x-matroska"_s, std::nullopt};
    };
    const QList<SavedQueueItem> items{
        saved(u"source-1"_s, {u"Season"_s, u"Film.mkv"_s}),
        saved(u"source-1"_s, {u"Season"_s}),                            // now a folder
        saved(u"source-2"_s, {u"Film.mkv"_s}),                          // not shared
        saved(u"source-1"_s, {u"Season"_s, u"Film.mkv"_s}, u"item-x"_s), // another id
        saved(u"source-1"_s, {u"Season"_s, u"Gone.mkv"_s}),             // missing
    };
    // The items are copied into the closure because it is handed on to fileWork; the library is
    // held by reference and belongs to the model, which outlives the call.
    auto match = [&library, items] { return PlaybackQueuePersistence::restore(items, library); };
    // The coroutine takes what it needs as parameters and captures nothing. Parameters are copied
    // into the coroutine frame, while captures stay in the lambda object, which a suspended
    // coroutine can outlast.
    const QList<RestoredQueueItem> restored = run([](AppModel* model, decltype(match) match) -> QCoro::Task<QList<RestoredQueueItem>> {
        co_return co_await model->fileWork(std::move(match));
    }(model.get(), match));
    // Each saved item gets one result at the same index, matched or not, and the checks below rely
    // on that.
    ASSERT_EQ(restored.size(), items.size());
    ASSERT_TRUE(restored.at(0).node.has_value());
    EXPECT_EQ(restored.at(0).node->id, items.at(0).mediaID);
    EXPECT_FALSE(restored.at(0).issue.has_value());
    // The walk registered the file: its id resolves now.
    EXPECT_EQ(library.resolveFile(items.at(0).mediaID).node.name, u"Film.mkv"_s);
    // Entries that do not match are kept with their saved data and an issue instead of being
    // dropped. A folder, an unshared source, a foreign id and a missing file get the same
    // sentence.
    for (qsizetype i = 1; i < restored.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(restored.at(i).saved, items.at(i));
        EXPECT_FALSE(restored.at(i).node.has_value());
        EXPECT_EQ(restored.at(i).issue, u"Unavailable. Reconnect its disk or restore access to its shared folder before "
                                        "playing the queue."_s);
    }
}

TEST_F(ModelSavedStateTest, WhichNewChoicesAreAdmitted)
{
    const QString tooMany =
        u"There are too many saved subtitle choices. Change an existing choice to Automatic before saving another."_s;
    auto& preferences = AppModelTestAccess::subtitlePreferences(*model);
    // This gives item-0 to item-998, one short of the limit of 1000; item-999 is added later to
    // fill the table.
    for (int i = 0; i < 999; ++i)
        preferences.insert(u"item-%1"_s.arg(i), u"sub"_s);
    struct Case {
        const char* what;
        bool loaded;
        int stored;
        QString mediaID;
        bool clearing;
        bool admitted;
        std::optional<QString> notice;
    };
    // The order matters: the table only grows, so the cases with 999 stored must come before those
    // with 1000. Clearing is admitted at the limit even for item-new, which the table does not
    // hold.
    const Case cases[] = {
        {"choices not read", false, 999, u"item-new"_s, false, false, u"The saved subtitle choices could not be read."_s},
        {"clearing while not read", false, 999, u"item-new"_s, true, false, u"The saved subtitle choices could not be read."_s},
        {"a 1000th choice", true, 999, u"item-new"_s, false, true, std::nullopt},
        {"a 1001st choice", true, 1000, u"item-new"_s, false, false, tooMany},
        {"replacing one of 1000", true, 1000, u"item-5"_s, false, true, std::nullopt},
        {"clearing one of 1000", true, 1000, u"item-new"_s, true, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Inserting the same key again in later cases leaves the size at 1000.
        if (c.stored == 1000)
            preferences.insert(u"item-999"_s, u"sub"_s);
        AppModelTestAccess::setSubtitleStateLoaded(*model, c.loaded, true);
        // A refused case leaves its sentence behind, which would otherwise be taken for the result
        // of the next case.
        model->setNotice(std::nullopt);
        // The call only answers and stores nothing: item-new is admitted as the 1000th choice and
        // still counts as new in the case after it.
        EXPECT_EQ(model->canSaveSubtitleChoice(c.mediaID, c.clearing), c.admitted);
        EXPECT_EQ(model->notice(), c.notice);
    }
}

// Run as an ordinary user by the test below: root would write into the read-only folder.
TEST_F(ModelSavedStateTest, ReadOnlyConfigFolderChild)
{
    // Without the variable the test is skipped, so an ordinary run of the whole suite does not
    // execute it under the wrong user.
    if (!qEnvironmentVariableIsSet("CORVANE_UNPRIVILEGED_CHILD"))
        GTEST_SKIP() << "run by ReadOnlyConfigFolderGivesTheSentences as an ordinary user";
    ASSERT_NE(::geteuid(), 0u);
    AppModelTestAccess::setSubtitleStateLoaded(*model, true, true);
    AppModelTestAccess::subtitlePreferences(*model).insert(u"item-a"_s, u"sub-1"_s);
    AppModelTestAccess::subtitleLocators(*model).insert(u"item-a"_s, {u"source-1"_s, {}});
    // Mode 0500 allows reading and entering the folder but not creating or replacing files in it.
    // The model was built before this, while the folder could still be written.
    ASSERT_EQ(::chmod(QFile::encodeName(home.path(u"home/.config"_s)).constData(), 0500), 0);

    // The history stays silent.
    model->history().remember(watched(u"item-a"_s, 100, 10), false);
    model->saveHistory();
    model->drainSavedState();
    // That no notice comes cannot be waited for, so the event loop runs a while to let a late one
    // arrive. This has to precede the saves below, which do set a notice.
    spin(200ms);
    EXPECT_FALSE(model->notice().has_value());

    model->saveSubtitlePreferences();
    EXPECT_TRUE(waitUntil([&] { return model->notice() == choiceNotSaved; }));
    const QFuture<bool> queue = model->storeSavedValue(AppModel::queueKey, "{}", queueNotSaved);
    // The notice still holds the sentence about the choice at first, so the wait ends only when
    // the queue's sentence has replaced it.
    EXPECT_TRUE(waitUntil([&] { return model->notice() == queueNotSaved; }));
    // A failed write is reported twice, by the notice and by a false result. result() blocks this
    // thread until the future is finished, so it is asked only after the wait that keeps events
    // running.
    EXPECT_FALSE(queue.result());
    ::chmod(QFile::encodeName(home.path(u"home/.config"_s)).constData(), 0700);
}

TEST(ModelSavedStateUnprivilegedTest, ReadOnlyConfigFolderGivesTheSentences)
{
    // The string must match the fixture and test name above, so renaming either means changing it
    // here. This is a plain TEST, which builds no home or model in the parent process.
    expectPassesAsOrdinaryUser(u"ModelSavedStateTest.ReadOnlyConfigFolderChild"_s);
}

} // namespace
} // namespace corvane::test
