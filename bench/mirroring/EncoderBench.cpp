// Encode and mux time per frame of the mirroring encoder on two cores, beside a plain ffmpeg
// libx264 encode of the same frames with the same preset, group of pictures, rate and tune, both
// fed one frame every 1/fps s (video only) once the pipeline's encoder is warm, as the capture
// starts then; captured frames the pipeline did not encode and repeats it added; the warm-up's
// time and the first second's output (its rate control starts from the warm-up); and the picture
// quality of the short group of pictures against a one-second one, each encoded picture compared
// with the source frame it was made from. Prints figures; never fails on a number.
//
// Usage: bench_mirror_encoder [seconds [case...]]   (it pins itself to the two idlest cores it may use: run
// it inside a cpuset kept free of other work for figures that measure the encoder alone)

#include "Corvane/mirroring/MirrorEncodingPipeline.h"
#include "Corvane/mirroring/MirrorFragmentWriter.h"
#include "Corvane/mirroring/MirrorSession.h"
#include "Corvane/server/PollQueue.h"
#include "bench/BenchTiming.h"
#include "bench/mirroring/ForwardingWriter.h"
#include "tests/support/ClockCode.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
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

// What went through the encoder: each append's time and the fragments written.
struct Encoded {
    std::vector<double> times;
    QByteArray output;
    size_t firstSecond = 0;         // appends in the first second (the frame rate)
    qint64 firstSecondBytes = 0;    // output once they were written
};

// The encoder's appends, timed.
class TimingWriter final : public bench::ForwardingWriter {
public:
    TimingWriter(std::unique_ptr<MirrorSampleWriter> inner, std::shared_ptr<Encoded> encoded)
        : ForwardingWriter(std::move(inner)), m_encoded(std::move(encoded))
    {
    }
    void setSegmentHandler(SegmentHandler handler) override
    {
        inner().setSegmentHandler([handler, encoded = m_encoded](const MirrorSegment& segment) {
            encoded->output.append(segment.bytes);
            handler(segment);
        });
    }
    bool appendVideo(const MirrorVideoFrame& frame, qint64 time) override
    {
        const auto start = bench::Clock::now();
        const bool appended = inner().appendVideo(frame, time);
        m_encoded->times.push_back(bench::millisecondsSince(start));
        if (m_encoded->times.size() == m_encoded->firstSecond)
            m_encoded->firstSecondBytes = m_encoded->output.size();
        return appended;
    }

private:
    const std::shared_ptr<Encoded> m_encoded;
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
    double warmUp = 0; // ms from the pipeline's creation until its encoder was warm
    qint64 delivered = 0;
    qint64 dropped = 0;
    qint64 droppedFirstSecond = 0; // of those, while the first second's frames came in (the encoder's start)
    qint64 frames = 0; // appended, repeats of a still screen included
    qint64 firstSecondBytes = 0;
    QByteArray output;
};

// The frames through the real pipeline in real time (one frame every 1/fps s from another
// thread, as the capture delivers them), with `segmentFrames` overriding L when given.
EncodeResult encode(const Case& c, const QString& raw, int count, int seconds, std::optional<int> segmentFrames)
{
    MirrorOptions options;
    options.quality = c.quality;
    options.fps = c.fps;
    // Video only, as plain ffmpeg encodes it: with sound on and no sound arriving, the frame
    // timer would encode AAC silence on the same two cores.
    options.audio = false;
    const qint64 frameBytes = qint64(c.width) * c.height * 3 / 2;
    auto encoded = std::make_shared<Encoded>();
    // Room for the whole output up front (twice the rate's worth), so that keeping it for the
    // quality figures does not add the bench's own reallocations to the pipeline's timings.
    encoded->output.reserve(qsizetype(MirrorEncodingPipeline::bitRate(options) / 8 * (seconds + 1) * 2));
    encoded->times.reserve(size_t(c.fps) * seconds);
    encoded->firstSecond = size_t(c.fps);
    auto session = MirrorSession::create(u"bench"_s, std::nullopt, false, false);
    MirrorEncodingPipeline::Environment environment;
    environment.transport = [](auto&&...) { return std::unique_ptr<MirrorSegmentTransport>(); };
    environment.writer = [&](const MirrorWriterSettings& settings) {
        MirrorWriterSettings used = settings;
        if (segmentFrames)
            used.segmentFrames = *segmentFrames;
        return std::make_unique<TimingWriter>(std::make_unique<MirrorFragmentWriter>(used), encoded);
    };
    const auto created = bench::Clock::now();
    auto pipeline = MirrorEncodingPipeline::create(session, c.width, c.height, options, {}, environment);
    // The capture starts once the encoder is warm; so do the frames here.
    pipeline->waitUntilWarm();
    const double warmUp = bench::millisecondsSince(created);
    // The capture converts each grab into one of a few frame buffers it reuses (three may be on
    // their way at once) just before handing it over, so the encoder reads a picture that was
    // just written. Plain ffmpeg reads each frame from the file into its packet right before
    // encoding it; the pipeline's frames are read from the same file into such a pool the same
    // way. (Handing the encoder frames straight from one large store in memory, each last
    // touched seconds before, cost it several times its own work per frame on this machine:
    // that measured the store, not the pipeline.)
    QFile file(raw);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    std::vector<QByteArray> pool(4);
    for (QByteArray& buffer : pool)
        buffer = QByteArray(frameBytes, '\0');
    const auto freeBuffer = [&pool]() -> QByteArray& {
        for (QByteArray& buffer : pool) {
            if (buffer.isDetached())
                return buffer;
        }
        pool.emplace_back(pool.front().size(), '\0'); // every buffer still held: one more, as a deeper queue would
        return pool.back();
    };
    const auto start = bench::Clock::now();
    const qint64 base = 1000000000;
    const int total = c.fps * seconds;
    qint64 droppedAtFirstSecond = 0;
    qint64 delivered = 0;
    for (int index = 0; index < total; ++index) {
        if (index == c.fps)
            droppedAtFirstSecond = pipeline->droppedFrames();
        std::this_thread::sleep_until(start + std::chrono::nanoseconds(qint64(index) * 1000000000 / c.fps));
        MirrorVideoFrame frame;
        frame.width = c.width;
        frame.height = c.height;
        frame.stride = c.width;
        QByteArray& buffer = freeBuffer();
        if (!file.seek((index % count) * frameBytes) || file.read(buffer.data(), frameBytes) != frameBytes)
            break;
        frame.planes = buffer;
        frame.time = base + qint64(index) * 1000000000 / c.fps;
        pipeline->enqueueSample(frame);
        ++delivered;
    }
    pipeline->queue().sync([] {});
    EncodeResult result;
    result.warmUp = warmUp;
    result.delivered = delivered;
    result.dropped = pipeline->droppedFrames();
    result.droppedFirstSecond = droppedAtFirstSecond;
    pipeline->cancel();
    result.perFrame = percentiles(encoded->times);
    result.frames = qint64(encoded->times.size());
    result.output = encoded->output;
    result.firstSecondBytes = encoded->firstSecondBytes;
    return result;
}

// Per-frame encode times of plain ffmpeg (-benchmark_all's "encode_video" lines, in ms), fed
// the same frames at the same pace as the pipeline (one every 1/fps s, -re).
Percentiles plainFFmpeg(const Case& c, const QString& raw, int seconds, const QString& preset, int gop,
                        qint64 rate)
{
    QString errors;
    run({u"-hide_banner"_s, u"-nostdin"_s, u"-benchmark_all"_s, u"-re"_s, u"-stream_loop"_s, u"-1"_s, u"-f"_s,
         u"rawvideo"_s, u"-pix_fmt"_s, u"nv12"_s, u"-s"_s, u"%1x%2"_s.arg(c.width).arg(c.height), u"-r"_s,
         QString::number(c.fps), u"-i"_s, raw, u"-c:v"_s,
         u"libx264"_s, u"-preset"_s, preset, u"-tune"_s, u"zerolatency"_s, u"-profile:v"_s, u"high"_s, u"-g"_s,
         QString::number(gop), u"-keyint_min"_s, QString::number(gop), u"-sc_threshold"_s, u"0"_s, u"-bf"_s, u"0"_s,
         u"-b:v"_s, QString::number(rate), u"-maxrate"_s, QString::number(rate), u"-bufsize"_s, QString::number(rate),
         u"-frames:v"_s, QString::number(c.fps * seconds), u"-f"_s, u"mp4"_s, u"-movflags"_s,
         u"empty_moov+default_base_moof+frag_keyframe"_s, u"-y"_s, u"/dev/null"_s},
        &errors);
    // A frame gives a run of "encode_video" lines: the send and the packet's receipt, then the
    // packet's muxing and the receive that finds nothing more. Their sum is the frame's encode
    // and mux time, as the pipeline's figure is.
    std::vector<double> times;
    static const QRegularExpression line(u"bench:.*?(\\d+) real (\\S+)"_s);
    std::optional<double> frame;
    for (const QString& text : errors.split(QRegularExpression(u"[\r\n]"_s))) {
        const auto match = line.match(text);
        if (!match.hasMatch())
            continue;
        if (match.captured(2) == u"encode_video"_s) {
            frame = frame.value_or(0) + match.captured(1).toDouble() / 1000.0;
        } else if (frame) {
            times.push_back(*frame);
            frame.reset();
        }
    }
    if (frame)
        times.push_back(*frame);
    return percentiles(times);
}

// PSNR and SSIM of an encode's first pictures against the source frames they were made from.
// Every source frame carries its number as the clock code (tests/support/ClockCode.h) in its top
// row, read back from each decoded picture, so drops and repeats cannot shift the comparison.
QString quality(const Case& c, const QByteArray& frames, const EncodeResult& encode, const QString& folder)
{
    const qint64 frameBytes = qint64(c.width) * c.height * 3 / 2;
    const QString encoded = folder + u"/encoded.mp4"_s;
    const QString reference = folder + u"/reference.nv12"_s;
    QFile encodedFile(encoded), referenceFile(reference);
    if (!encodedFile.open(QIODevice::WriteOnly) || !referenceFile.open(QIODevice::WriteOnly))
        return u"no room for the comparison"_s;
    encodedFile.write(encode.output);
    encodedFile.close();
    const int rowBytes = test::clockcode::bits * test::clockcode::blockSize;
    const QByteArray rows = run({u"-hide_banner"_s, u"-nostdin"_s, u"-v"_s, u"error"_s, u"-i"_s, encoded, u"-vf"_s,
                                 u"crop=%1:%2:0:0,format=gray"_s.arg(rowBytes).arg(test::clockcode::blockSize),
                                 u"-fps_mode"_s, u"passthrough"_s, u"-f"_s, u"rawvideo"_s, u"pipe:1"_s});
    const qsizetype rowFrame = qsizetype(rowBytes) * test::clockcode::blockSize;
    int compared = 0;
    for (qsizetype at = 0; at + rowFrame <= rows.size() && compared < std::min(c.fps, 30); at += rowFrame) {
        const auto source = test::clockcode::readLuma(reinterpret_cast<const uchar*>(rows.constData() + at), rowBytes);
        if (!source || *source >= quint32(frames.size() / frameBytes))
            return u"unreadable picture number"_s;
        referenceFile.write(frames.constData() + qint64(*source) * frameBytes, frameBytes);
        ++compared;
    }
    referenceFile.close();
    if (compared < 1)
        return u"too few pictures"_s;
    // The decoded pictures as raw frames, then raw against raw: nothing in the comparison
    // depends on timestamps.
    const QString decoded = folder + u"/decoded.nv12"_s;
    run({u"-hide_banner"_s, u"-nostdin"_s, u"-v"_s, u"error"_s, u"-i"_s, encoded, u"-frames:v"_s,
         QString::number(compared), u"-fps_mode"_s, u"passthrough"_s, u"-pix_fmt"_s, u"nv12"_s, u"-f"_s,
         u"rawvideo"_s, u"-y"_s, decoded});
    const QString size = u"%1x%2"_s.arg(c.width).arg(c.height);
    QString errors;
    run({u"-hide_banner"_s, u"-nostdin"_s, u"-f"_s, u"rawvideo"_s, u"-pix_fmt"_s, u"nv12"_s, u"-s"_s, size, u"-i"_s,
         decoded, u"-f"_s, u"rawvideo"_s, u"-pix_fmt"_s, u"nv12"_s, u"-s"_s, size, u"-i"_s, reference, u"-lavfi"_s,
         u"[0:v]format=yuv420p,split[a][c];[1:v]format=yuv420p,split[b][d];[a][b]ssim;[c][d]psnr"_s, u"-f"_s,
         u"null"_s, u"-"_s},
        &errors);
    QFile::remove(decoded);
    QFile::remove(encoded);
    QFile::remove(reference);
    static const QRegularExpression ssim(u"SSIM .*All:([0-9.]+)"_s);
    static const QRegularExpression psnr(u"PSNR .*average:([0-9.inf]+)"_s);
    const auto s = ssim.match(errors);
    const auto p = psnr.match(errors);
    return u"PSNR %1 dB, SSIM %2 (%3 pictures)"_s.arg(p.hasMatch() ? p.captured(1) : u"?"_s,
                                                      s.hasMatch() ? s.captured(1) : u"?"_s)
        .arg(compared);
}

// Each core's idle time so far (/proc/stat, in clock ticks).
std::vector<qint64> idleTicks()
{
    std::vector<qint64> result;
    QFile stat(u"/proc/stat"_s);
    if (!stat.open(QIODevice::ReadOnly))
        return result;
    for (const QByteArray& line : stat.readAll().split('\n')) {
        if (!line.startsWith("cpu") || line.startsWith("cpu "))
            continue;
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 5)
            result.push_back(fields[4].toLongLong() + fields[5].toLongLong()); // idle + iowait
    }
    return result;
}

// The two cores this process may run on that were idlest over the last second: under a cpuset
// (the bench cores kept free of other work) they are that set's own; on a machine shared with
// other work the figures are steadier on the idlest two than on two fixed cores.
std::optional<std::pair<int, int>> idlestAllowedCores()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return std::nullopt;
    const std::vector<qint64> before = idleTicks();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::vector<qint64> after = idleTicks();
    std::vector<std::pair<qint64, int>> idle;
    for (size_t core = 0; core < std::min(before.size(), after.size()); ++core) {
        if (core < CPU_SETSIZE && CPU_ISSET(int(core), &allowed))
            idle.emplace_back(after[core] - before[core], int(core));
    }
    std::sort(idle.rbegin(), idle.rend());
    if (idle.size() < 2)
        return std::nullopt;
    return std::pair {idle[0].second, idle[1].second};
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    QStringList only; // cases named after the seconds, or all
    for (int index = 2; index < argc; ++index)
        only.append(QString::fromUtf8(argv[index]));
    const auto cores = idlestAllowedCores();
    if (!cores) {
        std::printf("mirror encoder: fewer than two cores allowed to this process; nothing measured\n");
        return 0;
    }
    const auto [first, second] = *cores;
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    CPU_SET(first, &pinned);
    CPU_SET(second, &pinned);
    sched_setaffinity(0, sizeof pinned, &pinned); // children (ffmpeg) inherit the two cores
    std::printf("mirror encoder on 2 cores (%d and %d, the idlest allowed over a second), %d s per case, frames "
                "from testsrc2 in NV12\n",
                first, second, seconds);
    std::printf("%-8s %-10s %4s | %-26s | %-26s | %-9s | %-26s | %-7s | %-17s | %s\n", "case", "preset", "L",
                "pipeline p50/p95/p99 ms", "plain ffmpeg p50/p95/p99 ms", "p95 ratio",
                "dropped/delivered (1st s)", "repeats", "warm-up, 1st s Mb", "quality (L-frame GOP vs 1 s GOP)");
    const Case cases[] = {
        {"720p30", MirrorQuality::hd, 1280, 720, 30},
        {"1080p30", MirrorQuality::fullHD, 1920, 1080, 30},
        {"1080p60", MirrorQuality::fullHD, 1920, 1080, 60},
        {"4K30", MirrorQuality::ultraHD, 3840, 2160, 30},
    };
    QTemporaryDir folder;
    for (const Case& c : cases) {
        if (!only.isEmpty() && !only.contains(QString::fromUtf8(c.name)))
            continue;
        // One second of distinct frames, looped; at most 30 to bound memory at 4K.
        const int count = std::min(c.fps, 30);
        const QString raw = folder.filePath(u"%1.nv12"_s.arg(QString::fromUtf8(c.name)));
        run({u"-hide_banner"_s, u"-nostdin"_s, u"-v"_s, u"error"_s, u"-f"_s, u"lavfi"_s, u"-i"_s,
             u"testsrc2=size=%1x%2:rate=%3"_s.arg(c.width).arg(c.height).arg(c.fps), u"-frames:v"_s,
             QString::number(count), u"-pix_fmt"_s, u"nv12"_s, u"-f"_s, u"rawvideo"_s, u"-y"_s, raw});
        QFile file(raw);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        QByteArray frames = file.readAll();
        // Each frame's number in its top row, for the quality comparison; plain ffmpeg reads the
        // same marked frames.
        for (qsizetype at = 0; at + qint64(c.width) * c.height * 3 / 2 <= frames.size(); at += qint64(c.width) * c.height * 3 / 2)
            test::clockcode::paintLuma(reinterpret_cast<uchar*>(frames.data() + at), c.width,
                                 quint32(at / (qint64(c.width) * c.height * 3 / 2)));
        file.close();
        if (file.open(QIODevice::WriteOnly)) {
            file.write(frames);
            file.flush();
            ::fsync(file.handle()); // written back now, not while the encoders are timed
        }
        file.close();
        MirrorOptions options;
        options.quality = c.quality;
        options.fps = c.fps;
        const int segment = MirrorEncodingPipeline::segmentFrames(options);
        const QString preset = MirrorEncodingPipeline::preset(options);
        const EncodeResult ours = encode(c, raw, count, seconds, std::nullopt);
        const Percentiles plain =
            plainFFmpeg(c, raw, seconds, preset, segment, MirrorEncodingPipeline::bitRate(options));
        // The one-second group runs as long (at least two seconds), so whole groups are written.
        const EncodeResult long1s = encode(c, raw, count, std::max(2, seconds), c.fps);
        const QString dropped = u"%1/%2 (%3)"_s.arg(ours.dropped).arg(ours.delivered).arg(ours.droppedFirstSecond);
        std::printf("%-8s %-10s %4d | %7.2f %7.2f %7.2f    | %7.2f %7.2f %7.2f    | %7.2fx  | %-26s | %7lld | "
                    "%5.0f ms, %5.2f   | %s vs %s\n",
                    c.name, qPrintable(preset), segment, ours.perFrame.p50, ours.perFrame.p95, ours.perFrame.p99,
                    plain.p50, plain.p95, plain.p99, plain.p95 > 0 ? ours.perFrame.p95 / plain.p95 : 0.0,
                    qPrintable(dropped), (long long)(ours.frames - (ours.delivered - ours.dropped)), ours.warmUp,
                    double(ours.firstSecondBytes) * 8 / 1e6, qPrintable(quality(c, frames, ours, folder.path())),
                    qPrintable(quality(c, frames, long1s, folder.path())));
        std::fflush(stdout);
        QFile::remove(raw);
    }
    return 0;
}
