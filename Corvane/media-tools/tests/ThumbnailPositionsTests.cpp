// Remembered playback positions: what is kept, how it is saved in the user defaults and
// read back, and how a position names a new preview.

#include "Corvane/media-tools/tests/ThumbnailTesting.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

using namespace corvane;
using namespace corvane::test;
using namespace std::chrono_literals;

namespace {

const QString positionsKey = QString::fromLatin1(ThumbnailService::positionsKey);

class ThumbnailPositionsTest : public ::testing::Test {
protected:
    std::unique_ptr<ThumbnailService> makeService()
    {
        return std::make_unique<ThumbnailService>(shared.library, tools.helpers(), defaults,
                                                  folder.filePath(QStringLiteral("scratch")), clock.function());
    }
    QString file(const QString& name, const QByteArray& contents = "movie")
    {
        folder.write(QStringLiteral("Shared/") + name, contents);
        return shared.item(name);
    }
    // The saved entry as JSON; an empty object when there is none.
    QJsonObject saved() const
    {
        return QJsonDocument::fromJson(defaults.data(positionsKey).value_or(QByteArray())).object();
    }

    TemporaryFolder folder;
    FakeTools tools{folder};
    PreviewLibrary shared{folder};
    ManualClock clock;
    vossik::UserDefaults defaults = memoryDefaults();
};

} // namespace

TEST_F(ThumbnailPositionsTest, KeepsWholeSecondsOfVideosWithinTenDays)
{
    auto service = makeService();
    const QString movie = file(QStringLiteral("movie.mkv"));
    const QString song = file(QStringLiteral("song.mp3"));
    struct Case {
        QString id;
        double seconds;
        std::optional<double> kept;
    };
    const Case cases[] = {
        {movie, 1312.8, 1312},
        {movie, 864000, 864000},
        {movie, 864000.5, 864000}, // ignored: the last kept value stays
        {movie, -1, 864000},
        {movie, std::nan(""), 864000},
        {movie, INFINITY, 864000},
        {movie, 0, 0},
        {song, 50, std::nullopt},           // audio gets no position
        {QStringLiteral("item-unknown"), 50, std::nullopt},
    };
    for (const Case& c : cases) {
        service->rememberPlayback(c.id, c.seconds);
        std::optional<double> now;
        try {
            now = service->savedPosition(shared.library.resolveFile(c.id));
        } catch (const Failure<MediaLibraryError>&) {
        }
        EXPECT_EQ(now, c.kept) << c.id << " at " << c.seconds;
    }
}

TEST_F(ThumbnailPositionsTest, APositionBelongsToOneVersionOfTheFileAndNamesANewPreview)
{
    auto service = makeService();
    const QString movie = file(QStringLiteral("movie.mp4"));
    const ResolvedMedia before = shared.library.resolveFile(movie);
    const QString unwatched = service->artworkRevision(before);

    service->rememberPlayback(movie, 600);
    const QString watched = service->artworkRevision(before);
    EXPECT_NE(watched, unwatched);
    EXPECT_EQ(watched, ThumbnailService::key(before, 600, {}));
    service->rememberPlayback(movie, 601);
    EXPECT_NE(service->artworkRevision(before), watched);

    file(QStringLiteral("movie.mp4"), "the edited movie");
    const ResolvedMedia after = shared.library.resolveFile(movie);
    EXPECT_EQ(after.id(), before.id());
    EXPECT_EQ(service->savedPosition(after), std::nullopt);
}

TEST_F(ThumbnailPositionsTest, SavesAtMostEveryThirtySecondsUnlessForced)
{
    auto service = makeService();
    const QString a = file(QStringLiteral("a.mp4"));
    const QString b = file(QStringLiteral("b.mp4"));
    const QString c = file(QStringLiteral("c.mp4"));

    service->rememberPlayback(a, 10); // the first save after launch always happens
    EXPECT_EQ(saved().size(), 1);
    clock.advance(30s);
    service->rememberPlayback(b, 20);
    EXPECT_EQ(saved().size(), 1);
    service->savePositions(true);
    EXPECT_EQ(saved().size(), 2);
    clock.advance(31s);
    service->rememberPlayback(c, 30);
    EXPECT_EQ(saved().size(), 3);

    // The saved form: "seconds" and "observed" (seconds since 2001-01-01 UTC) per position key.
    const ResolvedMedia media = shared.library.resolveFile(c);
    const QJsonObject member = saved().value(ThumbnailService::positionKey(media)).toObject();
    EXPECT_EQ(member.keys(), (QStringList{QStringLiteral("observed"), QStringLiteral("seconds")}));
    EXPECT_EQ(member.value(QStringLiteral("seconds")).toDouble(), 30);
    const double unix = std::chrono::duration<double>(clock.now().time_since_epoch()).count();
    EXPECT_NEAR(member.value(QStringLiteral("observed")).toDouble(), unix - 978307200, 0.001);
    EXPECT_EQ(ThumbnailService::positionKey(media), media.id() + u'-' + ThumbnailService::hash(media.etag));

    // Read back by the next launch.
    service.reset();
    EXPECT_EQ(makeService()->savedPosition(media), 30);
}

TEST_F(ThumbnailPositionsTest, The501stPositionPushesOutTheOldest)
{
    // 500 saved positions observed one second apart, "p0" the oldest.
    QJsonObject seeded;
    for (int i = 0; i < 500; ++i)
        seeded.insert(QStringLiteral("p%1").arg(i), QJsonObject{{QStringLiteral("seconds"), 5},
                                                                {QStringLiteral("observed"), 700000000.0 + i}});
    defaults.set(positionsKey, QJsonDocument(seeded).toJson(QJsonDocument::Compact));
    auto service = makeService();

    const QString movie = file(QStringLiteral("movie.mp4"));
    service->rememberPlayback(movie, 42);
    service->savePositions(true);
    const QJsonObject now = saved();
    EXPECT_EQ(now.size(), 500);
    EXPECT_FALSE(now.contains(QStringLiteral("p0")));
    EXPECT_TRUE(now.contains(QStringLiteral("p1")));
    EXPECT_EQ(service->savedPosition(shared.library.resolveFile(movie)), 42);
}

TEST_F(ThumbnailPositionsTest, LoadsOnlyWhatIsWellFormedAndWithinBounds)
{
    const QString movie = file(QStringLiteral("movie.mp4"));
    const ResolvedMedia media = shared.library.resolveFile(movie);
    const QString key = ThumbnailService::positionKey(media);
    auto entry = [](double seconds) {
        return QJsonObject{{QStringLiteral("seconds"), seconds}, {QStringLiteral("observed"), 700000000.0}};
    };
    auto json = [](const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); };

    struct Case {
        const char* what;
        QByteArray data;
        std::optional<double> loaded;
    };
    // Padded with white space after the object, which JSON allows.
    auto padded = [&](qint64 size) {
        QByteArray data = json({{key, entry(77)}});
        return data + QByteArray(size - data.size(), ' ');
    };
    const Case cases[] = {
        {"well formed", json({{key, entry(77)}}), 77},
        {"beside an out-of-range member", json({{key, entry(77)}, {QStringLiteral("other"), entry(900000)}}), 77},
        {"out of range itself", json({{key, entry(900000)}}), std::nullopt},
        {"beside a member of the wrong shape", json({{key, entry(77)}, {QStringLiteral("other"), QJsonObject{{QStringLiteral("seconds"), 3}}}}), std::nullopt},
        {"not JSON", "{\"" + key.toUtf8() + "\":", std::nullopt},
        {"255,999 bytes", padded(ThumbnailService::maximumSavedPositionBytes - 1), 77},
        {"256,000 bytes", padded(ThumbnailService::maximumSavedPositionBytes), std::nullopt},
    };
    for (const Case& c : cases) {
        defaults.set(positionsKey, c.data);
        EXPECT_EQ(makeService()->savedPosition(media), c.loaded) << c.what;
    }

    // A key of 200 characters is dropped, one of 199 kept.
    const QString longKey = QString(199, u'k');
    defaults.set(positionsKey, json({{longKey, entry(5)}, {longKey + u'k', entry(6)}}));
    auto service = makeService();
    service->savePositions(true);
    EXPECT_EQ(saved().keys(), QStringList{longKey});
}

TEST_F(ThumbnailPositionsTest, ClearingThePreviewsForgetsThePositions)
{
    auto service = makeService();
    const QString movie = file(QStringLiteral("movie.mp4"));
    service->rememberPlayback(movie, 90);
    ASSERT_TRUE(defaults.data(positionsKey));
    service->clearCache().waitForFinished();
    EXPECT_EQ(service->savedPosition(shared.library.resolveFile(movie)), std::nullopt);
    EXPECT_FALSE(defaults.data(positionsKey));
    // Cancelling saves at once, even right after another save.
    service->rememberPlayback(movie, 91);
    service->cancelAll().waitForFinished();
    EXPECT_EQ(saved().size(), 1);
}
