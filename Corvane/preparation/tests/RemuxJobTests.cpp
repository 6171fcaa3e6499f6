// The remux job end to end with the real tools: copies with the index in front that ffmpeg and
// ffprobe seek in over HTTP, the container and MIME decisions, subtitles muxed in, and no
// partial or staged file left after any failure.

#include "Corvane/preparation/tests/PreparationTesting.h"

#include "Corvane/preparation/PreparedIndex.h"
#include "Corvane/server/tests/MediaServerTesting.h"

#include "tests/support/QtPrinting.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <gmock/gmock.h>

#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;
using ::testing::IsEmpty;

// Prepares copies from originals made on the spot and judges them by the file on disk, by what the
// server hands out at its URL and by the log of tools that ran. A test first puts its files into
// the shared folder, then calls share() so that they have ids, then asks the service for a copy.
// Derived fixtures slow the tools down, drop the sound or use a tiny volume, to make a job fail at
// a chosen moment. Failing jobs are judged by the error in the future, often by the service's
// state too, and by an empty cache folder.
bool frontIndexOf(const PreparedMedia& copy)
{
    const QString path = copy.url.toLocalFile();
    const UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    return fd && PreparedIndex::hasFrontIndex(fd.get(), std::uint64_t(QFileInfo(path).size()),
                                              copy.url.fileName().endsWith(u".mp4"_s));
}

// ffprobe's streams of a file or URL.
QJsonArray streamsOf(const QString& input)
{
    // Output that is not JSON gives an empty array, so callers that check the number of streams
    // fail there.
    const ProcessResult probe = runProcess(ffprobePath(), {u"-v"_s, u"error"_s, u"-show_streams"_s, u"-of"_s, u"json"_s, input});
    EXPECT_EQ(probe.exitCode, 0) << probe.standardError.toStdString();
    return QJsonDocument::fromJson(probe.standardOutput).object().value(u"streams"_s).toArray();
}

class RemuxJobTest : public PreparationTest {
protected:
    // The original must be written before this call, because share() lists the folder. A failed
    // job throws here, out of await, and fails the test.
    PreparedMedia prepare(const QString& name)
    {
        share();
        return await(service->prepare(idOf(name)));
    }
    QString urlOf(const QString& itemID) { return server->mediaURL(itemID).toString(); }
};

TEST_F(RemuxJobTest, AnIndexAtTheEndBecomesAServedCopyThatToolsSeekInOverHTTP)
{
    fixture(MediaFixture::mp4IndexAtEnd, u"Movie.mp4"_s, MediaFixtureOptions{6.0, 320, 180});
    const PreparedMedia copy = prepare(u"Movie.mp4"_s);
    EXPECT_TRUE(frontIndexOf(copy));
    const QString url = urlOf(copy.itemID);
    // The URL must be the copy's before anything is read from it; otherwise the seeks below could
    // succeed on the original and prove nothing about the copy.
    ASSERT_TRUE(QUrl(url).path().startsWith(u"/prepared/"_s)) << url.toStdString();

    // ffprobe reads packets from the middle (a seek by range request) ...
    const ProcessResult packets =
        runProcess(ffprobePath(), {u"-v"_s, u"error"_s, u"-read_intervals"_s, u"4%+#3"_s, u"-select_streams"_s, u"v"_s,
                                   u"-show_entries"_s, u"packet=pts_time"_s, u"-of"_s, u"csv=p=0"_s, url});
    ASSERT_EQ(packets.exitCode, 0) << packets.standardError.toStdString();
    const QStringList times = QString::fromUtf8(packets.standardOutput).split(u'\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(times.isEmpty());
    // The request is for 4 seconds, but a seek lands on a keyframe at or before that time, so the
    // bound leaves a second of room. Reading from the beginning would give a time near 0.
    EXPECT_GE(times.first().toDouble(), 3.0);
    // ... and ffmpeg decodes a frame after seeking there.
    const ProcessResult frame = runProcess(ffmpegPath(), {u"-v"_s, u"error"_s, u"-ss"_s, u"4.5"_s, u"-i"_s, url,
                                                          u"-frames:v"_s, u"1"_s, u"-f"_s, u"null"_s, u"-"_s});
    EXPECT_EQ(frame.exitCode, 0) << frame.standardError.toStdString();
    // The bytes served are the copy's.
    const Response head = request(u"127.0.0.1"_s, portOf(*server),
                                  requestText(u"GET"_s, QUrl(url).path(QUrl::FullyEncoded), u"127.0.0.1"_s, portOf(*server),
                                              "Range: bytes=0-15\r\n"));
    // Both ends of the range count, so 0-15 is 16 bytes, and 206 shows that the server answered
    // with a part rather than the whole file.
    EXPECT_EQ(head.status, 206);
    QFile file(copy.url.toLocalFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(head.body, file.read(16));
}

TEST_F(RemuxJobTest, TheContainerAndTypeFollowTheOriginal)
{
    fixture(MediaFixture::matroskaCuesAtEnd, u"Show.mkv"_s);
    // ProRes in QuickTime. The table below expects Matroska for it, so an original from the MP4
    // family does not by itself lead to an MP4 copy.
    const QString prores = sharedPath(u"Master.mov"_s);
    ASSERT_EQ(runProcess(ffmpegPath(), {u"-v"_s, u"error"_s, u"-f"_s, u"lavfi"_s, u"-i"_s,
                                        u"testsrc2=size=64x36:rate=25:duration=1"_s, u"-c:v"_s, u"prores_ks"_s, prores})
                  .exitCode,
              0);
    const QString song = sharedPath(u"Song.m4a"_s);
    ASSERT_EQ(runProcess(ffmpegPath(), {u"-v"_s, u"error"_s, u"-f"_s, u"lavfi"_s, u"-i"_s, u"sine=duration=2"_s,
                                        u"-c:a"_s, u"aac"_s, song})
                  .exitCode,
              0);
    // The type follows the content as well as the container: an MP4 copy with sound alone is
    // "audio/mp4".
    const struct {
        QString name;
        QString extension;
        QString mime;
    } cases[] = {
        {u"Show.mkv"_s, u".mkv"_s, u"video/x-matroska"_s},
        {u"Master.mov"_s, u".mkv"_s, u"video/x-matroska"_s},
        {u"Song.m4a"_s, u".mp4"_s, u"audio/mp4"_s},
    };
    for (const auto& c : cases) {
        const PreparedMedia copy = prepare(c.name);
        EXPECT_TRUE(copy.url.fileName().endsWith(c.extension)) << c.name.toStdString();
        EXPECT_EQ(copy.mime, c.mime);
        EXPECT_TRUE(frontIndexOf(copy)) << c.name.toStdString();
        EXPECT_TRUE(QUrl(urlOf(copy.itemID)).path().startsWith(u"/prepared/"_s));
    }
}

TEST_F(RemuxJobTest, TheChosenSubtitleIsMuxedAsTheDefaultTrackWithItsLanguage)
{
    fixture(MediaFixture::mp4IndexAtEnd, u"Movie.mp4"_s);
    // The subtitle is found by the film's base name, and the part between name and extension gives
    // its language. The subtitle for Show.mkv has no such part, so no language is expected there.
    folder.write(u"Shared/Movie.pt-BR.srt"_s, sampleSRT());
    fixture(MediaFixture::matroskaCuesAtEnd, u"Show.mkv"_s);
    folder.write(u"Shared/Show.vtt"_s, sampleVTT());

    const PreparedMedia mp4 = prepare(u"Movie.mp4"_s);
    EXPECT_TRUE(mp4.hasEmbeddedSubtitle);
    // Read before the second job starts, since that job announces states of its own.
    EXPECT_EQ(service->state().message,
              u"Prepared copy ready with the selected subtitle included. Reopen the file on the TV to use it."_s);
    const PreparedMedia mkv = prepare(u"Show.mkv"_s);
    EXPECT_TRUE(mkv.hasEmbeddedSubtitle);
    // The text is converted to suit the container: SRT becomes mov_text in MP4, and WebVTT becomes
    // subrip in Matroska. "pt-BR" turns into the three-letter "por" in MP4.
    const struct {
        PreparedMedia copy;
        QString codec;
        QString language;
    } cases[] = {{mp4, u"mov_text"_s, u"por"_s}, {mkv, u"subrip"_s, QString()}};
    for (const auto& c : cases) {
        const QJsonArray streams = streamsOf(c.copy.url.toLocalFile());
        QJsonObject subtitle;
        for (const QJsonValue& stream : streams) {
            if (stream[u"codec_type"_s] == u"subtitle"_s)
                subtitle = stream.toObject();
        }
        // The original's two streams and the added subtitle.
        EXPECT_EQ(streams.size(), 3);
        EXPECT_EQ(subtitle[u"codec_name"_s].toString(), c.codec);
        EXPECT_EQ(subtitle[u"disposition"_s][u"default"_s].toInt(), 1);
        // An empty language means that the case makes no claim about the tag.
        if (!c.language.isEmpty())
            EXPECT_EQ(subtitle[u"tags"_s][u"language"_s].toString(), c.language);
        EXPECT_TRUE(frontIndexOf(c.copy));
    }
    EXPECT_EQ(cacheFiles().size(), 2); // no staged subtitle left
}

// The tools a job on a file runs, in order.
struct ToolRuns {
    QString name;
    QStringList runs;
};

// ProRes picture with PCM sound in QuickTime: ffprobe names the sound by its sample format.
void makeProResWithSound(const QString& path)
{
    const ProcessResult made = runProcess(
        ffmpegPath(), {u"-v"_s, u"error"_s, u"-f"_s, u"lavfi"_s, u"-i"_s, u"testsrc2=size=64x36:rate=25:duration=1"_s,
                       u"-f"_s, u"lavfi"_s, u"-i"_s, u"sine=duration=1"_s, u"-c:v"_s, u"prores_ks"_s, u"-c:a"_s,
                       u"pcm_s16le"_s, path});
    // ASSERT_EQ leaves this helper but not the test that called it, which goes on after the
    // recorded failure.
    ASSERT_EQ(made.exitCode, 0) << made.standardError.toStdString();
}

TEST_F(RemuxJobTest, TracksAreReadFromTheHeadersAndProbedWhereTheyCannotBeNamed)
{
    fixture(MediaFixture::mp4IndexAtEnd, u"Movie.mp4"_s);
    fixture(MediaFixture::matroskaCuesAtEnd, u"Show.mkv"_s);
    makeProResWithSound(sharedPath(u"Master.mov"_s));
    const ToolRuns cases[] = {
        {u"Movie.mp4"_s, {u"ffmpeg"_s}},
        {u"Show.mkv"_s, {u"ffmpeg"_s}},
        // The original is probed, and so is its copy, whose PCM track the header reader
        // cannot name either.
        {u"Master.mov"_s, {u"ffprobe"_s, u"ffmpeg"_s, u"ffprobe"_s}},
    };
    for (const auto& c : cases) {
        // The log grows over the whole test, so each case looks only at the runs added after this
        // point.
        const qsizetype before = tools.runs().size();
        const PreparedMedia copy = prepare(c.name);
        EXPECT_EQ(tools.runs().mid(before), c.runs) << c.name.toStdString();
        EXPECT_TRUE(frontIndexOf(copy)) << c.name.toStdString();
        ASSERT_TRUE(copy.durationSeconds) << c.name.toStdString();
        // The generated fixtures last 2 seconds by default and the ProRes file 1 second. The
        // duration must be known even for jobs that never run ffprobe.
        EXPECT_NEAR(*copy.durationSeconds, c.name == u"Master.mov"_s ? 1.0 : 2.0, 0.1) << c.name.toStdString();
    }
}

class AudioDroppingRemuxTest : public RemuxJobTest {
protected:
    // RemuxJobTest takes no mode, so the base is first built with the normal wrappers. These are
    // made afterwards in the test's folder, and the helpers and the service are not made again
    // here.
    AudioDroppingRemuxTest() { tools = ToolWrappers(folder.path(), ToolWrappers::Mode::droppingAudio); }
};

TEST_F(AudioDroppingRemuxTest, ACopyMissingATrackIsRefusedAndLeavesNothing)
{
    fixture(MediaFixture::mp4IndexAtEnd, u"Movie.mp4"_s);
    makeProResWithSound(sharedPath(u"Master.mov"_s));
    const ToolRuns cases[] = {
        // The copy's header lacks the sound: ffprobe judges the copy, and the original too,
        // whose facts came from its header.
        {u"Movie.mp4"_s, {u"ffmpeg"_s, u"ffprobe"_s, u"ffprobe"_s}},
        {u"Master.mov"_s, {u"ffprobe"_s, u"ffmpeg"_s, u"ffprobe"_s}},
    };
    // Once is enough, as both files are already in the folder.
    share();
    for (const auto& c : cases) {
        const qsizetype before = tools.runs().size();
        EXPECT_EQ(failureOf(service->prepare(idOf(c.name))), sentence(MediaPreparationError::invalidOutput))
            << c.name.toStdString();
        // Both the number and the order of runs matter: a header that lacks a track leads to a
        // second opinion from ffprobe before the copy is refused.
        EXPECT_EQ(tools.runs().mid(before), c.runs) << c.name.toStdString();
        // Checked without polling, so the job must have removed its files before its future
        // finishes.
        EXPECT_THAT(cacheFiles(), IsEmpty());
    }
}

TEST(RemuxRulesTest, ArgumentsLanguagesTimeOutsAndEstimates)
{
    const MediaPreparation::StagedSubtitle srt{u"/cache/s.srt"_s, 10};
    // The arguments name the subtitle as input 1, so the original has to come before them as input
    // 0. With two subtitle tracks in the original (0 and 1) the new one is number 2: it alone is
    // converted and made the default, and the other two lose that mark. The general "-c copy"
    // stands before the exception for track 2.
    EXPECT_EQ(MediaPreparation::remuxArguments(true, srt, u"pt-BR"_s, 2, u"/cache/c.part"_s),
              (QStringList{u"-protocol_whitelist"_s, u"file"_s, u"-f"_s, u"srt"_s, u"-i"_s, u"file:/cache/s.srt"_s,
                           u"-map"_s, u"0"_s, u"-map"_s, u"1:0"_s, u"-map_metadata"_s, u"0"_s, u"-map_chapters"_s, u"0"_s,
                           u"-c"_s, u"copy"_s, u"-c:s:2"_s, u"mov_text"_s, u"-disposition:s:2"_s, u"default"_s,
                           u"-disposition:s:0"_s, u"-default"_s, u"-disposition:s:1"_s, u"-default"_s,
                           u"-metadata:s:s:2"_s, u"language=por"_s, u"-movflags"_s, u"+faststart"_s, u"-f"_s, u"mp4"_s,
                           u"file:/cache/c.part"_s}));
    // Without a subtitle there is no second input and no change of default tracks. Matroska
    // reserves 1048576 bytes (1 MiB) so that the cues can be written in front of the clusters.
    EXPECT_EQ(MediaPreparation::remuxArguments(false, std::nullopt, std::nullopt, 0, u"/cache/c.part"_s),
              (QStringList{u"-map"_s, u"0"_s, u"-map_metadata"_s, u"0"_s, u"-map_chapters"_s, u"0"_s, u"-c"_s, u"copy"_s,
                           u"-reserve_index_space"_s, u"1048576"_s, u"-cues_to_front"_s, u"1"_s,
                           u"-cluster_time_limit"_s, u"1000"_s, u"-f"_s, u"matroska"_s, u"file:/cache/c.part"_s}));
    const MediaPreparation::StagedSubtitle vtt{u"/cache/s.vtt"_s, 10};
    // Only the six input arguments are compared, since they are what differs by subtitle format
    // here.
    EXPECT_EQ(MediaPreparation::remuxArguments(false, vtt, std::nullopt, 0, u"/o"_s).mid(0, 6),
              (QStringList{u"-protocol_whitelist"_s, u"file"_s, u"-f"_s, u"webvtt"_s, u"-i"_s, u"file:/cache/s.vtt"_s}));

    // MP4 takes three-letter codes, so "en" becomes "eng" and an unknown "qq" becomes "und", while
    // "qqq" already has three letters and stays. Matroska keeps the tag as written.
    const struct {
        QString tag;
        bool mp4;
        QString code;
    } languages[] = {{u"pt-BR"_s, true, u"por"_s},  {u"pt-BR"_s, false, u"pt-BR"_s}, {u"en"_s, true, u"eng"_s},
                     {u"qq"_s, true, u"und"_s},     {u"qqq"_s, true, u"qqq"_s},      {u"-"_s, true, u"-"_s}};
    for (const auto& l : languages)
        EXPECT_EQ(MediaPreparation::subtitleLanguageCode(l.tag, l.mp4), l.code) << l.tag.toStdString();

    // The values fit four seconds per MiB between two limits: 10 MiB would give 40 and is raised
    // to 300, 100 MiB gives 400, and 2048 MiB would give 8192 and is cut to 7200.
    EXPECT_EQ(MediaPreparation::toolTimeout(10 << 20), 300);
    EXPECT_EQ(MediaPreparation::toolTimeout(100 << 20), 400);
    EXPECT_EQ(MediaPreparation::toolTimeout(qint64(2) << 30), 7200);
    EXPECT_EQ(MediaPreparation::spaceEstimate(1000000000, 50000), 1201348576);
    // The sum stops at the largest value instead of overflowing into a negative estimate, which
    // would pass any check for free space.
    EXPECT_EQ(MediaPreparation::spaceEstimate(std::numeric_limits<qint64>::max(), 1), std::numeric_limits<qint64>::max());

    const QJsonArray streams = QJsonDocument::fromJson(R"([{"codec_type":"video","codec_name":"h264"},
        {"codec_type":"audio","codec_name":"aac"},{"codec_type":"audio","codec_name":"aac"},{"codec_type":"data"}])")
                                   .array();
    // The entries come out sorted, so the order of tracks does not matter when two files are
    // compared. Duplicates stay, so a lost second sound track still shows, and a stream without a
    // codec name keeps its type ("data:").
    EXPECT_EQ(MediaPreparation::signature(streams),
              (QStringList{u"audio:aac"_s, u"audio:aac"_s, u"data:"_s, u"video:h264"_s}));
    EXPECT_EQ(MediaPreparation::signature(QJsonValue(u"streams"_s)), QStringList{});
    // The duration may be text or a number. Text that is no number, and zero, count as unknown.
    EXPECT_EQ(MediaPreparation::duration(QJsonObject{{u"duration"_s, u"12.5"_s}}), 12.5);
    EXPECT_EQ(MediaPreparation::duration(QJsonObject{{u"duration"_s, 3}}), 3.0);
    EXPECT_EQ(MediaPreparation::duration(QJsonObject{{u"duration"_s, u"N/A"_s}}), std::nullopt);
    EXPECT_EQ(MediaPreparation::duration(QJsonObject{{u"duration"_s, 0}}), std::nullopt);
}

class SlowRemuxTest : public PreparationTest {
protected:
    // The slow tools read at the speed of playback, so a 30-second original keeps ffmpeg busy for
    // about as long and a test can act in the middle of a job.
    SlowRemuxTest() : PreparationTest(ToolWrappers::Mode::slow) {}

    QFuture<PreparedMedia> startLong(const QString& name)
    {
        fixture(MediaFixture::mp4IndexAtEnd, name, MediaFixtureOptions{30.0, 64, 36});
        folder.write(u"Shared/"_s + QFileInfo(name).completeBaseName() + u".srt"_s, sampleSRT());
        share();
        QFuture<PreparedMedia> job = service->prepare(idOf(name));
        // Returns once the remux has been announced and bytes are counted, so the caller does not
        // act during an earlier step. This is EXPECT_TRUE because ASSERT_TRUE cannot be used in a
        // function that returns a value.
        EXPECT_TRUE(eventuallyTrue([&] {
            return service->state().message == u"Preparing a temporary copy with its seek index at the front…"_s &&
                   service->storage().workingByteCount > 0;
        }));
        return job;
    }
};

TEST_F(SlowRemuxTest, AQuotaStopDuringTheRemuxLeavesNothing)
{
    QFuture<PreparedMedia> job = startLong(u"Long.mp4"_s);
    // The staged subtitle and the growing copy.
    EXPECT_TRUE(eventuallyTrue([&] { return cacheFiles().size() == 2; })) << cacheFiles().join(u' ').toStdString();
    // One byte is less than the job already holds, so the running remux is over the limit at once.
    service->setStorageLimit(1);
    EXPECT_EQ(failureOf(job), sentence(MediaPreparationError::storageLimit));
    EXPECT_EQ(service->state().status, u"error"_s);
    EXPECT_EQ(service->state().message, sentence(MediaPreparationError::storageLimit));
    // The files must be gone as soon as the future has failed, while the byte count below may
    // follow a little later.
    EXPECT_THAT(cacheFiles(), IsEmpty());
    // The job's working bytes are released right after its caller resumes.
    EXPECT_TRUE(eventuallyTrue([&] { return service->storage().workingByteCount == 0; }));
}

TEST_F(SlowRemuxTest, AnOriginalChangedDuringTheRemuxIsRefusedAfterwards)
{
    // A shorter remux: the original changes while ffmpeg still reads it.
    fixture(MediaFixture::mp4IndexAtEnd, u"Short.mp4"_s, MediaFixtureOptions{4.0, 64, 36});
    share();
    QFuture<PreparedMedia> job = service->prepare(idOf(u"Short.mp4"_s));
    // Waits for the remux itself, so that the change falls inside the job.
    ASSERT_TRUE(eventuallyTrue([&] {
        return service->state().message == u"Preparing a temporary copy with its seek index at the front…"_s;
    }));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(sharedPath(u"Short.mp4"_s)).constData(), &info), 0);
    // Keeps the access time and moves the modification time 60 seconds ahead. Size and content
    // stay the same, so the time stamps alone must reveal the change, and ffmpeg itself has no
    // reason to fail.
    const timespec times[2] = {info.st_atim, {info.st_mtim.tv_sec + 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(sharedPath(u"Short.mp4"_s)).constData(), times, 0), 0);
    EXPECT_EQ(failureOf(job), sentence(MediaPreparationError::originalChanged));
    EXPECT_THAT(cacheFiles(), IsEmpty());
}

class FullDiskTest : public PreparationTest {
protected:
    // The size goes into the tmpfs options as text: "66m" gives "size=66m,mode=0700".
    explicit FullDiskTest(ToolWrappers::Mode mode = ToolWrappers::Mode::normal, const char* volumeSize = "66m")
        : PreparationTest(mode), volumeOptions(QByteArray("size=") + volumeSize + ",mode=0700")
    {
    }
    void SetUp() override
    {
        small = folder.mkdir(u"Small"_s);
        // Mounting needs privileges that a test run may lack; the test is then skipped rather than
        // failed.
        if (::mount("tmpfs", QFile::encodeName(small).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                    volumeOptions.constData()) != 0)
            GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
        // Set only after the mount succeeded, because TearDown also runs after a skip and must not
        // unmount what was never mounted.
        mounted = true;
        server->setPreparedStorageBase(small);
        // The limit is 1 TiB, far above the volume's size, so a refusal comes from the disk and
        // not from the quota.
        service = std::make_unique<MediaPreparation>(library, *server, *helpers, small, qint64(1) << 40);
    }
    void TearDown() override
    {
        // The service goes first, so that it no longer works in the folder when the volume is
        // detached.
        service.reset();
        if (mounted)
            ::umount2(QFile::encodeName(small).constData(), MNT_DETACH);
    }

    QByteArray volumeOptions;
    QString small;
    bool mounted = false;
};

// Room for the check before writing, and the copy written at real time so that the volume
// can fill while it is written.
class FillingDiskTest : public FullDiskTest {
protected:
    // 80 MiB leaves about 16 MiB beyond the 64 MiB margin: enough to pass the check made in
    // advance, which the 66 MiB volume is meant to fail.
    FillingDiskTest() : FullDiskTest(ToolWrappers::Mode::slow, "80m") {}
};

TEST_F(FullDiskTest, NoSpaceIsReportedBeforeWritingAndLeavesNothing)
{
    // A few MB of original need more than the 66 MiB volume offers beyond its 64 MiB margin.
    fixture(MediaFixture::mp4IndexAtEnd, u"Big.mp4"_s, MediaFixtureOptions{10.0, 640, 360});
    // The volume offers at most 2 MiB beyond the margin. A fixture smaller than that might fit,
    // and the test would no longer show a refusal.
    ASSERT_GT(QFileInfo(sharedPath(u"Big.mp4"_s)).size(), 2 << 20);
    folder.write(u"Shared/Big.srt"_s, sampleSRT());
    share();
    EXPECT_EQ(failureOf(service->prepare(idOf(u"Big.mp4"_s))), sentence(MediaPreparationError::noSpace));
    EXPECT_THAT(cacheFiles(), IsEmpty());

    // A small file fits: the copy lands on the small volume.
    fixture(MediaFixture::mp4IndexAtEnd, u"Small.mp4"_s, MediaFixtureOptions{1.0, 64, 36});
    // Lists the folder again, since Small.mp4 was written after the first listing.
    share();
    const PreparedMedia copy = await(service->prepare(idOf(u"Small.mp4"_s)));
    EXPECT_TRUE(copy.url.toLocalFile().startsWith(small));
}

TEST_F(FillingDiskTest, AVolumeThatFillsWhileTheCopyIsWrittenIsNoSpaceAndLeavesNothing)
{
    fixture(MediaFixture::mp4IndexAtEnd, u"Long.mp4"_s, MediaFixtureOptions{20.0, 320, 180});
    share();
    QFuture<PreparedMedia> job = service->prepare(idOf(u"Long.mp4"_s));
    // Waits for the partial copy, which shows that the check for space has passed. failureOf waits
    // for the job to end, but the message is built only when the assertion fails.
    ASSERT_TRUE(eventuallyTrue([&] { return !cacheFiles().filter(QRegularExpression(u"\\.part$"_s)).isEmpty(); }))
        << failureOf(job).toStdString();

    // Another program's file takes every byte left once the partial copy appears.
    {
        const UniqueFd filler(::open(QFile::encodeName(small + u"/filler"_s).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(filler);
        const QByteArray block(1 << 20, 'x');
        // A short write still returns a positive count and the loop goes on; it ends when not even
        // one more byte fits. errno then belongs to that last write, as nothing runs in between.
        // The filler stays on the volume after its descriptor is closed, so the space remains
        // taken.
        while (::write(filler.get(), block.constData(), size_t(block.size())) > 0) {
        }
        EXPECT_EQ(errno, ENOSPC);
    }
    // The error must be noSpace rather than a general tool failure, although it is ffmpeg that
    // runs out of room.
    EXPECT_EQ(failureOf(job), sentence(MediaPreparationError::noSpace));
    EXPECT_EQ(service->state().status, u"error"_s);
    EXPECT_EQ(service->state().message, sentence(MediaPreparationError::noSpace));
    EXPECT_THAT(cacheFiles(), IsEmpty());
}

TEST_F(RemuxJobTest, AFileThatPointsElsewhereIsNeverRemuxed)
{
    // A concat script and an HLS playlist under media names: neither may pull another file in.
    const QString secret = folder.write(u"secret.mp4"_s, "private bytes");
    // Replaces the placeholder text with a real film, so that following the reference would
    // produce a playable copy. A refusal therefore cannot be put down to a broken target.
    makeMediaFixture(MediaFixture::mp4IndexAtEnd, secret);
    folder.write(u"Shared/Trick.mp4"_s, ("ffconcat version 1.0\nfile '" + secret + "'\n").toUtf8());
    folder.write(u"Shared/List.mkv"_s, ("#EXTM3U\n#EXTINF:2,\nfile://" + secret + "\n").toUtf8());
    share();
    // Both names have a media extension, so the extension alone cannot lead to the refusal. The
    // state must say "unsupported", while for the future any failure is accepted.
    for (const QString& name : {u"Trick.mp4"_s, u"List.mkv"_s}) {
        EXPECT_NE(failureOf(service->prepare(idOf(name))), u"no failure"_s) << name.toStdString();
        EXPECT_EQ(service->state().message, sentence(MediaPreparationError::unsupported));
    }
    EXPECT_THAT(cacheFiles(), IsEmpty());
}

} // namespace
} // namespace corvane::test
