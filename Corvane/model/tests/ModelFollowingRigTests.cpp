// Following what VLC plays in the network rig: the item now playing and its Continue Watching
// position as cvlc (or the simulated player) reports them, resuming an entry, what removing a
// source does to playback on the TV, and files that vanish while they are played or queued.

#include "Corvane/model/tests/ModelPlaybackRig.h"

#include "Corvane/model/ModelError.h"
#include "Corvane/server/LiveMirrorSession.h"

#include <QFile>

#include <sys/mount.h>

namespace corvane::test {
namespace {

const QString vanished =
    u"A media file is no longer available. It may have been moved, renamed, deleted, or disconnected. "_s;
const QString pauseAndBack =
    u"Pause and Back were sent to VLC. If its video screen remains open, press Back on the TV remote."_s;
const QString pressBack = u"If VLC is still showing the item, press Back on the TV remote to leave playback."_s;
const QString handledStatus = u"Corvane closed the unavailable item\u2019s streams and refreshed the library."_s;

// A broadcast that is always ready, as a published live screen looks to the server.
class ReadyMirror : public LiveMirrorSession {
public:
    using LiveMirrorSession::LiveMirrorSession;
    std::optional<qint64> usableJoinLocked() const override { return 0; }
};

class ModelFollowingRigTest : public ModelPlaybackRigTest {
protected:
    // The simulated player shows `uri` (none: nothing plays).
    void show(const std::optional<QString>& uri, double seconds = 0, bool playing = true, double duration = 600)
    {
        tv->set({{u"player"_s, uri ? QJsonValue(QJsonObject{{u"uri"_s, *uri},
                                                            {u"playing"_s, playing},
                                                            {u"progress"_s, qint64(seconds * 1000)},
                                                            {u"duration"_s, qint64(duration * 1000)},
                                                            {u"title"_s, u"Title"_s}})
                                   : QJsonValue()}});
    }
    // The messages the fake received through "/playback-event" and "/play", in order, from
    // the `from`th on.
    QStringList played(qsizetype from = 0) const
    {
        QStringList messages;
        const QJsonArray all = tv->state()[u"played"_s].toArray();
        for (qsizetype i = from; i < all.size(); ++i) {
            const QJsonValue entry = all.at(i);
            const QString message = entry[u"message"_s].toString();
            messages << (message == u"remote"_s ? u"back"_s : message);
        }
        return messages;
    }
    std::optional<PlaybackHistoryEntry> entryOf(const QString& id) const
    {
        for (const PlaybackHistoryEntry& entry : model->continueWatching()) {
            if (entry.mediaID == id)
                return entry;
        }
        return std::nullopt;
    }
    // The URLs the TV was handed through "/play" (not "/playback-event"), in order.
    QStringList sent() const
    {
        QStringList urls = playedURLs();
        urls.removeAll(QString());
        return urls;
    }
    bool remoteShows(const QString& uri) const
    {
        return model->remote().nowPlaying() && model->remote().nowPlaying()->uri.toString() == uri
            && model->remote().hasFreshPlayback();
    }
};

TEST_F(ModelFollowingRigTest, NowPlayingFollowsCVLCAndContinueWatchingRecordsWhereTheUserIs)
{
    startTV(FakeTV::Player::realVLC);
    shareMovies({{u"Film.mp4"_s, MediaFixture::mp4IndexAtFront}}, 60);
    ASSERT_FALSE(HasFailure());
    pair();
    const QString film = idOf(u"Film.mp4"_s);
    select(u"Film.mp4"_s);
    run(model->playSelection());
    ASSERT_TRUE(waitUntil([&] { return model->nowPlayingItemID() == film; }, 60s)) << tv->vlcLog().right(2000).toStdString();
    EXPECT_EQ(model->nowPlayingTitle(), u"Film.mp4"_s);
    EXPECT_TRUE(pinned().contains(film));

    // Past 10 s an entry appears, with the library file's tag and place.
    run(model->remote().seek(15));
    ASSERT_TRUE(waitUntil([&] { return entryOf(film).has_value(); }, 30s));
    EXPECT_GE(entryOf(film)->positionSeconds, 14);
    EXPECT_EQ(entryOf(film)->originalETag, model->library().resolveFile(film).etag);
    EXPECT_EQ(entryOf(film)->sourceID, sourceID);
    EXPECT_EQ(entryOf(film)->sourceRelativeComponents, QStringList{u"Film.mp4"_s});

    // Paused, a move far under the 5 s of playback is recorded.
    run(model->remote().pause());
    ASSERT_TRUE(waitUntil([&] { return model->remote().nowPlaying() && !model->remote().nowPlaying()->playing; }, 30s));
    run(model->remote().seek(30));
    ASSERT_TRUE(waitUntil([&] { return entryOf(film) && std::abs(entryOf(film)->positionSeconds - 30) < 1.5; }, 30s));
    run(model->remote().seek(32));
    EXPECT_TRUE(waitUntil([&] { return entryOf(film) && std::abs(entryOf(film)->positionSeconds - 32) < 0.9; }, 30s))
        << entryOf(film).value_or(PlaybackHistoryEntry{}).positionSeconds;
    // A seek to the end forgets the entry.
    run(model->remote().seek(59));
    EXPECT_TRUE(waitUntil([&] { return !entryOf(film).has_value(); }, 30s));

    // A new pairing forgets what was sent under the old one, at once.
    AppModelTestAccess::sentQueueIDs(*model) = {film};
    model->setLastSentItemID(film);
    pair(otherToken);
    EXPECT_FALSE(model->lastSentItemID().has_value());
    EXPECT_TRUE(model->sentQueueIDs().isEmpty());
}

TEST_F(ModelFollowingRigTest, OtherMediaPreparedCopiesTheLiveScreenAndOvertakenReports)
{
    startTV();
    shareMovies({{u"One.mp4"_s, MediaFixture::mp4IndexAtFront}, {u"Late.mp4"_s, MediaFixture::mp4IndexAtEnd}});
    ASSERT_FALSE(HasFailure());
    const QString one = idOf(u"One.mp4"_s);
    const QString late = idOf(u"Late.mp4"_s);
    const QFuture<PreparedMedia> prepared = model->preparation().prepare(late);
    ASSERT_TRUE(waitUntil([&] { return prepared.isFinished(); }, 120s));
    ASSERT_NO_THROW(prepared.result());
    pair();

    // A stream of another server.
    show(u"http://198.51.100.7:8080/stream.mp4"_s, 30);
    ASSERT_TRUE(waitUntil([&] { return model->nowPlayingTitle() == u"Playing other media in VLC"_s; }, 30s));
    EXPECT_FALSE(model->nowPlayingItemID().has_value());
    EXPECT_TRUE(model->continueWatching().isEmpty());

    // The prepared copy stands for its library file, whose tag the entry keeps.
    const QUrl copy = model->server().mediaURL(late);
    ASSERT_TRUE(copy.path().startsWith(u"/prepared/"_s)) << copy.toString();
    show(copy.toString(), 20, false);
    ASSERT_TRUE(waitUntil([&] { return model->nowPlayingItemID() == late && entryOf(late).has_value(); }, 30s));
    EXPECT_EQ(model->nowPlayingTitle(), u"Late.mp4"_s);
    EXPECT_EQ(entryOf(late)->originalETag, model->library().resolveFile(late).etag);
    EXPECT_EQ(entryOf(late)->positionSeconds, 20);

    // A broadcast the test publishes.
    const auto mirror = std::make_shared<ReadyMirror>(
        LiveMirrorSession::Setup{u"0123456789abcdef0123456789abcdef"_s, u"Screen"_s, false, std::nullopt, nullptr});
    const std::optional<QUrl> live = model->server().publishLiveMirror(mirror);
    ASSERT_TRUE(live.has_value());
    show(live->toString());
    ASSERT_TRUE(waitUntil([&] { return model->nowPlayingTitle() == u"Live screen in VLC"_s; }, 30s));
    EXPECT_FALSE(model->nowPlayingItemID().has_value());
    model->server().removeLiveMirror();

    // While the model is busy VLC is not asked.
    ASSERT_TRUE(model->beginOperation());
    waitUntil([] { return false; }, 3s);
    tv->clearLog();
    waitUntil([] { return false; }, 5s);
    EXPECT_TRUE(tv->requests(u"/longpolling"_s).isEmpty());
    model->endOperation(false);
    EXPECT_TRUE(waitUntil([&] { return !tv->requests(u"/longpolling"_s).isEmpty(); }, 30s));

    // A report overtaken while its file work waits changes nothing. The reports are fetched
    // here: the poll's own file check would wait behind the block too.
    AppModelTestAccess::stopPlaybackPolling(*model);
    std::optional<QueueBlock> block(std::in_place, *model);
    show(libraryURL(u"One.mp4"_s), 40);
    ASSERT_TRUE(waitUntil([&] {
        run(model->remote().playbackState());
        return remoteShows(libraryURL(u"One.mp4"_s));
    }, 30s));
    show(u"http://198.51.100.7:8080/other.mp4"_s, 40);
    ASSERT_TRUE(waitUntil([&] {
        run(model->remote().playbackState());
        return remoteShows(u"http://198.51.100.7:8080/other.mp4"_s);
    }, 30s));
    block.reset();
    ASSERT_TRUE(waitUntil([&] { return model->nowPlayingTitle() == u"Playing other media in VLC"_s; }, 30s));
    EXPECT_FALSE(model->nowPlayingItemID().has_value());
    EXPECT_FALSE(entryOf(one).has_value());
}

// VLC plays a file of a folder nobody has opened in this run (as after a restart): the playing
// URL is looked up in the library, so the item is named, not "other media".
TEST_F(ModelFollowingRigTest, AFileOfAFolderNotOpenedInThisRunIsNamed)
{
    startTV();
    const QString extras = home.folder().mkdir(u"Movies/Deeper/Extras"_s);
    makeMediaFixture(MediaFixture::mp4IndexAtFront, extras + u"/Making Of.mp4"_s, {.seconds = 30, .width = 160, .height = 90});
    shareMovies({{u"One.mp4"_s, MediaFixture::mp4IndexAtFront}});
    ASSERT_FALSE(HasFailure());
    pair();
    const QString id = MediaLibrary::itemID(sourceID, {u"Deeper"_s, u"Extras"_s, u"Making Of.mp4"_s});
    const QString url = model->server().advertisedBaseURL().value().toString() + MediaLibrary::route(id, u"Making Of.mp4"_s);
    show(url, 12);
    ASSERT_TRUE(waitUntil([&] { return model->nowPlayingItemID() == id; }, 30s)) << model->nowPlayingTitle().toStdString();
    EXPECT_EQ(model->nowPlayingTitle(), u"Making Of.mp4"_s);

    // A URL of this server that names no item of the library stays other media.
    const QString missing = MediaLibrary::itemID(sourceID, {u"Gone.mp4"_s});
    show(model->server().advertisedBaseURL().value().toString() + MediaLibrary::route(missing, u"Gone.mp4"_s), 3);
    ASSERT_TRUE(waitUntil([&] { return model->nowPlayingTitle() == u"Playing other media in VLC"_s; }, 30s));
}

TEST_F(ModelFollowingRigTest, ResumingSendsTheFileThenSeeksAndRefusesAChangedFile)
{
    startTV();
    shareMovies({{u"Film.mp4"_s, MediaFixture::mp4IndexAtFront}, {u"Other.mp4"_s, MediaFixture::mp4IndexAtFront}});
    ASSERT_FALSE(HasFailure());
    pair();
    const auto entryFor = [&](const QString& name, double position) {
        const ResolvedMedia media = model->library().resolveFile(idOf(name));
        return PlaybackHistoryEntry{idOf(name), sourceID, name, media.etag, position, 30,
                                    PlaybackHistoryEntry::now(), QStringList{name}};
    };
    const PlaybackHistoryEntry film = entryFor(u"Film.mp4"_s, 20);
    ASSERT_TRUE(model->history().remember(film, false));
    model->saveHistory();

    // The play, then the seek to the saved position once VLC shows the file.
    tv->clearLog();
    const qsizetype before = played().size();
    run(model->resumeHistory(film));
    EXPECT_EQ(model->statusMessage(), u"VLC will resume after it confirms the requested file is open."_s);
    EXPECT_EQ(model->lastSentItemID(), film.mediaID);
    EXPECT_EQ(sent(), QStringList{libraryURL(u"Film.mp4"_s)});
    EXPECT_TRUE(waitUntil([&] { return played(before).contains(u"set-progress"_s); }, 30s));
    EXPECT_EQ(played(before).value(0), u"play-url"_s);
    EXPECT_EQ(tv->player()[u"progress"_s].toInteger(), 20000);

    // Two quick resumes: the first, overtaken during its file work, neither sends nor shows.
    show(std::nullopt);
    tv->clearLog();
    const PlaybackHistoryEntry other = entryFor(u"Other.mp4"_s, 12);
    std::optional<QueueBlock> block(std::in_place, *model);
    auto first = model->resumeHistory(film);
    std::optional<QueueBlock> secondBlock(std::in_place, *model);
    auto second = model->resumeHistory(other);
    block.reset();
    run(std::move(first));
    secondBlock.reset();
    run(std::move(second));
    EXPECT_EQ(sent(), QStringList{libraryURL(u"Other.mp4"_s)});
    EXPECT_EQ(model->lastSentItemID(), other.mediaID);

    // A moved file: the library's sentence, the entry stays, nothing is sent.
    tv->clearLog();
    model->setNotice(std::nullopt);
    ASSERT_TRUE(QFile::rename(home.path(u"Movies/Film.mp4"_s), home.path(u"Movies/Film moved.mp4"_s)));
    run(model->resumeHistory(film));
    EXPECT_TRUE(sent().isEmpty());
    EXPECT_TRUE(model->notice().has_value());
    EXPECT_NE(model->notice(), u"This file has changed since it was watched. Select it in the library and play it from the beginning."_s);
    EXPECT_TRUE(entryOf(film.mediaID).has_value());

    // A rewritten file: its entry goes with the notice, nothing is sent.
    ASSERT_TRUE(QFile::rename(home.path(u"Movies/Film moved.mp4"_s), home.path(u"Movies/Film.mp4"_s)));
    makeMediaFixture(MediaFixture::mp4IndexAtFront, home.path(u"Movies/Film.mp4"_s), {.seconds = 31, .width = 160, .height = 90});
    run(model->resumeHistory(film));
    EXPECT_TRUE(sent().isEmpty());
    EXPECT_EQ(model->notice(), u"This file has changed since it was watched. Select it in the library and play it from the beginning."_s);
    EXPECT_FALSE(entryOf(film.mediaID).has_value());
    EXPECT_FALSE(pinned().contains(film.mediaID)) << "nothing is pending for the refused resume";
}

TEST_F(ModelFollowingRigTest, RemovalOutcomesFollowWhatTheTVAndItsConnectionsDo)
{
    // A large (sparse) file keeps a slow stream going: a small one fits in the sockets' buffers.
    home.folder().mkdir(u"Movies"_s);
    QFile big(home.path(u"Movies/Big.mp4"_s));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly) && big.resize(qint64(256) << 20));
    big.close();
    shareMovies({{u"One.mp4"_s, MediaFixture::mp4IndexAtFront}}, 30);
    ASSERT_FALSE(HasFailure());
    // A second source, whose file VLC may be showing instead.
    const QString otherFolder = home.folder().mkdir(u"Other"_s);
    makeMediaFixture(MediaFixture::mp4IndexAtFront, otherFolder + u"/Two.mp4"_s, {.seconds = 5, .width = 160, .height = 90});
    const QFuture<QList<SourceBookmark>> added = model->sourceAccess().add({QUrl::fromLocalFile(otherFolder)}, false);
    ASSERT_TRUE(waitUntil([&] { return added.isFinished(); }));
    const QString otherSource = added.result().constFirst().id;
    run(AppModelTestAccess::restoreLibrary(*model));
    const QString one = idOf(u"One.mp4"_s);
    const QString two = MediaLibrary::itemID(otherSource, {u"Two.mp4"_s});
    // Listed once, as the browser would.
    ASSERT_NO_THROW(model->library().restore(MediaLocator{otherSource, {u"Two.mp4"_s}}));
    ASSERT_NO_THROW(model->library().resolveFile(two));
    const auto prepare = [&] { return run(AppModelTestAccess::preparePlaybackForSourceRemoval(*model, {sourceID})); };

    // No TV, nothing of the source sent or streamed: nothing to tell. An id the library does
    // not know stays in the bookkeeping.
    AppModelTestAccess::sentQueueIDs(*model) = {u"unknown-item"_s};
    EXPECT_EQ(prepare(), VlcRemovalOutcome::notShowing);
    EXPECT_EQ(model->sentQueueIDs(), QSet<QString>{u"unknown-item"_s});

    // A stream from the TV host with no fresh report: the user is told to press Back.
    const QString url = model->server().advertisedBaseURL()->toString() + libraryPath(u"Big.mp4"_s);
    std::unique_ptr<QProcess> curl = rig->start(NetHost::tv, u"curl"_s, {u"-s"_s, u"--limit-rate"_s, u"2k"_s, u"-o"_s, u"/dev/null"_s, url});
    ASSERT_TRUE(waitUntil([&] { return model->server().activeMediaIDs().contains(idOf(u"Big.mp4"_s)); }, 30s));
    EXPECT_EQ(prepare(), VlcRemovalOutcome::mayStillBeShowing);
    curl->kill();
    curl->waitForFinished();
    ASSERT_TRUE(waitUntil([&] { return model->server().activeMediaIDs().isEmpty(); }, 30s));

    // VLC on the item: Pause, then Back.
    startTV();
    pair();
    show(libraryURL(u"One.mp4"_s), 12);
    ASSERT_TRUE(waitUntil([&] { return model->nowPlayingItemID() == one; }, 30s));
    qsizetype mark = played().size();
    EXPECT_EQ(prepare(), VlcRemovalOutcome::pausedAndBack);
    EXPECT_EQ(played(mark), (QStringList{u"pause"_s, u"back"_s}));
    EXPECT_FALSE(model->nowPlayingItemID().has_value());
    EXPECT_EQ(model->nowPlayingTitle(), QString());

    // VLC on another source's file while a removed item was sent: nothing to tell.
    show(model->server().advertisedBaseURL()->toString() + u"/library/"_s + two + u"/Two.mp4"_s, 2);
    ASSERT_TRUE(waitUntil([&] { return model->nowPlayingItemID() == two; }, 30s));
    AppModelTestAccess::sentQueueIDs(*model) = {one};
    model->setLastSentItemID(one);
    mark = played().size();
    EXPECT_EQ(prepare(), VlcRemovalOutcome::notShowing);
    EXPECT_TRUE(played(mark).isEmpty());
    EXPECT_TRUE(model->sentQueueIDs().isEmpty());
    EXPECT_FALSE(model->lastSentItemID().has_value());

    // A new pairing while VLC is asked: superseded, and the bookkeeping is still cleaned.
    show(libraryURL(u"One.mp4"_s), 12);
    ASSERT_TRUE(waitUntil([&] { return model->nowPlayingItemID() == one; }, 30s));
    AppModelTestAccess::sentQueueIDs(*model) = {one};
    tv->inject(u"/longpolling"_s, {{u"delay"_s, 2.0}});
    auto removal = AppModelTestAccess::preparePlaybackForSourceRemoval(*model, {sourceID});
    pair(otherToken);
    EXPECT_EQ(run(std::move(removal)), VlcRemovalOutcome::superseded);
    tv->inject(u"/longpolling"_s, {});
    EXPECT_FALSE(model->nowPlayingItemID().has_value());
    EXPECT_TRUE(model->sentQueueIDs().isEmpty());
    pair();
    show(std::nullopt);
    ASSERT_TRUE(waitUntil([&] {
        run(model->remote().playbackState());
        return !model->remote().nowPlaying();
    }, 30s));
    tv.reset();

    // A Wi-Fi sharing TV reports nothing: the user is told to press Back, whatever was sent.
    tv = std::make_unique<FakeTV>(*rig, tvFolder.path(), FakeTV::Mode::vega);
    VlcRemoteTestAccess::setSession(model->remote(), VlcSession{QUrl(tv->httpsOrigin()), tv->certificate().fingerprint,
                                                                 VlcKind::vega, std::nullopt});
    VlcRemoteTestAccess::setConnectionState(model->remote(), VlcConnectionState::connected);
    EXPECT_EQ(prepare(), VlcRemovalOutcome::mayStillBeShowing);
}

TEST_F(ModelFollowingRigTest, NothingReportedOrNoNewsFor20SecondsClearsNowPlayingAndAPendingResumeRecordsNothing)
{
    startTV();
    shareMovies({{u"Film.mp4"_s, MediaFixture::mp4IndexAtFront}});
    ASSERT_FALSE(HasFailure());
    pair();
    const QString film = idOf(u"Film.mp4"_s);
    const auto showsFilm = [&] { return model->nowPlayingItemID() == film && model->nowPlayingTitle() == u"Film.mp4"_s; };
    const auto showsNothing = [&] { return !model->nowPlayingItemID() && model->nowPlayingTitle().isEmpty(); };

    // VLC shows nothing any more.
    show(libraryURL(u"Film.mp4"_s), 12);
    ASSERT_TRUE(waitUntil(showsFilm, 30s));
    show(std::nullopt);
    EXPECT_TRUE(waitUntil(showsNothing, 30s));

    // VLC keeps answering, but with nothing about the item: 20 s after its last news the
    // fields are cleared.
    show(libraryURL(u"Film.mp4"_s), 12);
    ASSERT_TRUE(waitUntil(showsFilm, 30s));
    tv->inject(u"/longpolling"_s, {{u"status"_s, 200}, {u"body"_s, u"[{\"type\":\"volume\",\"volume\":5}]"_s}, {u"delay"_s, 1.0}});
    const auto silentSince = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitUntil(showsNothing, 60s));
    EXPECT_GE(std::chrono::steady_clock::now() - silentSince, 15s) << "cleared before the news aged";
    tv->inject(u"/longpolling"_s, {});
    show(std::nullopt);
    ASSERT_TRUE(waitUntil([&] {
        run(model->remote().playbackState());
        return !model->remote().nowPlaying();
    }, 30s));

    // A resume to 40 s that VLC has not reached: its reports say nothing about where the user is.
    const ResolvedMedia media = model->library().resolveFile(film);
    const PlaybackHistoryEntry entry{film, sourceID, u"Film.mp4"_s, media.etag, 40, 60,
                                     PlaybackHistoryEntry::now(), QStringList{u"Film.mp4"_s}};
    ASSERT_TRUE(model->history().remember(entry, false));
    model->saveHistory();
    ASSERT_EQ(entryOf(film).value_or(PlaybackHistoryEntry{}).positionSeconds, 40);
    tv->inject(u"/playback-event"_s, {{u"status"_s, 200}}); // the seek is answered, not done
    run(model->resumeHistory(entry));
    show(libraryURL(u"Film.mp4"_s), 25);
    ASSERT_TRUE(waitUntil([&] {
        return showsFilm() && model->remote().nowPlaying() && model->remote().nowPlaying()->positionSeconds == 25;
    }, 30s));
    waitUntil([] { return false; }, 3s); // the report's own acceptance runs meanwhile
    ASSERT_TRUE(entryOf(film).has_value());
    EXPECT_EQ(entryOf(film)->positionSeconds, 40);
    tv->inject(u"/playback-event"_s, {});
}

TEST_F(ModelFollowingRigTest, ChoosingAgainOrRemovingTheSourceVLCPlaysTellsWhatWasSent)
{
    startTV();
    shareMovies({{u"One.mp4"_s, MediaFixture::mp4IndexAtFront}});
    ASSERT_FALSE(HasFailure());
    pair();
    const QString one = idOf(u"One.mp4"_s);
    model->openPanelHandler = [&](AppModel::OpenPanelSettings) -> QCoro::Task<QList<QUrl>> {
        co_return QList<QUrl>{QUrl::fromLocalFile(home.path(u"Movies"_s))};
    };
    struct Step {
        const char* name;
        std::function<QCoro::Task<void>()> action;
    };
    const Step steps[] = {
        {"choose again", [&] { return model->chooseAgain(sourceID); }},
        {"remove", [&] { return model->removeSources(QSet<QString>{sourceID}); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        show(libraryURL(u"One.mp4"_s), 12);
        ASSERT_TRUE(waitUntil([&] { return model->nowPlayingItemID() == one; }, 30s));
        model->setNotice(std::nullopt);
        const qsizetype mark = played().size();
        run(step.action());
        EXPECT_EQ(played(mark), (QStringList{u"pause"_s, u"back"_s}));
        EXPECT_EQ(model->notice(), pauseAndBack);
        EXPECT_FALSE(model->isBusy());
    }
}

TEST_F(ModelFollowingRigTest, AFileDeletedWhileCVLCStreamsItIsClosedAndVLCLeavesIt)
{
    startTV(FakeTV::Player::realVLC);
    shareMovies({{u"Film.mp4"_s, MediaFixture::mp4IndexAtFront}, {u"Keep.mp4"_s, MediaFixture::mp4IndexAtFront}}, 60);
    ASSERT_FALSE(HasFailure());
    pair();
    const QString film = idOf(u"Film.mp4"_s);
    select(u"Film.mp4"_s);
    run(model->playSelection());
    ASSERT_TRUE(waitUntil([&] { return model->nowPlayingItemID() == film; }, 60s)) << tv->vlcLog().right(2000).toStdString();
    // Past its opening reads VLC streams on one connection, which the open file keeps serving;
    // a file deleted during those reads is found missing by VLC itself, which then stops before
    // the model can ask it anything.
    ASSERT_TRUE(waitUntil([&] {
        const auto& now = model->remote().nowPlaying();
        return now && now->positionSeconds >= 2.0;
    }, 60s)) << tv->vlcLog().right(2000).toStdString();
    const qsizetype mark = played().size();

    ASSERT_TRUE(QFile::remove(home.path(u"Movies/Film.mp4"_s)));
    ASSERT_TRUE(waitUntil([&] { return model->notice().has_value(); }, 60s));
    EXPECT_EQ(model->notice(), vanished + pauseAndBack);
    EXPECT_EQ(model->statusMessage(), handledStatus);
    EXPECT_EQ(played(mark), (QStringList{u"pause"_s, u"back"_s}));
    EXPECT_FALSE(model->nowPlayingItemID().has_value());
    EXPECT_FALSE(model->lastSentItemID().has_value());
    EXPECT_FALSE(model->server().activeMediaIDs().contains(film));
    EXPECT_TRUE(waitUntil([&] { return tv->player().isEmpty(); }, 30s));
    EXPECT_FALSE(model->isBusy());

    // The file is back: once its folder lists it again (the folder's watch reloads it), the
    // notice has nothing left to say.
    ASSERT_TRUE(QFile::copy(home.path(u"Movies/Keep.mp4"_s), home.path(u"Movies/Film.mp4"_s)));
    EXPECT_TRUE(waitUntil([&] { return model->rows().size() == 3 && !model->notice().has_value(); }, 30s))
        << model->notice().value_or(QString()).toStdString();
}

TEST_F(ModelFollowingRigTest, VanishedSentItemsAndSourcesAreHandledOneAtATime)
{
    startTV();
    shareMovies({{u"A.mp4"_s, MediaFixture::mp4IndexAtFront},
                 {u"B.mp4"_s, MediaFixture::mp4IndexAtFront},
                 {u"C.mp4"_s, MediaFixture::mp4IndexAtFront}});
    ASSERT_FALSE(HasFailure());
    pair();
    show(std::nullopt);
    // The poll is left to the test: every check below is called directly.
    AppModelTestAccess::stopPlaybackPolling(*model);
    model->setMainWindowVisible(false);
    const QString a = idOf(u"A.mp4"_s), b = idOf(u"B.mp4"_s), c = idOf(u"C.mp4"_s);

    // A hidden main window checks nothing.
    ASSERT_TRUE(QFile::rename(home.path(u"Movies/A.mp4"_s), home.path(u"A.mp4"_s)));
    ASSERT_TRUE(QFile::rename(home.path(u"Movies/B.mp4"_s), home.path(u"B.mp4"_s)));
    AppModelTestAccess::sentQueueIDs(*model) = {a, b, c};
    EXPECT_FALSE(run(model->checkPlaybackFiles(false)));
    EXPECT_FALSE(model->notice().has_value());

    // A file back before the handler looks again: nothing changes.
    ASSERT_TRUE(QFile::rename(home.path(u"A.mp4"_s), home.path(u"Movies/A.mp4"_s)));
    model->setMainWindowVisible(true);
    const UnavailablePlaybackItem backAgain{a, sourceID, *model->server().runningURL(), model->remote().pairingRevision()};
    EXPECT_FALSE(run(model->handleUnavailablePlayback(backAgain, false)));
    EXPECT_FALSE(model->notice().has_value());
    EXPECT_FALSE(model->isBusy());
    ASSERT_TRUE(QFile::rename(home.path(u"Movies/A.mp4"_s), home.path(u"A.mp4"_s)));

    // Two missing sent items, nothing fresh from VLC: the smaller id first, with the Back advice.
    const QString first = std::min(a, b), second = std::max(a, b);
    model->setMainWindowVisible(false);
    ASSERT_TRUE(run(model->checkPlaybackFiles(true)));
    EXPECT_EQ(model->notice(), vanished + pressBack);
    EXPECT_EQ(model->statusMessage(), handledStatus);
    EXPECT_EQ(model->sentQueueIDs(), (QSet<QString>{second, c}));
    EXPECT_FALSE(model->isBusy());
    model->setMainWindowVisible(true);
    model->setNotice(std::nullopt);
    ASSERT_TRUE(run(model->checkPlaybackFiles(false)));
    EXPECT_EQ(model->sentQueueIDs(), QSet<QString>{c});
    EXPECT_FALSE(run(model->checkPlaybackFiles(false)));

    // A disk that goes: a tmpfs root unmounted takes its source out of the library.
    const QString disk = home.folder().mkdir(u"Disk"_s);
    ASSERT_EQ(::mount("corvane-test", QFile::encodeName(disk).constData(), "tmpfs", 0, "size=16m"), 0);
    // Unmounted however the test ends (once more after the test's own unmount is harmless).
    const std::shared_ptr<void> unmount(nullptr, [path = QFile::encodeName(disk)](void*) {
        ::umount2(path.constData(), MNT_DETACH);
    });
    makeMediaFixture(MediaFixture::mp4IndexAtFront, disk + u"/OnDisk.mp4"_s, {.seconds = 2, .width = 160, .height = 90});
    const QFuture<QList<SourceBookmark>> added = model->sourceAccess().add({QUrl::fromLocalFile(disk)}, false);
    ASSERT_TRUE(waitUntil([&] { return added.isFinished(); }));
    const QString diskSource = added.result().constFirst().id;
    run(AppModelTestAccess::restoreLibrary(*model));
    const QString onDisk = MediaLibrary::itemID(diskSource, {u"OnDisk.mp4"_s});
    ASSERT_NO_THROW(model->library().restore(MediaLocator{diskSource, {u"OnDisk.mp4"_s}}));
    AppModelTestAccess::sentQueueIDs(*model) = {onDisk};
    ASSERT_EQ(::umount2(QFile::encodeName(disk).constData(), MNT_DETACH), 0);
    ASSERT_TRUE(run(model->checkPlaybackFiles(false)));
    EXPECT_EQ(model->notice(), vanished + pressBack);
    EXPECT_THROW(model->library().locator(onDisk), Failure<MediaLibraryError>);
    EXPECT_TRUE(model->sentQueueIDs().isEmpty());
    EXPECT_FALSE(model->isBusy());
}

} // namespace
} // namespace corvane::test
