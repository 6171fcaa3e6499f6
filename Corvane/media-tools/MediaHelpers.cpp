#include "Corvane/media-tools/MediaHelpers.h"

#include "Corvane/common/UniqueFd.h"
#include "Corvane/media-tools/ChildProcess.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <exception>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef CORVANE_FFMPEG_PATH
#define CORVANE_FFMPEG_PATH "/usr/bin/ffmpeg"
#endif
#ifndef CORVANE_FFPROBE_PATH
#define CORVANE_FFPROBE_PATH "/usr/bin/ffprobe"
#endif

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t readBlock = 32768;
constexpr auto terminateGrace = 1s; // SIGTERM to SIGKILL
constexpr auto killGrace = 2s;      // SIGKILL to giving the child up
constexpr auto drainGrace = 2s;     // the child's end to giving up on its last output

bool isExecutableFile(const QString& path)
{
    if (!QDir::isAbsolutePath(path))
        return false;
    const QByteArray native = QFile::encodeName(path);
    struct stat status {};
    return ::stat(native.constData(), &status) == 0 && S_ISREG(status.st_mode) && ::access(native.constData(), X_OK) == 0;
}

Clock::duration toDuration(double seconds)
{
    // NaN and anything below 0.1 s wait 0.1 s; a year is as good as forever.
    const double bounded = std::isnan(seconds) ? 0.1 : std::clamp(seconds, 0.1, 365.0 * 24 * 3600);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bounded));
}

int pollTimeout(Clock::time_point now, std::optional<Clock::time_point> until)
{
    if (!until)
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
    return int(std::clamp<std::int64_t>(left, 0, 60'000));
}

// Collected output of one run. Owned by the run alone: nothing else can see it, so nothing
// reaches the caller after run() returns.
struct HelperOutput {
    qint64 limit = 0;
    QByteArray bytes;
    bool overflow = false;

    // Takes the whole chunk or none of it; the bytes held never exceed the limit.
    bool append(QByteArrayView chunk)
    {
        if (overflow)
            return false;
        if (limit - bytes.size() >= chunk.size()) {
            bytes.append(chunk);
            return true;
        }
        overflow = true;
        return false;
    }
};

} // namespace

MediaHelpers::MediaHelpers()
    : m_ffmpeg(QStringLiteral(CORVANE_FFMPEG_PATH)), m_ffprobe(QStringLiteral(CORVANE_FFPROBE_PATH))
{
}

MediaHelpers::MediaHelpers(const QString& directory)
    : m_ffmpeg(QDir(directory).filePath(QStringLiteral("ffmpeg"))),
      m_ffprobe(QDir(directory).filePath(QStringLiteral("ffprobe")))
{
}

std::uint64_t MediaHelpers::currentGeneration() const
{
    std::lock_guard lock(m_mutex);
    return m_generation;
}

void MediaHelpers::cancelAll()
{
    std::lock_guard lock(m_mutex);
    ++m_generation;
    // Each run waits on its own eventfd besides its child; the run itself sends SIGTERM at
    // once and SIGKILL one second later. Only the run that launched a child ever signals or
    // reaps it, so no signal can reach a child that has already been collected.
    const std::uint64_t one = 1;
    for (const auto& [run, wake] : m_running)
        [[maybe_unused]] const auto written = ::write(wake, &one, sizeof one);
}

QByteArray MediaHelpers::run(const QString& tool, const QStringList& arguments, int inputDescriptor,
                             double timeout, qint64 maximumOutput, std::uint64_t expectedGeneration,
                             bool collectOutput, const OutputHandler& outputHandler)
{
    if (!isExecutableFile(tool))
        fail(MediaHelperError::missingTools);

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake)
        throw std::system_error(errno, std::generic_category(), "eventfd");

    std::uint64_t runNumber = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_generation != expectedGeneration)
            fail(MediaHelperError::cancelled);
        runNumber = m_nextRun++;
        m_running.emplace(runNumber, wake.get());
    }
    // The entry leaves the table before its eventfd closes, on every way out.
    struct Unregister {
        MediaHelpers* self;
        std::uint64_t run;
        ~Unregister()
        {
            std::lock_guard lock(self->m_mutex);
            self->m_running.erase(run);
        }
    } unregister{this, runNumber};

    QList<QByteArray> nativeArguments;
    nativeArguments.reserve(arguments.size());
    for (const QString& argument : arguments)
        nativeArguments.append(argument.toUtf8());
    ChildProcess child = ChildProcess::spawn(QFile::encodeName(tool), nativeArguments, inputDescriptor, writeEnd.get());
    writeEnd.reset(); // the reader sees end-of-file once the child (and anything it started) is gone
    ::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);

    HelperOutput output{std::max<qint64>(maximumOutput, 0), {}, false};
    std::array<char, readBlock> buffer;
    std::exception_ptr handlerError;

    const Clock::time_point deadline = Clock::now() + toDuration(timeout);
    bool exited = false;
    bool timedOut = false;
    std::optional<Clock::time_point> killAt;   // set by the first SIGTERM
    std::optional<Clock::time_point> giveUpAt; // set by the SIGKILL
    std::optional<Clock::time_point> drainUntil;

    auto terminate = [&](Clock::time_point now) {
        if (exited || killAt)
            return;
        child.signal(SIGTERM);
        killAt = now + terminateGrace;
    };
    auto cancelledNow = [&] {
        std::lock_guard lock(m_mutex);
        return m_generation != expectedGeneration;
    };

    while (readEnd.valid() || !exited) {
        Clock::time_point now = Clock::now();
        if (!exited) {
            if (!timedOut && now >= deadline) {
                timedOut = true;
                terminate(now);
            }
            if (killAt && !giveUpAt && now >= *killAt) {
                child.signal(SIGKILL);
                giveUpAt = now + killGrace;
            }
            if (giveUpAt && now >= *giveUpAt)
                break; // the child outlives even SIGKILL; ChildProcess reaps it in the background
        } else if (drainUntil && now >= *drainUntil) {
            break; // something the child started still holds the pipe open
        }

        std::optional<Clock::time_point> next;
        auto consider = [&](std::optional<Clock::time_point> t) {
            if (t && (!next || *t < *next))
                next = t;
        };
        if (!exited) {
            consider(timedOut ? std::nullopt : std::optional(deadline));
            consider(giveUpAt ? giveUpAt : killAt);
        } else {
            consider(drainUntil);
        }

        std::array<pollfd, 3> watched{{{readEnd.get(), POLLIN, 0},
                                       {exited ? -1 : child.pidfd(), POLLIN, 0},
                                       {wake.get(), POLLIN, 0}}};
        const int ready = ::poll(watched.data(), watched.size(), pollTimeout(now, next));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        now = Clock::now();

        if (watched[2].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] const auto drained = ::read(wake.get(), &count, sizeof count);
            if (cancelledNow())
                terminate(now);
        }
        if (watched[1].revents & POLLIN) {
            exited = true;
            drainUntil = now + drainGrace;
        }
        if (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t got = ::read(readEnd.get(), buffer.data(), buffer.size());
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (got <= 0) {
                readEnd.reset();
                continue;
            }
            const QByteArrayView chunk(buffer.data(), got);
            if (collectOutput && !output.append(chunk))
                terminate(now);
            if (outputHandler && !handlerError) {
                try {
                    outputHandler(chunk);
                } catch (...) {
                    handlerError = std::current_exception();
                    terminate(Clock::now());
                }
            }
        }
    }
    readEnd.reset();

    std::optional<ChildProcess::Status> status;
    if (exited)
        status = child.reap();
    // A child still running here is killed and collected by ~ChildProcess.

    if (cancelledNow())
        fail(MediaHelperError::cancelled);
    if (handlerError)
        std::rethrow_exception(handlerError);
    if (timedOut)
        fail(MediaHelperError::timedOut);
    if (output.overflow)
        fail(MediaHelperError::tooLarge);
    if (!status || !status->success())
        fail(MediaHelperError::failed);
    return std::move(output.bytes);
}

} // namespace corvane

namespace corvane {

const QString& MediaHelpers::mediaDemuxers()
{
    // Single-file media demuxers only. Left out on purpose: hls, dash, concat, ffconcat,
    // image2 (numbered sequences), webm_dash_manifest, sdp, rtp, rtsp, lavfi (its movie source
    // opens files), tee and every capture device.
    static const QString list = QStringLiteral(
        "mov,matroska,avi,mpeg,mpegts,mpegvideo,m4v,h264,hevc,asf,flv,ogg,mxf,"
        "mp3,aac,flac,wav,w64,aiff,ac3,eac3,dts,dtshd,truehd,mlp,ape,caf,"
        "jpeg_pipe,png_pipe,gif,gif_pipe,webp_pipe,bmp_pipe,tiff_pipe,"
        "srt,webvtt");
    return list;
}

bool MediaHelpers::readsDescriptors(const QString& tool)
{
    static std::mutex cacheMutex;
    static std::map<QString, bool> cache; // guarded by cacheMutex
    {
        std::lock_guard lock(cacheMutex);
        if (const auto found = cache.find(tool); found != cache.end())
            return found->second;
    }
    bool listed = false;
    try {
        const QByteArray text = run(tool, {QStringLiteral("-hide_banner"), QStringLiteral("-protocols")}, -1, 5.0,
                                    1 << 20, currentGeneration(), true);
        bool inputSection = false;
        for (const QByteArray& line : text.split('\n')) {
            const QByteArray word = line.trimmed();
            if (word == "Input:")
                inputSection = true;
            else if (word == "Output:")
                inputSection = false;
            else if (inputSection && word == "fd")
                listed = true;
        }
    } catch (const Failure<MediaHelperError>& failure) {
        // A missing or cancelled tool says nothing about its protocols: ask again next time.
        if (failure.code() == MediaHelperError::missingTools || failure.code() == MediaHelperError::cancelled)
            return false;
    } catch (const std::system_error&) {
        return false;
    }
    std::lock_guard lock(cacheMutex);
    cache.emplace(tool, listed);
    return listed;
}

QStringList MediaHelpers::inputArguments(MediaTool tool)
{
    QStringList arguments;
    if (tool == MediaTool::ffmpeg)
        arguments << QStringLiteral("-nostdin");
    const bool descriptors = readsDescriptors(path(tool));
    arguments << QStringLiteral("-protocol_whitelist") << (descriptors ? QStringLiteral("fd") : QStringLiteral("file"))
              << QStringLiteral("-format_whitelist") << mediaDemuxers() << QStringLiteral("-i")
              << (descriptors ? QStringLiteral("fd:") : QStringLiteral("file:/proc/self/fd/0"));
    return arguments;
}

} // namespace corvane
