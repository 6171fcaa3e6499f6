// The prepared-copy registry: what a copy must be to be registered, how it stands in for its
// library file, and how it is dropped once the file, the copy or the subtitle choice changes.

#include "Corvane/server/tests/RegistryTesting.h"

#include "Corvane/media-tools/PreparedStorageDirectory.h"
#include "Corvane/server/net/StreamingError.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/QtPrinting.h"

#include <QFile>
#include <QFileInfo>

#include <gmock/gmock.h>

#include <cstdlib>

#include <sys/stat.h>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

QByteArray contentsOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The copy that the preparation service makes: a real faststart remux in a run folder of the
// prepared-copy folder. It is registered, served in place of the original, and dropped when
// the original changes.
TEST_F(RegistryTest, FaststartCopyStandsInForItsOriginalUntilTheOriginalChanges)
{
    const QString original = shared + u"/Movie.mp4"_s;
    makeMediaFixture(MediaFixture::mp4IndexAtEnd, original);
    share();
    PreparedStorageDirectory run(prepared);
    run.ensureOpen();
    const QString copy = run.path() + u"/Movie.mp4"_s;
    makeFaststartCopy(original, copy);

    int notifications = 0;
    const QUuid observer = served.library.observeChanges([&] { ++notifications; });
    const quint32 version = served.library.version();
    const auto protection = PreparedCopyProtection::make(1800);
    const ResolvedMedia media = resolve(u"Movie.mp4"_s);
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(copy).constData(), &info), 0);
    server().registerPrepared(media.id(), media.etag, QUrl::fromLocalFile(copy), u"video/mp4"_s, 2.0, protection,
                              std::nullopt, MediaLibrary::etag(info));
    EXPECT_EQ(served.library.version(), version + 1);
    EXPECT_EQ(notifications, 1);
    served.library.removeObserver(observer);

    const std::optional<PreparedEntry> entry = server().validPrepared(media);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->media.size, QFileInfo(copy).size());
    EXPECT_EQ(entry->durationSeconds, 2.0);
    const QString route = u"/prepared/"_s + media.id() + u'/' + entry->revision + u"/Movie.mp4"_s;
    EXPECT_EQ(entry->media.node.route, route);
    EXPECT_EQ(server().mediaURL(media.id()).path(), route);

    // Browsing lists the copy where the file stands; the folder playlist points at the copy.
    const LibraryNode node = server().representation(media.node);
    EXPECT_EQ(node.id, media.id());
    EXPECT_EQ(node.parentID, media.node.parentID);
    EXPECT_EQ(node.route, route);
    const Response playlist = served.get(u"/playlist/"_s + QString::fromLatin1(sourceID) + u".m3u"_s);
    EXPECT_EQ(playlist.status, 200);
    EXPECT_THAT(playlist.body.toStdString(), HasSubstr(route.toStdString()));

    // The copy's bytes are what a TV fetching the media URL receives.
    const Response served200 = served.get(route);
    ASSERT_EQ(served200.status, 200);
    EXPECT_EQ(served200.body, contentsOf(copy));
    EXPECT_EQ(served200.headers.value(u"content-type"_s), u"video/mp4"_s);

    // The original changes: the copy is dropped at the next look and the file is served again.
    QFile file(original);
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write("more");
    file.close();
    const ResolvedMedia changed = resolve(u"Movie.mp4"_s);
    EXPECT_EQ(server().knownPlaybackMediaID(server().runningURL()->toString() + route), media.id())
        << "the registered route is still known until a validation drops it";
    EXPECT_FALSE(server().originalMediaID(server().runningURL()->toString() + route));
    EXPECT_FALSE(server().validPrepared(changed));
    EXPECT_FALSE(server().knownPlaybackMediaID(server().runningURL()->toString() + route)) << "the entry is gone";
    EXPECT_THAT(server().mediaURL(media.id()).path().toStdString(), StartsWith("/library/"));
    EXPECT_EQ(served.get(route).status, 404);
}

TEST_F(RegistryTest, RegistrationRefusesAnythingButAVerifiedFileInOurOwnFolder)
{
    sharedFile(u"Movie.mp4"_s);
    sharedFile(u"Song.mp3"_s);
    share();
    const QString good = preparedFile(u"good.mp4"_s);
    const QString outside = folder.write(u"Elsewhere/copy.mp4"_s, "copy bytes");
    const QString link = folder.symlink(good, u"Prepared/run/link.mp4"_s);
    const QString empty = preparedFile(u"empty.mp4"_s, {});
    const QString escape = folder.symlink(outside, u"Prepared/escape.mp4"_s);
    const QString etag = resolve(u"Movie.mp4"_s).etag;
    const QString id = idOf(u"Movie.mp4"_s);

    struct Case {
        const char* name;
        QString originalETag;
        QUrl url;
        QString mime;
        std::optional<QString> verified;
    };
    const Case cases[] = {
        {"original changed", u"\"1-2-3-4-5\""_s, QUrl::fromLocalFile(good), u"video/mp4"_s, std::nullopt},
        {"not a file URL", etag, QUrl(u"http://10.0.0.1/good.mp4"_s), u"video/mp4"_s, std::nullopt},
        {"QuickTime type", etag, QUrl::fromLocalFile(good), u"video/quicktime"_s, std::nullopt},
        {"outside the prepared folder", etag, QUrl::fromLocalFile(outside), u"video/mp4"_s, std::nullopt},
        {"link inside the folder", etag, QUrl::fromLocalFile(link), u"video/mp4"_s, std::nullopt},
        {"link out of the folder", etag, QUrl::fromLocalFile(escape), u"video/mp4"_s, std::nullopt},
        {"dot-dot out of the folder", etag, QUrl::fromLocalFile(prepared + u"/run/../../Elsewhere/copy.mp4"_s),
         u"video/mp4"_s, std::nullopt},
        {"empty copy", etag, QUrl::fromLocalFile(empty), u"video/mp4"_s, std::nullopt},
        {"missing copy", etag, QUrl::fromLocalFile(prepared + u"/run/none.mp4"_s), u"video/mp4"_s, std::nullopt},
        {"not the verified file", etag, QUrl::fromLocalFile(good), u"video/mp4"_s, u"\"other\""_s},
    };
    for (const Case& c : cases) {
        try {
            server().registerPrepared(id, c.originalETag, c.url, c.mime, 2.0, nullptr, std::nullopt, c.verified);
            ADD_FAILURE() << c.name << ": registered";
        } catch (const Failure<MediaLibraryError>& error) {
            EXPECT_EQ(error.code(), MediaLibraryError::unavailable) << c.name;
        }
        EXPECT_FALSE(server().validPrepared(resolve(u"Movie.mp4"_s))) << c.name << ": the registry changed";
    }

    // Errors of the library pass through unchanged.
    try {
        server().registerPrepared(u"item-unknown"_s, etag, QUrl::fromLocalFile(good), u"video/mp4"_s, 2.0, nullptr,
                                  std::nullopt, std::nullopt);
        ADD_FAILURE() << "an unknown item was registered";
    } catch (const Failure<MediaLibraryError>& error) {
        EXPECT_EQ(error.code(), MediaLibraryError::notFound);
    }
    registerCopy(u"Movie.mp4"_s, good);
    EXPECT_TRUE(server().validPrepared(resolve(u"Movie.mp4"_s)));
}

// Copies belong in our own prepared-copy folder under the XDG cache, not anywhere below the
// shared temporary folder where another user could have placed a file.
TEST_F(RegistryTest, WithoutAConfiguredFolderOnlyTheCacheFolderIsAccepted)
{
    sharedFile(u"Movie.mp4"_s);
    share();
    const QString cache = folder.mkdir(u"cache"_s);
    const QByteArray previous = qgetenv("XDG_CACHE_HOME");
    const bool hadPrevious = qEnvironmentVariableIsSet("XDG_CACHE_HOME");
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cache));
    MediaServer plain(served.library, u"Plain"_s, u"plain-uuid"_s, true, false);
    const QString inTemporary = folder.write(u"tmp-copy.mp4"_s, "copy bytes");
    // The folder the preparation service makes: private, so it is chosen over the fallbacks.
    ::chmod(QFile::encodeName(folder.mkdir(u"cache/Corvane/Prepared"_s)).constData(), 0700);
    const QString inCache = folder.write(u"cache/Corvane/Prepared/run/copy.mp4"_s, "copy bytes");
    const ResolvedMedia media = resolve(u"Movie.mp4"_s);

    EXPECT_THROW(plain.registerPrepared(media.id(), media.etag, QUrl::fromLocalFile(inTemporary), u"video/mp4"_s,
                                        std::nullopt, nullptr, std::nullopt, std::nullopt),
                 Failure<MediaLibraryError>);
    plain.registerPrepared(media.id(), media.etag, QUrl::fromLocalFile(inCache), u"video/mp4"_s, std::nullopt,
                           nullptr, std::nullopt, std::nullopt);
    EXPECT_TRUE(plain.validPrepared(media));
    if (hadPrevious)
        qputenv("XDG_CACHE_HOME", previous);
    else
        qunsetenv("XDG_CACHE_HOME");
}

TEST_F(RegistryTest, CopyNodeNamesRoutesAndDurations)
{
    sharedFile(u"My Movie.avi"_s);
    sharedFile(u"Talk.m4a"_s);
    share();
    const QString mkv = preparedFile(u"a.mkv"_s);
    const QString m4a = preparedFile(u"b.mp4"_s);
    registerCopy(u"My Movie.avi"_s, mkv, u"video/x-matroska"_s);
    server().registerPrepared(idOf(u"Talk.m4a"_s), resolve(u"Talk.m4a"_s).etag, QUrl::fromLocalFile(m4a),
                              u"audio/mp4"_s, 1e12, nullptr, std::nullopt, std::nullopt);

    const auto movie = server().validPrepared(resolve(u"My Movie.avi"_s));
    ASSERT_TRUE(movie);
    const LibraryNode& node = movie->media.node;
    EXPECT_EQ(node.name, u"My Movie.mkv"_s);
    EXPECT_EQ(node.mime, u"video/x-matroska"_s);
    EXPECT_EQ(node.size, 10);
    EXPECT_EQ(node.upnpClass, u"object.item.videoItem"_s);
    EXPECT_THAT(node.route->toStdString(), ::testing::EndsWith("/My%20Movie.mkv"));
    EXPECT_EQ(movie->durationSeconds, 2.0);

    const auto talk = server().validPrepared(resolve(u"Talk.m4a"_s));
    ASSERT_TRUE(talk);
    EXPECT_EQ(talk->media.node.name, u"Talk.mp4"_s);
    EXPECT_EQ(talk->media.node.upnpClass, u"object.item.audioItem.musicTrack"_s);
    EXPECT_FALSE(talk->durationSeconds) << "a duration DIDL cannot write is not kept";
}

TEST_F(RegistryTest, CopyTouchedRetiredOrSubtitleChangedIsDropped)
{
    sharedFile(u"Movie.mp4"_s);
    sharedFile(u"Movie.en.srt"_s, sampleSRT());
    sharedFile(u"Other.mp4"_s);
    sharedFile(u"Third.mp4"_s);
    share();

    // Touching the copy.
    const QString copy = preparedFile(u"movie.mp4"_s);
    registerCopy(u"Movie.mp4"_s, copy);
    touch(copy);
    EXPECT_FALSE(server().validPrepared(resolve(u"Movie.mp4"_s)));
    EXPECT_EQ(server().representation(resolve(u"Movie.mp4"_s).node), resolve(u"Movie.mp4"_s).node);

    // Retiring its protection; a stream's reader no longer keeps a retired copy listed.
    const auto protection = PreparedCopyProtection::make(1800);
    registerCopy(u"Other.mp4"_s, preparedFile(u"other.mp4"_s), u"video/mp4"_s, protection);
    EXPECT_TRUE(server().validPrepared(resolve(u"Other.mp4"_s)));
    const auto reader = protection->acquireReader();
    protection->retire();
    EXPECT_FALSE(server().validPrepared(resolve(u"Other.mp4"_s)));

    // A subtitle signature pins the copy to the chosen subtitle; without one any choice goes.
    const QString id = idOf(u"Movie.mp4"_s);
    const QString signature = served.library.subtitleSignature(id);
    EXPECT_NE(signature, u"none"_s);
    registerCopy(u"Movie.mp4"_s, preparedFile(u"movie2.mp4"_s), u"video/mp4"_s, nullptr, signature);
    registerCopy(u"Third.mp4"_s, preparedFile(u"third.mp4"_s));
    EXPECT_TRUE(server().validPrepared(resolve(u"Movie.mp4"_s)));
    EXPECT_THROW(registerCopy(u"Movie.mp4"_s, preparedFile(u"movie3.mp4"_s), u"video/mp4"_s, nullptr, u"none"_s),
                 Failure<MediaLibraryError>);
    EXPECT_TRUE(server().validPrepared(resolve(u"Movie.mp4"_s))) << "a refused registration leaves the entry";
    served.library.setPreferredSubtitle(std::nullopt, id);
    const QString attached = folder.write(u"Elsewhere/Movie.fr.vtt"_s, sampleVTT());
    served.library.attachSubtitle(QUrl::fromLocalFile(attached), id, u"attached-1"_s);
    EXPECT_NE(served.library.subtitleSignature(id), signature);
    EXPECT_FALSE(server().validPrepared(resolve(u"Movie.mp4"_s)));
    served.library.attachSubtitle(QUrl::fromLocalFile(attached), idOf(u"Third.mp4"_s), u"attached-2"_s);
    EXPECT_TRUE(server().validPrepared(resolve(u"Third.mp4"_s)));
}

TEST_F(RegistryTest, UnregisteringByIdAndURL)
{
    for (const QString& name : {u"A.mp4"_s, u"B.mp4"_s, u"C.mp4"_s})
        sharedFile(name);
    share();
    const QString a = preparedFile(u"a.mp4"_s), b = preparedFile(u"b.mp4"_s), c = preparedFile(u"c.mp4"_s);
    const auto registerAll = [&] {
        registerCopy(u"A.mp4"_s, a);
        registerCopy(u"B.mp4"_s, b);
        registerCopy(u"C.mp4"_s, c);
    };
    const auto registered = [&] {
        QString names;
        for (const QString& name : {u"A.mp4"_s, u"B.mp4"_s, u"C.mp4"_s}) {
            if (server().representation(resolve(name).node).route->startsWith(u"/prepared/"))
                names += name.at(0);
        }
        return names;
    };
    registerAll();
    int notifications = 0;
    const QUuid observer = served.library.observeChanges([&] { ++notifications; });

    server().unregisterPrepared(idOf(u"A.mp4"_s), QUrl::fromLocalFile(b));
    EXPECT_EQ(registered(), u"ABC"_s) << "id and URL must both match";
    server().unregisterPrepared(idOf(u"A.mp4"_s), QUrl::fromLocalFile(a));
    EXPECT_EQ(registered(), u"BC"_s);
    server().unregisterPrepared(std::nullopt, QUrl::fromLocalFile(c));
    EXPECT_EQ(registered(), u"B"_s);
    server().unregisterPrepared(idOf(u"B.mp4"_s), std::nullopt);
    EXPECT_EQ(registered(), u""_s);
    EXPECT_EQ(notifications, 3);

    served.library.removeObserver(observer);
    registerAll();
    notifications = 0;
    served.library.observeChanges([&] { ++notifications; });
    server().unregisterPrepared(std::nullopt, std::nullopt);
    EXPECT_EQ(registered(), u""_s);
    EXPECT_EQ(notifications, 1);
    server().unregisterPrepared(std::nullopt, std::nullopt);
    EXPECT_EQ(notifications, 1) << "nothing removed, nobody notified";
}

TEST_F(RegistryTest, RemovingTheSourceDropsItsCopiesAndQueues)
{
    sharedFile(u"Movie.mp4"_s);
    share();
    const QString otherFolder = folder.mkdir(u"Other"_s);
    folder.write(u"Other/Song.mp3"_s, "song");
    served.library.add(QUrl::fromLocalFile(otherFolder), u"other-root"_s);
    served.library.browse(u"other-root"_s, 0, 0, false, {});
    const QString song = MediaLibrary::itemID(u"other-root"_s, {u"Song.mp3"_s});

    registerCopy(u"Movie.mp4"_s, preparedFile(u"movie.mp4"_s));
    const MediaQueue mixed = server().createQueue({idOf(u"Movie.mp4"_s), song}, u"Mixed"_s);
    const MediaQueue songs = server().createQueue({song}, u"Songs"_s);
    const QString route = *server().validPrepared(resolve(u"Movie.mp4"_s))->media.node.route;

    ASSERT_TRUE(served.library.remove(QString::fromLatin1(sourceID)));
    EXPECT_FALSE(server().knownPlaybackMediaID(QUrl(server().runningURL()->toString() + route)));
    EXPECT_THROW(server().queueURL(mixed), Failure<MediaLibraryError>);
    EXPECT_NO_THROW(server().queueURL(songs));
}

} // namespace
} // namespace corvane::test
