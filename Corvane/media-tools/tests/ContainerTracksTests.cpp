// The header reader against ffprobe on real files: whenever the reader answers, its format
// names, tracks and duration are what ffprobe says; where it cannot name a file exactly as
// ffprobe would (cover art, attachments, fragments, codecs outside its tables, other
// containers) it gives no answer.
#include "Corvane/media-tools/ContainerTracks.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace corvane;
using namespace corvane::test;
using namespace Qt::Literals::StringLiterals;

namespace {

struct ReadResult {
    std::optional<ContainerTracks> tracks;
    bool checked = false; // the caller's check ran
};

ReadResult readFile(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0)
        return {};
    ReadResult result;
    result.tracks = ContainerTracks::read(fd, std::uint64_t(info.st_size), [&] { result.checked = true; });
    ::close(fd);
    return result;
}

QJsonObject ffprobeFacts(const QString& path)
{
    const ProcessResult probed =
        runProcess(ffprobePath(), {u"-v"_s, u"error"_s, u"-show_entries"_s,
                                   u"format=duration,format_name:stream=index,codec_type,codec_name"_s, u"-of"_s,
                                   u"json"_s, path});
    return QJsonDocument::fromJson(probed.standardOutput).object();
}

void ffmpeg(const QStringList& arguments)
{
    const ProcessResult made =
        runProcess(ffmpegPath(), QStringList{u"-nostdin"_s, u"-v"_s, u"error"_s, u"-y"_s} + arguments);
    ASSERT_TRUE(made.ok()) << made.standardError.constData();
}

struct Case {
    const char* name;
    bool answered;
    QStringList tracks; // "type:codec", when answered
};

class ContainerTracksTest : public ::testing::Test {
protected:
    TemporaryFolder folder;

    QString file(const QString& name) const { return folder.filePath(name); }

    // A one-second picture-and-tone pair in the given codecs and container.
    void make(const QString& name, const QStringList& codecs)
    {
        ffmpeg(QStringList{u"-f"_s, u"lavfi"_s, u"-i"_s, u"testsrc2=size=64x36:rate=25:duration=1"_s, u"-f"_s,
                           u"lavfi"_s, u"-i"_s, u"sine=frequency=440:sample_rate=48000:duration=1"_s}
               + codecs + QStringList{file(name)});
    }
};

TEST_F(ContainerTracksTest, AnswersOnlyWhatFFprobeSays)
{
    makeMediaFixture(MediaFixture::mp4IndexAtEnd, file(u"end.mp4"_s));
    makeMediaFixture(MediaFixture::mp4IndexAtFront, file(u"front.mp4"_s));
    makeMediaFixture(MediaFixture::matroskaCuesAtEnd, file(u"end.mkv"_s));
    makeMediaFixture(MediaFixture::matroskaCuesInFront, file(u"front.mkv"_s));
    makeMediaFixture(MediaFixture::fragmentedMP4, file(u"fragmented.mp4"_s));
    makeMediaFixture(MediaFixture::mp3WithCover, file(u"cover.mp3"_s));
    folder.write(u"talk.srt"_s, sampleSRT());
    // Subtitles muxed as the preparation job muxes them, into MP4 and Matroska.
    ffmpeg({u"-i"_s, file(u"end.mp4"_s), u"-i"_s, file(u"talk.srt"_s), u"-map"_s, u"0"_s, u"-map"_s, u"1"_s, u"-c"_s,
            u"copy"_s, u"-c:s"_s, u"mov_text"_s, u"-movflags"_s, u"+faststart"_s, file(u"subtitled.mp4"_s)});
    ffmpeg({u"-i"_s, file(u"end.mp4"_s), u"-i"_s, file(u"talk.srt"_s), u"-map"_s, u"0"_s, u"-map"_s, u"1"_s, u"-c"_s,
            u"copy"_s, u"-c:s"_s, u"srt"_s, u"-cues_to_front"_s, u"1"_s, u"-reserve_index_space"_s, u"65536"_s,
            file(u"subtitled.mkv"_s)});
    // MPEG-4 Part 2 video and MP3 audio: codecs told apart by the object type in "esds".
    make(u"part2.mp4"_s, {u"-c:v"_s, u"mpeg4"_s, u"-c:a"_s, u"libmp3lame"_s});
    // ProRes with PCM sound in QuickTime (a sound entry outside the tables), and the ProRes
    // picture alone, in QuickTime and in Matroska.
    make(u"prores.mov"_s, {u"-c:v"_s, u"prores_ks"_s, u"-c:a"_s, u"pcm_s16le"_s});
    ffmpeg({u"-i"_s, file(u"prores.mov"_s), u"-map"_s, u"0:v"_s, u"-c"_s, u"copy"_s, file(u"picture.mov"_s)});
    ffmpeg({u"-i"_s, file(u"prores.mov"_s), u"-c"_s, u"copy"_s, file(u"prores.mkv"_s)});
    make(u"small.webm"_s, {u"-c:v"_s, u"libvpx"_s, u"-deadline"_s, u"realtime"_s, u"-c:a"_s, u"libopus"_s});
    // Cover art in MP4 and an attachment in Matroska appear to ffprobe as extra streams.
    ffmpeg({u"-i"_s, file(u"cover.mp3"_s), u"-map"_s, u"0"_s, u"-c:a"_s, u"aac"_s, u"-c:v"_s, u"copy"_s,
            u"-disposition:v"_s, u"attached_pic"_s, file(u"cover.m4a"_s)});
    ffmpeg({u"-i"_s, file(u"front.mkv"_s), u"-map"_s, u"0"_s, u"-c"_s, u"copy"_s, u"-attach"_s,
            file(u"talk.srt"_s), u"-metadata:s:t"_s, u"mimetype=text/plain"_s, file(u"attached.mkv"_s)});
    folder.write(u"playlist.mp4"_s, "#EXTM3U\n#EXTINF:1,\nend.mp4\n");
    folder.write(u"short.mp4"_s, QByteArray("\0\0\0\x18" "ftypisom", 12));

    const QStringList h264Aac = {u"video:h264"_s, u"audio:aac"_s};
    const Case cases[] = {
        {"end.mp4", true, h264Aac},
        {"front.mp4", true, h264Aac},
        {"end.mkv", true, h264Aac},
        {"front.mkv", true, h264Aac},
        {"subtitled.mp4", true, {u"video:h264"_s, u"audio:aac"_s, u"subtitle:mov_text"_s}},
        {"subtitled.mkv", true, {u"video:h264"_s, u"audio:aac"_s, u"subtitle:subrip"_s}},
        {"part2.mp4", true, {u"video:mpeg4"_s, u"audio:mp3"_s}},
        {"picture.mov", true, {u"video:prores"_s}},
        {"prores.mkv", false, {}}, // PCM in Matroska is named by its bit depth: left to ffprobe
        {"prores.mov", false, {}},
        {"small.webm", true, {u"video:vp8"_s, u"audio:opus"_s}},
        {"fragmented.mp4", false, {}},
        {"cover.mp3", false, {}},
        {"cover.m4a", false, {}},
        {"attached.mkv", false, {}},
        {"playlist.mp4", false, {}},
        {"short.mp4", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = file(QString::fromLatin1(c.name));
        const ReadResult read = readFile(path);
        ASSERT_EQ(read.tracks.has_value(), c.answered);
        if (!c.answered)
            continue;
        EXPECT_TRUE(read.checked);
        QStringList ours;
        for (const ContainerTracks::Track& track : read.tracks->tracks)
            ours.append(track.type + u':' + track.codec);
        EXPECT_EQ(ours, c.tracks);

        const QJsonObject theirs = ffprobeFacts(path);
        const QJsonObject facts = read.tracks->probeFacts();
        EXPECT_EQ(facts.value(u"format"_s).toObject().value(u"format_name"_s),
                  theirs.value(u"format"_s).toObject().value(u"format_name"_s));
        const QJsonArray probed = theirs.value(u"streams"_s).toArray();
        const QJsonArray described = facts.value(u"streams"_s).toArray();
        ASSERT_EQ(described.size(), probed.size());
        for (qsizetype i = 0; i < probed.size(); ++i) {
            for (const QString& key : {u"index"_s, u"codec_type"_s, u"codec_name"_s})
                EXPECT_EQ(described[i].toObject().value(key), probed[i].toObject().value(key)) << i << ' ' << key;
        }
        // The duration to the last printed digit: previews compute frame times from it.
        const QString probedSeconds = theirs.value(u"format"_s).toObject().value(u"duration"_s).toString();
        ASSERT_TRUE(read.tracks->seconds);
        EXPECT_EQ(facts.value(u"format"_s).toObject().value(u"duration"_s).toString(), probedSeconds);
        EXPECT_EQ(*read.tracks->seconds, probedSeconds.toDouble());
    }
}

TEST_F(ContainerTracksTest, CheckEndsTheReadAndLeavesTheOffset)
{
    makeMediaFixture(MediaFixture::mp4IndexAtEnd, file(u"end.mp4"_s));
    const int fd = ::open(QFile::encodeName(file(u"end.mp4"_s)).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat info {};
    ASSERT_EQ(::fstat(fd, &info), 0);
    ASSERT_EQ(::lseek(fd, 123, SEEK_SET), 123);
    struct Stop {};
    int checks = 0;
    EXPECT_THROW(ContainerTracks::read(fd, std::uint64_t(info.st_size), [&] {
                     if (++checks > 3)
                         throw Stop{};
                 }),
                 Stop);
    EXPECT_TRUE(ContainerTracks::read(fd, std::uint64_t(info.st_size)).has_value());
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 123);
    ::close(fd);
}

} // namespace
