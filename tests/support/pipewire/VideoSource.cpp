// A PipeWire video source for capture tests: a node that sends BGRx pictures of one colour
// (a row of the clock code on top: the wall clock in milliseconds) at a fixed size and rate.
// Prints its node id on a line of its own once it is ready; runs until killed.
//   pipewire-video-source WIDTH HEIGHT FPS RRGGBB

#include "tests/support/ClockCode.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>

namespace {

struct Source {
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener {};
    spa_source* timer = nullptr;
    int width = 640;
    int height = 360;
    int fps = 30;
    uint32_t colour = 0; // 0xRRGGBB
    bool announced = false;
};

void onProcess(void* data)
{
    auto* self = static_cast<Source*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream);
    if (!buffer)
        return;
    spa_data& plane = buffer->buffer->datas[0];
    if (plane.data) {
        const int stride = self->width * 4;
        auto* pixels = static_cast<uint8_t*>(plane.data);
        for (int y = 0; y < self->height; ++y) {
            uint32_t* row = reinterpret_cast<uint32_t*>(pixels + y * stride);
            for (int x = 0; x < self->width; ++x)
                row[x] = self->colour; // B, G, R, X in memory
        }
        if (self->width >= 512 && self->height >= 16)
            corvane::test::clockcode::paintPixels(pixels, stride, corvane::test::clockcode::nowMilliseconds());
        plane.chunk->offset = 0;
        plane.chunk->size = uint32_t(stride * self->height);
        plane.chunk->stride = stride;
    }
    pw_stream_queue_buffer(self->stream, buffer);
}

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error)
{
    auto* self = static_cast<Source*>(data);
    if (state == PW_STREAM_STATE_ERROR) {
        std::fprintf(stderr, "stream error: %s\n", error ? error : "");
        pw_main_loop_quit(self->loop);
    }
    if ((state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) && !self->announced) {
        self->announced = true;
        std::printf("%u\n", pw_stream_get_node_id(self->stream));
        std::fflush(stdout);
    }
    if (self->timer) {
        timespec interval {0, 1000000000L / self->fps};
        timespec first {0, 1};
        pw_loop_update_timer(pw_main_loop_get_loop(self->loop), self->timer, &first,
                             state == PW_STREAM_STATE_STREAMING ? &interval : nullptr, false);
    }
}

void onParamChanged(void* data, uint32_t id, const spa_pod* param)
{
    auto* self = static_cast<Source*>(data);
    if (!param || id != SPA_PARAM_Format)
        return;
    uint8_t storage[512];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const int stride = self->width * 4;
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
        SPA_POD_Int(stride * self->height), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
    pw_stream_update_params(self->stream, params, 1);
}

void onTimer(void* data, uint64_t)
{
    auto* self = static_cast<Source*>(data);
    pw_stream_trigger_process(self->stream);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s WIDTH HEIGHT FPS RRGGBB\n", argv[0]);
        return 2;
    }
    Source source;
    source.width = std::atoi(argv[1]);
    source.height = std::atoi(argv[2]);
    source.fps = std::max(1, std::atoi(argv[3]));
    source.colour = uint32_t(std::strtoul(argv[4], nullptr, 16));

    pw_init(&argc, &argv);
    source.loop = pw_main_loop_new(nullptr);
    source.stream = pw_stream_new_simple(
        pw_main_loop_get_loop(source.loop), "corvane-test-screen",
        pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                          "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr),
        [] {
            static pw_stream_events events {};
            events.version = PW_VERSION_STREAM_EVENTS;
            events.state_changed = onStateChanged;
            events.param_changed = onParamChanged;
            events.process = onProcess;
            return &events;
        }(),
        &source);
    source.timer = pw_loop_add_timer(pw_main_loop_get_loop(source.loop), onTimer, &source);

    uint8_t storage[512];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_rectangle size {uint32_t(source.width), uint32_t(source.height)};
    const spa_fraction rate {uint32_t(source.fps), 1};
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)));
    if (pw_stream_connect(source.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1)
        < 0) {
        std::fprintf(stderr, "cannot connect the stream\n");
        return 1;
    }
    pw_main_loop_run(source.loop);
    pw_stream_destroy(source.stream);
    pw_main_loop_destroy(source.loop);
    return 0;
}
