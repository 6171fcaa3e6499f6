// Encode and mux time per frame of the mirroring encoder on two cores, beside a plain ffmpeg
// libx264 encode of the same frames with the same preset, group of pictures, rate and tune;
// frames the real-time rule dropped; and the picture quality of the short group of pictures
// against a one-second one. Prints figures; never fails on a number.
//
// Usage: bench_mirror_encoder [seconds]   (run it as is: it pins itself to two cores)

#include "Corvane/mirroring/MirrorEncodingPipeline.h"
#include "Corvane/mirroring/MirrorFragmentWriter.h"
#include "Corvane/mirroring/MirrorSession.h"
#include "Corvane/server/PollQueue.h"
#include "bench/BenchTiming.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

using namespace corvane;
using namespace Qt::Literals::StringLiterals;

namespace {

struct Case {
    const char* name;
    MirrorQuality quality;
    int width, height, fps;
};

struct Percentiles {
    double p50 = 0, p95 = 0, p99 = 0;
};

Percentiles percentiles(std::vector<double> values)
{
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    const auto at = [&](int percent) { return values[std::min(values.size() - 1, values.size() * percent / 100)]; };
    return {at(50), at(95), at(99)};
}

// The encoder's appends, timed.
class TimingWriter final : public MirrorSampleWriter {
public:
    TimingWriter(std::unique_ptr<MirrorSampleWriter> inner, std::shared_ptr<std::vector<double>> times,
                 std::shared_ptr<QByteArray> output)
        : m_inner(std::move(inner)), m_times(std::move(times)), m_output(std::move(output))
    {
    }
    void setSegmentHandler(SegmentHandler handler) override
    {
        m_inner->setSegmentHandler([handler, output = m_output](const MirrorSegment& segment) {
            output->append(segment.bytes);
            handler(segment);
        });
    }
    bool hasAudio() const override { return m_inner->hasAudio(); }
    bool start() override { return m_inner->start(); }
    Status status() const override { return m_inner->status(); }
    bool videoReady() const override { return m_inner->videoReady(); }
    bool audioReady() const override { return m_inner->audioReady(); }
    bool appendVideo(const MirrorVideoFrame& frame, qint64 time) override
    {
        const auto start = bench::Clock::now();
        const bool appended = m_inner->appendVideo(frame, time);
        m_times->push_back(bench::millisecondsSince(start));
        return appended;
    }
    bool appendAudio(qint64 outputFrame, const float* samples, qint64 frames) override
    {
        return m_inner->appendAudio(outputFrame, samples, frames);
    }
    void cancel() override { m_inner->cancel(); }

private:
    std::unique_ptr<MirrorSampleWriter> m_inner;
    std::shared_ptr<std::vector<double>> m_times;
    std::shared_ptr<QByteArray> m_output;
};

QByteArray run(const QStringList& arguments, QString* errors = nullptr)
{
    QProcess process;
    process.start(u"ffmpeg"_s, arguments);
    process.waitForFinished(-1);
    if (errors)
        *errors = QString::fromUtf8(process.readAllStandardError());
    return process.readAllStandardOutput();
}

struct EncodeResult {
    Percentiles perFrame;
    qint64 dropped = 0;
    qint64 frames = 0;
    QByteArray output;
};

// The frames through the real pipeline in real time (one frame every 1/fps s from another
// thread, as the capture delivers them), with `segmentFrames` overriding L when given.
EncodeResult encode(const Case& c, const QByteArray& frames, int count, int seconds, std::optional<int> segmentFrames)
{
    MirrorOptions options;
    options.quality = c.quality;
    options.fps = c.fps;
    auto times = std::make_shared<std::vector<double>>();
    auto output = std::make_shared<QByteArray>();
    auto session = MirrorSession::create(u"bench"_s, std::nullopt, false, false);
    MirrorEncodingPipeline::Environment environment;
    environment.transport = [](auto&&...) { return std::unique_ptr<MirrorSegmentTransport>(); };
    environment.writer = [&](const MirrorWriterSettings& settings) {
        MirrorWriterSettings used = settings;
        if (segmentFrames)
            used.segmentFrames = *segmentFrames;
        return std::make_unique<TimingWriter>(std::make_unique<MirrorFragmentWriter>(used), times, output);
    };
    auto pipeline = MirrorEncodingPipeline::create(session, c.width, c.height, options, {}, environment);
    const qint64 frameBytes = qint64(c.width) * c.height * 3 / 2;
    const auto start = bench::Clock::now();
    const qint64 base = 1000000000;
    const int total = c.fps * seconds;
    for (int index = 0; index < total; ++index) {
        std::this_thread::sleep_until(start + std::chrono::nanoseconds(qint64(index) * 1000000000 / c.fps));
        MirrorVideoFrame frame;
        frame.width = c.width;
        frame.height = c.height;
        frame.stride = c.width;
        frame.planes = QByteArray::fromRawData(frames.constData() + (index % count) * frameBytes, frameBytes);
        frame.time = base + qint64(index) * 1000000000 / c.fps;
        pipeline->enqueueSample(frame);
    }
    pipeline->queue().sync([] {});
    EncodeResult result;
    result.dropped = pipeline->droppedFrames();
    pipeline->cancel();
    result.perFrame = percentiles(*times);
    result.frames = qint64(times->size());
    result.output = *output;
    return result;
}

// Per-frame encode times of plain ffmpeg (-benchmark_all's "encode_video" lines, in ms).
Percentiles plainFFmpeg(const Case& c, const QString& raw, int count, const QString& preset, int gop, qint64 rate)
{
    QString errors;
    run({u"-hide_banner"_s, u"-nostdin"_s, u"-benchmark_all"_s, u"-f"_s, u"rawvideo"_s, u"-pix_fmt"_s, u"nv12"_s,
         u"-s"_s, u"%1x%2"_s.arg(c.width).arg(c.height), u"-r"_s, QString::number(c.fps), u"-i"_s, raw, u"-c:v"_s,
         u"libx264"_s, u"-preset"_s, preset, u"-tune"_s, u"zerolatency"_s, u"-profile:v"_s, u"high"_s, u"-g"_s,
         QString::number(gop), u"-keyint_min"_s, QString::number(gop), u"-sc_threshold"_s, u"0"_s, u"-bf"_s, u"0"_s,
         u"-b:v"_s, QString::number(rate), u"-maxrate"_s, QString::number(rate), u"-bufsize"_s, QString::number(rate),
         u"-frames:v"_s, QString::number(count), u"-f"_s, u"mp4"_s, u"-movflags"_s,
         u"empty_moov+default_base_moof+frag_keyframe"_s, u"-y"_s, u"/dev/null"_s},
        &errors);
    std::vector<double> times;
    static const QRegularExpression line(u"bench:.*?(\\d+) real encode_video"_s);
    for (const QString& text : errors.split(QRegularExpression(u"[\r\n]"_s))) {
        const auto match = line.match(text);
        if (match.hasMatch())
            times.push_back(match.captured(1).toDouble() / 1000.0);
    }
    return percentiles(times);
}

// PSNR and SSIM of an encode against the source frames.
QString quality(const Case& c, const QString& raw, const QString& encoded, int count)
{
    QString errors;
    run({u"-hide_banner"_s, u"-nostdin"_s, u"-i"_s, encoded, u"-f"_s, u"rawvideo"_s, u"-pix_fmt"_s, u"nv12"_s,
         u"-s"_s, u"%1x%2"_s.arg(c.width).arg(c.height), u"-r"_s, QString::number(c.fps), u"-i"_s, raw,
         u"-frames:v"_s, QString::number(count), u"-lavfi"_s,
         u"[0:v]setpts=N/FRAME_RATE/TB[a];[1:v]format=yuv420p,setpts=N/FRAME_RATE/TB[b];[a][b]ssim;[0:v][1:v]psnr"_s,
         u"-f"_s, u"null"_s, u"-"_s},
        &errors);
    static const QRegularExpression ssim(u"SSIM .*All:([0-9.]+)"_s);
    static const QRegularExpression psnr(u"PSNR .*average:([0-9.inf]+)"_s);
    const auto s = ssim.match(errors);
    const auto p = psnr.match(errors);
    return u"PSNR %1 dB, SSIM %2"_s.arg(p.hasMatch() ? p.captured(1) : u"?"_s, s.hasMatch() ? s.captured(1) : u"?"_s);
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    cpu_set_t cores;
    CPU_ZERO(&cores);
    CPU_SET(0, &cores);
    CPU_SET(1, &cores);
    sched_setaffinity(0, sizeof cores, &cores); // children (ffmpeg) inherit the two cores
    std::printf("mirror encoder on 2 cores, %d s per case, frames from testsrc2 in NV12\n", seconds);
    std::printf("%-8s %-10s %4s | %-26s | %-26s | %7s | %s\n", "case", "preset", "L", "pipeline p50/p95/p99 ms",
                "plain ffmpeg p50/p95/p99 ms", "dropped", "quality (L-frame GOP vs 1 s GOP)");
    const Case cases[] = {
        {"720p30", MirrorQuality::hd, 1280, 720, 30},
        {"1080p30", MirrorQuality::fullHD, 1920, 1080, 30},
        {"1080p60", MirrorQuality::fullHD, 1920, 1080, 60},
        {"4K30", MirrorQuality::ultraHD, 3840, 2160, 30},
    };
    QTemporaryDir folder;
    for (const Case& c : cases) {
        // One second of distinct frames, looped; at most 30 to bound memory at 4K.
        const int count = std::min(c.fps, 30);
        const QString raw = folder.filePath(u"%1.nv12"_s.arg(QString::fromUtf8(c.name)));
        run({u"-hide_banner"_s, u"-nostdin"_s, u"-v"_s, u"error"_s, u"-f"_s, u"lavfi"_s, u"-i"_s,
             u"testsrc2=size=%1x%2:rate=%3"_s.arg(c.width).arg(c.height).arg(c.fps), u"-frames:v"_s,
             QString::number(count), u"-pix_fmt"_s, u"nv12"_s, u"-f"_s, u"rawvideo"_s, u"-y"_s, raw});
        QFile file(raw);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray frames = file.readAll();
        MirrorOptions options;
        options.quality = c.quality;
        options.fps = c.fps;
        const int segment = MirrorEncodingPipeline::segmentFrames(options);
        const QString preset = MirrorEncodingPipeline::preset(options);
        const EncodeResult ours = encode(c, frames, count, seconds, std::nullopt);
        const Percentiles plain = plainFFmpeg(c, raw, count, preset, segment, MirrorEncodingPipeline::bitRate(options));
        const EncodeResult long1s = encode(c, frames, count, 1, c.fps);
        const QString shortPath = folder.filePath(u"short.mp4"_s);
        const QString longPath = folder.filePath(u"long.mp4"_s);
        QFile shortFile(shortPath), longFile(longPath);
        shortFile.open(QIODevice::WriteOnly);
        shortFile.write(ours.output);
        shortFile.close();
        longFile.open(QIODevice::WriteOnly);
        longFile.write(long1s.output);
        longFile.close();
        std::printf("%-8s %-10s %4d | %7.2f %7.2f %7.2f    | %7.2f %7.2f %7.2f    | %3lld/%-3lld | %s vs %s\n", c.name,
                    qPrintable(preset), segment, ours.perFrame.p50, ours.perFrame.p95, ours.perFrame.p99, plain.p50,
                    plain.p95, plain.p99, (long long)ours.dropped, (long long)(ours.frames + ours.dropped),
                    qPrintable(quality(c, raw, shortPath, count)), qPrintable(quality(c, raw, longPath, count)));
        std::fflush(stdout);
        QFile::remove(raw);
    }
    return 0;
}
