// The model's server in the network rig: its published sharing figures follow what the TV
// host does, preview requests are counted, and reports that reach a destroyed model are void.

#include "Corvane/model/tests/ModelPlaybackRig.h"
#include "Corvane/model/tests/SavedSubtitles.h"

#include "Corvane/library/MediaLibrary.h"
#include "Corvane/library/SourceAccess.h"
#include "Corvane/model/ModelError.h"
#include "Corvane/server/MediaServer.h"
#include "Corvane/server/tests/MediaServerTesting.h"

#include "tests/support/MediaFixtures.h"
#include "tests/support/netrig/NetRig.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QThread>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

// Drives a real application model and its media server with curl running on a simulated TV host,
// then checks what the model publishes, what the TV receives and what stays saved. The base
// fixture shares one folder straight through the library. The derived one goes through the
// saved-sources store, so that releasing, revoking and removing access can be tested under a
// running stream. A test puts files and sources in place, starts the server on the model's
// file-work queue, and waits for a figure such as activeStreams to change before its next step.
// Hooks that run as a connection closes let a test look at, or hold up, the moment between a cut
// stream and the end of its connection.
constexpr char sourceID[] = "shared-root";

class ModelRigTest : public NetRigTest {
protected:
    void SetUp() override
    {
        NetRigTest::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be tested here
        // before the rig is used.
        if (IsSkipped())
            return;
        shared = home.folder().mkdir(u"Shared"_s);
        // Made inside the server host: the model's queues, the server's listener and every
        // connection thread belong to it.
        const NetRig::ScopedHost inside(*rig, NetHost::server);
        model = home.makeModel();
    }
    void TearDown() override
    {
        // The model was made inside the rig's server host, so it goes before the base fixture
        // tears down. Resetting is also fine when a test has already destroyed the model or a skip
        // left it null.
        model.reset();
        NetRigTest::TearDown();
    }

    // Makes the media file inside the shared folder first and only then calls shareFile, so the
    // file is on disk when the source is browsed. Returns the item's ID, not a path or a URL.
    QString share(MediaFixture kind, const QString& name, const MediaFixtureOptions& options = {})
    {
        makeMediaFixture(kind, shared + u'/' + name, options);
        return shareFile(name);
    }
    QString shareFile(const QString& name)
    {
        MediaLibrary& library = model->library();
        // The source is added once, so a test can share several files and they all belong to the
        // same source.
        if (!library.hasSource(QString::fromLatin1(sourceID)))
            library.add(QUrl::fromLocalFile(shared), QString::fromLatin1(sourceID));
        library.browse(QString::fromLatin1(sourceID), 0, 0, false, {});
        // The ID is worked out from the source ID and the path parts below the source's root, not
        // taken from the browse. The single part {name} means a file directly in the shared
        // folder.
        return MediaLibrary::itemID(QString::fromLatin1(sourceID), {name});
    }

    // Starts the server the way the model does: on its file-work queue.
    void startServer()
    {
        runFileWork(*model, [server = &model->server(), address = rig->server().ipv4] { server->start(address); });
        // Sharing is published separately from the start call, so tests wait here until the model
        // itself says it is sharing before they ask for URLs.
        ASSERT_TRUE(waitUntil([&] { return model->isSharing(); }));
    }

    // Declared before the model, so if both are still there when the fixture is destroyed, the
    // model goes first and its folders are still in place.
    ModelHome home;
    QString shared;
    std::unique_ptr<AppModel> model;
};

// Watches one slow download from start to end and checks the published figures at three points:
// before it, in the middle, and after it. A listener on the model's general change signal also
// records the thread of each emission.
TEST_F(ModelRigTest, SharingFiguresFollowAStreamOnTheGUIThread)
{
    // Larger than what the sockets buffer, so the stream lasts while the TV reads slowly.
    const qint64 size = 24 * 1024 * 1024;
    home.folder().write(u"Shared/large.mkv"_s, QByteArray(size, '\x5a'));
    const QString id = shareFile(u"large.mkv"_s);

    // The spies are connected before the server starts, otherwise the first change to sharing
    // could be missed.
    QSignalSpy sharing(model.get(), &AppModel::isSharingChanged);
    QSignalSpy streams(model.get(), &AppModel::activeStreamsChanged);
    QSignalSpy bytes(model.get(), &AppModel::bytesSentChanged);
    bool offThread = false;
    int mostStreams = 0;
    // Connected without a context object, so Qt calls the lambda directly in the thread that
    // emits. That is what makes the thread comparison meaningful; a queued call would arrive on
    // the receiver's thread and hide a wrong emission.
    QObject::connect(model.get(), &AppModel::changed, [&] {
        offThread |= QThread::currentThread() != model->thread();
        mostStreams = std::max(mostStreams, model->activeStreams());
    });

    startServer();
    EXPECT_GE(sharing.count(), 1);
    EXPECT_EQ(model->activeStreams(), 0);

    const QString url = model->server().mediaURL(id).toString();
    // At 4 MiB per second the 24 MiB file takes about 6 seconds, long enough for the checks below
    // to catch the stream while it runs.
    std::unique_ptr<QProcess> curl =
        rig->start(NetHost::tv, u"curl"_s, {u"-s"_s, u"-o"_s, u"/dev/null"_s, u"--limit-rate"_s, u"4M"_s, url});
    EXPECT_TRUE(waitUntil([&] { return model->activeStreams() == 1; }));
    // A value strictly between zero and the file's size shows that progress is published during
    // the stream and not only at its end.
    EXPECT_TRUE(waitUntil([&] { return model->bytesSent() > 0 && model->bytesSent() < quint64(size); }));
    EXPECT_TRUE(waitUntil([&] { return curl->state() == QProcess::NotRunning; }, 120s));
    EXPECT_EQ(curl->exitCode(), 0);
    // The total must equal the file's size exactly, 25165824 bytes, so the figure covers file
    // content and no response headers.
    EXPECT_TRUE(waitUntil([&] { return model->activeStreams() == 0 && model->bytesSent() == quint64(size); }));

    EXPECT_FALSE(offThread);
    EXPECT_EQ(mostStreams, 1);
    // Two changes are the least possible for one stream: from 0 to 1 and back to 0.
    EXPECT_GE(streams.count(), 2);
    EXPECT_GE(bytes.count(), 2);

    runFileWork(*model, [server = &model->server()] { server->stop(); });
    EXPECT_TRUE(waitUntil([&] { return !model->isSharing(); }));
}

TEST_F(ModelRigTest, ParallelPreviewRequestsAreCountedUpAndBackToZero)
{
    const QString video = share(MediaFixture::mp4IndexAtEnd, u"movie.mp4"_s, {.seconds = 4});
    // 64 KiB of the letter x under an mp4 name: the server still offers an artwork URL for it, as
    // asserted below, but no preview can be made from the content.
    home.folder().write(u"Shared/broken.mp4"_s, QByteArray(64 * 1024, 'x'));
    const QString broken = shareFile(u"broken.mp4"_s);
    startServer();

    int lowest = 0;
    int highest = 0;
    // Both extremes start at 0. The lowest value can therefore only move if the count drops below
    // zero, which would mean a request was counted down more often than up.
    QObject::connect(model.get(), &AppModel::previewRequestsChanged, [&] {
        lowest = std::min(lowest, model->previewRequests());
        highest = std::max(highest, model->previewRequests());
    });
    const std::optional<QUrl> videoPreview = model->server().artworkURL(video);
    const std::optional<QUrl> brokenPreview = model->server().artworkURL(broken);
    ASSERT_TRUE(videoPreview && brokenPreview);

    // 100 at once from the TV: half for a file whose preview cannot be made.
    QStringList arguments = {u"-s"_s, u"-Z"_s, u"--parallel-max"_s, u"100"_s, u"--max-time"_s, u"60"_s};
    // Even numbers ask for the good video and odd ones for the broken file, 50 each. A failed
    // preview has to be counted down just like a successful one.
    for (int i = 0; i < 100; ++i)
        arguments << u"-o"_s << u"/dev/null"_s << (i % 2 ? brokenPreview : videoPreview)->toString();
    std::unique_ptr<QProcess> curl = rig->start(NetHost::tv, u"curl"_s, arguments);
    // This wait blocks without running the event loop, so reports posted to the GUI thread in the
    // meantime are handled in the waitUntil that follows.
    ASSERT_TRUE(curl->waitForFinished(120000));
    // The count is also 0 before any report has arrived, so the condition asks for a rise first;
    // otherwise it could pass at once.
    EXPECT_TRUE(waitUntil([&] { return highest > 0 && model->previewRequests() == 0; }));
    // Leaves time for a late report, which could push the count away from 0 again after it seemed
    // settled.
    spin(200ms);
    EXPECT_EQ(model->previewRequests(), 0);
    EXPECT_EQ(lowest, 0);
    // Only one is demanded, because how many requests overlap at the moment of a report depends on
    // timing.
    EXPECT_GE(highest, 1);
}

// Destroys the model while a stream and two preview requests are under way, then calls a kept copy
// of the server's status callback from another thread. Reaching the end without a crash is the
// whole result.
TEST_F(ModelRigTest, ReportsThatReachADestroyedModelDoNothing)
{
    // Touching what is gone passes unseen in a normal build: the proof is scripts/sanitize.sh.
    home.folder().write(u"Shared/large.mkv"_s, QByteArray(24 * 1024 * 1024, '\x5a'));
    const QString streamed = shareFile(u"large.mkv"_s);
    const QString id = share(MediaFixture::mp4IndexAtFront, u"clip.mp4"_s);
    startServer();
    // Copied out while the server still exists, so that it can be called after the model and its
    // server are gone.
    const MediaServer::StatusCallback statusCallback = model->server().onStatusChange();
    ASSERT_TRUE(statusCallback);

    const QString url = model->server().mediaURL(streamed).toString();
    const std::optional<QUrl> preview = model->server().artworkURL(id);
    ASSERT_TRUE(preview);
    // At 100 KiB per second the 24 MiB file would need about four minutes, so the stream is
    // certain to be unfinished when the model is destroyed.
    std::unique_ptr<QProcess> stream =
        rig->start(NetHost::tv, u"curl"_s, {u"-s"_s, u"-o"_s, u"/dev/null"_s, u"--limit-rate"_s, u"100k"_s, url});
    std::unique_ptr<QProcess> previews = rig->start(
        NetHost::tv, u"curl"_s,
        {u"-s"_s, u"-Z"_s, u"-o"_s, u"/dev/null"_s, preview->toString(), u"-o"_s, u"/dev/null"_s, preview->toString()});
    // The server's reports are posted to the GUI thread and still queued when the model goes.
    ASSERT_TRUE(waitUntil([&] { return model->activeStreams() == 1; }));
    model.reset();
    std::thread late([&] { statusCallback(MediaServerStatus{}); });
    // Joined before the event loop runs again, so anything the late call posts is already queued
    // when spin delivers it.
    late.join();
    spin(500ms);
    stream->waitForFinished(30000);
    previews->waitForFinished(30000);
    SUCCEED();
}

// Saved sources through the sources store, restored into the library, with the server
// running in the server host.
class ModelSourcesRigTest : public ModelRigTest {
protected:
    void SetUp() override
    {
        ModelRigTest::SetUp();
        if (IsSkipped())
            return;
        // The saved sources have to be loaded before a test adds to them, and loading is
        // asynchronous.
        const QFuture<void> loaded = model->sourceAccess().load();
        ASSERT_TRUE(waitUntil([&] { return loaded.isFinished(); }));
    }

    // A saved source folder holding one large file; its id and the file's stream URL.
    std::pair<QString, QString> addSource(const QString& name, qint64 bytes = 12 * 1024 * 1024)
    {
        home.folder().write(name + u"/large.mkv"_s, QByteArray(bytes, '\x5a'));
        const QFuture<QList<SourceBookmark>> added =
            model->sourceAccess().add({QUrl::fromLocalFile(home.folder().filePath(name))}, false);
        EXPECT_TRUE(waitUntil([&] { return added.isFinished(); }));
        const QString id = added.result().constFirst().id;
        // Adding only saves the source. Restoring is what brings it into the library, and the
        // browse after it needs it there.
        run(AppModelTestAccess::restoreLibrary(*model));
        model->library().browse(id, 0, 0, false, {});
        // The second value is the file's item ID; slowStream turns it into a URL.
        return {id, MediaLibrary::itemID(id, {u"large.mkv"_s})};
    }
    bool isActive(const QString& id)
    {
        const QFuture<bool> active = model->sourceAccess().isActive(id);
        EXPECT_TRUE(waitUntil([&] { return active.isFinished(); }));
        return active.result();
    }
    // Returns as soon as curl is launched, possibly before it has connected, so callers wait for
    // activeStreams to reach 1. At the default rate the default 12 MiB file lasts about 3 seconds.
    std::unique_ptr<QProcess> slowStream(const QString& itemID, const QString& rate = u"4M"_s)
    {
        const QString url = model->server().mediaURL(itemID).toString();
        return rig->start(NetHost::tv, u"curl"_s, {u"-s"_s, u"-o"_s, u"/dev/null"_s, u"--limit-rate"_s, rate, url});
    }
    // The server's connection that streams from the source.
    std::shared_ptr<HTTPClient> streamingClient(const QString& sourceID)
    {
        // A connection is matched by the source it is serving from. The shared pointer keeps the
        // client object alive for the caller even after the server has dropped it; null means no
        // connection serves that source.
        for (const auto& client : MediaServerTestAccess::clients(model->server())) {
            if (client->rootID() == sourceID)
                return client;
        }
        return nullptr;
    }
    QString browseFromTV(const QString& objectID) { return test::browseFromTV(*rig, *model, objectID); }
    QByteArray storeFile() const
    {
        // Read from disk on each call, so a test sees what was really saved and not what the model
        // holds in memory.
        QFile stored(home.path(u"home/.local/share/com.vossikhq.Corvane/SourceBookmarks.json"_s));
        stored.open(QIODevice::ReadOnly);
        return stored.readAll();
    }
    // Revokes the sources as the model's operations do; the failure's sentence, or nothing.
    std::optional<QString> revoke(const QSet<QString>& ids)
    {
        // A failure inside the awaited operation comes out of run as an exception. Turning it into
        // the user's sentence lets a test compare success, which is nullopt, and failure in one
        // expression.
        try {
            run(AppModelTestAccess::revokeSources(*model, ids));
        } catch (...) {
            return userSentence(std::current_exception());
        }
        return std::nullopt;
    }
};

TEST_F(ModelSourcesRigTest, AReleaseWaitsForTheTVsStreamAndRunsOnceOrNotAtAllWhenCancelled)
{
    // With small receive buffers on the TV, little of the 12 MiB can sit there unread, so the
    // server's stream lasts about as long as curl's slow reading.
    const auto buffers = smallReceiveBuffers(*rig, NetHost::tv);
    const auto [sourceID, itemID] = addSource(u"Movies"_s);
    startServer();
    ASSERT_TRUE(isActive(sourceID));

    std::unique_ptr<QProcess> stream = slowStream(itemID);
    ASSERT_TRUE(waitUntil([&] { return model->activeStreams() == 1; }));
    const QString folder = home.folder().filePath(u"Movies"_s);
    // Three requests under the same stream must leave a single deferred release, which the
    // reopening further down would expose if there were more.
    for (int call = 0; call < 3; ++call)
        run(AppModelTestAccess::releaseSourceAccess(*model));
    EXPECT_TRUE(AppModelTestAccess::hasDeferredSourceRelease(*model));
    EXPECT_TRUE(holdsOpen(folder)) << "released under the TV's stream";
    EXPECT_TRUE(isActive(sourceID));
    ASSERT_TRUE(waitUntil([&] { return stream->state() == QProcess::NotRunning; }, 120s));
    // The folder is let go and the deferred release is cleared with no further call from the test:
    // the end of the stream sets it off.
    EXPECT_TRUE(waitUntil([&] { return !holdsOpen(folder) && !AppModelTestAccess::hasDeferredSourceRelease(*model); }));
    EXPECT_FALSE(isActive(sourceID));
    EXPECT_FALSE(model->isBusy());
    // Once: access opened again right after is not taken away by a second release.
    const QFuture<QUrl> reopened = model->sourceAccess().activate(sourceID);
    ASSERT_TRUE(waitUntil([&] { return reopened.isFinished(); }));
    spin(500ms);
    EXPECT_TRUE(holdsOpen(folder));
    EXPECT_TRUE(isActive(sourceID));

    // Cancelled while the stream runs: nothing is released after it ends.
    stream = slowStream(itemID);
    ASSERT_TRUE(waitUntil([&] { return model->activeStreams() == 1; }));
    run(AppModelTestAccess::releaseSourceAccess(*model));
    ASSERT_TRUE(AppModelTestAccess::hasDeferredSourceRelease(*model));
    AppModelTestAccess::cancelDeferredSourceRelease(*model);
    ASSERT_TRUE(waitUntil([&] { return stream->state() == QProcess::NotRunning; }, 120s));
    // Something that must not happen cannot be waited for, so a fixed second is given in which a
    // wrongly kept release would show.
    spin(1s);
    EXPECT_TRUE(holdsOpen(folder));
    EXPECT_TRUE(isActive(sourceID));
}

TEST_F(ModelSourcesRigTest, RevokingTwoSourcesOneAlreadyGoneCutsTheOthersStream)
{
    const auto [goneID, goneItem] = addSource(u"Gone"_s);
    const auto [liveID, liveItem] = addSource(u"Movies"_s, 48 * 1024 * 1024);
    startServer();
    // The first source's folder was deleted and the library has let it go already.
    ASSERT_TRUE(QDir(home.path(u"Gone"_s)).removeRecursively());
    // Library changes go through the model's file-work queue here, the same queue the server is
    // started on.
    runFileWork(*model, [library = &model->library(), id = goneID] { library->remove(id); });

    std::unique_ptr<QProcess> stream = slowStream(liveItem, u"2M"_s);
    ASSERT_TRUE(waitUntil([&] { return model->activeStreams() == 1; }));
    // A source that the library no longer has must neither fail the whole revoke nor keep the
    // second source from being cut.
    EXPECT_EQ(revoke({goneID, liveID}), std::nullopt);
    EXPECT_FALSE(model->library().hasSource(liveID));
    // The TV sees its transfer cut short long before the file's 24 s at that rate.
    ASSERT_TRUE(waitUntil([&] { return stream->state() == QProcess::NotRunning; }, 20s));
    // Curl reports an error when it gets fewer bytes than the response announced, so a non-zero
    // exit shows the transfer was cut and not completed.
    EXPECT_NE(stream->exitCode(), 0);
    EXPECT_TRUE(waitUntil([&] { return model->activeStreams() == 0; }));
    EXPECT_LT(model->bytesSent(), quint64(48 * 1024 * 1024));
    EXPECT_EQ(streamingClient(liveID), nullptr);
}

TEST_F(ModelSourcesRigTest, AConnectionHeldPastTheServersWaitLeavesPlaybackStillFinishing)
{
    const auto [sourceID, itemID] = addSource(u"Movies"_s, 48 * 1024 * 1024);
    startServer();
    std::unique_ptr<QProcess> stream = slowStream(itemID, u"2M"_s);
    ASSERT_TRUE(waitUntil([&] { return model->activeStreams() == 1; }));
    // Held here so that isClosed can still be asked once the server has removed the connection
    // from its own list.
    const std::shared_ptr<HTTPClient> client = streamingClient(sourceID);
    ASSERT_NE(client, nullptr);

    // The hold: the connection's thread stays on after its stream was cut, until released (or
    // 30 s), as a thread that does not get to run for a while would.
    auto released = std::make_shared<std::atomic<bool>>(false);
    // The hook runs on the connection's thread, so the flag is atomic and shared by pointer, not
    // captured by reference. Connections that serve another source fall through the loop at once.
    MediaServerTestAccess::setClosingHook(model->server(), [released, sourceID](const HTTPClient& closing) {
        const auto start = std::chrono::steady_clock::now();
        while (closing.rootID() == sourceID && !*released && std::chrono::steady_clock::now() - start < 30s)
            std::this_thread::sleep_for(20ms);
    });
    QElapsedTimer waited;
    waited.start();
    EXPECT_EQ(revoke({sourceID}), u"Playback is still finishing. Try removing this item again in a moment."_s);
    // Shows that the revoke really waited for the connection, close to 3 seconds, and did not give
    // up immediately.
    EXPECT_GE(waited.elapsed(), 2900);
    EXPECT_FALSE(client->isClosed());
    *released = true;
    EXPECT_TRUE(waitUntil([&] { return client->isClosed() && streamingClient(sourceID) == nullptr; }));
    // A revoke that times out still leaves the source out of the library. After a failed
    // removeSources, a later test finds it back there.
    EXPECT_FALSE(model->library().hasSource(sourceID));
    ASSERT_TRUE(waitUntil([&] { return stream->state() == QProcess::NotRunning; }, 20s));
    EXPECT_NE(stream->exitCode(), 0);
}

// Compares the TV's listing with the model's rows: same number, same IDs and names. The files are
// only 1 KiB because nothing is streamed.
TEST_F(ModelSourcesRigTest, ASOAPBrowseFromTheTVListsTheTopLevelRows)
{
    const auto movies = addSource(u"Movies"_s, 1024);
    const auto music = addSource(u"Music"_s, 1024);
    startServer();
    run(AppModelTestAccess::loadRows(*model));
    ASSERT_EQ(model->rows().size(), 2);

    const QString answer = browseFromTV(u"0"_s);
    EXPECT_TRUE(answer.contains(u"<NumberReturned>2</NumberReturned>"_s)) << answer.toStdString();
    for (const LibraryRow& row : model->rows()) {
        EXPECT_TRUE(answer.contains(u"id=\""_s + row.id + u"\""_s)) << row.id.toStdString();
        // The item list travels as escaped XML inside the SOAP answer, with the opening bracket
        // escaped and the closing one left as it is. NumberReturned lies outside that list and so
        // appears as plain tags.
        EXPECT_TRUE(answer.contains(u"&lt;dc:title>"_s + row.name + u"&lt;/dc:title>"_s)) << row.name.toStdString();
    }
    // Rows keep the order in which the sources were added.
    EXPECT_EQ(model->rows().at(0).id, movies.first);
    EXPECT_EQ(model->rows().at(1).id, music.first);
}

// Checks the order of a removal from inside the closing connection: out of the library first, then
// the stream cut, and the saved bookmark erased last.
TEST_F(ModelSourcesRigTest, RemovingAStreamedSourceCutsItsStreamBeforeItsBookmarkGoes)
{
    const auto [sourceID, itemID] = addSource(u"Movies"_s, 48 * 1024 * 1024);
    const auto [otherID, otherItem] = addSource(u"Music"_s, 1024);
    startServer();
    run(AppModelTestAccess::loadRows(*model));
    std::unique_ptr<QProcess> stream = slowStream(itemID, u"2M"_s);
    ASSERT_TRUE(waitUntil([&] { return model->activeStreams() == 1; }));

    // What the connection finds as it closes: the bookmark still saved, the library without it.
    struct Seen {
        // Atomic because the connection's thread writes them and the test's thread reads them.
        // Each starts at the opposite of what is expected, so a hook that never ran fails the
        // checks.
        std::atomic<bool> closed = false, bookmarkSaved = false, inLibrary = true;
    };
    auto seen = std::make_shared<Seen>();
    const QString storePath = home.path(u"home/.local/share/com.vossikhq.Corvane/SourceBookmarks.json"_s);
    MediaServerTestAccess::setClosingHook(
        model->server(), [seen, storePath, sourceID, library = &model->library()](const HTTPClient& closing) {
            if (closing.rootID() != sourceID)
                return;
            QFile stored(storePath);
            stored.open(QIODevice::ReadOnly);
            seen->bookmarkSaved = stored.readAll().contains(sourceID.toUtf8());
            seen->inLibrary = library->hasSource(sourceID);
            // Set last, so whoever sees closed as true also sees the two findings before it.
            seen->closed = true;
        });
    run(model->removeSources({sourceID}));
    EXPECT_TRUE(seen->closed);
    EXPECT_TRUE(seen->bookmarkSaved);
    EXPECT_FALSE(seen->inLibrary);
    EXPECT_EQ(model->statusMessage(), u"Removed from your library. Original files are unchanged."_s);
    EXPECT_EQ(model->notice(), std::nullopt);
    EXPECT_FALSE(storeFile().contains(sourceID.toUtf8()));
    ASSERT_EQ(model->rows().size(), 1);
    EXPECT_EQ(model->rows()[0].id, otherID);
    ASSERT_TRUE(waitUntil([&] { return stream->state() == QProcess::NotRunning; }, 20s));
    EXPECT_NE(stream->exitCode(), 0);
    // The TV no longer finds the source.
    const QString top = browseFromTV(u"0"_s);
    EXPECT_TRUE(top.contains(u"<NumberReturned>1</NumberReturned>"_s)) << top.toStdString();
    EXPECT_FALSE(top.contains(sourceID));
    // The hook holds a plain pointer to the model's library, so it is taken off before the model
    // goes.
    MediaServerTestAccess::setClosingHook(model->server(), {});
}

// Holds the connection past the server's wait, so the removal fails, and checks that the source is
// still saved, in the library and shown as a row. A second attempt after playback must then
// succeed.
TEST_F(ModelSourcesRigTest, RemovingUnderAConnectionHeldPastTheWaitKeepsTheSource)
{
    const auto [sourceID, itemID] = addSource(u"Movies"_s, 48 * 1024 * 1024);
    startServer();
    run(AppModelTestAccess::loadRows(*model));
    std::unique_ptr<QProcess> stream = slowStream(itemID, u"2M"_s);
    ASSERT_TRUE(waitUntil([&] { return model->activeStreams() == 1; }));
    auto released = std::make_shared<std::atomic<bool>>(false);
    MediaServerTestAccess::setClosingHook(model->server(), [released, sourceID](const HTTPClient& closing) {
        const auto start = std::chrono::steady_clock::now();
        while (closing.rootID() == sourceID && !*released && std::chrono::steady_clock::now() - start < 30s)
            std::this_thread::sleep_for(20ms);
    });
    // A known text beforehand shows that a failed removal leaves the status message alone and
    // speaks only through the notice.
    model->setStatusMessage(u"before"_s);
    run(model->removeSources({sourceID}));
    EXPECT_EQ(model->notice(), u"Playback is still finishing. Try removing this item again in a moment."_s);
    EXPECT_EQ(model->statusMessage(), u"before"_s);
    ASSERT_EQ(model->sourceAccess().records().size(), 1);
    EXPECT_TRUE(storeFile().contains(sourceID.toUtf8()));
    // The library again shows what the store holds.
    EXPECT_TRUE(model->library().hasSource(sourceID));
    ASSERT_EQ(model->rows().size(), 1);
    EXPECT_EQ(model->rows()[0].id, sourceID);
    EXPECT_FALSE(model->isBusy());
    *released = true;
    ASSERT_TRUE(waitUntil([&] { return stream->state() == QProcess::NotRunning; }, 20s));
    // Without the hook, the second removal is not held up by this test's own code.
    MediaServerTestAccess::setClosingHook(model->server(), {});

    // Tried again once playback has finished, it goes.
    run(model->removeSources({sourceID}));
    EXPECT_TRUE(model->sourceAccess().records().isEmpty());
    EXPECT_EQ(model->statusMessage(), u"Removed from your library. Original files are unchanged."_s);
}

// A shared folder renamed follows its new name (Refresh), and renamed back it is found where it
// was saved by itself, with the file shared from inside it: both rows shared, both in the
// library and listed for the TV, and nothing asks for a folder that no longer exists.
TEST_F(ModelSourcesRigTest, ASharedFolderRenamedAndRenamedBackIsFoundAgainWithItsFile)
{
    const auto [folderID, itemID] = addSource(u"Movies"_s, 1024);
    // The file is saved as a source of its own although it lies inside a folder that is already
    // saved, so there are two records and two rows.
    const QFuture<QList<SourceBookmark>> added =
        model->sourceAccess().add({QUrl::fromLocalFile(home.folder().filePath(u"Movies/large.mkv"_s))}, false);
    ASSERT_TRUE(waitUntil([&] { return added.isFinished(); }));
    const QString fileID = added.result().constFirst().id;
    startServer();
    // Shared: the access to every source is held from one operation to the next.
    model->setMediaLibraryRequested(true);
    run(model->refreshLibrary());
    // Compares the rows in order: their names, and for each whether it carries an issue.
    const auto rowsAre = [&](const QStringList& names, const QList<bool>& issues) { return showsRows(*model, names, issues); };
    ASSERT_TRUE(rowsAre({u"Movies"_s, u"large.mkv"_s}, {false, false}));

    ASSERT_TRUE(QDir(home.folder().path()).rename(u"Movies"_s, u"Movies-renamed"_s));
    run(model->refreshLibrary());
    // The folder is followed to its new name, but the file was saved on its own under the old
    // path, so only its row shows an issue.
    EXPECT_TRUE(waitUntil([&] { return rowsAre({u"Movies-renamed"_s, u"large.mkv"_s}, {false, true}); }));
    EXPECT_TRUE(model->library().hasSource(folderID));

    ASSERT_TRUE(QDir(home.folder().path()).rename(u"Movies-renamed"_s, u"Movies"_s));
    // No refresh is called after renaming back. The model has to notice by itself, hence the wait.
    EXPECT_TRUE(waitUntil([&] { return rowsAre({u"Movies"_s, u"large.mkv"_s}, {false, false}); }))
        << model->rows().value(0).name.toStdString() << " / "
        << model->rows().value(0).issue.value_or(QString()).toStdString() << " / "
        << model->rows().value(1).issue.value_or(QString()).toStdString();
    EXPECT_EQ(model->library().sources().size(), 2);
    EXPECT_EQ(model->library().sources().value(0).url.toLocalFile(), home.folder().filePath(u"Movies"_s));
    EXPECT_TRUE(model->library().hasSource(fileID));
    const QString top = browseFromTV(u"0"_s);
    EXPECT_TRUE(top.contains(folderID) && top.contains(fileID)) << top.toStdString();
    EXPECT_TRUE(browseFromTV(folderID).contains(itemID));

    // Opening the folder goes into it: no open panel is asked for.
    int asked = 0;
    model->openPanelHandler = [&](AppModel::OpenPanelSettings) -> QCoro::Task<QList<QUrl>> {
        ++asked;
        co_return QList<QUrl>{};
    };
    run(model->openSelection(QSet<QString>{folderID}));
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(model->currentTitle(), u"Movies"_s);
}

// Moves a source's folder away, has the user choose it again through the open panel, and checks
// that the TV can list and stream its file under the ID it had before.
TEST_F(ModelSourcesRigTest, AMovedSourceChosenAgainListsItsItemsUnderTheirOldIDsForTheTV)
{
    const auto [sourceID, itemID] = addSource(u"Movies"_s, 1024);
    startServer();
    // The target's parent has to exist first, because a rename does not create folders.
    home.folder().mkdir(u"Elsewhere"_s);
    ASSERT_TRUE(QDir(home.folder().path()).rename(u"Movies"_s, u"Elsewhere/Movies"_s));
    run(AppModelTestAccess::restoreLibrary(*model));
    run(AppModelTestAccess::loadRows(*model));
    ASSERT_EQ(model->rows().size(), 1);
    // The row stays with an issue so the user can act on it, while the TV's listing leaves the
    // source out.
    ASSERT_TRUE(model->rows()[0].issue.has_value());
    EXPECT_FALSE(browseFromTV(u"0"_s).contains(sourceID));

    QList<AppModel::OpenPanelSettings> asked;
    model->openPanelHandler = [&](AppModel::OpenPanelSettings settings) -> QCoro::Task<QList<QUrl>> {
        // The settings are kept so the test can check that the panel was asked for exactly once
        // and for a folder.
        asked.append(settings);
        co_return QList<QUrl>{QUrl::fromLocalFile(home.folder().filePath(u"Elsewhere/Movies"_s))};
    };
    // Opening the row with the issue is how the user gets there.
    run(model->openSelection(QSet<QString>{sourceID}));
    ASSERT_EQ(asked.size(), 1);
    EXPECT_TRUE(asked[0].folders);
    EXPECT_EQ(model->notice(), std::nullopt);
    ASSERT_EQ(model->rows().size(), 1);
    EXPECT_EQ(model->rows()[0].id, sourceID);
    EXPECT_FALSE(model->rows()[0].issue.has_value());
    const QString listing = browseFromTV(sourceID);
    // An item's ID is built from its source's ID and the path below the source, so it survives the
    // move as long as the source keeps its own ID.
    EXPECT_TRUE(listing.contains(u"id=\""_s + itemID + u"\""_s)) << listing.toStdString();
    // Stream it from its new place under its old id.
    std::unique_ptr<QProcess> fetch = rig->start(
        NetHost::tv, u"curl"_s, {u"-s"_s, u"-f"_s, u"-o"_s, u"/dev/null"_s, model->server().mediaURL(itemID).toString()});
    // The -f option makes curl exit with an error on an HTTP error status. Without it, a not-found
    // answer would also end with 0 and the check below would prove nothing.
    ASSERT_TRUE(fetch->waitForFinished(60000));
    EXPECT_EQ(fetch->exitCode(), 0);
}

} // namespace
} // namespace corvane::test
