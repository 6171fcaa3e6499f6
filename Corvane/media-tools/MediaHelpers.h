#pragma once

#include "Corvane/media-tools/MediaHelperError.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace corvane {

// The two FFmpeg programs the system runs.
enum class MediaTool { ffmpeg, ffprobe };

// Runs ffmpeg and ffprobe as child processes: one child per run, fed an open descriptor on
// standard input, its standard output read under a size cap, stopped by a time-out (SIGTERM,
// then SIGKILL one second later), and cancellable all at once through a generation number.
//
// Each service that runs tools owns its own instance, so cancelling one service's tools never
// touches another's. Thread-safe: runs block their calling threads, cancelAll() may be called
// from any thread.
class MediaHelpers {
public:
    // Receives every chunk of output as it arrives, on the thread that called run(); never
    // after run() has returned. The view is valid only during the call.
    using OutputHandler = std::function<void(QByteArrayView chunk)>;

    // The tools at the build's absolute paths (CORVANE_FFMPEG_PATH, CORVANE_FFPROBE_PATH).
    MediaHelpers();
    // The tools named "ffmpeg" and "ffprobe" inside `directory`. Touches no file.
    explicit MediaHelpers(const QString& directory);
    MediaHelpers(const MediaHelpers&) = delete;
    MediaHelpers& operator=(const MediaHelpers&) = delete;
    // Does not stop running children; owners call cancelAll() first.
    ~MediaHelpers() = default;

    const QString& ffmpeg() const { return m_ffmpeg; }
    const QString& ffprobe() const { return m_ffprobe; }
    const QString& path(MediaTool tool) const { return tool == MediaTool::ffmpeg ? m_ffmpeg : m_ffprobe; }

    // The generation a piece of work captures when it starts and hands to each of its runs.
    std::uint64_t currentGeneration() const;

    // Runs `tool` (an absolute path) with `arguments` (without the program name), standard
    // input from `inputDescriptor` (the caller keeps owning it; < 0 means /dev/null) and
    // standard error to /dev/null. Blocks until the child is done or given up. Returns the
    // collected output (empty when `collectOutput` is false).
    //
    // Throws Failure<MediaHelperError>: missingTools (not an executable file; nothing
    // started), cancelled (`expectedGeneration` is no longer current, before the launch or at
    // the end, even when the child succeeded), timedOut, tooLarge (more than `maximumOutput`
    // bytes while collecting; the child is stopped at once), failed (non-zero status or a
    // signal). A launch failure throws std::system_error; an exception from `outputHandler`
    // stops the child and is passed on.
    //
    // The longest a run blocks is max(timeout, 0.1 s) plus about 5 seconds (1 s after SIGTERM,
    // 2 s after SIGKILL, 2 s for the last output).
    QByteArray run(const QString& tool, const QStringList& arguments, int inputDescriptor, double timeout,
                   qint64 maximumOutput, std::uint64_t expectedGeneration, bool collectOutput,
                   const OutputHandler& outputHandler = {});

    // Stops every running child of this instance (SIGTERM now, SIGKILL one second later for
    // those still running) and makes all work of the old generation fail with `cancelled`.
    // Returns at once.
    void cancelAll();

    // The arguments by which `tool` reads its media from standard input, ending in the input
    // itself ("-i" and the URL). Every argument list that hands a tool a shared file uses
    // these, so a file can never make a tool open another file:
    //   - FFmpeg 5.1 has no "fd:" protocol and "pipe:" cannot seek, so the input is
    //     "file:/proc/self/fd/0" (the child's own standard input, reopened) with only the
    //     "file" protocol allowed; an FFmpeg that lists "fd" among its input protocols reads
    //     "fd:" with only "fd" allowed (found out once per tool path). The reopened form gives
    //     the tool its own file offset; "fd:" shares the caller's, so one descriptor feeds
    //     one tool at a time;
    //   - only media demuxers are allowed: playlist, concat, DASH, HLS, image-sequence, SDP
    //     and device demuxers, which open further files or URLs, are refused;
    //   - ffmpeg gets "-nostdin", since its keyboard commands would otherwise be read from
    //     the media on standard input.
    QStringList inputArguments(MediaTool tool);

    // The demuxers a shared file may be read with (the -format_whitelist value).
    static const QString& mediaDemuxers();

private:
    bool readsDescriptors(const QString& tool);

    QString m_ffmpeg;
    QString m_ffprobe;

    mutable std::mutex m_mutex;                // guards the two fields below
    std::map<std::uint64_t, int> m_running;    // run number -> that run's wake-up eventfd
    std::uint64_t m_generation = 0;            // raised by every cancelAll(), never lowered
    std::uint64_t m_nextRun = 0;               // guarded too: numbers the runs
};

} // namespace corvane
