/*
 * Records the default output's monitor through a PulseAudio threaded main loop and cuts the
 * samples into timed 10 ms blocks. The constructor connects and start() opens the record stream;
 * both sleep on the loop until its callbacks signal a result or the deadline passes. From then on
 * the loop's thread runs read(), which calls `deliver`, and stateChanged(), which may call `lost`.
 * Both callbacks run with the loop locked, so neither may call stop(), which takes that lock and
 * joins that thread.
 */
#include "Corvane/mirroring/MirrorSystemAudio.h"

#include "Corvane/mirroring/MirrorCaptureError.h"

#include <QLoggingCategory>

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <chrono>
#include <cstdlib>
#include <optional>

Q_LOGGING_CATEGORY(systemAudioLog, "com.vossikhq.corvane.mirror.audio")

namespace corvane {

const QString MirrorSystemAudio::unavailableText =
    u"Corvane could not record the system audio. Check that the sound server is running, or turn off system audio."_qs;
const QString MirrorSystemAudio::noAnswerText =
    u"Corvane could not start the system audio because the sound server did not answer. Check that it is running, "
    "or turn off system audio."_qs;
const QString MirrorSystemAudio::lostText = u"The system audio stopped because the sound server closed."_qs;

namespace {

constexpr qint64 sampleRate = 48000;
constexpr qint64 nanosecondsPerSecond = 1000000000;
constexpr qint64 aacFrame = 1024;

qint64 monotonicNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Multiplying before dividing keeps the precision: 480 frames give exactly 10,000,000 ns, and
// 1,024 frames give 21,333,333 ns, rounded down.
qint64 framesToNanoseconds(qint64 frames)
{
    return frames * nanosecondsPerSecond / sampleRate;
}

} // namespace

qint64 MirrorSystemAudio::blockTime(std::optional<qint64> contiguous, qint64 readTime, qint64 latency, qint64 frames)
{
    // With a read at 1,000 ms, a latency of 20 ms and 480 frames (10 ms), the estimate is 970 ms.
    // A previous end of 960 ms is within 21.3 ms of it and is returned, so jitter leaves no gaps;
    // one of 940 ms is 30 ms off, and the estimate replaces it.
    const qint64 estimate = readTime - latency - framesToNanoseconds(frames);
    if (!contiguous || std::llabs(estimate - *contiguous) > framesToNanoseconds(aacFrame))
        return estimate;
    return *contiguous;
}

struct MirrorSystemAudio::Impl {
    Deliver deliver;
    std::function<void()> lost;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    bool running = false; // the main loop's thread runs
    std::atomic<bool> stopped {false};
    bool recording = false; // start() succeeded (set and read with the loop locked)
    bool reportedLost = false;

    // A state change (the sound server's thread): wakes a waiter, and reports a server or a
    // recording that ended by itself once.
    static void stateChanged(void* data)
    {
        auto* self = static_cast<Impl*>(data);
        pa_threaded_mainloop_signal(self->loop, 0);
        // Until start() has succeeded, a failure is thrown by the thread waiting in waitUntil(),
        // so `lost` stays quiet. The signal above must come before this test, or that waiter would
        // sleep on until its deadline.
        if (!self->recording || self->stopped || self->reportedLost)
            return;
        const bool good = PA_CONTEXT_IS_GOOD(pa_context_get_state(self->context))
            && (!self->stream || PA_STREAM_IS_GOOD(pa_stream_get_state(self->stream)));
        if (good)
            return;
        self->reportedLost = true;
        qCWarning(systemAudioLog) << "the sound server closed:" << pa_strerror(pa_context_errno(self->context));
        if (self->lost)
            self->lost();
    }

    // The sound server's thread only.
    QList<float> pending;
    std::optional<qint64> nextTime; // where the next block continues, ns

    // Also cleans up after a constructor that threw halfway, so each member is tested first. The
    // thread is stopped before anything is released because its callbacks use the stream, the
    // context and this object; the loop goes last because the context was built on its API.
    ~Impl()
    {
        if (running)
            pa_threaded_mainloop_stop(loop);
        if (stream)
            pa_stream_unref(stream);
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop)
            pa_threaded_mainloop_free(loop);
    }

    [[noreturn]] void fail(const char* step, bool unanswered = false)
    {
        qCWarning(systemAudioLog) << step << (context ? pa_strerror(pa_context_errno(context)) : "");
        throw MirrorCaptureError(unanswered ? noAnswerText : unavailableText);
    }

    // Waits (loop locked) until `ready`, a failed state, or `answerWait` without either: a
    // server that takes the connection and never answers must not hold the start for ever.
    bool timedOut = false;
    // The wait releases the loop's lock while asleep, which lets the callbacks run and change the
    // state. Each wake, even a spurious one, checks readiness first, then failure, then the
    // deadline, so an answer that arrives together with the timeout still counts as success.
    template <typename Ready>
    bool waitUntil(Ready ready)
    {
        timedOut = false;
        pa_time_event* deadline = pa_context_rttime_new(
            context, pa_rtclock_now() + pa_usec_t(answerWait.count()) * PA_USEC_PER_MSEC,
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
                auto* self = static_cast<Impl*>(data);
                self->timedOut = true;
                pa_threaded_mainloop_signal(self->loop, 0);
            },
            this);
        bool result = false;
        while (true) {
            if (ready()) {
                result = true;
                break;
            }
            const pa_context_state_t contextState = pa_context_get_state(context);
            if (!PA_CONTEXT_IS_GOOD(contextState) || (stream && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream))))
                break;
            if (timedOut) {
                qCWarning(systemAudioLog) << "the sound server did not answer within" << answerWait.count() << "ms";
                break;
            }
            pa_threaded_mainloop_wait(loop);
        }
        // Freed on the way out, so that a late timer cannot set `timedOut` during a later wait or
        // touch a destroyed object.
        if (deadline)
            pa_threaded_mainloop_get_api(loop)->time_free(deadline);
        return result;
    }

    void read()
    {
        const void* data = nullptr;
        size_t bytes = 0;
        while (pa_stream_readable_size(stream) > 0) {
            // Zero bytes mean that the buffer is empty, and in that case there is no fragment to
            // drop.
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
                return;
            if (data) {
                const auto* samples = static_cast<const float*>(data);
                pending.append(QList<float>(samples, samples + bytes / sizeof(float)));
            } else {
                // Filling the hole with zeros keeps the sample count in step with time; skipping
                // it would make the following sound too early.
                pending.append(QList<float>(qsizetype(bytes / sizeof(float)), 0.0f)); // a hole: silence
            }
            // The fragment's memory is valid only until this call, so the samples are copied
            // first.
            pa_stream_drop(stream);
            const qint64 readTime = monotonicNanoseconds();
            pa_usec_t latency = 0;
            int negative = 0;
            // A latency that is not known yet, or is negative, counts as zero; PulseAudio reports
            // microseconds, hence the factor of 1,000.
            const qint64 buffered = pa_stream_get_latency(stream, &latency, &negative) == 0 && !negative
                ? qint64(latency) * 1000
                : 0;
            // Blocks of 10 ms; what remains waits for the next read.
            const qint64 blockSamples = blockFrames * 2;
            qint64 remainingFrames = pending.size() / 2;
            while (pending.size() >= blockSamples) {
                // Frames queued behind a block count as extra latency. With 1,200 frames pending
                // and no stream latency, the first block has 720 frames (15 ms) after it and is
                // itself 10 ms long, so its estimate is 25 ms before the read; the second gets 15
                // ms before, and 240 frames stay pending.
                const qint64 time = blockTime(nextTime, readTime, buffered + framesToNanoseconds(remainingFrames - blockFrames),
                                              blockFrames);
                MirrorAudioBlock block;
                block.samples = pending.mid(0, blockSamples);
                block.time = time;
                pending.remove(0, blockSamples);
                remainingFrames -= blockFrames;
                nextTime = time + framesToNanoseconds(blockFrames);
                deliver(std::move(block));
            }
        }
    }
};

MirrorSystemAudio::MirrorSystemAudio(Deliver deliver, std::function<void()> lost) : m_impl(std::make_unique<Impl>())
{
    Impl& d = *m_impl;
    d.deliver = std::move(deliver);
    d.lost = std::move(lost);
    d.loop = pa_threaded_mainloop_new();
    if (!d.loop)
        d.fail("no main loop");
    pa_threaded_mainloop_set_name(d.loop, "system-audio");
    d.context = pa_context_new(pa_threaded_mainloop_get_api(d.loop), "Corvane");
    if (!d.context)
        d.fail("no context");
    // Set before connecting, so that no state change can pass without waking the waiter.
    pa_context_set_state_callback(d.context, [](pa_context*, void* impl) { Impl::stateChanged(impl); }, &d);
    // With this flag the client library does not launch a sound server when none is running; the
    // connection fails instead.
    if (pa_context_connect(d.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        d.fail("cannot connect");
    if (pa_threaded_mainloop_start(d.loop) < 0)
        d.fail("cannot start the main loop");
    d.running = true;
    pa_threaded_mainloop_lock(d.loop);
    const bool ready = d.waitUntil([&] { return pa_context_get_state(d.context) == PA_CONTEXT_READY; });
    // Copied while the lock is held, because fail() runs after the unlock. It has to: it throws,
    // and the cleanup then joins the loop's thread, which could not finish while this thread held
    // the lock.
    const bool timedOut = d.timedOut;
    pa_threaded_mainloop_unlock(d.loop);
    if (!ready)
        d.fail("cannot connect", timedOut);
}

MirrorSystemAudio::~MirrorSystemAudio()
{
    stop();
}

void MirrorSystemAudio::start()
{
    Impl& d = *m_impl;
    const pa_sample_spec spec {PA_SAMPLE_FLOAT32LE, uint32_t(sampleRate), 2};
    // The lock is not scoped, so each failing path below unlocks before fail() throws.
    pa_threaded_mainloop_lock(d.loop);
    d.stream = pa_stream_new(d.context, "Screen mirroring", &spec, nullptr);
    if (!d.stream) {
        pa_threaded_mainloop_unlock(d.loop);
        d.fail("no stream");
    }
    pa_stream_set_state_callback(d.stream, [](pa_stream*, void* impl) { Impl::stateChanged(impl); }, &d);
    pa_stream_set_read_callback(
        d.stream, [](pa_stream*, size_t, void* impl) { static_cast<Impl*>(impl)->read(); }, &d);
    pa_buffer_attr attributes {};
    attributes.maxlength = uint32_t(-1);
    // 480 frames of two 4-byte floats are 3,840 bytes, so the server is asked for fragments of one
    // block, 10 ms.
    attributes.fragsize = blockFrames * 2 * sizeof(float);
    // Automatic timing updates with interpolation let read() get a latency from local estimates,
    // without a round trip to the server for each fragment.
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING
                                         | PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_record(d.stream, "@DEFAULT_MONITOR@", &attributes, flags) < 0) {
        pa_threaded_mainloop_unlock(d.loop);
        d.fail("cannot record");
    }
    const bool ready = d.waitUntil([&] { return pa_stream_get_state(d.stream) == PA_STREAM_READY; });
    const bool timedOut = d.timedOut;
    // Set under the lock, so stateChanged() sees it as soon as the waiting is over and reports
    // later failures through `lost`.
    d.recording = ready;
    pa_threaded_mainloop_unlock(d.loop);
    if (!ready)
        d.fail("the record stream failed", timedOut);
}

void MirrorSystemAudio::stop()
{
    Impl& d = *m_impl;
    if (d.stopped)
        return;
    // Set before disconnecting, so that the state change this causes is not reported as a lost
    // server.
    d.stopped = true;
    if (!d.running)
        return;
    pa_threaded_mainloop_lock(d.loop);
    if (d.stream) {
        // Callbacks run with the loop locked, so none is in progress here, and none delivers after
        // this.
        pa_stream_set_read_callback(d.stream, nullptr, nullptr);
        pa_stream_disconnect(d.stream);
    }
    pa_threaded_mainloop_unlock(d.loop);
    // Joins the loop's thread, so it must come after the unlock. The stream and the context are
    // released later, in ~Impl().
    pa_threaded_mainloop_stop(d.loop);
    d.running = false;
}

} // namespace corvane
