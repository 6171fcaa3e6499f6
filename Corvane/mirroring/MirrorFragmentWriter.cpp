#include "Corvane/mirroring/MirrorFragmentWriter.h"

#include "Corvane/mirroring/MirrorCaptureError.h"

#include <QLoggingCategory>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

Q_LOGGING_CATEGORY(lcWriter, "com.vossikhq.corvane.mirror.encoder", QtInfoMsg)

namespace corvane {

namespace {

const QString videoUnsupportedText = u"The selected video quality is not supported by this computer."_qs;
const QString audioUnsupportedText = u"System audio encoding is not supported."_qs;

QString libavText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

struct CodecDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

} // namespace

struct MirrorFragmentWriter::State {
    MirrorWriterSettings settings;
    SegmentHandler handler;
    Status status = Status::created;

    std::unique_ptr<AVCodecContext, CodecDeleter> video;
    std::unique_ptr<AVCodecContext, CodecDeleter> audio;
    AVFormatContext* format = nullptr;
    AVIOContext* io = nullptr;
    std::unique_ptr<AVPacket, PacketDeleter> packet {av_packet_alloc()};
    std::unique_ptr<AVFrame, FrameDeleter> picture {av_frame_alloc()};
    std::unique_ptr<AVFrame, FrameDeleter> sound {av_frame_alloc()};

    QByteArray pending; // muxer output not yet cut into a segment
    qint64 videoShift = 0; // 1/90,000 s
    qint64 audioShift = 0; // 1/48,000 s
    qint64 framesSent = 0;
    // The group of pictures being written: its first picture's time (1/90,000 s) and how many
    // it holds.
    std::optional<qint64> groupStart;
    int picturesInGroup = 0;
    std::optional<qint64> fragmentVideoStart; // 1/90,000 s
    qint64 fragmentVideoEnd = 0;

    // The audio timeline: frames appended so far (zeros included) and the planar samples not
    // yet handed to the encoder in whole 1,024-frame blocks.
    qint64 audioAppended = 0;
    qint64 audioEncoded = 0;
    std::vector<float> left;
    std::vector<float> right;

    ~State()
    {
        if (format) {
            avformat_free_context(format);
            format = nullptr;
        }
        if (io) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    }

    static int write(void* opaque, uint8_t* bytes, int size)
    {
        static_cast<State*>(opaque)->pending.append(reinterpret_cast<const char*>(bytes), size);
        return size;
    }

    bool failed(const char* step, int code)
    {
        qCWarning(lcWriter) << step << "failed:" << libavText(code);
        status = Status::failed;
        return false;
    }

    bool mux(AVCodecContext* codec, int streamIndex)
    {
        for (;;) {
            const int received = avcodec_receive_packet(codec, packet.get());
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
                return true;
            if (received < 0)
                return failed(streamIndex == 0 ? "receiving video" : "receiving audio", received);
            const bool isVideo = streamIndex == 0;
            // Both tracks start one AAC priming frame late, so the decoded priming lands
            // before the first sound and no timestamp is negative.
            const qint64 shift = isVideo ? videoShift : audioShift;
            packet->pts += shift;
            packet->dts += shift;
            if (isVideo) {
                packet->duration = MirrorSampleWriter::videoTimescale / settings.fps;
                if (!fragmentVideoStart)
                    fragmentVideoStart = packet->dts;
                fragmentVideoEnd = packet->dts + packet->duration;
            }
            packet->stream_index = streamIndex;
            av_packet_rescale_ts(packet.get(), codec->time_base, format->streams[streamIndex]->time_base);
            const int written = av_write_frame(format, packet.get());
            av_packet_unref(packet.get());
            if (written < 0)
                return failed("muxing", written);
        }
    }

    bool cutFragment()
    {
        const int flushed = av_write_frame(format, nullptr);
        if (flushed < 0)
            return failed("cutting a fragment", flushed);
        avio_flush(format->pb);
        MirrorSegment segment;
        segment.type = MirrorSegment::Type::media;
        segment.bytes = std::exchange(pending, {});
        if (fragmentVideoStart)
            segment.videoDuration = double(fragmentVideoEnd - *fragmentVideoStart) / MirrorSampleWriter::videoTimescale;
        fragmentVideoStart.reset();
        if (!segment.bytes.isEmpty() && handler)
            handler(segment);
        return true;
    }

    bool encodeAudioBlocks()
    {
        while (qint64(left.size()) >= audioFrameSize) {
            AVFrame* frame = sound.get();
            av_frame_unref(frame);
            frame->format = AV_SAMPLE_FMT_FLTP;
            frame->nb_samples = audioFrameSize;
            frame->sample_rate = 48000;
            av_channel_layout_default(&frame->ch_layout, 2);
            int code = av_frame_get_buffer(frame, 0);
            if (code < 0)
                return failed("allocating audio", code);
            std::copy_n(left.begin(), audioFrameSize, reinterpret_cast<float*>(frame->data[0]));
            std::copy_n(right.begin(), audioFrameSize, reinterpret_cast<float*>(frame->data[1]));
            left.erase(left.begin(), left.begin() + audioFrameSize);
            right.erase(right.begin(), right.begin() + audioFrameSize);
            frame->pts = audioEncoded;
            audioEncoded += audioFrameSize;
            code = avcodec_send_frame(audio.get(), frame);
            if (code < 0)
                return failed("encoding audio", code);
            if (!mux(audio.get(), 1))
                return false;
        }
        return true;
    }
};

MirrorFragmentWriter::MirrorFragmentWriter(const MirrorWriterSettings& settings) : d(std::make_unique<State>())
{
    d->settings = settings;
    d->settings.segmentFrames = std::max(1, settings.segmentFrames);

    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); }); // libav's chatter is not ours to print
    const AVCodec* h264 = avcodec_find_encoder_by_name("libx264");
    // 4:2:0 needs even sizes; refusing them here also spares libx264's failed open, which leaks.
    if (!h264 || settings.width < 2 || settings.height < 2 || settings.width % 2 || settings.height % 2
        || settings.fps < 1) {
        qCWarning(lcWriter) << "no H.264 encoder for" << settings.width << "x" << settings.height << "at" << settings.fps;
        throw MirrorCaptureError(videoUnsupportedText);
    }
    d->video.reset(avcodec_alloc_context3(h264));
    AVCodecContext* video = d->video.get();
    video->width = settings.width;
    video->height = settings.height;
    video->pix_fmt = AV_PIX_FMT_NV12;
    video->time_base = AVRational {1, int(MirrorSampleWriter::videoTimescale)};
    video->framerate = AVRational {settings.fps, 1};
    video->bit_rate = settings.bitRate;
    video->rc_max_rate = settings.bitRate;
    video->rc_buffer_size = int(std::min<qint64>(settings.bitRate, INT32_MAX));
    video->gop_size = d->settings.segmentFrames;
    video->keyint_min = d->settings.segmentFrames;
    video->max_b_frames = 0;
    video->profile = FF_PROFILE_H264_HIGH;
    video->color_primaries = AVCOL_PRI_BT709;
    video->color_trc = AVCOL_TRC_BT709;
    video->colorspace = AVCOL_SPC_BT709;
    video->color_range = AVCOL_RANGE_MPEG;
    video->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", settings.preset.isEmpty() ? "veryfast" : settings.preset.toUtf8().constData(), 0);
    av_dict_set(&options, "tune", "zerolatency", 0);
    av_dict_set(&options, "profile", "high", 0);
    av_dict_set(&options, "forced-idr", "1", 0);
    av_dict_set(&options, "x264-params", "scenecut=0:open-gop=0:bframes=0", 0);
    int code = avcodec_open2(video, h264, &options);
    av_dict_free(&options);
    if (code < 0) {
        qCWarning(lcWriter) << "the H.264 encoder did not open at" << settings.width << "x" << settings.height << "at"
                            << settings.fps << "fps:" << libavText(code);
        throw MirrorCaptureError(videoUnsupportedText);
    }

    if (settings.audio) {
        const AVCodec* aac = avcodec_find_encoder_by_name("aac");
        AVCodecContext* audio = aac ? avcodec_alloc_context3(aac) : nullptr;
        d->audio.reset(audio);
        code = AVERROR_ENCODER_NOT_FOUND;
        if (audio) {
            audio->sample_fmt = AV_SAMPLE_FMT_FLTP;
            audio->sample_rate = 48000;
            av_channel_layout_default(&audio->ch_layout, 2);
            audio->bit_rate = audioBitRate;
            audio->profile = FF_PROFILE_AAC_LOW;
            audio->time_base = AVRational {1, 48000};
            audio->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
            code = avcodec_open2(audio, aac, nullptr);
        }
        if (code < 0) {
            qCWarning(lcWriter) << "the AAC encoder did not open:" << libavText(code);
            throw MirrorCaptureError(audioUnsupportedText);
        }
        d->audioShift = audio->initial_padding;
        d->videoShift = av_rescale(audio->initial_padding, MirrorSampleWriter::videoTimescale, 48000);
    }

    code = avformat_alloc_output_context2(&d->format, nullptr, "mp4", nullptr);
    if (code < 0 || !d->format) {
        qCWarning(lcWriter) << "the MP4 muxer is missing:" << libavText(code);
        throw MirrorCaptureError(videoUnsupportedText);
    }
    for (AVCodecContext* codec : {d->video.get(), d->audio.get()}) {
        if (!codec)
            continue;
        AVStream* stream = avformat_new_stream(d->format, nullptr);
        if (!stream || avcodec_parameters_from_context(stream->codecpar, codec) < 0)
            throw MirrorCaptureError(codec == d->video.get() ? videoUnsupportedText : audioUnsupportedText);
        stream->time_base = codec->time_base;
        if (codec == d->video.get())
            stream->avg_frame_rate = AVRational {settings.fps, 1};
    }
    constexpr int ioBufferSize = 65536;
    auto* buffer = static_cast<unsigned char*>(av_malloc(ioBufferSize));
    d->io = buffer ? avio_alloc_context(buffer, ioBufferSize, 1, d.get(), nullptr, &State::write, nullptr) : nullptr;
    if (!d->io) {
        av_free(buffer);
        throw MirrorCaptureError(videoUnsupportedText);
    }
    d->format->pb = d->io;
    d->format->flags |= AVFMT_FLAG_CUSTOM_IO;
}

MirrorFragmentWriter::~MirrorFragmentWriter() = default;

void MirrorFragmentWriter::setSegmentHandler(SegmentHandler handler)
{
    d->handler = std::move(handler);
}

bool MirrorFragmentWriter::hasAudio() const
{
    return d->audio != nullptr;
}

void MirrorFragmentWriter::warmUp()
{
    if (d->status != Status::created)
        return;
    AVFrame* picture = d->picture.get();
    const qint64 interval = MirrorSampleWriter::videoTimescale / d->settings.fps;
    for (int index = 0; index < warmUpPictures; ++index) {
        av_frame_unref(picture);
        picture->format = AV_PIX_FMT_NV12;
        picture->width = d->video->width;
        picture->height = d->video->height;
        int code = av_frame_get_buffer(picture, 0);
        if (code >= 0) {
            for (int plane = 0; plane < 2; ++plane) {
                const int rows = plane == 0 ? picture->height : picture->height / 2;
                std::memset(picture->data[plane], 128, size_t(picture->linesize[plane]) * rows);
            }
            // Before the first real frame (time 0), in order; the first real frame is a forced
            // IDR, so nothing of these is referenced after them.
            picture->pts = -(warmUpPictures - index) * interval;
            picture->pict_type = index == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
            code = avcodec_send_frame(d->video.get(), picture);
        }
        av_frame_unref(picture);
        // Zero latency: each picture's packet is out before the next is sent.
        while (code >= 0) {
            code = avcodec_receive_packet(d->video.get(), d->packet.get());
            av_packet_unref(d->packet.get());
        }
        if (code != AVERROR(EAGAIN)) {
            // Not a failure of the broadcast: the first real frame reports one if the encoder is broken.
            qCWarning(lcWriter) << "warming up the H.264 encoder failed:" << libavText(code);
            return;
        }
    }
}

bool MirrorFragmentWriter::start()
{
    if (d->status != Status::created)
        return false;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", "empty_moov+default_base_moof+frag_custom", 0);
    // Timestamps go out as written: both tracks already start after the priming shift, and a
    // live capture's first video frame may come after the first sound. Shifting every track by
    // the first packet's time (the muxer's default without edit lists) would push the other
    // track below zero and abort inside the muxer.
    av_dict_set(&options, "use_editlist", "0", 0);
    av_dict_set(&options, "avoid_negative_ts", "disabled", 0);
    const int code = avformat_write_header(d->format, &options);
    av_dict_free(&options);
    if (code < 0)
        return d->failed("writing the header", code);
    avio_flush(d->format->pb);
    d->status = Status::writing;
    MirrorSegment segment;
    segment.type = MirrorSegment::Type::initialization;
    segment.bytes = std::exchange(d->pending, {});
    if (d->handler)
        d->handler(segment);
    return d->status == Status::writing;
}

MirrorSampleWriter::Status MirrorFragmentWriter::status() const
{
    return d->status;
}

bool MirrorFragmentWriter::videoReady() const
{
    return d->status == Status::writing;
}

bool MirrorFragmentWriter::audioReady() const
{
    return d->status == Status::writing && d->audio;
}

bool MirrorFragmentWriter::appendVideo(const MirrorVideoFrame& frame, qint64 time)
{
    if (d->status != Status::writing)
        return false;
    if (frame.width != d->video->width || frame.height != d->video->height || !frame.hasImage()) {
        qCWarning(lcWriter) << "dropped a" << frame.width << "x" << frame.height << "frame";
        return false;
    }
    AVFrame* picture = d->picture.get();
    av_frame_unref(picture);
    picture->format = AV_PIX_FMT_NV12;
    picture->width = frame.width;
    picture->height = frame.height;
    // The encoder reads the capture's planes in place. libavcodec copies a frame whose data it
    // cannot reference (a whole picture into a fresh buffer, every frame), so the planes go in
    // as a reference-counted buffer that holds a share of the capture's bytes until the encoder
    // lets go; libx264 then copies the picture once into its own frame, as it must.
    auto* share = new QByteArray(frame.planes);
    auto* luma = reinterpret_cast<uint8_t*>(const_cast<char*>(share->constData()));
    picture->buf[0] = av_buffer_create(
        luma, size_t(share->size()), [](void* opaque, uint8_t*) { delete static_cast<QByteArray*>(opaque); }, share,
        AV_BUFFER_FLAG_READONLY);
    if (!picture->buf[0]) {
        delete share;
        return d->failed("encoding video", AVERROR(ENOMEM));
    }
    picture->data[0] = luma;
    picture->linesize[0] = frame.stride;
    picture->data[1] = luma + qint64(frame.stride) * frame.height;
    picture->linesize[1] = frame.stride;
    picture->pts = time;
    picture->color_primaries = AVCOL_PRI_BT709;
    picture->color_trc = AVCOL_TRC_BT709;
    picture->colorspace = AVCOL_SPC_BT709;
    picture->color_range = AVCOL_RANGE_MPEG;
    // A group holds at most `segmentFrames` pictures and lasts at most their time at the chosen
    // rate: a picture opens the next group once the group, with this picture's share of time
    // (the group's pictures' mean distance so far, steady where a late picture or a stand-in
    // makes one distance short), would outlast that, so a source slower than the chosen rate
    // still has a key frame each interval (a quarter picture of slack, for a source's jitter).
    const qint64 interval = qint64(d->settings.segmentFrames) * MirrorSampleWriter::videoTimescale / d->settings.fps;
    const qint64 slack = MirrorSampleWriter::videoTimescale / (4 * qint64(d->settings.fps));
    const qint64 elapsed = d->groupStart ? time - *d->groupStart : 0;
    const qint64 pictureTime = d->picturesInGroup > 0 ? elapsed / d->picturesInGroup : 0;
    const bool opensGroup = !d->groupStart || d->picturesInGroup >= d->settings.segmentFrames
                            || elapsed + pictureTime > interval + slack;
    // A group ended by time is cut into its fragment before the next one begins.
    if (opensGroup && d->fragmentVideoStart && !d->cutFragment()) {
        av_frame_unref(picture);
        return false;
    }
    picture->pict_type = opensGroup ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    picture->key_frame = opensGroup ? 1 : 0;
    const int code = avcodec_send_frame(d->video.get(), picture);
    av_frame_unref(picture);
    if (code < 0)
        return d->failed("encoding video", code);
    ++d->framesSent;
    if (opensGroup) {
        d->groupStart = time;
        d->picturesInGroup = 0;
    }
    ++d->picturesInGroup;
    if (!d->mux(d->video.get(), 0))
        return false;
    // A full group is cut at once: zero latency has its last picture's packet out already.
    if (d->picturesInGroup == d->settings.segmentFrames && d->fragmentVideoStart && !d->cutFragment())
        return false;
    return true;
}

bool MirrorFragmentWriter::appendAudio(qint64 outputFrame, const float* samples, qint64 frames)
{
    if (d->status != Status::writing || !d->audio)
        return false;
    if (frames <= 0)
        return true;
    // A fragment cannot hold a hole: a block placed after the end of the audio so far is
    // preceded by silence.
    if (outputFrame > d->audioAppended) {
        const qint64 gap = outputFrame - d->audioAppended;
        d->left.insert(d->left.end(), size_t(gap), 0.0f);
        d->right.insert(d->right.end(), size_t(gap), 0.0f);
        d->audioAppended = outputFrame;
    }
    const qint64 skip = std::min(frames, d->audioAppended - outputFrame);
    for (qint64 index = skip; index < frames; ++index) {
        d->left.push_back(samples[2 * index]);
        d->right.push_back(samples[2 * index + 1]);
    }
    d->audioAppended += frames - skip;
    return d->encodeAudioBlocks();
}

void MirrorFragmentWriter::cancel()
{
    if (d->status == Status::writing || d->status == Status::created)
        d->status = Status::cancelled;
    d->pending.clear();
    d->left.clear();
    d->right.clear();
}

} // namespace corvane
