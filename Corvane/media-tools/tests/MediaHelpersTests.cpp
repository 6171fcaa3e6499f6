#include "Corvane/media-tools/ChildProcess.h"
#include "Corvane/media-tools/MediaHelpers.h"
#include "Corvane/media-tools/tests/ProcessHygiene.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

using namespace corvane;
using namespace corvane::test;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// What a run gave: its bytes, or the error code it failed with.
struct Outcome {
    std::optional<QByteArray> output;
    std::optional<MediaHelperError> error;
    double seconds = 0;
};

Outcome attempt(const std::function<QByteArray()>& run)
{
    Outcome outcome;
    const auto start = Clock::now();
    try {
        outcome.output = run();
    } catch (const Failure<MediaHelperError>& failure) {
        outcome.error = failure.code();
    }
    outcome.seconds = secondsSince(start);
    return outcome;
}

class MediaHelpersTest : public ::testing::Test {
protected:
    // A shell-script "tool" in the test's folder.
    QString script(const QString& name, const QByteArray& body, mode_t mode = 0755)
    {
        return m_folder.write(name, "#!/bin/sh\n" + body + "\n", mode);
    }

    void TearDown() override { m_hygiene.expectClean(); }

    TemporaryFolder m_folder;
    MediaHelpers m_helpers;
    ProcessHygiene m_hygiene; // made last: counts the descriptors of everything above
};

} // namespace

TEST_F(MediaHelpersTest, ToolThatIsNotAnExecutableFileStartsNothing)
{
    const QString marker = m_folder.filePath(QStringLiteral("ran"));
    const QString notExecutable = script(QStringLiteral("plain"), "touch '" + marker.toUtf8() + "'", 0644);
    const QString relative = QStringLiteral("bin/sh");
    for (const QString& tool : {m_folder.filePath(QStringLiteral("absent")), notExecutable, m_folder.path(), relative}) {
        const Outcome outcome = attempt([&] { return m_helpers.run(tool, {}, -1, 5, 100, 0, true); });
        EXPECT_EQ(outcome.error, MediaHelperError::missingTools) << tool.toStdString();
    }
    EXPECT_FALSE(QFile::exists(marker));
    EXPECT_EQ(MediaHelpers(QStringLiteral("/opt/tools")).ffprobe(), QStringLiteral("/opt/tools/ffprobe"));
    EXPECT_EQ(MediaHelpers().ffmpeg(), ffmpegPath());
}

TEST_F(MediaHelpersTest, StatusOutputCapAndCollection)
{
    struct Case {
        const char* body;
        bool collect;
        qint64 cap;
        std::optional<QByteArray> output;
        std::optional<MediaHelperError> error;
        QByteArray handled; // what the handler saw
    };
    const Case cases[] = {
        {"printf 123456789012", true, 10, {}, MediaHelperError::tooLarge, "123456789012"},
        {"printf 123456789012", false, 10, QByteArray(), {}, "123456789012"},
        {"printf 123456789012", true, 12, QByteArray("123456789012"), {}, "123456789012"},
        {"exit 0", true, 10, QByteArray(), {}, ""},
        {"printf partial; exit 1", true, 100, {}, MediaHelperError::failed, "partial"},
        {"kill -KILL $$", true, 100, {}, MediaHelperError::failed, ""},
        {"head -c 300000 /dev/zero", true, 100000, {}, MediaHelperError::tooLarge, {}},
    };
    int index = 0;
    for (const Case& c : cases) {
        const QString tool = script(QStringLiteral("case%1").arg(index++), c.body);
        QByteArray handled;
        const Outcome outcome = attempt([&] {
            return m_helpers.run(tool, {}, -1, 10, c.cap, m_helpers.currentGeneration(), c.collect,
                                 [&](QByteArrayView chunk) { handled += chunk; });
        });
        EXPECT_EQ(outcome.output, c.output) << c.body;
        EXPECT_EQ(outcome.error, c.error) << c.body;
        if (!c.handled.isNull()) {
            EXPECT_EQ(handled, c.handled) << c.body;
        }
    }
}

TEST_F(MediaHelpersTest, ChildSeesOnlyItsInputFixedEnvironmentAndDefaultSignals)
{
    const QString input = m_folder.write(QStringLiteral("input.bin"), "the media bytes");
    const int descriptor = ::open(QFile::encodeName(input).constData(), O_RDONLY | O_CLOEXEC);
    // A descriptor someone opened without close-on-exec must not reach the child either.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(descriptor, 0);
    ASSERT_GE(leaked, 0);
    auto run = [&](const char* tool, const QStringList& arguments, int in = -1) {
        return m_helpers.run(QString::fromLatin1(tool), arguments, in, 10, 1 << 20, m_helpers.currentGeneration(), true);
    };

    EXPECT_EQ(run("/usr/bin/cat", {}, descriptor), QByteArray("the media bytes"));
    EXPECT_EQ(run("/usr/bin/env", {}), QByteArray("PATH=/usr/bin:/bin\nLC_ALL=C\n"));
    // 0, 1, 2 and the folder ls itself opened.
    EXPECT_EQ(run("/usr/bin/ls", {QStringLiteral("/proc/self/fd")}), QByteArray("0\n1\n2\n3\n"));
    EXPECT_EQ(run("/usr/bin/readlink", {QStringLiteral("/proc/self/fd/2")}), QByteArray("/dev/null\n"));
    EXPECT_EQ(run("/usr/bin/readlink", {QStringLiteral("/proc/self/fd/0")}), QByteArray("/dev/null\n"));
    // The test main ignores SIGPIPE; the child must not inherit that (nor any blocked signal).
    // glibc's spawn leaves its two internal signals (32, 33) ignored, which exec keeps.
    const QList<QByteArray> masks = run("/usr/bin/grep", {QStringLiteral("-E"), QStringLiteral("^Sig(Ign|Blk)"),
                                                          QStringLiteral("/proc/self/status")}).trimmed().split('\n');
    ASSERT_EQ(masks.size(), 2);
    EXPECT_EQ(masks[0], QByteArray("SigBlk:\t0000000000000000"));
    const quint64 ignored = masks[1].mid(masks[1].indexOf('\t') + 1).toULongLong(nullptr, 16);
    EXPECT_EQ(ignored & 0x7fffffffu, 0u) << masks[1].toStdString();
    // Input descriptors among the standard ones are fine too (the first cat moved the
    // shared offset to the end).
    ::lseek(descriptor, 0, SEEK_SET);
    const int savedStdin = ::dup(STDIN_FILENO);
    ::dup2(descriptor, STDIN_FILENO);
    EXPECT_EQ(run("/usr/bin/cat", {}, STDIN_FILENO), QByteArray("the media bytes"));
    ::dup2(savedStdin, STDIN_FILENO);
    ::close(savedStdin);

    // The caller still owns a working descriptor.
    char first[3] = {};
    EXPECT_EQ(::pread(descriptor, first, 3, 0), 3);
    EXPECT_EQ(QByteArray(first, 3), QByteArray("the"));
    ::close(leaked);
    ::close(descriptor);
}

TEST_F(MediaHelpersTest, TimeOutStopsTheChildAndEscalatesToKill)
{
    const QString sleeper = script(QStringLiteral("sleeper"), "exec sleep 30");
    // SIG_IGN survives exec, so this is one process that ignores SIGTERM.
    const QString stubborn = script(QStringLiteral("stubborn"), "trap '' TERM; exec sleep 30");

    Outcome outcome = attempt([&] { return m_helpers.run(sleeper, {}, -1, 0.3, 100, 0, true); });
    EXPECT_EQ(outcome.error, MediaHelperError::timedOut);
    EXPECT_GE(outcome.seconds, 0.3);
    EXPECT_LT(outcome.seconds, 1.0);

    // A time-out of 0 or below waits 0.1 second.
    for (double timeout : {0.0, -5.0}) {
        outcome = attempt([&] { return m_helpers.run(sleeper, {}, -1, timeout, 100, 0, true); });
        EXPECT_EQ(outcome.error, MediaHelperError::timedOut);
        EXPECT_GE(outcome.seconds, 0.1);
        EXPECT_LT(outcome.seconds, 0.9);
    }

    // SIGTERM is ignored: SIGKILL follows one second later.
    outcome = attempt([&] { return m_helpers.run(stubborn, {}, -1, 0.2, 100, 0, true); });
    EXPECT_EQ(outcome.error, MediaHelperError::timedOut);
    EXPECT_GE(outcome.seconds, 1.2);
    EXPECT_LT(outcome.seconds, 2.5);
}

TEST_F(MediaHelpersTest, OutputCapStopsAChildThatIgnoresTerminate)
{
    const QString stubborn = script(QStringLiteral("flood"), "trap '' TERM; exec cat /dev/zero");
    const Outcome outcome = attempt([&] { return m_helpers.run(stubborn, {}, -1, 30, 4096, 0, true); });
    EXPECT_EQ(outcome.error, MediaHelperError::tooLarge);
    EXPECT_LT(outcome.seconds, 2.5);
}

TEST_F(MediaHelpersTest, CancelAllStopsRunsOfTheOldGenerationOnly)
{
    const QString sleeper = script(QStringLiteral("sleeper"), "exec sleep 30");
    const QString stubborn = script(QStringLiteral("stubborn"), "trap '' TERM; exec sleep 30");
    // Ignores SIGTERM and then succeeds before the SIGKILL would come.
    const QString finisher = script(QStringLiteral("finisher"), "trap '' TERM; sleep 0.5; printf done");
    const QString marker = m_folder.filePath(QStringLiteral("ran"));
    const QString toucher = script(QStringLiteral("toucher"), "touch '" + marker.toUtf8() + "'");

    MediaHelpers other;
    const QString quick = script(QStringLiteral("quick"), "sleep 0.4; printf other");

    struct Case {
        QString tool;
        double minimum, maximum;
    };
    // The run's own clock starts a little after the cancelling thread's, so the lower bounds
    // leave room for that.
    for (const Case& c : {Case{sleeper, 0.1, 0.9}, Case{stubborn, 1.0, 2.5}, Case{finisher, 0.5, 1.1}}) {
        const std::uint64_t generation = m_helpers.currentGeneration();
        auto running = std::async(std::launch::async, [&] {
            return attempt([&] { return m_helpers.run(c.tool, {}, -1, 30, 100, generation, true); });
        });
        auto unaffected = std::async(std::launch::async, [&] {
            return attempt([&] { return other.run(quick, {}, -1, 30, 100, other.currentGeneration(), true); });
        });
        std::this_thread::sleep_for(200ms);
        m_helpers.cancelAll();
        EXPECT_EQ(m_helpers.currentGeneration(), generation + 1);
        const Outcome outcome = running.get();
        EXPECT_EQ(outcome.error, MediaHelperError::cancelled) << c.tool.toStdString();
        EXPECT_GE(outcome.seconds, c.minimum) << c.tool.toStdString();
        EXPECT_LT(outcome.seconds, c.maximum) << c.tool.toStdString();
        EXPECT_EQ(unaffected.get().output, QByteArray("other"));
    }

    // Work that started before the cancellation is refused without starting a process.
    const Outcome stale = attempt([&] { return m_helpers.run(toucher, {}, -1, 5, 100, m_helpers.currentGeneration() - 1, true); });
    EXPECT_EQ(stale.error, MediaHelperError::cancelled);
    EXPECT_FALSE(QFile::exists(marker));
    EXPECT_EQ(m_helpers.run(toucher, {}, -1, 5, 100, m_helpers.currentGeneration(), true), QByteArray());
    EXPECT_TRUE(QFile::exists(marker));
}

TEST_F(MediaHelpersTest, NoOutputReachesTheHandlerAfterTheRunReturns)
{
    // A background writer keeps the pipe open past the child's end; the run gives the last
    // output two seconds and then stops reading.
    const QString tool = script(QStringLiteral("late"), "(sleep 3.5; echo late) & echo early");
    std::atomic<int> chunks = 0;
    QByteArray seen;
    const auto start = Clock::now();
    const Outcome outcome = attempt([&] {
        return m_helpers.run(tool, {}, -1, 10, 100, 0, false, [&](QByteArrayView chunk) {
            ++chunks;
            seen += chunk;
        });
    });
    EXPECT_EQ(outcome.output, QByteArray());
    EXPECT_GE(outcome.seconds, 2.0);
    EXPECT_LT(outcome.seconds, 3.2);
    const int afterReturn = chunks;
    std::this_thread::sleep_until(start + 4s); // past the late write
    EXPECT_EQ(chunks, afterReturn);
    EXPECT_EQ(seen, QByteArray("early\n"));
}

TEST_F(MediaHelpersTest, HandlerExceptionStopsTheChildAndIsPassedOn)
{
    const QString tool = script(QStringLiteral("chatty"), "echo one; exec sleep 30");
    const auto start = Clock::now();
    EXPECT_THROW(m_helpers.run(tool, {}, -1, 30, 100, 0, false, [](QByteArrayView) { throw std::logic_error("stop"); }),
                 std::logic_error);
    EXPECT_LT(secondsSince(start), 1.0);
}

TEST_F(MediaHelpersTest, DroppedChildIsKilledAndReaped)
{
    const int output = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    {
        ChildProcess child = ChildProcess::spawn("/usr/bin/sleep", {"30"}, -1, output);
        EXPECT_TRUE(child.signal(0));
        EXPECT_EQ(childProcesses().size(), 1);
    }
    ::close(output);
    // ProcessHygiene (in TearDown) waits for the background reaper.
}

TEST_F(MediaHelpersTest, LaunchFailureIsThePlatformError)
{
    // An input descriptor that is not open: posix_spawn reports EBADF.
    EXPECT_THROW(m_helpers.run(QStringLiteral("/usr/bin/true"), {}, 999, 5, 100, 0, true), std::system_error);
}

// --- The real tools ---------------------------------------------------------------------

TEST_F(MediaHelpersTest, InputArgumentsReadTheDescriptorThroughAllowedDemuxersOnly)
{
    const QStringList probe = m_helpers.inputArguments(MediaTool::ffprobe);
    // FFmpeg 5.1 (Debian 12) has no "fd:" protocol.
    EXPECT_EQ(probe, (QStringList{QStringLiteral("-protocol_whitelist"), QStringLiteral("file"),
                                  QStringLiteral("-format_whitelist"), MediaHelpers::mediaDemuxers(),
                                  QStringLiteral("-i"), QStringLiteral("file:/proc/self/fd/0")}));
    EXPECT_EQ(m_helpers.inputArguments(MediaTool::ffmpeg), QStringList{QStringLiteral("-nostdin")} + probe);

    // A tool that lists "fd" among its input protocols reads "fd:".
    const QString folder = m_folder.mkdir(QStringLiteral("newer"));
    m_folder.write(QStringLiteral("newer/ffprobe"),
                   "#!/bin/sh\nprintf 'Supported file protocols:\\nInput:\\n  fd\\n  file\\nOutput:\\n  file\\n'\n", 0755);
    MediaHelpers newer(folder);
    EXPECT_EQ(newer.inputArguments(MediaTool::ffprobe),
              (QStringList{QStringLiteral("-protocol_whitelist"), QStringLiteral("fd"), QStringLiteral("-format_whitelist"),
                           MediaHelpers::mediaDemuxers(), QStringLiteral("-i"), QStringLiteral("fd:")}));
    for (const char* refused : {"hls", "dash", "concat", "image2", "lavfi", "sdp", "webm_dash_manifest"})
        EXPECT_FALSE(MediaHelpers::mediaDemuxers().split(u',').contains(QLatin1String(refused))) << refused;
}

TEST_F(MediaHelpersTest, RealProbeTimeOutCapAndCancellation)
{
    const QString movie = m_folder.filePath(QStringLiteral("movie.mp4"));
    makeMediaFixture(MediaFixture::mp4IndexAtFront, movie);
    const int descriptor = ::open(QFile::encodeName(movie).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);

    const QStringList probeArguments = QStringList{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_format"),
                                                   QStringLiteral("-of"), QStringLiteral("json")}
        + m_helpers.inputArguments(MediaTool::ffprobe);
    const QByteArray json = m_helpers.run(m_helpers.ffprobe(), probeArguments, descriptor, 10, 1 << 20, 0, true);
    EXPECT_EQ(QJsonDocument::fromJson(json).object().value(QStringLiteral("format")).toObject().value(QStringLiteral("format_name")).toString(),
              QStringLiteral("mov,mp4,m4a,3gp,3g2,mj2"));
    // The tool reopened the file: the caller's offset did not move.
    EXPECT_EQ(::lseek(descriptor, 0, SEEK_CUR), 0);

    // Decoded frames far beyond the cap.
    const QStringList rawFrames = m_helpers.inputArguments(MediaTool::ffmpeg)
        + QStringList{QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-f"), QStringLiteral("rawvideo"),
                      QStringLiteral("pipe:1")};
    Outcome outcome = attempt([&] { return m_helpers.run(m_helpers.ffmpeg(), rawFrames, descriptor, 10, 65536, 0, true); });
    EXPECT_EQ(outcome.error, MediaHelperError::tooLarge);

    // An endless real-time encode: stopped by the time-out, then by a cancellation.
    const QStringList endless{QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-re"),
                              QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"), QStringLiteral("testsrc2=size=160x90"),
                              QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")};
    outcome = attempt([&] { return m_helpers.run(m_helpers.ffmpeg(), endless, -1, 0.5, 1 << 20, 0, true); });
    EXPECT_EQ(outcome.error, MediaHelperError::timedOut);
    EXPECT_LT(outcome.seconds, 1.5);

    auto running = std::async(std::launch::async, [&] {
        return attempt([&] { return m_helpers.run(m_helpers.ffmpeg(), endless, -1, 30, 1 << 20, m_helpers.currentGeneration(), true); });
    });
    std::this_thread::sleep_for(300ms);
    m_helpers.cancelAll();
    outcome = running.get();
    EXPECT_EQ(outcome.error, MediaHelperError::cancelled);
    EXPECT_LT(outcome.seconds, 1.5);
    ::close(descriptor);
}
