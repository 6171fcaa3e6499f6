// A shared file must never make a tool open another file: a playlist or concat list that
// names a local file is refused before that file is touched.
#include "Corvane/media-tools/MediaHelpers.h"
#include "Corvane/media-tools/tests/ProcessHygiene.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"

#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

using namespace corvane;
using namespace corvane::test;

namespace {

// Counts the opens of one file through inotify.
class OpenWatch {
public:
    explicit OpenWatch(const QString& path)
        : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        EXPECT_GE(m_fd, 0);
        EXPECT_GE(::inotify_add_watch(m_fd, QFile::encodeName(path).constData(), IN_OPEN | IN_ACCESS), 0);
    }
    ~OpenWatch() { ::close(m_fd); }

    // The events since the last call.
    int take()
    {
        int events = 0;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
            if (got <= 0)
                return events;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                ++events;
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int m_fd;
};

} // namespace

TEST(MediaToolInput, SharedPlaylistCannotMakeAToolOpenAnotherFile)
{
    TemporaryFolder folder;
    MediaHelpers helpers;
    const QString target = folder.filePath(QStringLiteral("private/target.ts"));
    // A real MPEG-TS segment, so that a tool that got through would happily read it.
    ASSERT_EQ(runProcess(ffmpegPath(), {QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                                        QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                        QStringLiteral("testsrc2=size=160x90:duration=1"), QStringLiteral("-c:v"),
                                        QStringLiteral("mpeg2video"), QStringLiteral("-f"), QStringLiteral("mpegts"),
                                        (folder.mkdir(QStringLiteral("private")), target)})
                  .exitCode,
              0);

    struct Case {
        const char* kind;
        QByteArray text;
    };
    const Case cases[] = {
        {"HLS playlist", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" + QFile::encodeName(target) + "\n#EXT-X-ENDLIST\n"},
        {"HLS playlist with a file URL", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nfile://" + QFile::encodeName(target)
                                             + "\n#EXT-X-ENDLIST\n"},
        {"concat list", "ffconcat version 1.0\nfile 'private/target.ts'\n"},
    };
    const QStringList probeShow{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                                QStringLiteral("format=format_name"), QStringLiteral("-of"), QStringLiteral("csv=p=0")};
    OpenWatch watch(target);
    ProcessHygiene hygiene;
    for (const Case& c : cases) {
        // The shared file carries a media extension; its content is the list.
        const QString shared = folder.write(QStringLiteral("shared.mp4"), c.text);
        watch.take();

        // Control: given the path, ffprobe follows the list and opens the target.
        const QByteArray followed = helpers.run(helpers.ffprobe(), probeShow + QStringList{shared}, -1, 10, 65536,
                                                helpers.currentGeneration(), true);
        EXPECT_GT(watch.take(), 0) << c.kind << ": the control did not open the target (" << followed.toStdString() << ")";

        const int descriptor = ::open(QFile::encodeName(shared).constData(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(descriptor, 0);
        for (const MediaTool tool : {MediaTool::ffprobe, MediaTool::ffmpeg}) {
            const QStringList arguments = tool == MediaTool::ffprobe
                ? probeShow + helpers.inputArguments(tool)
                : helpers.inputArguments(tool) + QStringList{QStringLiteral("-loglevel"), QStringLiteral("error"),
                                                             QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")};
            try {
                helpers.run(helpers.path(tool), arguments, descriptor, 10, 65536, helpers.currentGeneration(), true);
                ADD_FAILURE() << c.kind << ": the tool accepted the list";
            } catch (const Failure<MediaHelperError>& failure) {
                EXPECT_EQ(failure.code(), MediaHelperError::failed) << c.kind;
            }
            EXPECT_EQ(watch.take(), 0) << c.kind << ": the target was opened";
        }
        ::close(descriptor);
    }
    hygiene.expectClean();
}

TEST(MediaToolInput, EveryLibraryMediaFormatIsStillReadable)
{
    TemporaryFolder folder;
    MediaHelpers helpers;
    const QStringList video{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                            QStringLiteral("testsrc2=size=160x90:duration=0.5")};
    const QStringList audio{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                            QStringLiteral("sine=duration=0.5")};
    const QStringList picture{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                              QStringLiteral("testsrc2=size=160x90:rate=25:duration=0.04")}; // one frame
    struct Case {
        const char* name;
        QStringList input;
        const char* demuxer;
    };
    const Case cases[] = {
        {"a.mp4", video, "mov,mp4,m4a,3gp,3g2,mj2"}, {"a.mkv", video, "matroska,webm"}, {"a.webm", video, "matroska,webm"},
        {"a.avi", video, "avi"}, {"a.ts", video, "mpegts"}, {"a.mpg", video, "mpeg"}, {"a.wmv", video, "asf"},
        {"a.flv", video, "flv"}, {"a.m2v", video, "mpegvideo"}, {"a.mp3", audio, "mp3"}, {"a.flac", audio, "flac"},
        {"a.wav", audio, "wav"}, {"a.ogg", audio, "ogg"}, {"a.aac", audio, "aac"}, {"a.ac3", audio, "ac3"},
        {"a.jpg", picture, "jpeg_pipe"}, {"a.png", picture, "png_pipe"}, {"a.gif", picture, "gif"},
        {"a.webp", picture, "webp_pipe"}, {"a.bmp", picture, "bmp_pipe"}, {"a.tiff", picture, "tiff_pipe"},
    };
    const QStringList show{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                           QStringLiteral("format=format_name"), QStringLiteral("-of"), QStringLiteral("csv=p=0")};
    // One ffmpeg run per kind of input writes all its files.
    for (const QStringList* input : {&video, &audio, &picture}) {
        QStringList arguments{QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error")};
        arguments += *input;
        for (const Case& c : cases) {
            if (c.input == *input)
                arguments << folder.filePath(QString::fromLatin1(c.name));
        }
        ASSERT_EQ(runProcess(ffmpegPath(), arguments).exitCode, 0) << arguments.join(u' ').toStdString();
    }
    for (const Case& c : cases) {
        const QString path = folder.filePath(QString::fromLatin1(c.name));
        const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        QByteArray found;
        try {
            found = helpers.run(helpers.ffprobe(), show + helpers.inputArguments(MediaTool::ffprobe), descriptor, 10,
                                65536, helpers.currentGeneration(), true);
        } catch (const std::exception& error) {
            ADD_FAILURE() << c.name << ": " << error.what();
        }
        ::close(descriptor);
        EXPECT_EQ(found.trimmed().replace('"', ""), QByteArray(c.demuxer)) << c.name;
    }
}
