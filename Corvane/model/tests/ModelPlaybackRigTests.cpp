// Play on TV in the network rig: the model shares a folder from the server host and sends the
// selected file to the fake TV (with a real VLC where the file must really play), the sends
// that go stale, the cases that send nothing, and a second TV that already holds the library.

#include "Corvane/model/tests/ModelPlaybackRig.h"

#include "Corvane/model/ModelError.h"
#include "Corvane/mirroring/MirrorSession.h"

#include <QSignalSpy>

#include <atomic>

namespace corvane::test {
namespace {

// Runs the mirroring monitor against a clock the test controls, so silences of about ten seconds
// are reached without waiting for them. No fake TV is started; the monitor is judged by the
// model's mirroring state and message alone.
TEST_F(ModelPlaybackRigTest, TheMirroringMonitorStopsAStaleStreamOrAMovedServerWithItsSentence)
{
    shareMovies({{u"Film.mp4"_s, MediaFixture::mp4IndexAtFront}});
    // A failed ASSERT inside shareMovies() returns from that helper but not from the test, so the
    // test has to stop here itself. Otherwise it would go on without a shared folder.
    ASSERT_FALSE(HasFailure());
    // The copy differs from the running URL in its port alone, which is enough for the monitor to
    // see another server address.
    const QUrl running = model->server().runningURL().value();
    QUrl moved = running;
    moved.setPort(running.port() + 1);
    struct Case {
        const char* name;
        double silence; // seconds without a fragment once the monitor runs
        QUrl wentLiveAt;
        bool stops;
    };
    // The silences 9 and 10.5 lie on either side of the 10 s limit while the address matches. The
    // third case has no silence at all, so the address is the one thing that can stop it.
    const Case cases[] = {
        {"a picture within 10 s", 9, running, false},
        {"no picture for more than 10 s", 10.5, running, true},
        {"the server's address changed", 0, moved, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The session's clock function shares ownership of this value, so the clock stays valid
        // for as long as the session keeps the function. It starts at 1000 and jumps once the
        // monitor has been started: 10.5 s of silence makes it read 1010.5.
        auto uptime = std::make_shared<std::atomic<double>>(1000);
        const auto session = MirrorSession::create(u"Test Computer"_s, std::nullopt, false, true, [uptime] { return uptime->load(); });
        auto monitor = AppModelTestAccess::monitorMirroring(*model, session, c.wentLiveAt);
        *uptime = 1000 + c.silence;
        // The wait yields true as soon as mirroring is inactive and false after 3.5 s. The case
        // that must not stop therefore takes the full 3.5 s, and it also shows that mirroring was
        // active, since otherwise the wait would end at once with true.
        EXPECT_EQ(waitUntil([&] { return !model->mirrorActive(); }, 3500ms), c.stops);
        EXPECT_EQ(model->mirrorMessage(), c.stops ? u"Live stream stopped or the receiver changed. Start mirroring again."_s : QString());
        // Where the monitor found nothing to stop, mirroring is ended by hand before the monitor's
        // task is awaited.
        if (!c.stops)
            run(model->stopMirroring());
        // Awaited within the turn, so that no monitor of one case runs on into the next and
        // changes the mirroring state there.
        run(std::move(monitor));
    }
}

// Three sends in a row share one request log that is never cleared, so the expected counts grow
// from 1 to 3. Each send also starts from the state the one before it left, which is what the
// refused send at the end is compared with.
TEST_F(ModelPlaybackRigTest, PlaySendsTheLibraryURLOrThePreparedCopyAndVLCPlaysIt)
{
    startTV(FakeTV::Player::realVLC);
    shareMovies({{u"Plain.mp4"_s, MediaFixture::mp4IndexAtFront}, {u"Late Index.mp4"_s, MediaFixture::mp4IndexAtEnd}});
    ASSERT_FALSE(HasFailure());
    // The copy is finished before the first Play, so the choice between library URL and copy
    // depends on the selected file and not on timing.
    const QFuture<PreparedMedia> prepared = model->preparation().prepare(idOf(u"Late Index.mp4"_s));
    ASSERT_TRUE(waitUntil([&] { return prepared.isFinished(); }, 120s));
    // result() rethrows what the preparation failed with, so a failed copy is reported here and
    // not as a wrong URL further down.
    ASSERT_NO_THROW(prepared.result());
    pair();

    // A file without a copy goes by its library URL; the queue sent before is forgotten.
    AppModelTestAccess::sentQueueIDs(*model) = {u"item-queued"_s};
    select(u"Plain.mp4"_s);
    ASSERT_TRUE(model->canPlaySelection());
    run(model->playSelection());
    EXPECT_EQ(playedURLs(), QStringList{libraryURL(u"Plain.mp4"_s)});
    EXPECT_EQ(model->selectedStreamIsPrepared(), false);
    EXPECT_EQ(model->lastSentItemID(), idOf(u"Plain.mp4"_s));
    EXPECT_TRUE(model->sentQueueIDs().isEmpty());
    EXPECT_FALSE(model->notice().has_value());
    EXPECT_TRUE(waitUntil([&] {
        const QJsonObject player = tv->player();
        // Progress above 500 is asked for as well as the playing flag, so that opening the URL
        // without moving through the file does not count.
        return player[u"uri"_s].toString() == libraryURL(u"Plain.mp4"_s) && player[u"playing"_s].toBool()
            && player[u"progress"_s].toInteger() > 500;
    }, 60s)) << QJsonDocument(tv->player()).toJson().toStdString();

    // A file with a registered copy goes by the copy's URL, and VLC plays the copy.
    select(u"Late Index.mp4"_s);
    run(model->playSelection());
    ASSERT_EQ(playedURLs().size(), 2);
    const QUrl copyURL(playedURLs().constLast());
    // Just the start of the path is checked, "/prepared/", the item's ID and a slash; what follows
    // the slash is left open.
    EXPECT_TRUE(copyURL.path().startsWith(u"/prepared/"_s + idOf(u"Late Index.mp4"_s) + u'/')) << copyURL.toString();
    EXPECT_EQ(model->selectedStreamIsPrepared(), true);
    EXPECT_EQ(model->lastSentItemID(), idOf(u"Late Index.mp4"_s));
    EXPECT_TRUE(waitUntil([&] {
        const QJsonObject player = tv->player();
        return QUrl(player[u"uri"_s].toString()) == copyURL && player[u"playing"_s].toBool()
            && player[u"progress"_s].toInteger() > 500;
    }, 60s)) << QJsonDocument(tv->player()).toJson().toStdString();

    // A send VLC refuses, held at the TV a while: the item is pinned while it is in flight,
    // and afterwards the last send and the queue are as they were and nothing is pending.
    AppModelTestAccess::sentQueueIDs(*model) = {u"item-queued"_s};
    // The delay of 2 s comes before the refusal and leaves time to look at the pinned items while
    // the request is still unanswered.
    tv->inject(u"/play"_s, {{u"delay"_s, 2.0}, {u"status"_s, 403}, {u"body"_s, u"VLC is not in the foreground"_s}});
    select(u"Plain.mp4"_s);
    // The task is kept and not awaited yet, because the checks below must run while the send is in
    // flight.
    auto refused = model->playSelection();
    // Two requests are in the log from the sends above, so the third one is this send arriving at
    // the TV.
    EXPECT_TRUE(waitUntil([&] { return tv->requests(u"/play"_s).size() == 3; }));
    EXPECT_TRUE(pinned().contains(idOf(u"Plain.mp4"_s)));
    run(std::move(refused));
    EXPECT_FALSE(pinned().contains(idOf(u"Plain.mp4"_s)));
    EXPECT_EQ(model->lastSentItemID(), idOf(u"Late Index.mp4"_s));
    EXPECT_EQ(model->sentQueueIDs(), QSet<QString>{u"item-queued"_s});
    EXPECT_FALSE(model->notice().has_value());
    // The refusal is reported by the VLC remote, which is why the model's own notice stays empty.
    EXPECT_TRUE(model->remote().errorMessage().has_value());
}

// How a send is kept waiting while something changes under it.
enum class Hold { lookup, tvPlay };
// In the test below, secondPlay calls playSelection() again, otherSelection selects Two.mp4,
// repair pairs with the same TV under the other token, and sharingStopped begins stopSharing()
// while the first send is still waiting.
enum class Change { secondPlay, otherSelection, repair, sharingStopped };

// Starts a send, holds it at one of two points, makes one change and then lets it finish. Held in
// the lookup, a stale send must never reach the TV. Held at the TV, the request has already gone
// out, so what counts is whether the model still records it.
TEST_F(ModelPlaybackRigTest, StaleSendsSendNothingSayNothingAndLeaveTheNewerRequestsItems)
{
    startTV();
    shareMovies({{u"One.mp4"_s, MediaFixture::mp4IndexAtFront}, {u"Two.mp4"_s, MediaFixture::mp4IndexAtFront}});
    ASSERT_FALSE(HasFailure());
    const QString one = idOf(u"One.mp4"_s);

    struct Case {
        Hold hold;
        Change change;
        // Under Hold::tvPlay the first request arrives before the change, so it counts as 1 even
        // in the cases where the model records nothing as sent.
        int plays;                           // /play requests the fake receives
        std::optional<QString> lastSent;     // what the model records as sent
    };
    const QList<Case> cases = {
        // Play pressed again during the lookup makes the first stale: only the second goes out.
        {Hold::lookup, Change::secondPlay, 1, one},
        {Hold::lookup, Change::otherSelection, 0, std::nullopt},
        {Hold::lookup, Change::repair, 0, std::nullopt},
        {Hold::lookup, Change::sharingStopped, 0, std::nullopt},
        // While VLC receives the first, a second Play cannot begin (VLC is busy).
        {Hold::tvPlay, Change::secondPlay, 1, one},
        {Hold::tvPlay, Change::otherSelection, 1, std::nullopt},
        {Hold::tvPlay, Change::repair, 1, std::nullopt},
        {Hold::tvPlay, Change::sharingStopped, 1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "hold " << int(c.hold) << ", change " << int(c.change));
        // A sharingStopped case leaves the server stopped, so the case after it has to start
        // sharing again.
        if (!model->isSharing())
            run(model->startSharing());
        ASSERT_TRUE(model->isSharing());
        // Pairing anew also puts the first token back after a repair case; without that, the next
        // repair would set the token already in use and change nothing.
        pair();
        tv->clearLog();
        tv->inject(u"/play"_s, c.hold == Hold::tvPlay ? QJsonObject{{u"delay"_s, 2.0}} : QJsonObject{});
        model->setNotice(std::nullopt);
        // Cleared for each case, so that an empty value at the end means this send recorded
        // nothing, and One.mp4 means it was recorded now.
        model->setLastSentItemID(std::nullopt);
        model->setShowTVInspector(false);
        select(u"One.mp4"_s);

        // The block has to enter the model's file-work queue before Play is pressed, so that the
        // lookup of the first send lines up behind it.
        std::optional<QueueBlock> block;
        if (c.hold == Hold::lookup)
            block.emplace(*model);
        auto first = model->playSelection();
        // The change must come after the request has reached the TV; made earlier, it could still
        // catch the send in its lookup and test the other hold.
        if (c.hold == Hold::tvPlay)
            ASSERT_TRUE(waitUntil([&] { return tv->requests(u"/play"_s).size() == 1; }));

        // These are declared outside the switch because the tasks and the second block have to
        // live until they are released and awaited below.
        std::optional<QCoro::Task<void>> second;
        std::optional<QueueBlock> secondBlock;
        std::optional<QCoro::Task<void>> stopping;
        switch (c.change) {
        case Change::secondPlay:
            // Its lookup waits behind a block of its own, so the first ends before it sends.
            if (c.hold == Hold::lookup)
                secondBlock.emplace(*model);
            second = model->playSelection();
            break;
        case Change::otherSelection: select(u"Two.mp4"_s); break;
        case Change::repair: pair(otherToken); break;
        case Change::sharingStopped: stopping = model->stopSharing(); break;
        }

        // For a second Play during the lookup the queue now holds: first block, first lookup,
        // second block, second lookup. Releasing the first block lets the first send end as stale
        // while the second still waits, so the one request that arrives belongs to the second.
        if (block)
            block->release();
        run(std::move(first));
        if (secondBlock)
            secondBlock->release();
        if (second)
            run(std::move(*second));
        if (stopping)
            run(std::move(*stopping));

        EXPECT_EQ(tv->requests(u"/play"_s).size(), c.plays);
        // The path alone is compared, because in the sharingStopped case the server no longer runs
        // and libraryURL() needs its advertised address.
        if (c.plays == 1)
            EXPECT_EQ(QUrl(playedURLs().value(0)).path(), libraryPath(u"One.mp4"_s));
        // The refused second Play only opened the inspector.
        if (c.change == Change::secondPlay && c.hold == Hold::tvPlay)
            EXPECT_TRUE(model->showTVInspector());
        EXPECT_EQ(model->lastSentItemID(), c.lastSent);
        // The text after the check is evaluated only if the check fails, that is when a notice
        // exists, so an empty notice is not dereferenced.
        EXPECT_FALSE(model->notice().has_value()) << model->notice()->toStdString();
        EXPECT_FALSE(model->isBusy());
    }
    // The last case leaves a delay on play requests, which is taken away again here.
    tv->inject(u"/play"_s, {});
}

// Each case starts from a state in which Play would work, breaks one condition and presses Play.
// The outcome is the same for all: the inspector opens, and there is no notice, no request and no
// recorded send.
TEST_F(ModelPlaybackRigTest, WhenNoSendIsPossibleTheInspectorOpensSilentlyAndNothingReachesTheTV)
{
    startTV();
    shareMovies({{u"One.mp4"_s, MediaFixture::mp4IndexAtFront}});
    ASSERT_FALSE(HasFailure());
    const QList<LibraryRow> rows = model->rows();

    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> restore;
    };
    // The first two cases need no restore step, since the loop pairs again and selects One.mp4
    // before each case. The others change state the loop does not reset, so they undo it
    // themselves.
    const QList<Case> cases = {
        {"VLC unpaired", [&] { VlcRemoteTestAccess::setSession(model->remote(), std::nullopt); }, [] {}},
        {"a folder", [&] { select(u"Extras"_s); }, [] {}},
        {"a row with an issue",
         [&] {
             // Changing this copy leaves the saved rows untouched, and they are put back
             // afterwards.
             QList<LibraryRow> changed = rows;
             for (LibraryRow& row : changed)
                 row.issue = u"Reconnect the drive or choose this item again."_s;
             model->setRows(changed);
         },
         [&] { model->setRows(rows); }},
        {"mirroring starting", [&] { model->setMirrorStarting(true); }, [&] { model->setMirrorStarting(false); }},
        {"mirroring active", [&] { model->setMirrorActive(true); }, [&] { model->setMirrorActive(false); }},
        {"the model busy", [&] { ASSERT_TRUE(model->beginOperation()); }, [&] { model->endOperation(false); }},
        {"VLC busy", [&] { makeVLCBusy(); }, [&] { endVLCBusy(); }},
        {"the server stopped", [&] { run(model->stopSharing()); }, [&] { run(model->startSharing()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pair();
        select(u"One.mp4"_s);
        // Shows that the send was possible just before the condition is broken, and that the case
        // before it restored its state.
        ASSERT_TRUE(model->canPlaySelection());
        model->setShowTVInspector(false);
        model->setNotice(std::nullopt);
        tv->clearLog();
        c.arrange();
        run(model->playSelection());
        EXPECT_TRUE(model->showTVInspector());
        EXPECT_FALSE(model->notice().has_value());
        EXPECT_TRUE(tv->requests(u"/play"_s).isEmpty());
        EXPECT_FALSE(model->lastSentItemID().has_value());
        c.restore();
    }
}

// The receiver is taken by a plain download from the second TV's host, while the model is paired
// with the first TV. Play must then refuse with a notice and not take the library away from the
// receiver that holds it.
TEST_F(ModelPlaybackRigTest, ASecondTVHoldingTheLibraryKeepsPlayFromSwitchingTVs)
{
    rig->addSecondTV();
    startTV();
    shareMovies({{u"One.mp4"_s, MediaFixture::mp4IndexAtFront}});
    ASSERT_FALSE(HasFailure());
    // The second TV streams from the library and so holds it.
    const ProcessResult streamed = rig->run(NetHost::secondTV, u"curl"_s,
                                            {u"-sSf"_s, u"-o"_s, u"/dev/null"_s, libraryURL(u"One.mp4"_s)});
    ASSERT_TRUE(streamed.ok()) << streamed.standardError.toStdString();
    // The refusal depends on the server having recorded the second TV as its receiver, so this is
    // made sure of before Play is pressed.
    ASSERT_EQ(model->server().sharingReceiver().address, rig->secondTV().ipv4);

    pair();
    select(u"One.mp4"_s);
    model->setShowTVInspector(false);
    run(model->playSelection());
    EXPECT_EQ(model->notice(), sentence(MirrorStartError::receiverInUse));
    // The literal is checked as well as the sentence function, so a change to the wording itself
    // is noticed too.
    EXPECT_EQ(model->notice(), u"Corvane is sharing with another TV. Stop Sharing before switching TVs."_s);
    EXPECT_TRUE(model->showTVInspector());
    EXPECT_TRUE(tv->requests(u"/play"_s).isEmpty());
    EXPECT_FALSE(model->lastSentItemID().has_value());
}

TEST_F(ModelPlaybackRigTest, TheQueueReachesVLCAsOnePlaylistAndPlaysInQueueOrder)
{
    startTV(FakeTV::Player::realVLC);
    // The files last 4 s and not the default 30, so all three, about 12 s together, play through
    // well within the two minutes itemsCVLCPlays() waits.
    shareMovies({{u"One.mp4"_s, MediaFixture::mp4IndexAtFront},
                 {u"Two.mkv"_s, MediaFixture::matroskaCuesAtEnd},
                 {u"Three.mp4"_s, MediaFixture::mp4IndexAtFront}},
                4);
    ASSERT_FALSE(HasFailure());
    // An order unlike the folder's.
    queue({u"Three.mp4"_s, u"One.mp4"_s, u"Two.mkv"_s});
    ASSERT_FALSE(HasFailure());
    pair();
    // A single file is recorded as sent beforehand, so the check below shows that sending the
    // queue clears it.
    model->setLastSentItemID(idOf(u"One.mp4"_s));

    run(model->playQueue(false));
    ASSERT_EQ(playedURLs().size(), 1);
    const QUrl playlist(playedURLs().constFirst());
    EXPECT_TRUE(QRegularExpression(u"^/queue/[0-9A-F-]{36}\\.m3u$"_s).match(playlist.path()).hasMatch()) << playlist.toString();
    EXPECT_EQ(model->statusMessage(), u"Sent 3 items to VLC in queue order."_s);
    const QSet<QString> ids{idOf(u"One.mp4"_s), idOf(u"Two.mkv"_s), idOf(u"Three.mp4"_s)};
    EXPECT_EQ(model->sentQueueIDs(), ids);
    EXPECT_FALSE(model->lastSentItemID().has_value());
    // Asks whether all three items are among the pinned ones; other pinned items would not fail
    // the check.
    EXPECT_TRUE(pinned().contains(ids));
    EXPECT_FALSE(model->notice().has_value());

    // cvlc plays the playlist's items one after the other.
    const QStringList expected{libraryURL(u"Three.mp4"_s), libraryURL(u"One.mp4"_s), libraryURL(u"Two.mkv"_s)};
    EXPECT_EQ(itemsCVLCPlays(3), expected);
}

// The cases run in order and build on each other: the first needs the queue still empty, the
// second fills it and removes a file, and later ones play what is left. Moving a case changes what
// the following ones find.
TEST_F(ModelPlaybackRigTest, QueueAndFolderPlaysSayWhyTheyCannotSendAndSendOnlyCurrentIntents)
{
    startTV();
    shareMovies({{u"One.mp4"_s, MediaFixture::mp4IndexAtFront},
                 {u"Gone.mp4"_s, MediaFixture::mp4IndexAtFront},
                 {u"Two.mp4"_s, MediaFixture::mp4IndexAtFront}});
    ASSERT_FALSE(HasFailure());
    // Names chosen to tell title order from plain character order, which would give B, Episode10,
    // Episode9, a. The expected order is a, B, Episode9, Episode10. The content is one letter, as
    // the simulated TV does not have to play it.
    for (const QString& name : {u"B.mp4"_s, u"Episode10.mkv"_s, u"Episode9.mkv"_s})
        home.folder().write(u"Movies/Season/"_s + name, "x");
    home.folder().write(u"Movies/Season/a.mp3"_s, "x");
    // The picture beside the media files and the video in the Specials subfolder must both be
    // missing from the playlist of Season.
    home.folder().write(u"Movies/Season/cover.jpg"_s, "x");
    home.folder().write(u"Movies/Season/Specials/Pilot.mp4"_s, "x");
    home.folder().write(u"Movies/Photos/one.jpg"_s, "x");
    home.folder().write(u"Movies/Photos/two.png"_s, "x");
    // The model reloads the level it shows once changes to it have settled, holding its gate
    // meanwhile (an operation asked for then is refused): each change here is waited for until
    // the rows show it and the gate is free again.
    const auto settledWith = [&](const QString& name, bool shown) {
        return waitUntil([&] {
            const QList<LibraryRow>& rows = model->rows();
            const bool found = std::any_of(rows.cbegin(), rows.cend(), [&](const LibraryRow& row) { return row.name == name; });
            // With shown false this waits for the name to disappear: for Gone.mp4 it holds once no
            // row has that name and the model is not busy.
            return found == shown && !model->isBusy();
        });
    };
    ASSERT_TRUE(settledWith(u"Season"_s, true) && settledWith(u"Photos"_s, true));
    // Returns to the top level of Movies first, because only rows shown there can be selected by
    // these names, and earlier cases may have left another selection.
    const auto selectFolder = [&](const QString& name) {
        model->setSidebarSelection(u"library"_s);
        model->setFolders({FolderLocation{sourceID, sourceID, u"Movies"_s}});
        run(AppModelTestAccess::loadRows(*model));
        select(name);
    };
    const QString noneAvailable = u"No queue items are currently available. Locate a file or reconnect its drive."_s;
    const QString someUnavailable = u"Some queue items are unavailable. Locate them or choose Play Available Items."_s;
    const QString noFiles = u"Add audio or video files to this queue first."_s;
    const QString playlistTitle = u"#PLAYLIST:"_s;

    // queue stands for playQueue(false), which refuses if an item is missing, available for
    // playQueue(true), which leaves missing items out, and folder for playFolder().
    enum class Run { queue, available, folder };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        Run play;
        std::function<void()> during; // while the file work is held
        std::optional<QString> notice;
        QString status;          // "" : unchanged
        QStringList playlist;    // the names the sent playlist lists, in order; empty: nothing sent
        bool inspector = false;
    };
    // Filled by a case's arrange step and released by the loop. It is declared before the cases
    // because their lambdas refer to it.
    std::optional<QueueBlock> block;
    const QList<Case> cases = {
        {"an empty queue", [] {}, Run::queue, {}, noneAvailable, {}, {}},
        {"a queue with a missing file",
         [&] {
             queue({u"One.mp4"_s, u"Gone.mp4"_s, u"Two.mp4"_s});
             // The file is removed only after it was queued, so the queue keeps a row for it that
             // can no longer be found.
             QFile::remove(home.path(u"Movies/Gone.mp4"_s));
             ASSERT_TRUE(settledWith(u"Gone.mp4"_s, false));
         },
         Run::queue, {}, someUnavailable, {}, {}},
        {"only its available files", [] {}, Run::available, {}, std::nullopt, u"Sent 2 items to VLC in queue order."_s,
         {u"One.mp4"_s, u"Two.mp4"_s}},
        {"a folder: its own playable files in title order", [&] { selectFolder(u"Season"_s); }, Run::folder, {},
         std::nullopt, u"Sent 4 items to VLC in queue order."_s,
         {u"a.mp3"_s, u"B.mp4"_s, u"Episode9.mkv"_s, u"Episode10.mkv"_s}},
        {"a folder of photos", [&] { selectFolder(u"Photos"_s); }, Run::folder, {}, noFiles, {}, {}},
        {"another selection while the folder is listed", [&] { selectFolder(u"Season"_s); block.emplace(*model); },
         Run::folder, [&] { select(u"One.mp4"_s); }, std::nullopt, {}, {}},
        {"the queue while mirroring", [&] { model->setMirrorActive(true); }, Run::available, {}, std::nullopt, {}, {},
         true},
        {"a folder while mirroring", [&] { selectFolder(u"Season"_s); model->setMirrorActive(true); }, Run::folder, {},
         std::nullopt, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pair();
        // Undoes an earlier mirroring case before arrange runs, so a case that wants mirroring can
        // switch it on again.
        model->setMirrorActive(false);
        c.arrange();
        tv->clearLog();
        model->setNotice(std::nullopt);
        model->setShowTVInspector(false);
        // A marker set after arrange, which may itself change the status. A case with an empty
        // expected status must still find it at the end.
        model->setStatusMessage(u"before"_s);
        // Playlists sent by earlier cases may still be registered, so the check below compares
        // with this list and does not expect an empty one.
        const QStringList queuesBefore = MediaServerTestAccess::queueIDs(model->server());
        const QList<LibraryRow> rowsBefore = model->queueRows();

        QCoro::Task<void> playing = c.play == Run::folder ? model->playFolder() : model->playQueue(c.play == Run::available);
        // The send has started but its file work is held by the block, so the selection changes
        // before the folder's listing can come back.
        if (c.during)
            c.during();
        if (block) {
            block->release();
            // Emptied so that the next case does not release a block it never set.
            block.reset();
        }
        run(std::move(playing));

        EXPECT_EQ(model->notice(), c.notice);
        EXPECT_EQ(model->statusMessage(), c.status.isEmpty() ? u"before"_s : c.status);
        EXPECT_EQ(model->showTVInspector(), c.inspector);
        if (c.playlist.isEmpty()) {
            EXPECT_TRUE(tv->requests(u"/play"_s).isEmpty());
            // Nothing is left registered for a send that did not go out.
            EXPECT_EQ(MediaServerTestAccess::queueIDs(model->server()), queuesBefore);
            continue;
        }
        // lastPlaylist() fetches the last URL the TV was given, so exactly one send has to be
        // there before it is called.
        ASSERT_EQ(tv->requests(u"/play"_s).size(), 1);
        const QStringList lines = lastPlaylist().split(u'\n', Qt::SkipEmptyParts);
        QStringList names;
        for (const QString& line : lines) {
            if (line.startsWith(u"#EXTINF:-1,"_s))
                names.append(line.mid(11));
        }
        EXPECT_EQ(names, c.playlist);
        EXPECT_TRUE(lines.contains(playlistTitle + (c.play == Run::folder ? u"Season"_s : u"Corvane Queue"_s)));
        // The unavailable row keeps its place in the queue.
        EXPECT_EQ(model->queueRows(), rowsBefore);
    }
    ASSERT_EQ(model->queueRows().size(), 3);
    // Gone.mp4 was added second and so sits at index 1; its row stays and carries the issue.
    EXPECT_TRUE(model->queueRows().at(1).issue.has_value());

    // A new pairing while the queue is being registered: it is removed again, nothing is sent.
    model->setMirrorActive(false);
    pair();
    tv->clearLog();
    const QStringList queuesBefore = MediaServerTestAccess::queueIDs(model->server());
    // The file-work queue ends up as: this block, the match of the queue's rows, the second block,
    // the registration. Each block stops the send at a known step, so the new pairing falls
    // exactly between match and registration.
    std::optional<QueueBlock> beforeMatch(std::in_place, *model);
    QCoro::Task<void> playing = model->playQueue(true);
    QueueBlock beforeRegistration(*model); // queued behind the match
    // The matched rows are published, and in the same turn the send queues its registration.
    QSignalSpy matched(model.get(), &AppModel::queueRowsChanged);
    beforeMatch->release();
    ASSERT_TRUE(waitUntil([&] { return !matched.isEmpty(); }));
    pair(otherToken);
    beforeRegistration.release();
    run(std::move(playing));
    EXPECT_TRUE(tv->requests(u"/play"_s).isEmpty());
    // The registration was already queued when the pairing changed, so an unchanged list shows
    // that the playlist was taken out again.
    EXPECT_EQ(MediaServerTestAccess::queueIDs(model->server()), queuesBefore);
    EXPECT_FALSE(model->notice().has_value());
}

// Opens the same file three times: unpaired, while mirroring and paired. The request log is not
// cleared in between, so the single URL at the end also shows that the first two attempts sent
// nothing.
TEST_F(ModelPlaybackRigTest, OpeningAFileAsksForPairingThenPlaysItOnTheTV)
{
    startTV();
    shareMovies({{u"One.mp4"_s, MediaFixture::mp4IndexAtFront}});
    ASSERT_FALSE(HasFailure());

    // Shared, VLC not paired: the file waits for a TV to be paired.
    run(model->openSelection(QSet<QString>{idOf(u"One.mp4"_s)}));
    ASSERT_TRUE(model->playbackSetupItem().has_value());
    EXPECT_EQ(model->playbackSetupItem()->id, idOf(u"One.mp4"_s));
    EXPECT_TRUE(tv->requests(u"/play"_s).isEmpty());

    // While mirroring, nothing.
    pair();
    model->setPlaybackSetupItem(std::nullopt);
    model->setMirrorActive(true);
    // From here on no IDs are passed and nothing is selected by the test, so these calls rely on
    // the selection the first call left in the model.
    run(model->openSelection());
    EXPECT_TRUE(tv->requests(u"/play"_s).isEmpty());
    model->setMirrorActive(false);

    // Paired: the file reaches the TV.
    run(model->openSelection());
    EXPECT_EQ(playedURLs(), QStringList{libraryURL(u"One.mp4"_s)});
    EXPECT_EQ(model->playbackSetupItem(), std::nullopt);
    EXPECT_EQ(model->lastSentItemID(), idOf(u"One.mp4"_s));
}

} // namespace
} // namespace corvane::test
