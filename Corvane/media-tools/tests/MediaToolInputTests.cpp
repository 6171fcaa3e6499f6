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
