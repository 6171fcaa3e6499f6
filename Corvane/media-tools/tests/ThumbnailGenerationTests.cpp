// The preview pipeline: which frames it tries, the tool arguments it builds, what counts as a
// cover, and real previews made by ffmpeg from artwork, covers, attached pictures, frames and
// images, checked with ffprobe.

#include "Corvane/media-tools/tests/ThumbnailTesting.h"

#include "tests/support/MediaFixtures.h"

#include <QDir>
#include <QJsonDocument>
#include <QFileInfo>
#include <QUuid>

#include <sys/stat.h>

using namespace corvane;
using namespace corvane::test;

namespace {

const QString video = QStringLiteral("object.item.videoItem");

QJsonObject attachedPicture(int index)
{
    return {{QStringLiteral("index"), index}, {QStringLiteral("codec_type"), QStringLiteral("video")},
            {QStringLiteral("disposition"), QJsonObject{{QStringLiteral("attached_pic"), 1}}}};
}

QJsonObject attachment(QJsonValue extradata, QJsonObject tags)
{
    QJsonObject stream{{QStringLiteral("index"), 1}, {QStringLiteral("codec_type"), QStringLiteral("attachment")},
                       {QStringLiteral("tags"), tags}};
    if (!extradata.isUndefined())
        stream.insert(QStringLiteral("extradata_size"), extradata);
    return stream;
}

} // namespace

TEST(ThumbnailPlan, FramesAreTriedInOrderOfUsefulness)
{
    const QJsonArray noStreams;
    const QJsonArray withPicture{QJsonObject{{QStringLiteral("index"), 0}}, attachedPicture(2)};
    const QJsonArray textFlag{QJsonObject{{QStringLiteral("index"), 2},
                                          {QStringLiteral("disposition"), QJsonObject{{QStringLiteral("attached_pic"), QStringLiteral("1")}}}}};
    using A = ThumbnailAttempt;
    struct Case {
        const char* what;
        QString mime;
        QString upnpClass;
        std::optional<double> position;
        QJsonArray streams;
        std::optional<double> duration;
        QList<A> attempts;
    };
    const Case cases[] = {
        {"position past the end", "video/mp4", video, 3600, noStreams, 1800, {{{}, 1800 - 0.1}, {{}, 60}, {{}, 0}}},
        {"position without a duration", "video/mp4", video, 100, noStreams, {}, {{{}, 100}, {{}, 0}, {{}, 0}}},
        {"short video", "video/mp4", video, {}, noStreams, 20, {{{}, 10}, {{}, 0}}},
        {"long video", "video/mp4", video, {}, noStreams, 3000, {{{}, 60}, {{}, 0}}},
        {"attached picture first", "video/mp4", video, {}, withPicture, 20, {{2, 0}, {{}, 10}, {{}, 0}}},
        {"position before the picture", "video/mp4", video, 5, withPicture, 20, {{{}, 5}, {2, 0}, {{}, 10}, {{}, 0}}},
        {"a flag in text does not count", "video/mp4", video, {}, textFlag, 20, {{{}, 10}, {{}, 0}}},
        {"audio with a picture", "audio/mpeg", "object.item.audioItem.musicTrack", 30, withPicture, 200, {{2, 0}}},
        {"audio without one", "audio/mpeg", "object.item.audioItem.musicTrack", {}, noStreams, 200, {}},
        {"image", "image/png", "object.item.imageItem.photo", {}, noStreams, {}, {{{}, 0}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ThumbnailService::plannedAttempts(c.mime, c.upnpClass, c.position, c.streams, c.duration), c.attempts)
            << c.what;

    EXPECT_EQ(ThumbnailService::duration({{QStringLiteral("duration"), QStringLiteral("1800.040000")}}), 1800.04);
    EXPECT_EQ(ThumbnailService::duration({{QStringLiteral("duration"), 1800}}), std::nullopt); // not text
    EXPECT_EQ(ThumbnailService::duration({{QStringLiteral("duration"), QStringLiteral("N/A")}}), std::nullopt);
}

TEST(ThumbnailPlan, ArgumentListsBoundTheToolsAndReadOnlyTheGivenInput)
{
    const QStringList input{QStringLiteral("<input>")};
    const QStringList& lead = ThumbnailService::ffmpegArguments();
    const QStringList& jpeg = ThumbnailService::jpegArguments();
    EXPECT_EQ(lead.mid(3, 10), (QStringList{"-max_alloc", "67108864", "-max_pixels", "40000000", "-threads", "1",
                                            "-probesize", "8388608", "-analyzeduration", "3000000"}));
    EXPECT_EQ(jpeg.last(3), (QStringList{"-f", "image2pipe", "pipe:1"}));

    // Three decimals and a decimal point whatever the locale (the tests run under de_DE).
    const QStringList grabAt = lead + QStringList{"-ss", "1799.900", "<input>", "-map", "0:V:0"} + jpeg;
    EXPECT_EQ(ThumbnailService::frameGrabArguments({{}, 1800 - 0.1}, input), grabAt);
    const QStringList grabStream = lead + QStringList{"<input>", "-map", "0:3"} + jpeg;
    EXPECT_EQ(ThumbnailService::frameGrabArguments({3, 0}, input), grabStream);
    const QStringList artwork = lead + QStringList{"<input>", "-map", "0:v:0"} + jpeg;
    EXPECT_EQ(ThumbnailService::artworkArguments(input), artwork);
    EXPECT_EQ(ThumbnailService::coverConversionArguments(input), lead + input + jpeg);
    const QStringList dump = lead + QStringList{"-y", "-dump_attachment:4", "file:/run/x/A.cover", "<input>", "-map",
                                                "0:v?", "-frames:v", "0", "-f", "null", "-"};
    EXPECT_EQ(ThumbnailService::coverDumpArguments(4, QStringLiteral("/run/x/A.cover"), input), dump);
    const QStringList probeEnd{"-show_format", "-show_streams", "-of", "json", "<input>"};
    EXPECT_EQ(ThumbnailService::probeArguments(input).last(5), probeEnd);

    // Every list reads its media through the runner's one input rule.
    MediaHelpers helpers;
    const QStringList rule = helpers.inputArguments(MediaTool::ffmpeg);
    ASSERT_TRUE(rule.contains(QStringLiteral("-format_whitelist")));
    const QStringList grab = ThumbnailService::frameGrabArguments({{}, 12}, rule);
    EXPECT_EQ(grab.mid(grab.indexOf(QStringLiteral("-ss")), 2), (QStringList{"-ss", "12.000"}));
    EXPECT_EQ(grab.mid(grab.indexOf(QStringLiteral("-nostdin")), rule.size()), rule);
}

TEST(ThumbnailPlan, CoversAreImageAttachmentsOfBoundedSize)
{
    const QJsonObject jpegTags{{QStringLiteral("mimetype"), QStringLiteral("image/jpeg")}};
    struct Case {
        const char* what;
        QJsonObject stream;
        bool cover;
    };
    const Case cases[] = {
        {"image type", attachment(1000, jpegTags), true},
        {"largest size", attachment(8388608, jpegTags), true},
        {"too large", attachment(8388609, jpegTags), false},
        {"no size", attachment(QJsonValue::Undefined, jpegTags), false},
        {"image name", attachment(1000, {{QStringLiteral("mimetype"), QStringLiteral("application/octet-stream")},
                                         {QStringLiteral("filename"), QStringLiteral("Cover.JPG")}}), true},
        {"webp name", attachment(1000, {{QStringLiteral("filename"), QStringLiteral("front.webp")}}), true},
        {"gif name", attachment(1000, {{QStringLiteral("mimetype"), QStringLiteral("application/octet-stream")},
                                       {QStringLiteral("filename"), QStringLiteral("anim.gif")}}), false},
        {"tags that are not all text", attachment(1000, {{QStringLiteral("filename"), QStringLiteral("c.jpg")},
                                                         {QStringLiteral("count"), 3}}), false},
        {"a font", attachment(1000, {{QStringLiteral("mimetype"), QStringLiteral("font/ttf")}}), false},
        {"a video stream", attachedPicture(0), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ThumbnailService::isCoverAttachment(c.stream), c.cover) << c.what;
}

namespace {

struct Picture {
    QString codec;
    int width = 0;
    int height = 0;
};

// Makes real previews with the build's ffmpeg from a shared folder of real media.
class ThumbnailPipelineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A portrait cover (180x320) everywhere a cover or poster stands, so a preview shows
        // by its shape whether it came from the cover (288x512) or a frame (512x288).
        s_media = std::make_unique<TemporaryFolder>();
        const MediaFixtureOptions landscape{4.0, 320, 180};
        const MediaFixtureOptions portrait{4.0, 180, 320};
        makeMediaFixture(MediaFixture::mp4IndexAtEnd, s_media->filePath(QStringLiteral("movie.mp4")), landscape);
        makeMediaFixture(MediaFixture::jpegPoster, s_media->filePath(QStringLiteral("cover.jpg")), portrait);
        makeMediaFixture(MediaFixture::mp3WithCover, s_media->filePath(QStringLiteral("song.mp3")), portrait);
        auto attach = [](const QString& out, const QString& mimetype) {
            const ProcessResult made = runProcess(
                ffmpegPath(), {"-nostdin", "-loglevel", "error", "-y", "-i", s_media->filePath(QStringLiteral("movie.mp4")),
                               "-c", "copy", "-attach", s_media->filePath(QStringLiteral("cover.jpg")),
                               "-metadata:s:t:0", "mimetype=" + mimetype, "-metadata:s:t:0", "filename=cover.jpg",
                               s_media->filePath(out)});
            ASSERT_EQ(made.exitCode, 0) << made.standardError.toStdString();
        };
        // FFmpeg shows an attachment of an image type as an attached picture, and any other
        // type as an attachment stream, which is extracted as a cover.
        attach(QStringLiteral("attached.mkv"), QStringLiteral("application/octet-stream"));
        attach(QStringLiteral("pictured.mkv"), QStringLiteral("image/jpeg"));
    }
    static void TearDownTestSuite() { s_media.reset(); }

    void SetUp() override
    {
        service = std::make_unique<ThumbnailService>(shared.library, nullptr, memoryDefaults(), scratch);
    }
    void TearDown() override { service.reset(); }

    QString place(const QString& fixture, const QString& name)
    {
        const QString path = shared.path(name);
        EXPECT_TRUE(QFile::copy(s_media->filePath(fixture), path));
        return shared.item(name);
    }
    std::optional<ThumbnailResult> previewOf(const QString& name)
    {
        const Answer got = answer(service->thumbnail(shared.resolved(name)));
        EXPECT_FALSE(got.failure || got.otherFailure) << name;
        return got.value;
    }
    // What ffprobe makes of the preview.
    Picture probed(const ThumbnailResult& preview)
    {
        const QString path = folder.write(QStringLiteral("probe/preview.jpg"), preview.data);
        const ProcessResult result = runProcess(ffprobePath(), {"-v", "error", "-show_streams", "-of", "json", path});
        const QJsonObject stream = QJsonDocument::fromJson(result.standardOutput)
                                       .object()
                                       .value(QStringLiteral("streams"))
                                       .toArray()
                                       .first()
                                       .toObject();
        return {stream.value(QStringLiteral("codec_name")).toString(), stream.value(QStringLiteral("width")).toInt(),
                stream.value(QStringLiteral("height")).toInt()};
    }
    void expectPicture(const QString& name, int width, int height)
    {
        const std::optional<ThumbnailResult> preview = previewOf(name);
        ASSERT_TRUE(preview) << name;
        EXPECT_EQ(preview->contentType, QStringLiteral("image/jpeg"));
        const Picture picture = probed(*preview);
        EXPECT_EQ(picture.codec, QStringLiteral("mjpeg")) << name;
        EXPECT_EQ(picture.width, width) << name;
        EXPECT_EQ(picture.height, height) << name;
    }

    static inline std::unique_ptr<TemporaryFolder> s_media;
    TemporaryFolder folder;
    PreviewLibrary shared{folder};
    QString scratch = folder.filePath(QStringLiteral("scratch"));
    std::unique_ptr<ThumbnailService> service;
};

} // namespace

TEST_F(ThumbnailPipelineTest, PreviewsComeFromArtworkCoversPicturesFramesAndImages)
{
    place(QStringLiteral("movie.mp4"), QStringLiteral("Film (2010).mp4"));
    place(QStringLiteral("cover.jpg"), QStringLiteral("Film (2010)-poster.jpg"));
    place(QStringLiteral("movie.mp4"), QStringLiteral("plain.mp4"));
    place(QStringLiteral("attached.mkv"), QStringLiteral("attached.mkv"));
    place(QStringLiteral("pictured.mkv"), QStringLiteral("pictured.mkv"));
    place(QStringLiteral("song.mp3"), QStringLiteral("song.mp3"));
    place(QStringLiteral("movie.mp4"), QStringLiteral("unused.mp4"));
    makeMediaFixture(MediaFixture::pngPoster, shared.path(QStringLiteral("still.png")));

    expectPicture(QStringLiteral("Film (2010).mp4"), 288, 512); // the poster beside it
    expectPicture(QStringLiteral("attached.mkv"), 288, 512);    // the cover extracted from the file
    expectPicture(QStringLiteral("pictured.mkv"), 288, 512);    // the attached picture stream
    expectPicture(QStringLiteral("song.mp3"), 288, 512);        // the MP3's picture
    expectPicture(QStringLiteral("plain.mp4"), 512, 288);       // a frame
    expectPicture(QStringLiteral("still.png"), 512, 288);       // the image reduced

    // The cover went through a private scratch folder and did not stay there.
    struct stat info {};
    ASSERT_EQ(::lstat(QFile::encodeName(scratch).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(QDir(scratch).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System));

    // Once watched, the frame where the viewer stopped stands for the video instead of its cover.
    service->rememberPlayback(shared.item(QStringLiteral("attached.mkv")), 1);
    expectPicture(QStringLiteral("attached.mkv"), 512, 288);
    service->rememberPlayback(shared.item(QStringLiteral("unused.mp4")), 3);
    const std::optional<ThumbnailResult> atThree = previewOf(QStringLiteral("unused.mp4"));
    ASSERT_TRUE(atThree);
    EXPECT_NE(atThree->data, previewOf(QStringLiteral("plain.mp4"))->data);

    service->clearCache().waitForFinished();
    EXPECT_FALSE(QFileInfo::exists(scratch));
}

// A preview's frame is the one ffprobe's duration picks, byte for byte, whether the tracks
// came from the file's own header (MP4, Matroska) or from ffprobe (MPEG-TS, whose grab at the
// remembered position starts beside the probe): the middle frame, a frame inside the file,
// and the last tenth of a second for positions at and past the end.
TEST_F(ThumbnailPipelineTest, FramesAreTheOnesFFprobesDurationPicks)
{
    place(QStringLiteral("movie.mp4"), QStringLiteral("movie.mp4"));
    for (const char* name : {"movie.mkv", "movie.ts"}) {
        const ProcessResult made =
            runProcess(ffmpegPath(), {"-nostdin", "-loglevel", "error", "-i", s_media->filePath(QStringLiteral("movie.mp4")),
                                      "-c", "copy", shared.path(QString::fromLatin1(name))});
        ASSERT_EQ(made.exitCode, 0) << made.standardError.toStdString();
    }

    MediaHelpers tools;
    const auto run = [&](MediaTool tool, const QStringList& arguments, const QString& path) {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return tools.run(tools.path(tool), arguments, file.handle(), 10, 4 * 1024 * 1024, tools.currentGeneration(), true);
    };
    for (const char* name : {"movie.mp4", "movie.mkv", "movie.ts"}) {
        const QString path = shared.path(QString::fromLatin1(name));
        const QJsonObject format =
            QJsonDocument::fromJson(
                run(MediaTool::ffprobe, ThumbnailService::probeArguments(tools.inputArguments(MediaTool::ffprobe)), path))
                .object()
                .value(QStringLiteral("format"))
                .toObject();
        for (const std::optional<double> position : {std::optional<double>(), std::optional(1.0), std::optional(4.0),
                                                     std::optional(100.0)}) {
            SCOPED_TRACE(std::string(name) + " at " + (position ? std::to_string(*position) : "no position"));
            // The first frame that ffmpeg makes, in the order planned from ffprobe's facts.
            QByteArray expected;
            for (const ThumbnailAttempt& attempt : ThumbnailService::plannedAttempts(
                     QStringLiteral("video/mp4"), video, position, {}, ThumbnailService::duration(format))) {
                expected = run(MediaTool::ffmpeg,
                               ThumbnailService::frameGrabArguments(attempt, tools.inputArguments(MediaTool::ffmpeg)), path);
                if (!expected.isEmpty())
                    break;
            }
            ASSERT_TRUE(expected.startsWith("\xFF\xD8"));
            if (position)
                service->rememberPlayback(shared.item(QString::fromLatin1(name)), *position);
            const std::optional<ThumbnailResult> preview = previewOf(QString::fromLatin1(name));
            ASSERT_TRUE(preview);
            EXPECT_TRUE(preview->data == expected) << preview->data.size() << " bytes, expected " << expected.size();
        }
    }
}

TEST_F(ThumbnailPipelineTest, FilesThatAreNotMediaYieldNoPreview)
{
    const QString target = s_media->filePath(QStringLiteral("movie.mp4"));
    folder.write(QStringLiteral("Shared/playlist.ts"),
                 "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4.0,\n" + QFile::encodeName(target) + "\n#EXT-X-ENDLIST\n");
    folder.write(QStringLiteral("Shared/concat.mp4"), "ffconcat version 1.0\nfile '" + QFile::encodeName(target) + "'\n");
    folder.write(QStringLiteral("Shared/noise.mkv"), QByteArray(4096, '\x5a'));
    const ProcessResult tone = runProcess(ffmpegPath(), {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                                         "sine=duration=1", shared.path(QStringLiteral("tone.mp3"))});
    ASSERT_EQ(tone.exitCode, 0);

    for (const char* name : {"playlist.ts", "concat.mp4", "noise.mkv", "tone.mp3"})
        EXPECT_FALSE(previewOf(QString::fromLatin1(name))) << name;
}

TEST(ThumbnailScratch, TheDefaultFolderIsPrivateAndOursForEachLaunch)
{
    TemporaryFolder folder;
    const QString runtime = folder.mkdir(QStringLiteral("runtime"));
    ASSERT_EQ(::chmod(QFile::encodeName(runtime).constData(), 0700), 0);
    const QByteArray before = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    PreviewLibrary shared(folder);
    QString first;
    QString second;
    {
        ThumbnailService a(shared.library, nullptr, memoryDefaults());
        ThumbnailService b(shared.library, nullptr, memoryDefaults());
        first = a.directory();
        second = b.directory();
    }
    before.isNull() ? qunsetenv("XDG_RUNTIME_DIR") : qputenv("XDG_RUNTIME_DIR", before);

    const QString parent = runtime + QStringLiteral("/com.vossikhq.Corvane/");
    EXPECT_TRUE(first.startsWith(parent + QStringLiteral("Corvane-Thumbnails-"))) << first;
    EXPECT_NE(first, second);
    const QString uuid = QFileInfo(first).fileName().mid(QStringLiteral("Corvane-Thumbnails-").size());
    EXPECT_FALSE(QUuid::fromString(uuid).isNull()) << uuid;
    EXPECT_EQ(uuid, uuid.toUpper());
    EXPECT_FALSE(QFileInfo::exists(first)); // made only when a cover is extracted
}
