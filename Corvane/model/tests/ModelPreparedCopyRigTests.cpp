// Prepared copies from the model in the network rig: the selected stream's state, Copy Stream
// URL fetched from the TV host, which prepare actions are offered, Prepare and Play to a real
// VLC on the TV host (which plays the copy; ffmpeg seeks in it), the requests that go stale
// or are cancelled, the storage limit over real copies and clearing the previews.

#include "Corvane/model/tests/ModelPlaybackRig.h"

#include "Corvane/media-tools/MediaPreparationError.h"
#include "Corvane/media-tools/ThumbnailService.h"
#include "Corvane/media-tools/tests/ThumbnailTesting.h"
#include "Corvane/model/ModelError.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <unistd.h>

namespace corvane::test {
namespace {

// The top-level boxes of an MP4 file, in file order.
QStringList topLevelBoxes(const QByteArray& bytes)
{
    QStringList boxes;
    qint64 offset = 0;
    while (offset + 8 <= bytes.size()) {
        const auto byte = [&](qint64 at) { return quint64(quint8(bytes.at(at))); };
        quint64 size = byte(offset) << 24 | byte(offset + 1) << 16 | byte(offset + 2) << 8 | byte(offset + 3);
        boxes << QString::fromLatin1(bytes.mid(offset + 4, 4));
        if (size == 1 && offset + 16 <= bytes.size()) {
            size = 0;
            for (int i = 0; i < 8; ++i)
                size = size << 8 | byte(offset + 8 + i);
        }
        if (size < 8)
            break;
        offset += qint64(size);
    }
    return boxes;
}

// The ffmpeg processes whose parent is this test process.
QStringList ourFFmpegChildren()
{
    QStringList found;
    QDirIterator processes(u"/proc"_s, QDir::Dirs | QDir::NoDotAndDotDot);
    while (processes.hasNext()) {
        QFile stat(processes.next() + u"/stat"_s);
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QString line = QString::fromUtf8(stat.readAll());
        // "pid (comm) state ppid ..."; comm may hold spaces, so read after the last ')'.
        const qsizetype close = line.lastIndexOf(u')');
        const QStringList fields = line.mid(close + 2).split(u' ');
        if (fields.size() > 1 && fields.at(1).toLongLong() == ::getpid() && line.contains(u"(ffmpeg)"_s))
            found << line.left(close + 1);
    }
    return found;
}

class PreparedCopyRigTest : public ModelPlaybackRigTest {
protected:
    explicit PreparedCopyRigTest(ToolWrappers::Mode mode = ToolWrappers::Mode::normal)
        : tools(toolsFolder.path(), mode)
    {
        environment.preparationTools = tools.directory();
        environment.pasteboard = pasteboard;
    }

    // Waits for the model's preparation request to end.
    void awaitPreparation(std::chrono::milliseconds limit = 120s)
    {
        ASSERT_TRUE(waitUntil([&] { return !AppModelTestAccess::hasPreparationTask(*model); }, limit));
    }
    // Runs the selected-stream refresh and hands back what it published. The refresh a
    // selection change posted starts first, so this one supersedes it.
    std::optional<bool> refreshedStream()
    {
        spin(20ms);
        run(model->updateSelectedStream(false));
        return model->selectedStreamIsPrepared();
    }
    // A file fetched from the TV host by curl.
    QByteArray fetchFromTV(const QString& url)
    {
        const QString target = tvFolder.filePath(u"fetched"_s);
        QFile::remove(target);
        const ProcessResult fetched = rig->run(NetHost::tv, u"curl"_s, {u"-sSf"_s, u"-o"_s, target, url});
        EXPECT_TRUE(fetched.ok()) << url.toStdString() << ": " << fetched.standardError.toStdString();
        QFile file(target);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    TemporaryFolder toolsFolder;
    ToolWrappers tools;
    std::shared_ptr<ScriptedPasteboard> pasteboard = std::make_shared<ScriptedPasteboard>();
};

class SlowPreparationRigTest : public PreparedCopyRigTest {
protected:
    SlowPreparationRigTest() : PreparedCopyRigTest(ToolWrappers::Mode::slow) {}
};

TEST_F(PreparedCopyRigTest, TheSelectedStreamFollowsTheCopiesAndOnlyTheLatestRefreshPublishes)
{
    shareMovies({{u"Late Index.mp4"_s, MediaFixture::mp4IndexAtEnd}}, 4);
    ASSERT_FALSE(HasFailure());
    const QString id = idOf(u"Late Index.mp4"_s);
    select(u"Late Index.mp4"_s);
    EXPECT_EQ(refreshedStream(), false);

    // None, without a lookup, for a folder, a row with an issue, and a library not shared.
    const QList<LibraryRow> rows = model->rows();
    select(u"Extras"_s);
    EXPECT_EQ(refreshedStream(), std::nullopt);
    QList<LibraryRow> withIssue = rows;
    for (LibraryRow& row : withIssue)
        row.issue = u"Reconnect the drive or choose this item again."_s;
    model->setRows(withIssue);
    select(u"Late Index.mp4"_s);
    EXPECT_EQ(refreshedStream(), std::nullopt);
    model->setRows(rows);
    EXPECT_EQ(refreshedStream(), false);
    // Mirroring only: the server runs, the library is not requested.
    model->setMediaLibraryRequested(false);
    EXPECT_EQ(refreshedStream(), std::nullopt);
    model->setMediaLibraryRequested(true);
    // Inside an operation only a library update looks the stream up.
    ASSERT_TRUE(model->beginOperation());
    EXPECT_EQ(refreshedStream(), std::nullopt);
    run(model->updateSelectedStream(true));
    EXPECT_EQ(model->selectedStreamIsPrepared(), false);
    model->endOperation(false);

    // Prepare (without play): the copy is made, nothing is sent, and the stream is the copy's.
    startTV();
    pair();
    ASSERT_TRUE(model->canPrepareSelection());
    model->beginPreparation(false);
    EXPECT_EQ(model->preparationStatus(), u"working"_s);
    EXPECT_EQ(model->preparationMessage(), u"Preparing a copy for faster seeking\u2026"_s);
    EXPECT_FALSE(model->playWhenPreparationFinishes());
    awaitPreparation();
    // The request's own refresh, or the one the new copy's storage report set off after it.
    EXPECT_TRUE(waitUntil([&] { return model->selectedStreamIsPrepared() == true; }));
    EXPECT_EQ(model->preparationStatus(), model->preparation().state().status);
    EXPECT_FALSE(model->notice().has_value()) << model->notice()->toStdString();
    EXPECT_TRUE(tv->requests(u"/play"_s).isEmpty());

    // Two refreshes at once, their lookups held behind a block: the first one's answer is
    // dropped, the second one's published, so one value is published in all. (The refreshes
    // the new copy set off have ended.)
    spin(1s);
    QList<std::optional<bool>> published;
    const QMetaObject::Connection watching =
        QObject::connect(model.get(), &AppModel::selectedStreamIsPreparedChanged, model.get(),
                         [&] { published << model->selectedStreamIsPrepared(); });
    std::optional<QueueBlock> block(std::in_place, *model);
    auto first = model->updateSelectedStream(false);
    auto second = model->updateSelectedStream(false);
    block->release();
    run(std::move(first));
    run(std::move(second));
    QObject::disconnect(watching);
    EXPECT_EQ(published, (QList<std::optional<bool>>{true}));
}

TEST_F(PreparedCopyRigTest, CopyStreamURLPutsTheFileOrFolderPlaylistURLOnThePasteboardWhileCurrent)
{
    shareMovies({{u"One.mp4"_s, MediaFixture::mp4IndexAtFront}, {u"Two Words.mp4"_s, MediaFixture::mp4IndexAtFront}},
                2);
    ASSERT_FALSE(HasFailure());

    // A file: its stream URL, which the TV host fetches whole.
    select(u"Two Words.mp4"_s);
    run(model->copySelectionURL());
    ASSERT_EQ(pasteboard->calls.size(), 2);
    EXPECT_EQ(pasteboard->calls.at(0), u"clear"_s);
    const QString fileURL = pasteboard->calls.at(1).mid(4);
    EXPECT_EQ(fileURL, QUrl(libraryURL(u"Two Words.mp4"_s)).toString(QUrl::FullyEncoded));
    EXPECT_TRUE(fileURL.contains(u"Two%20Words.mp4"_s)) << fileURL.toStdString();
    EXPECT_EQ(model->statusMessage(), u"Copied the selected file\u2019s stream URL."_s);
    QFile original(home.path(u"Movies/Two Words.mp4"_s));
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    EXPECT_EQ(fetchFromTV(fileURL), original.readAll());

    // The folder shown: the playlist of its immediate files, which names both files.
    const QList<FolderLocation> path = model->folders();
    model->setFolders({});
    run(AppModelTestAccess::loadRows(*model));
    model->setSelectedIDs({sourceID});
    pasteboard->calls.clear();
    run(model->copySelectionURL());
    ASSERT_EQ(pasteboard->calls.size(), 2);
    const QString playlistURL = pasteboard->calls.at(1).mid(4);
    EXPECT_EQ(model->statusMessage(), u"Copied the folder\u2019s immediate-file playlist URL."_s);
    const QString playlist = QString::fromUtf8(fetchFromTV(playlistURL));
    EXPECT_TRUE(playlist.startsWith(u"#EXTM3U"_s)) << playlist.toStdString();
    EXPECT_TRUE(playlist.contains(libraryURL(u"One.mp4"_s))) << playlist.toStdString();
    EXPECT_TRUE(playlist.contains(u"Two%20Words.mp4"_s)) << playlist.toStdString();
    model->setFolders(path);
    run(AppModelTestAccess::loadRows(*model));

    // Nothing is copied, and nothing said, while hidden, busy or without a server, nor when
    // the network, the selection or another copy comes between the request and its answer.
    struct Case {
        const char* name;
        std::function<void()> before; // before the copy begins
        std::function<void()> during; // while its lookup waits
        std::function<void()> after;
    };
    const QList<Case> cases = {
        {"hidden", [&] { model->setMainWindowVisible(false); }, {}, [&] { model->setMainWindowVisible(true); }},
        {"busy", [&] { ASSERT_TRUE(model->beginOperation()); }, {}, [&] { model->endOperation(false); }},
        {"no server", [&] { run(model->stopSharing()); }, {}, [&] { run(model->startSharing()); }},
        {"a network event", {}, [&] { AppModelTestAccess::networkEvent(*model); }, {}},
        {"another selection", {}, [&] { select(u"One.mp4"_s); }, {}},
        {"the window closed", {}, [&] { model->setMainWindowVisible(false); }, [&] { model->setMainWindowVisible(true); }},
        {"an operation began", {}, [&] { ASSERT_TRUE(model->beginOperation()); }, [&] { model->endOperation(false); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        select(u"Two Words.mp4"_s);
        pasteboard->calls.clear();
        if (c.before)
            c.before();
        model->setStatusMessage({});
        model->setNotice(std::nullopt);
        std::optional<QueueBlock> block;
        if (c.during)
            block.emplace(*model);
        auto copy = model->copySelectionURL();
        if (c.during)
            c.during();
        if (block)
            block->release();
        run(std::move(copy));
        EXPECT_TRUE(pasteboard->calls.isEmpty()) << pasteboard->calls.join(u", "_s).toStdString();
        EXPECT_EQ(model->statusMessage(), QString());
        EXPECT_FALSE(model->notice().has_value());
        if (c.after)
            c.after();
    }

    // A lookup that fails says why.
    select(u"One.mp4"_s);
    QFile::remove(home.path(u"Movies/One.mp4"_s));
    run(model->copySelectionURL());
    EXPECT_TRUE(pasteboard->calls.isEmpty());
    EXPECT_TRUE(model->notice().has_value());
}

TEST_F(PreparedCopyRigTest, ThePrepareActionsAreOfferedByTypeVLCAndWhatRuns)
{
    const QString folder = home.folder().mkdir(u"Movies"_s);
    const ProcessResult audio = runProcess(ffmpegPath(), {u"-v"_s, u"error"_s, u"-f"_s, u"lavfi"_s, u"-i"_s,
                                                          u"sine=duration=3"_s, u"-c:a"_s, u"aac"_s, folder + u"/Song.m4a"_s});
    ASSERT_TRUE(audio.ok()) << audio.standardError.toStdString();
    const ProcessResult mxf = runProcess(ffmpegPath(),
                                         {u"-v"_s, u"error"_s, u"-f"_s, u"lavfi"_s, u"-i"_s,
                                          u"testsrc2=size=320x180:rate=25:duration=3"_s, u"-c:v"_s, u"mpeg2video"_s,
                                          u"-f"_s, u"mxf"_s, folder + u"/Tape.mxf"_s});
    ASSERT_TRUE(mxf.ok()) << mxf.standardError.toStdString();
    startTV();
    shareMovies({{u"Late Index.mp4"_s, MediaFixture::mp4IndexAtEnd}, {u"Other.mp4"_s, MediaFixture::mp4IndexAtEnd}}, 3);
    ASSERT_FALSE(HasFailure());

    std::optional<QueueBlock> block;
    struct Case {
        const char* name;
        QString selected;
        std::function<void()> arrange;
        std::function<void()> restore;
        bool prepare, prepareAndPlay;
    };
    const QList<Case> cases = {
        {"a video, VLC paired", u"Late Index.mp4"_s, [] {}, [] {}, true, true},
        {"audio", u"Song.m4a"_s, [] {}, [] {}, true, false},
        {"MXF", u"Tape.mxf"_s, [] {}, [] {}, true, true},
        {"a folder", u"Extras"_s, [] {}, [] {}, false, false},
        {"VLC unpaired", u"Late Index.mp4"_s, [&] { VlcRemoteTestAccess::setSession(model->remote(), std::nullopt); },
         [] {}, true, false},
        {"VLC busy", u"Late Index.mp4"_s, [&] { makeVLCBusy(); }, [&] { endVLCBusy(); }, true, false},
        // A preparation of another file, held before its first step ends.
        {"a preparation running", u"Late Index.mp4"_s,
         [&] {
             select(u"Other.mp4"_s);
             block.emplace(*model);
             model->beginPreparation(false);
             ASSERT_TRUE(AppModelTestAccess::hasPreparationTask(*model));
             select(u"Late Index.mp4"_s);
         },
         [&] {
             block->release();
             awaitPreparation();
         },
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pair();
        select(c.selected);
        c.arrange();
        EXPECT_EQ(model->canPrepareSelection(), c.prepare);
        EXPECT_EQ(model->canPrepareAndPlaySelection(), c.prepareAndPlay);
        // An action not offered starts nothing.
        if (!c.prepare && !AppModelTestAccess::hasPreparationTask(*model)) {
            model->beginPreparation(false);
            EXPECT_FALSE(AppModelTestAccess::hasPreparationTask(*model));
        }
        c.restore();
    }
    EXPECT_FALSE(model->notice().has_value()) << model->notice()->toStdString();
}

TEST_F(PreparedCopyRigTest, PrepareAndPlaySendsTheCopyWhichVLCPlaysAndTheTVSeeksIn)
{
    startTV(FakeTV::Player::realVLC);
    shareMovies({{u"Late Index.mp4"_s, MediaFixture::mp4IndexAtEnd}});
    ASSERT_FALSE(HasFailure());
    const QString id = idOf(u"Late Index.mp4"_s);
    pair();
    select(u"Late Index.mp4"_s);
    AppModelTestAccess::sentQueueIDs(*model) = {u"item-queued"_s};
    ASSERT_TRUE(model->canPrepareAndPlaySelection());
    model->beginPreparation(true);
    EXPECT_TRUE(model->playWhenPreparationFinishes());
    EXPECT_FALSE(model->canPrepareSelection());
    awaitPreparation();
    ASSERT_FALSE(model->notice().has_value()) << model->notice()->toStdString();

    ASSERT_EQ(playedURLs().size(), 1);
    const QString copyURL = playedURLs().constFirst();
    EXPECT_TRUE(QUrl(copyURL).path().startsWith(u"/prepared/"_s + id + u'/')) << copyURL.toStdString();
    EXPECT_EQ(model->statusMessage(), u"Sent the prepared copy to VLC. Use the TV remote to seek."_s);
    EXPECT_EQ(model->lastSentItemID(), id);
    EXPECT_TRUE(model->sentQueueIDs().isEmpty());
    EXPECT_FALSE(model->playWhenPreparationFinishes());
    EXPECT_EQ(model->selectedStreamIsPrepared(), true);
    EXPECT_TRUE(pinned().contains(id));

    // The copy as the TV host reads it: ftyp first, the index before the media data.
    const QStringList boxes = topLevelBoxes(fetchFromTV(copyURL));
    ASSERT_FALSE(boxes.isEmpty());
    EXPECT_EQ(boxes.constFirst(), u"ftyp"_s);
    EXPECT_TRUE(boxes.contains(u"moov"_s) && boxes.indexOf(u"moov"_s) < boxes.indexOf(u"mdat"_s)) << boxes.join(u' ').toStdString();

    // VLC plays the copy.
    EXPECT_TRUE(waitUntil([&] {
        const QJsonObject player = tv->player();
        return QUrl(player[u"uri"_s].toString()) == QUrl(copyURL) && player[u"playing"_s].toBool()
            && player[u"progress"_s].toInteger() > 500;
    }, 60s)) << QJsonDocument(tv->player()).toJson().toStdString();

    // ffmpeg on the TV host seeks 20 s into it and decodes the frame there.
    const ProcessResult seek = rig->run(NetHost::tv, ffmpegPath(),
                                        {u"-v"_s, u"info"_s, u"-copyts"_s, u"-ss"_s, u"20"_s, u"-i"_s, copyURL,
                                         u"-frames:v"_s, u"1"_s, u"-vf"_s, u"showinfo"_s, u"-f"_s, u"null"_s, u"-"_s});
    ASSERT_TRUE(seek.ok()) << seek.standardError.right(3000).toStdString();
    static const QRegularExpression ptsTime(u"pts_time:([0-9.]+)"_s);
    const QRegularExpressionMatch frame = ptsTime.match(QString::fromUtf8(seek.standardError));
    ASSERT_TRUE(frame.hasMatch()) << seek.standardError.right(3000).toStdString();
    EXPECT_GE(frame.captured(1).toDouble(), 19.0);
}

TEST_F(PreparedCopyRigTest, ASelectionChangeBeforeTheCopyIsReadyKeepsTheCopyAndSendsNothing)
{
    startTV();
    shareMovies({{u"Late Index.mp4"_s, MediaFixture::mp4IndexAtEnd}, {u"Other.mp4"_s, MediaFixture::mp4IndexAtFront}}, 4);
    ASSERT_FALSE(HasFailure());
    pair();
    select(u"Late Index.mp4"_s);
    std::optional<QueueBlock> block(std::in_place, *model);
    model->beginPreparation(true);
    ASSERT_TRUE(model->playWhenPreparationFinishes());
    select(u"Other.mp4"_s);
    EXPECT_FALSE(model->playWhenPreparationFinishes());
    block->release();
    awaitPreparation();

    EXPECT_EQ(model->preparation().storage().fileCount, 1);
    EXPECT_TRUE(model->server().mediaURL(idOf(u"Late Index.mp4"_s)).path().startsWith(u"/prepared/"_s));
    EXPECT_TRUE(tv->requests(u"/play"_s).isEmpty());
    EXPECT_FALSE(model->notice().has_value()) << model->notice()->toStdString();
    EXPECT_FALSE(model->lastSentItemID().has_value());
    EXPECT_EQ(model->preparationStatus(), u"ready"_s);
}

TEST_F(SlowPreparationRigTest, AnOriginalChangedDuringTheCopySaysSoAndSendsNothing)
{
    startTV();
    shareMovies({{u"Late Index.mp4"_s, MediaFixture::mp4IndexAtEnd}}, 6);
    ASSERT_FALSE(HasFailure());
    pair();
    select(u"Late Index.mp4"_s);
    model->beginPreparation(true);
    ASSERT_TRUE(waitUntil([&] { return tools.runs().contains(u"ffmpeg"_s); }, 60s));
    {
        QFile original(home.path(u"Movies/Late Index.mp4"_s));
        ASSERT_TRUE(original.open(QIODevice::Append));
        original.write(QByteArray(4096, '\0'));
    }
    awaitPreparation();
    EXPECT_EQ(model->notice(), u"The original file changed during preparation. Reopen it and try again."_s);
    EXPECT_EQ(model->notice(), sentence(MediaPreparationError::originalChanged));
    EXPECT_TRUE(tv->requests(u"/play"_s).isEmpty());
    EXPECT_FALSE(model->lastSentItemID().has_value());
    EXPECT_FALSE(model->playWhenPreparationFinishes());

    // The next copy of the file, left alone this time, is made: the notice has nothing left to say.
    ASSERT_TRUE(waitUntil([&] { return model->canPrepareSelection(); }));
    model->beginPreparation(false);
    awaitPreparation();
    EXPECT_EQ(model->preparationStatus(), u"ready"_s);
    EXPECT_EQ(model->notice(), std::nullopt);
}

TEST_F(SlowPreparationRigTest, CancelStopsTheCopySilentlyAndShowsTheServicesState)
{
    startTV();
    shareMovies({{u"Late Index.mp4"_s, MediaFixture::mp4IndexAtEnd}}, 20);
    ASSERT_FALSE(HasFailure());
    pair();
    select(u"Late Index.mp4"_s);
    model->beginPreparation(true);
    ASSERT_TRUE(waitUntil([&] { return tools.runs().contains(u"ffmpeg"_s) && !ourFFmpegChildren().isEmpty(); }, 60s));
    model->cancelPreparation();
    EXPECT_FALSE(model->playWhenPreparationFinishes());
    awaitPreparation(60s);
    EXPECT_FALSE(model->notice().has_value()) << model->notice()->toStdString();
    EXPECT_TRUE(waitUntil([&] { return ourFFmpegChildren().isEmpty(); }, 30s)) << ourFFmpegChildren().join(u", "_s).toStdString();
    spin(100ms);
    EXPECT_EQ(model->preparationStatus(), model->preparation().state().status);
    EXPECT_NE(model->preparationStatus(), u"working"_s);
    EXPECT_EQ(model->preparation().storage().fileCount, 0);
    EXPECT_TRUE(tv->requests(u"/play"_s).isEmpty());
    EXPECT_TRUE(model->canPrepareSelection());
}

TEST_F(PreparedCopyRigTest, TheStorageLimitIsSavedAppliedToRealCopiesAndRefreshesTheSelection)
{
    shareMovies({{u"One.mp4"_s, MediaFixture::mp4IndexAtEnd}, {u"Two.mp4"_s, MediaFixture::mp4IndexAtEnd}}, 3);
    ASSERT_FALSE(HasFailure());
    select(u"Two.mp4"_s);
    EXPECT_EQ(refreshedStream(), false);

    // A copy made by the service alone: its storage report (one copy more) refreshes the
    // selected stream.
    for (const QString name : {u"One.mp4"_s, u"Two.mp4"_s}) {
        const QFuture<PreparedMedia> copy = model->preparation().prepare(idOf(name));
        ASSERT_TRUE(waitUntil([&] { return copy.isFinished(); }, 120s));
        ASSERT_NO_THROW(copy.result());
    }
    EXPECT_TRUE(waitUntil([&] { return model->selectedStreamIsPrepared() == true; }));
    ASSERT_TRUE(waitUntil([&] { return model->preparedStorage() && model->preparedStorage()->fileCount == 2; }));

    // A report of sizes alone leaves the selection as it is.
    // (Marked stale: a refresh would publish the selected copy again.)
    model->setSelectedStreamIsPrepared(false);
    PreparedStorageState sizesOnly = *model->preparedStorage();
    sizesOnly.byteCount += 1000;
    model->applyPreparedStorage(sizesOnly);
    spin(100ms);
    EXPECT_EQ(model->selectedStreamIsPrepared(), false);

    // 5 GiB: stored as the integer 5, the copies (which fit) kept, the limit published.
    model->setPreparedStorageLimitGiB(5);
    ASSERT_TRUE(waitUntil([&] { return model->preparedStorage()->limitBytes == 5368709120LL; }));
    EXPECT_EQ(model->defaults().object(AppModel::storageLimitKey), QVariant(qint64(5)));
    EXPECT_EQ(model->preparation().storage().limitBytes, 5368709120LL);
    EXPECT_EQ(model->preparedStorage()->fileCount, 2);

    // 50 then 100 at once: 100 is what stays published and stored.
    model->setPreparedStorageLimitGiB(50);
    model->setPreparedStorageLimitGiB(100);
    ASSERT_TRUE(waitUntil([&] { return model->preparedStorage()->limitBytes == (100LL << 30); }));
    spin(300ms);
    EXPECT_EQ(model->preparedStorage()->limitBytes, 100LL << 30);
    EXPECT_EQ(model->preparation().storage().limitBytes, 100LL << 30);
    EXPECT_EQ(model->defaults().object(AppModel::storageLimitKey), QVariant(qint64(100)));
    EXPECT_EQ(model->selectedStreamIsPrepared(), true);
}

TEST_F(PreparedCopyRigTest, ClearingCopiesKeepsThePlayingAndQueuedOnesAndTellsTheCounts)
{
    const QStringList names{u"One.mp4"_s, u"Two.mp4"_s, u"Three.mp4"_s, u"Four.mp4"_s};
    QList<std::pair<QString, MediaFixture>> files;
    for (const QString& name : names)
        files.append({name, MediaFixture::mp4IndexAtEnd});
    shareMovies(files, 3);
    ASSERT_FALSE(HasFailure());
    const auto prepare = [&](const QString& name) {
        const QFuture<PreparedMedia> copy = model->preparation().prepare(idOf(name));
        EXPECT_TRUE(waitUntil([&] { return copy.isFinished(); }, 120s));
        return copy.result();
    };
    for (const QString& name : names)
        prepare(name);
    // One playing, one queued, two unused.
    model->setNowPlayingItemID(idOf(u"One.mp4"_s));
    queue({u"Two.mp4"_s});
    model->updatePreparedPins();
    select(u"Three.mp4"_s);
    ASSERT_TRUE(waitUntil([&] { return !model->isBusy(); }));

    run(model->clearPreparedCopies());
    EXPECT_EQ(model->statusMessage(),
              u"Cleared 2 unused prepared copies; kept 2 playing, queued or recently used copies."_s);
    EXPECT_EQ(model->notice(), std::nullopt);
    EXPECT_EQ(model->preparedStorage()->fileCount, 2);
    EXPECT_EQ(model->preparation().storage().fileCount, 2);
    EXPECT_FALSE(model->isBusy());
    // The selected file streams from its original again.
    EXPECT_TRUE(waitUntil([&] { return model->selectedStreamIsPrepared() == false; }));

    // A copy that cannot be removed (a folder now stands in its place): the notice as well.
    const PreparedMedia three = prepare(u"Three.mp4"_s);
    const QString path = three.url.toLocalFile();
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(QDir().mkpath(path + u"/held"_s));
    run(model->clearPreparedCopies());
    EXPECT_EQ(model->statusMessage(),
              u"Cleared 0 unused prepared copies; kept 2 playing, queued or recently used copies."_s);
    EXPECT_EQ(model->notice(), u"Some unused copies could not be removed. Try again after playback finishes."_s);
    QDir(path).removeRecursively();

    // The copy the folder held up is gone after the next clean-up: that clean-up removes it, or
    // the service's own sweep of retired copies already has (it runs on the service's worker
    // whenever a retired copy's use changes, so which of the two comes first is not fixed).
    run(model->clearPreparedCopies());
    EXPECT_EQ(model->preparedStorage()->fileCount, 2);
    EXPECT_EQ(model->preparation().storage().fileCount, 2);
    EXPECT_FALSE(QFileInfo::exists(path));

    // One copy is told in the singular: with the playing item changed to the queued one, the
    // copy that played before goes and the queued one stays.
    model->setNowPlayingItemID(idOf(u"Two.mp4"_s));
    model->updatePreparedPins();
    run(model->clearPreparedCopies());
    EXPECT_EQ(model->statusMessage(), u"Cleared 1 unused prepared copy; kept 1 playing, queued or recently used copy."_s);

    // Busy or shutting down: nothing.
    model->setNotice(std::nullopt);
    model->setStatusMessage(u"before"_s);
    model->setIsBusy(true);
    run(model->clearPreparedCopies());
    model->setIsBusy(false);
    EXPECT_EQ(model->statusMessage(), u"before"_s);
    EXPECT_EQ(model->notice(), std::nullopt);
    run(model->shutdown());
    model->setStatusMessage(u"before"_s);
    ASSERT_FALSE(model->isBusy());
    run(model->clearPreparedCopies());
    EXPECT_EQ(model->statusMessage(), u"before"_s);
    EXPECT_EQ(model->notice(), std::nullopt);
}

TEST_F(PreparedCopyRigTest, ClearPreviewsWaitsForNoOperationAndTheTVsNextRequestMakesANewPreview)
{
    shareMovies({{u"One.mp4"_s, MediaFixture::mp4IndexAtFront}}, 3);
    ASSERT_FALSE(HasFailure());
    const std::optional<QUrl> preview = model->server().artworkURL(idOf(u"One.mp4"_s));
    ASSERT_TRUE(preview.has_value());
    const auto fetchPreview = [&] {
        const QByteArray jpeg = fetchFromTV(preview->toString());
        EXPECT_TRUE(jpeg.startsWith("\xFF\xD8")) << jpeg.left(16).toHex().toStdString();
    };
    fetchPreview();
    EXPECT_EQ(ThumbnailServiceTestAccess::cacheCount(model->thumbnails()), 1);

    // Busy: nothing is cleared and nothing said.
    model->setStatusMessage({});
    ASSERT_TRUE(model->beginOperation());
    run(model->clearPreviewCache());
    EXPECT_EQ(ThumbnailServiceTestAccess::cacheCount(model->thumbnails()), 1);
    EXPECT_EQ(model->statusMessage(), QString());
    model->endOperation(false);

    run(model->clearPreviewCache());
    EXPECT_EQ(model->statusMessage(), u"Previews cleared. New previews load as needed."_s);
    EXPECT_FALSE(model->isBusy());
    EXPECT_EQ(ThumbnailServiceTestAccess::cacheCount(model->thumbnails()), 0);
    fetchPreview();
    EXPECT_EQ(ThumbnailServiceTestAccess::cacheCount(model->thumbnails()), 1);
}

} // namespace
} // namespace corvane::test
