/*
 * Receives one PipeWire node's pictures on a thread loop of its own and hands the usable ones to a
 * handler. start() connects, offers formats and sleeps until the callbacks have set both
 * negotiated and streaming, or failed. From then on onProcess passes pictures along, while core
 * errors, the node's removal and stream errors lead to end(), which reports at most once. The
 * flags and the format are shared between threads under the loop's lock. stop() undoes it all,
 * also after a failed start() and from the destructor.
 */
#include "Corvane/mirroring/MirrorPipeWireStream.h"

#include "Corvane/mirroring/MirrorCaptureError.h"
#include "Corvane/mirroring/MirrorFramePool.h"

#include <QLoggingCategory>

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <unistd.h>

Q_LOGGING_CATEGORY(pipeWireLog, "com.vossikhq.corvane.mirror.pipewire")

namespace corvane {

using namespace Qt::Literals::StringLiterals;

const QString MirrorPipeWireStream::connectText =
    u"Corvane could not receive the screen\u2019s pictures from PipeWire."_s;

// Public in the header so that the event tables below can name its callbacks, which get this
// object back as their data pointer.
struct MirrorPipeWireStream::Private {
    // -1 once start() has handed it to the core; until then the destructor has to close it.
    int remote = -1;
    quint32 node = 0;
    int fps = 30;
    Handlers handlers;

    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    pw_registry* registry = nullptr;
    spa_hook coreListener {};
    spa_hook registryListener {};
    spa_hook streamListener {};

    // PipeWire's thread, under the loop's lock.
    spa_video_info_raw format {};
    bool negotiated = false;
    bool streaming = false;
    bool failed = false;
    bool ended = false;

    // The flag is set before the handler runs, so a second cause of the same end is silent. The
    // handler runs on the loop's thread and must not call stop(), which waits for that thread.
    void end()
    {
        if (ended)
            return;
        ended = true;
        if (handlers.ended)
            handlers.ended();
    }

    static void onCoreError(void* data, uint32_t id, int, int result, const char* message)
    {
        auto* self = static_cast<Private*>(data);
        qCWarning(pipeWireLog) << "core error on" << id << spa_strerror(result) << message;
        // Errors on other objects are just logged; one on the core means the connection itself is
        // broken. Before streaming, setting failed is enough, because start() is still waiting and
        // throws.
        if (id == PW_ID_CORE) {
            self->failed = true;
            if (self->streaming)
                self->end();
            pw_thread_loop_signal(self->loop, false);
        }
    }

    // The node leaving the graph (the portal's session closed, the screen went away) leaves
    // our stream paused, not failed: the registry tells.
    static void onGlobalRemoved(void* data, uint32_t id)
    {
        auto* self = static_cast<Private*>(data);
        if (id != self->node)
            return;
        qCInfo(pipeWireLog) << "node" << id << "went away";
        self->failed = true;
        if (self->streaming || self->negotiated)
            self->end();
        pw_thread_loop_signal(self->loop, false);
    }

    static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error)
    {
        auto* self = static_cast<Private*>(data);
        qCInfo(pipeWireLog) << "stream" << pw_stream_state_as_string(state) << (error ? error : "");
        switch (state) {
        case PW_STREAM_STATE_STREAMING:
            // Stays set when the stream pauses later, so an error after a pause still counts as an
            // end.
            self->streaming = true;
            break;
        case PW_STREAM_STATE_ERROR:
        case PW_STREAM_STATE_UNCONNECTED:
            self->failed = true;
            if (self->streaming || self->negotiated)
                self->end();
            break;
        default:
            break;
        }
        pw_thread_loop_signal(self->loop, false);
    }

    static void onParamChanged(void* data, uint32_t id, const spa_pod* param)
    {
        auto* self = static_cast<Private*>(data);
        // A null param means that the format was cleared; the last one is then kept.
        if (!param || id != SPA_PARAM_Format)
            return;
        uint32_t mediaType = 0;
        uint32_t mediaSubtype = 0;
        if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video
            || mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
            return;
        spa_video_info_raw format {};
        if (spa_format_video_raw_parse(param, &format) < 0)
            return;
        // Runs again when the node changes its format, and onProcess reads later pictures with the
        // new size.
        self->format = format;
        self->negotiated = true;
        qCInfo(pipeWireLog) << "format" << format.format << format.size.width << "x" << format.size.height;

        // The pods are built inside this buffer, so it has to live until pw_stream_update_params()
        // returns.
        uint8_t buffer[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[2];
        // Asks for 4 buffers, accepting 2 to 16, in memory the processor can read; DMA-BUF is not
        // offered, since the handlers get a plain pixel pointer.
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
        // Requests the header metadata in which onProcess looks for the corrupted flag.
        params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
        pw_stream_update_params(self->stream, params, 2);
        pw_thread_loop_signal(self->loop, false);
    }

    static void onProcess(void* data)
    {
        auto* self = static_cast<Private*>(data);
        // Only the newest picture counts: older ones go back at once.
        pw_buffer* newest = nullptr;
        // With three buffers waiting, the first two are queued back and the third is kept. A
        // buffer that is not returned would be lost to the node, which has a small number of them.
        while (pw_buffer* next = pw_stream_dequeue_buffer(self->stream)) {
            if (newest)
                pw_stream_queue_buffer(self->stream, newest);
            newest = next;
        }
        if (!newest)
            return;
        const spa_buffer* buffer = newest->buffer;
        const auto* header = static_cast<const spa_meta_header*>(
            spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
        const spa_data& plane = buffer->datas[0];
        // A chunk of size 0 carries no new pixels, and data is null when the memory was not
        // mapped.
        const bool usable = self->negotiated && plane.data && plane.chunk && plane.chunk->size > 0
            && !(header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED))
            && !(plane.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED);
        if (usable && self->handlers.picture) {
            Picture picture;
            picture.width = int(self->format.size.width);
            picture.height = int(self->format.size.height);
            // Without a positive stride the rows are taken as tightly packed, 4 bytes a pixel.
            picture.stride = plane.chunk->stride > 0 ? plane.chunk->stride : picture.width * 4;
            picture.rgbOrder =
                self->format.format == SPA_VIDEO_FORMAT_RGBx || self->format.format == SPA_VIDEO_FORMAT_RGBA;
            picture.time = monotonicNanoseconds();
            // The last row needs just its pixels, not its padding: 1366 x 768 with a stride of
            // 5504 needs 5504 * 767 + 5464 bytes. A picture that would reach past the mapped
            // memory is dropped.
            const qint64 needed = qint64(picture.stride) * (picture.height - 1) + qint64(picture.width) * 4;
            if (picture.width >= 2 && picture.height >= 2 && plane.chunk->offset + needed <= plane.maxsize) {
                picture.pixels = static_cast<const uint8_t*>(plane.data) + plane.chunk->offset;
                // The pixels are valid during this call alone, as the buffer goes back to the node
                // right after it.
                self->handlers.picture(picture);
            }
        }
        pw_stream_queue_buffer(self->stream, newest);
    }
};

namespace {

// PipeWire keeps a pointer to each of these tables, so they must outlive the listeners. Callbacks
// left null are skipped.
const pw_core_events coreEvents = [] {
    pw_core_events events {};
    events.version = PW_VERSION_CORE_EVENTS;
    events.error = &MirrorPipeWireStream::Private::onCoreError;
    return events;
}();

const pw_registry_events registryEvents = [] {
    pw_registry_events events {};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global_remove = &MirrorPipeWireStream::Private::onGlobalRemoved;
    return events;
}();

const pw_stream_events streamEvents = [] {
    pw_stream_events events {};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = &MirrorPipeWireStream::Private::onStateChanged;
    events.param_changed = &MirrorPipeWireStream::Private::onParamChanged;
    events.process = &MirrorPipeWireStream::Private::onProcess;
    return events;
}();

} // namespace

// The rate becomes the numerator of the offered fraction, hence at least 1.
MirrorPipeWireStream::MirrorPipeWireStream(int remote, quint32 node, int fps, Handlers handlers)
    : d(std::make_unique<Private>())
{
    d->remote = remote;
    d->node = node;
    d->fps = std::max(1, fps);
    d->handlers = std::move(handlers);
}

MirrorPipeWireStream::~MirrorPipeWireStream()
{
    stop();
    if (d->remote >= 0)
        ::close(d->remote);
}

// The remote is given away when the core connects, so a start() after that has nothing to connect
// with.
void MirrorPipeWireStream::start()
{
    pw_init(nullptr, nullptr);
    d->loop = pw_thread_loop_new("pw-cast", nullptr);
    if (!d->loop)
        throw MirrorCaptureError(connectText);
    // Made before the thread starts, so no lock is needed yet.
    d->context = pw_context_new(pw_thread_loop_get_loop(d->loop), nullptr, 0);
    if (!d->context || pw_thread_loop_start(d->loop) < 0) {
        stop();
        throw MirrorCaptureError(connectText);
    }
    // The thread runs from here on; holding the lock keeps events from being dispatched before
    // their listeners are added.
    pw_thread_loop_lock(d->loop);
    // The core owns the remote from here on.
    d->core = pw_context_connect_fd(d->context, std::exchange(d->remote, -1), nullptr, 0);
    if (d->core) {
        pw_core_add_listener(d->core, &d->coreListener, &coreEvents, d.get());
        d->registry = pw_core_get_registry(d->core, PW_VERSION_REGISTRY, 0);
        if (d->registry)
            pw_registry_add_listener(d->registry, &d->registryListener, &registryEvents, d.get());
        d->stream = pw_stream_new(d->core, "Corvane screen mirroring",
                                  pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                    PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    }
    // Stays -1 when the core or the stream could not be made, which skips the wait and ends in the
    // throw below.
    int connected = -1;
    if (d->stream) {
        pw_stream_add_listener(d->stream, &d->streamListener, &streamEvents, d.get());
        uint8_t buffer[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_rectangle size {1920, 1080};
        const spa_rectangle smallest {2, 2};
        const spa_rectangle largest {16384, 16384};
        const spa_fraction rate {uint32_t(d->fps), 1};
        // The range reaches down to 0/1 because nodes with a variable rate, as screen casts often
        // are, announce that as their framerate.
        const spa_fraction slowest {0, 1};
        const spa_fraction fastest {1000, 1};
        const spa_pod* params[1];
        // The first id of an enum choice is its default, so BGRx appears twice and counts twice in
        // the 5. 1920 x 1080 is just a preference; the range lets the node keep its own size.
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
            SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
            SPA_FORMAT_VIDEO_format,
            SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                                   SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
            SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &smallest, &largest),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &slowest, &fastest),
            // A compositor that paces its screen cast by this sends no more than the rate asked for.
            SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &slowest, &rate)));
        // MAP_BUFFERS makes the data pointers readable in onProcess. Without the RT_PROCESS flag
        // that callback runs on the loop's thread too, so the lock covers its reads of the format.
        connected = pw_stream_connect(d->stream, PW_DIRECTION_INPUT, d->node,
                                      pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                                      params, 1);
    }
    // Waits for the node to stream to us (or for a failure), at most ten seconds.
    bool ready = connected >= 0;
    const qint64 deadline = monotonicNanoseconds() + 10'000'000'000LL;
    // The timed wait releases the lock while it sleeps, which lets the callbacks set these flags
    // and signal. Waking each second gets the deadline checked even if no event comes.
    while (ready && !d->failed && !(d->negotiated && d->streaming)) {
        if (monotonicNanoseconds() > deadline)
            ready = false;
        else
            pw_thread_loop_timed_wait(d->loop, 1);
    }
    // A failure leaves the loop above with ready still true.
    ready = ready && !d->failed;
    pw_thread_loop_unlock(d->loop);
    if (!ready) {
        qCWarning(pipeWireLog) << "node" << d->node << "did not stream";
        stop();
        throw MirrorCaptureError(connectText);
    }
}

// An invalid size without a running loop, 0 x 0 before a format is agreed.
QSize MirrorPipeWireStream::negotiatedSize() const
{
    if (!d->loop)
        return {};
    pw_thread_loop_lock(d->loop);
    const QSize size(int(d->format.size.width), int(d->format.size.height));
    pw_thread_loop_unlock(d->loop);
    return size;
}

void MirrorPipeWireStream::stop()
{
    if (!d->loop)
        return;
    pw_thread_loop_lock(d->loop);
    // Set before the disconnect, whose change to the unconnected state would otherwise call the
    // ended handler.
    d->ended = true; // a stop reports nothing
    // The stream and the registry go before the core they were made on, each with its hook removed
    // first so that no event reaches this object during the teardown.
    if (d->stream) {
        pw_stream_disconnect(d->stream);
        spa_hook_remove(&d->streamListener);
        pw_stream_destroy(d->stream);
        d->stream = nullptr;
    }
    if (d->registry) {
        spa_hook_remove(&d->registryListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(d->registry));
        d->registry = nullptr;
    }
    if (d->core) {
        spa_hook_remove(&d->coreListener);
        pw_core_disconnect(d->core);
        d->core = nullptr;
    }
    // Released before the loop is stopped, because that waits for a thread which needs the lock to
    // finish.
    pw_thread_loop_unlock(d->loop);
    pw_thread_loop_stop(d->loop);
    // The context uses the loop, so it goes after the thread has ended and before the loop is
    // destroyed.
    if (d->context)
        pw_context_destroy(d->context);
    d->context = nullptr;
    pw_thread_loop_destroy(d->loop);
    // A null loop marks the stream as stopped: stop() and negotiatedSize() then return at once.
    d->loop = nullptr;
}

} // namespace corvane
