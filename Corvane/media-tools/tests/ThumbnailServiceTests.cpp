// The preview service's job table, cache and back-off, with stand-in tools that the test
// can hold and count, so that timing never decides an outcome.

#include "Corvane/media-tools/tests/ThumbnailTesting.h"

#include "tests/support/MediaFixtures.h"

#include <QFile>

using namespace corvane;
using namespace corvane::test;
using namespace std::chrono_literals;
using Access = ThumbnailServiceTestAccess;

namespace {

class ThumbnailServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        service = std::make_unique<ThumbnailService>(shared.library, tools.helpers(), memoryDefaults(),
                                                     folder.filePath(QStringLiteral("scratch")), clock.function());
    }
    void TearDown() override
    {
        tools.release();
        service.reset();
    }

    // A video file in the shared folder (its bytes only tell versions apart).
    ResolvedMedia video(const QString& name, const QByteArray& contents = "movie")
    {
        folder.write(QStringLiteral("Shared/") + name, contents);
        return shared.resolved(name);
    }
    QString keyOf(const ResolvedMedia& media) { return service->artworkRevision(media); }
    // Asks for a preview while the stand-in probe is held; once its probe runs, does
    // `meanwhile`, then lets the tools go on and returns the request's answer.
    Answer whileProbing(const ResolvedMedia& media, const std::function<void()>& meanwhile)
    {
        const int probes = tools.runs("probe");
        tools.hold(); // the probe ignores SIGTERM: a cancellation waits for the runner's SIGKILL
        auto running = service->thumbnail(media);
        EXPECT_TRUE(eventually([&] { return tools.runs("probe") == probes + 1; }));
        meanwhile();
        tools.release();
        return answer(running);
    }

    TemporaryFolder folder;
    FakeTools tools{folder};
    PreviewLibrary shared{folder};
    ManualClock clock;
    std::unique_ptr<ThumbnailService> service; // last: gone before what it uses
};

ThumbnailResult preview(qsizetype bytes)
{
    return {QByteArray(bytes, 'x'), QStringLiteral("image/jpeg"), QStringLiteral("\"k\"")};
}

} // namespace

TEST(ThumbnailKey, NamesTheFileVersionPositionAndArtwork)
{
    // The standard FNV-1a vectors.
    EXPECT_EQ(ThumbnailService::hash(QString()), QStringLiteral("cbf29ce484222325"));
    EXPECT_EQ(ThumbnailService::hash(QStringLiteral("a")), QStringLiteral("af63dc4c8601ec8c"));
    EXPECT_EQ(ThumbnailService::hash(QStringLiteral("foobar")), QStringLiteral("85944171f73967e8"));

    ResolvedMedia media;
    media.node.id = QStringLiteral("item-1");
    media.etag = QStringLiteral("\"1-2-3-4-5\"");
    const MediaArtwork poster{QStringLiteral("item-p"), media.node.id, QStringLiteral("src"), QStringLiteral("poster.jpg"),
                              QStringLiteral("image/jpeg"), QStringLiteral("item-r1")};
    MediaArtwork fanart = poster;
    fanart.id = QStringLiteral("item-f");
    fanart.revision = QStringLiteral("item-r2");

    struct Case {
        std::optional<double> position;
        QList<MediaArtwork> artwork;
        QString text;
    };
    const Case cases[] = {
        {std::nullopt, {}, QStringLiteral("item-1|\"1-2-3-4-5\"|cover|")},
        {12.9, {}, QStringLiteral("item-1|\"1-2-3-4-5\"|12|")},
        {0.0, {poster}, QStringLiteral("item-1|\"1-2-3-4-5\"|0|item-p:src:item-r1")},
        {std::nullopt, {poster, fanart}, QStringLiteral("item-1|\"1-2-3-4-5\"|cover|item-p:src:item-r1|item-f:src:item-r2")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ThumbnailService::key(media, c.position, c.artwork), ThumbnailService::hash(c.text)) << c.text;
}

TEST_F(ThumbnailServiceTest, ConcurrentRequestsShareOneJobAndLaterOnesAreServedFromMemory)
{
    const ResolvedMedia movie = video(QStringLiteral("a.mp4"));
    tools.hold();
    auto first = service->thumbnail(movie);
    auto second = service->thumbnail(movie);
    ASSERT_TRUE(eventually([&] { return Access::jobCount(*service) == 1; }));
    std::this_thread::sleep_for(100ms); // the second request reaches the table too
    tools.release();

    const Answer a = answer(first);
    const Answer b = answer(second);
    ASSERT_TRUE(a.value);
    EXPECT_EQ(a.value, b.value);
    EXPECT_EQ(a.value->contentType, QStringLiteral("image/jpeg"));
    EXPECT_EQ(a.value->etag, u'"' + keyOf(movie) + u'"');
    EXPECT_EQ(answer(service->thumbnail(movie)).value, a.value);
    EXPECT_EQ(tools.runs("probe"), 1);
    EXPECT_EQ(tools.runs("ffmpeg"), 1);
}

TEST_F(ThumbnailServiceTest, SixteenJobsAtMostAndTheirRequestsStillJoin)
{
    QList<ResolvedMedia> movies;
    for (int i = 0; i < 17; ++i)
        movies.append(video(QStringLiteral("m%1.mp4").arg(i)));
    tools.hold();
    QList<QFuture<std::optional<ThumbnailResult>>> running;
    for (int i = 0; i < 16; ++i)
        running.append(service->thumbnail(movies[i]));
    ASSERT_TRUE(eventually([&] { return Access::jobCount(*service) == 16; }));

    EXPECT_EQ(answer(service->thumbnail(movies[16])).failure, ThumbnailServiceError::busy);
    auto joined = service->thumbnail(movies[3]);
    tools.release();

    for (auto& future : running)
        EXPECT_TRUE(answer(future).value);
    EXPECT_TRUE(answer(joined).value);
    EXPECT_EQ(tools.runs("probe"), 16);
    EXPECT_TRUE(answer(service->thumbnail(movies[16])).value);
}

TEST_F(ThumbnailServiceTest, RequestsDuringAClearAreBusyAndStartAfreshAfterIt)
{
    const ResolvedMedia kept = video(QStringLiteral("kept.mp4"));
    const ResolvedMedia movie = video(QStringLiteral("a.mp4"));
    ASSERT_TRUE(answer(service->thumbnail(kept)).value);
    ASSERT_TRUE(Access::isCached(*service, keyOf(kept)));

    EXPECT_TRUE(whileProbing(movie, [&] {
                    QFuture<void> clear = service->clearCache();
                    EXPECT_EQ(answer(service->thumbnail(kept)).failure, ThumbnailServiceError::busy);
                    clear.waitForFinished();
                }).none());
    EXPECT_EQ(Access::cacheCount(*service), 0);
    EXPECT_FALSE(Access::isBackingOff(*service, keyOf(movie)));
    EXPECT_TRUE(answer(service->thumbnail(movie)).value);
    EXPECT_EQ(tools.runs("probe"), 3);
}

TEST_F(ThumbnailServiceTest, CancelAllDropsWhatRunningJobsMake)
{
    const ResolvedMedia movie = video(QStringLiteral("a.mp4"));
    EXPECT_TRUE(whileProbing(movie, [&] { service->cancelAll().waitForFinished(); }).none());
    EXPECT_FALSE(Access::isCached(*service, keyOf(movie)));
    EXPECT_FALSE(Access::isBackingOff(*service, keyOf(movie)));
    EXPECT_TRUE(answer(service->thumbnail(movie)).value);
    EXPECT_EQ(tools.runs("probe"), 2);
}

TEST_F(ThumbnailServiceTest, APreviewThatCannotBeMadeIsTriedAgainOnlyAfterAMinute)
{
    const ResolvedMedia movie = video(QStringLiteral("a.mp4"));
    tools.removeImage(); // every frame grab gives nothing
    EXPECT_TRUE(answer(service->thumbnail(movie)).none());
    EXPECT_EQ(tools.runs("probe"), 1);
    EXPECT_EQ(tools.runs("ffmpeg"), 2); // the middle frame, then the first
    EXPECT_TRUE(Access::isBackingOff(*service, keyOf(movie)));

    clock.advance(59s);
    EXPECT_TRUE(answer(service->thumbnail(movie)).none());
    EXPECT_EQ(tools.runs("probe"), 1);

    clock.advance(2s);
    tools.setImage("\xFF\xD8 now it works \xFF\xD9");
    EXPECT_TRUE(answer(service->thumbnail(movie)).value);
    EXPECT_EQ(tools.runs("probe"), 2);
}

TEST_F(ThumbnailServiceTest, FFprobeRunsOnlyWhereTheFileHeaderCannotNameEveryTrack)
{
    makeMediaFixture(MediaFixture::mp4IndexAtEnd, folder.filePath(QStringLiteral("Shared/header.mp4")));
    makeMediaFixture(MediaFixture::matroskaCuesAtEnd, folder.filePath(QStringLiteral("Shared/header.mkv")));
    makeMediaFixture(MediaFixture::fragmentedMP4, folder.filePath(QStringLiteral("Shared/fragmented.mp4")));
    const ProcessResult sound =
        runProcess(ffmpegPath(), {"-nostdin", "-loglevel", "error", "-i", folder.filePath(QStringLiteral("Shared/header.mp4")),
                                  "-vn", "-c", "copy", folder.filePath(QStringLiteral("Shared/sound.mp4"))});
    ASSERT_EQ(sound.exitCode, 0) << sound.standardError.toStdString();

    struct Case {
        const char* name;
        bool previewed;
        int probes; // runs of the stand-in ffprobe, counted from the start
        int grabs;  // runs of the stand-in ffmpeg
    };
    const Case cases[] = {
        {"header.mp4", true, 0, 1},
        {"header.mkv", true, 0, 2},
        {"fragmented.mp4", true, 1, 3}, // its header cannot name the tracks
        {"sound.mp4", false, 1, 3},     // no video track: no frame to grab, no probe
        {"a.mp4", true, 2, 4},          // not a container at all
    };
    video(QStringLiteral("a.mp4"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answer(service->thumbnail(shared.resolved(QString::fromLatin1(c.name)))).value.has_value(), c.previewed);
        EXPECT_EQ(tools.runs("probe"), c.probes);
        EXPECT_EQ(tools.runs("ffmpeg"), c.grabs);
    }
}

TEST_F(ThumbnailServiceTest, AFileReplacedWhileItsPreviewIsMadeGetsNone)
{
    const ResolvedMedia movie = video(QStringLiteral("a.mp4"));
    EXPECT_TRUE(whileProbing(movie, [&] { video(QStringLiteral("a.mp4"), "a longer, different movie"); }).none());
    // A request made with the old version is refused before any job starts.
    EXPECT_TRUE(answer(service->thumbnail(movie)).none());
    EXPECT_EQ(tools.runs("probe"), 1);
}

TEST_F(ThumbnailServiceTest, TheCacheEvictsTheLeastRecentlyUsedBeyond256Previews)
{
    const ResolvedMedia movie = video(QStringLiteral("a.mp4"));
    const std::uint64_t epoch = Access::generation(*service);
    for (int i = 0; i < 256; ++i) {
        clock.advance(1s);
        ASSERT_TRUE(Access::complete(*service, QStringLiteral("k%1").arg(i), preview(10), epoch));
    }
    clock.advance(1s);
    EXPECT_TRUE(Access::ask(*service, movie, QStringLiteral("k0")).value); // a hit counts as a use

    clock.advance(1s);
    Access::complete(*service, QStringLiteral("k256"), preview(10), epoch);
    EXPECT_EQ(Access::cacheCount(*service), 256);
    EXPECT_TRUE(Access::isCached(*service, QStringLiteral("k0")));
    EXPECT_FALSE(Access::isCached(*service, QStringLiteral("k1")));
    EXPECT_TRUE(Access::isCached(*service, QStringLiteral("k256")));

    // A result that a cancellation overtook settles nothing.
    EXPECT_FALSE(Access::complete(*service, QStringLiteral("stale"), preview(10), epoch - 1));
    EXPECT_FALSE(Access::complete(*service, QStringLiteral("stale"), std::nullopt, epoch - 1));
    EXPECT_FALSE(Access::isCached(*service, QStringLiteral("stale")));
    EXPECT_FALSE(Access::isBackingOff(*service, QStringLiteral("stale")));
}

TEST_F(ThumbnailServiceTest, TheCacheHoldsAt64MiBAndTheFailuresAt256)
{
    const std::uint64_t epoch = Access::generation(*service);
    for (int i = 0; i < 33; ++i) {
        clock.advance(1s);
        Access::complete(*service, QStringLiteral("big%1").arg(i), preview(ThumbnailService::maximumPreviewBytes), epoch);
    }
    EXPECT_EQ(Access::cachedBytes(*service), ThumbnailService::maximumCachedBytes);
    EXPECT_EQ(Access::cacheCount(*service), 32);
    EXPECT_FALSE(Access::isCached(*service, QStringLiteral("big0")));

    for (int i = 0; i < 257; ++i) {
        clock.advance(1s);
        Access::complete(*service, QStringLiteral("bad%1").arg(i), std::nullopt, epoch);
    }
    EXPECT_EQ(Access::failureCount(*service), 256);
    EXPECT_FALSE(Access::isBackingOff(*service, QStringLiteral("bad0")));
    EXPECT_TRUE(Access::isBackingOff(*service, QStringLiteral("bad256")));
}
