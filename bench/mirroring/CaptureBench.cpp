// Prints what mirroring a real screen costs next to plain ffmpeg, in one run of the network rig:
// our broadcast (X11 capture, encoder, MPEG-TS remuxer, the server's live stream), then the
// anchor, the strongest plain pipeline: video-only `ffmpeg -f x11grab -framerate 30 ... -c:v
// libx264 -tune zerolatency -bf 0` at the same size, rate and settings serving MPEG-TS over
// HTTP, then the same with `-f pulse` sound as a second row; each read by the same receiver on
// the TV host (ffmpeg decoding the top row of the clock window). For 720p30, 1080p30 and 4K30:
// the delay from drawing to decoding (p50/p95), the CPU of each side and per frame, where our
// CPU goes (each thread of ours and the remuxer), the frames each plain run encoded while it
// was read (whether it kept 30 fps), ours against the anchor, and the memory each holds. Where
// our delay goes, per frame (matched by the clock code it shows): drawn to captured, the wait on
// the encoder queue, encode and mux, the wait for the fragment to be cut, the hand-over to the
// remuxer, the remuxer (until its MPEG-TS with that picture is in the session, read by a tap in
// this process), and from the session through the server's socket to the receiver's decoder.
// The case portal1080p30 does the same for the Wayland backend: a mocked desktop portal grants
// a 1920 x 1080 node of a private PipeWire drawing the clock code at 30 Hz, and the anchor is a
// plain GStreamer pipeline reading the same node (pipewiresrc, x264enc at our settings,
// mpegtsmux served over TCP; Debian's ffmpeg has no PipeWire input). portal1080p30from60 has the
// node send 60 pictures a second, of which 30 are to be mirrored.
// Never fails on a number.
//
//   bench_mirror_capture [seconds per run] [case...] [--no-sound]
//   (cases: 720p30 1080p30 4K30 portal1080p30 portal1080p30from60; --no-sound: our broadcast without the system's
//   sound, as the anchor has none)
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/media-tools/MediaHelpers.h"
#include "Corvane/mirroring/MirrorCaptureBackend.h"
#include "Corvane/mirroring/MirrorEncodingPipeline.h"
#include "Corvane/mirroring/MirrorFragmentWriter.h"
#include "Corvane/mirroring/MirrorTransportRemuxer.h"
#include "Corvane/mirroring/MirrorScreenEndpoints.h"
#include "Corvane/mirroring/MirrorSession.h"
#include "Corvane/mirroring/MirrorSource.h"
#include "Corvane/mirroring/ScreenMirrorCapture.h"
#include "Corvane/mirroring/X11MirrorCapture.h"
#include "Corvane/mirroring/tests/MirrorPulseSink.h"
#include "Corvane/server/MediaServer.h"
#include "bench/BenchTiming.h"
#include "bench/mirroring/ForwardingWriter.h"
#include "tests/support/netrig/NetRig.h"
#include "tests/support/xvfb/ClockCode.h"
#include "tests/support/xvfb/XvfbSession.h"
#ifdef CORVANE_PIPEWIRE_SOURCE
#include "Corvane/mirroring/PortalMirrorCapture.h"
#include "tests/support/dbusmock/DBusMockBuses.h"
#include "tests/support/pipewire/PipeWireSession.h"
#include <QDBusMessage>
#include <QFileInfo>
#endif

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <atomic>
#include <unordered_map>

#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace corvane;
using namespace corvane::bench;
using namespace corvane::test;
using namespace std::chrono_literals;
using namespace Qt::Literals::StringLiterals;

namespace {

struct Case {
    QString name;
    MirrorQuality quality;
    QSize screen;
};

// CPU seconds (user + system) of a process.
double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(::sysconf(_SC_CLK_TCK));
}

// CPU seconds of each thread of this process, summed by thread name.
std::map<QString, double> threadCPU()
{
    std::map<QString, double> result;
    for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/self/task/") + task + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const qsizetype open = line.indexOf('(');
        const qsizetype close = line.lastIndexOf(')');
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (open < 0 || close < open || fields.size() < 13)
            continue;
        // Threads started from the main thread (libx264's among them) inherit its name.
        const QString name = QString::fromUtf8(line.mid(open + 1, close - open - 1));
        result[task.toLongLong() == ::getpid() ? u"main"_s : name == u"bench_mirror_ca"_s ? u"main's children"_s : name] +=
            double(fields[11].toLongLong() + fields[12].toLongLong()) / double(::sysconf(_SC_CLK_TCK));
    }
    return result;
}

// Resident memory of a process in MiB: all of it (VmRSS), or only its private anonymous
// memory (RssAnon), which leaves out the pages of shared libraries that this process maps too.
double residentMiB(qint64 pid, const QByteArray& field = "VmRSS:")
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}

// Children of this process whose command is ffmpeg (the remuxer).
std::vector<qint64> ffmpegChildren()
{
    std::vector<qint64> result;
    const QByteArray self = QByteArray::number(::getpid());
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1] == self && line.contains("(ffmpeg)"))
            result.push_back(entry.toLongLong());
    }
    return result;
}

// Per-frame times (clock-code milliseconds) at each stage boundary of our broadcast, filled by
// the probed capture, the probed writer and the session tap; all keyed back to the capture.
class StageProbe {
public:
    struct Frame {
        quint32 drawn = 0;
        quint32 captured = 0;
        std::optional<quint32> encodeStart, encodeEnd, cut, submitted, inSession, atTV;
    };

    void captured(qint64 frameTime, quint32 drawn, quint32 now)
    {
        std::lock_guard lock(m_mutex);
        m_frames.try_emplace(frameTime, Frame{drawn, now});
    }
    // A frame's first append begins (a repeat of a still screen keeps its first times), and ends.
    bool encoding(qint64 frameTime, qint64 pts, quint32 start)
    {
        std::lock_guard lock(m_mutex);
        const auto frame = m_frames.find(frameTime);
        if (frame == m_frames.end() || frame->second.encodeStart)
            return false;
        frame->second.encodeStart = start;
        m_byPTS.emplace(pts, frameTime);
        m_uncut.push_back(frameTime);
        if (!m_firstPTS)
            m_firstPTS = pts;
        return true;
    }
    void encoded(qint64 frameTime, quint32 end)
    {
        std::lock_guard lock(m_mutex);
        if (Frame& frame = m_frames[frameTime]; !frame.encodeEnd)
            frame.encodeEnd = end;
    }
    // A fragment was cut (inside the append of its last frame, whose packet it holds) and handed on.
    void fragmentCut(quint32 cut, quint32 submitted)
    {
        std::lock_guard lock(m_mutex);
        for (qint64 frameTime : std::exchange(m_uncut, {})) {
            Frame& frame = m_frames[frameTime];
            frame.cut = cut;
            frame.submitted = submitted;
            if (!frame.encodeEnd)
                frame.encodeEnd = cut;
        }
    }
    // A video PES with this PTS reached the session, or a socket on the TV host (the remuxer's
    // timestamps differ from the writer's by a constant: the first picture in is the first out,
    // and the session's tap reads from the start).
    void arrived(qint64 tsPTS, quint32 now, bool atTV)
    {
        std::lock_guard lock(m_mutex);
        if (!m_firstPTS || (atTV && !m_firstTSPTS))
            return;
        if (!m_firstTSPTS)
            m_firstTSPTS = tsPTS;
        // The remuxer's timestamps can be off by a tick of the fragment's time scale.
        const auto found = m_byPTS.lower_bound(tsPTS - *m_firstTSPTS + *m_firstPTS - 45);
        if (found == m_byPTS.end() || found->first > tsPTS - *m_firstTSPTS + *m_firstPTS + 45)
            return;
        std::optional<quint32>& stage = atTV ? m_frames[found->second].atTV : m_frames[found->second].inSession;
        if (!stage)
            stage = now;
    }
    // Prints median and p95 of each stage over the frames the receiver decoded after its warm-up.
    void print(const std::vector<std::pair<quint32, quint32>>& decoded)
    {
        std::lock_guard lock(m_mutex);
        std::unordered_map<quint32, const Frame*> byDrawn;
        for (const auto& [time, frame] : m_frames)
            byDrawn.try_emplace(frame.drawn, &frame);
        const char* names[] = {"drawn to captured", "encoder queue wait", "encode + mux", "wait for the fragment cut",
                               "hand-over to the remuxer", "remuxer to the session", "session to a socket on the TV host",
                               "TV socket to decoded (receiver)", "total"};
        constexpr int count = std::size(names);
        std::vector<double> stages[count];
        for (const auto& [drawn, at] : decoded) {
            const auto found = byDrawn.find(drawn);
            if (found == byDrawn.end())
                continue;
            const Frame& f = *found->second;
            if (!f.encodeStart || !f.encodeEnd || !f.cut || !f.inSession || !f.atTV)
                continue;
            const quint32 points[] = {f.drawn, f.captured, *f.encodeStart, *f.encodeEnd, *f.cut, *f.submitted, *f.inSession, *f.atTV, at};
            for (int i = 0; i + 1 < count; ++i)
                stages[i].push_back(double(qint32(points[i + 1] - points[i])));
            stages[count - 1].push_back(double(qint32(at - f.drawn)));
        }
        std::printf("  ours   where the delay goes (%zu of %zu decoded pictures matched):\n", stages[0].size(), decoded.size());
        if (stages[0].empty())
            return;
        for (int i = 0; i < count; ++i) {
            const Summary s = summarize(stages[i]);
            std::printf("           %-40s p50 %6.1f ms  p95 %6.1f ms  mean %6.1f ms\n", names[i], s.median, s.p95, s.mean);
        }
    }

private:
    std::mutex m_mutex;
    std::unordered_map<qint64, Frame> m_frames; // by capture time
    std::map<qint64, qint64> m_byPTS; // writer timestamp to capture time
    std::vector<qint64> m_uncut;
    std::optional<qint64> m_firstPTS, m_firstTSPTS;
};

// The X11 backend with the clock read from each captured frame's luma: how old a picture is
// when the capture hands it to the encoder.
class ProbedBackend final : public MirrorCaptureBackend {
public:
    ProbedBackend(std::shared_ptr<MirrorCaptureBackend> inner, QPoint origin) : m_inner(std::move(inner)), m_origin(origin)
    {
    }
    // Where each captured frame's times go from now on (none: ages only).
    void setProbe(std::shared_ptr<StageProbe> probe)
    {
        std::lock_guard lock(m_mutex);
        m_probe = std::move(probe);
    }
    MirrorShareableContent content() override { return m_inner->content(); }
    std::optional<QSizeF> pixelSize(const MirrorSource& source) override { return m_inner->pixelSize(source); }
    bool sizeKnownOnOpen() const override { return m_inner->sizeKnownOnOpen(); }
    std::unique_ptr<MirrorCaptureStream> createStream(const MirrorSource& source,
                                                      const MirrorStreamConfiguration& configuration,
                                                      MirrorCaptureOutput output) override
    {
        auto frame = std::move(output.frame);
        output.frame = [this, frame, configuration](MirrorVideoFrame picture) {
            // Read at the capture's own scale only (a source sized on opening is: 0 until then).
            if (picture.hasImage() && (configuration.width == 0 || picture.width == configuration.width)) {
                const auto* luma = reinterpret_cast<const uchar*>(picture.planes.constData());
                const auto drawn =
                    clockcode::readLuma(luma + qsizetype(m_origin.y()) * picture.stride + m_origin.x(), picture.stride);
                const quint32 now = clockcode::nowMilliseconds();
                std::lock_guard lock(m_mutex);
                if (drawn && now - *drawn < 60000) {
                    m_ages.push_back(double(now - *drawn));
                    if (m_probe)
                        m_probe->captured(picture.time, *drawn, now);
                }
            }
            frame(std::move(picture));
        };
        return m_inner->createStream(source, configuration, std::move(output));
    }
    std::vector<double> takeAges()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_ages, {});
    }

private:
    const std::shared_ptr<MirrorCaptureBackend> m_inner;
    const QPoint m_origin;
    std::mutex m_mutex;
    std::vector<double> m_ages;
    std::shared_ptr<StageProbe> m_probe;
};


// The libav writer with the probe's times around each video append and each fragment's hand-over.
class ProbedWriter final : public ForwardingWriter {
public:
    ProbedWriter(std::unique_ptr<MirrorSampleWriter> inner, std::shared_ptr<StageProbe> probe)
        : ForwardingWriter(std::move(inner)), m_probe(std::move(probe))
    {
    }
    void setSegmentHandler(SegmentHandler handler) override
    {
        inner().setSegmentHandler([probe = m_probe, handler](const MirrorSegment& segment) {
            const quint32 cut = clockcode::nowMilliseconds();
            handler(segment);
            if (segment.type == MirrorSegment::Type::media)
                probe->fragmentCut(cut, clockcode::nowMilliseconds());
        });
    }
    bool appendVideo(const MirrorVideoFrame& frame, qint64 time) override
    {
        const bool first = m_probe->encoding(frame.time, time, clockcode::nowMilliseconds());
        const bool appended = inner().appendVideo(frame, time);
        if (first)
            m_probe->encoded(frame.time, clockcode::nowMilliseconds());
        return appended;
    }

private:
    const std::shared_ptr<StageProbe> m_probe;
};

// Tells the probe the PTS of each video PES that begins in `bytes` (whole MPEG-TS packets).
void videoPTSs(QByteArrayView bytes, StageProbe& probe, quint32 now, bool atTV)
{
    const auto* data = reinterpret_cast<const uchar*>(bytes.data());
    for (qsizetype at = 0; at + MirrorSession::packetSize <= bytes.size(); at += MirrorSession::packetSize) {
        const uchar* packet = data + at;
        const int pid = ((packet[1] & 0x1f) << 8) | packet[2];
        if (packet[0] != 0x47 || pid != MirrorSession::videoPID || !(packet[1] & 0x40))
            continue;
        int payload = 4;
        if (packet[3] & 0x20)
            payload += 1 + packet[4];
        const uchar* pes = packet + payload;
        if (payload + 14 > MirrorSession::packetSize || pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || !(pes[7] & 0x80))
            continue;
        const uchar* t = pes + 9;
        const qint64 pts = (qint64(t[0] >> 1 & 7) << 30) | (qint64(t[1]) << 22) | (qint64(t[2] >> 1) << 15)
            | (qint64(t[3]) << 7) | (t[4] >> 1);
        probe.arrived(pts, now, atTV);
    }
}

// Reads the session from its start as a VLC reader would and tells the probe when each video
// PES arrived there.
void tapSession(const std::shared_ptr<MirrorSession>& session, const std::shared_ptr<StageProbe>& probe,
                const std::atomic<bool>& stop)
{
    qint64 offset = 0;
    while (!stop) {
        const MirrorSession::ReadResult result = session->read(offset, 0.2);
        if (result.kind == MirrorSession::ReadResult::Kind::timedOut)
            continue;
        if (result.kind != MirrorSession::ReadResult::Kind::data)
            return;
        offset = result.next;
        videoPTSs(result.bytes, *probe, clockcode::nowMilliseconds(), false);
    }
}

// Reads the broadcast over HTTP like the receiver (call it on a thread in the TV host) and tells
// the probe when each video PES arrived in this socket.
void tapSocket(const QUrl& url, const std::shared_ptr<StageProbe>& probe, const std::atomic<bool>& stop)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(url.port()));
    ::inet_pton(AF_INET, url.host().toLatin1().constData(), &address.sin_addr);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::printf("  the TV host's tap could not connect\n");
        if (fd >= 0)
            ::close(fd);
        return;
    }
    const QByteArray request = "GET " + url.path(QUrl::FullyEncoded).toLatin1() + " HTTP/1.1\r\nHost: " + url.host().toLatin1()
        + "\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size())
        std::printf("  the TV host's tap could not ask\n");
    QByteArray pending;
    bool body = false;
    char buffer[65536];
    while (!stop) {
        pollfd watched {fd, POLLIN, 0};
        if (::poll(&watched, 1, 200) <= 0)
            continue;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        const quint32 now = clockcode::nowMilliseconds();
        pending.append(buffer, got);
        if (!body) {
            const qsizetype end = pending.indexOf("\r\n\r\n");
            if (end < 0)
                continue;
            pending.remove(0, end + 4);
            body = true;
        }
        const qsizetype whole = pending.size() - pending.size() % MirrorSession::packetSize;
        videoPTSs(QByteArrayView(pending).first(whole), *probe, now, true);
        pending.remove(0, whole);
    }
    ::close(fd);
}

void waitFor(QCoro::Task<void> step)
{
    auto catching = [](QCoro::Task<void> inner) -> QCoro::Task<void> {
        try {
            co_await std::move(inner);
        } catch (const std::exception& error) {
            std::printf("  step failed: %s\n", error.what());
        }
    };
    QCoro::waitFor(catching(std::move(step)));
}

// The receiver on the TV host: ffmpeg decodes the stream and writes the code row as grey
// bytes; each picture's delay is now minus the time it shows. Every decoded picture comes out
// once (no frame-rate conversion, which would repeat pictures over gaps) and at once (a flush
// a picture: the row is 8 KiB, a quarter of ffmpeg's output buffer).
struct Reading {
    std::vector<double> delays;
    std::vector<std::pair<quint32, quint32>> decoded; // the time each picture shows, and when it was decoded
    int unreadable = 0;
};

Reading receive(const NetRig& rig, const QString& url, QPoint origin, int seconds)
{
    const int rowBytes = clockwindow::bits * clockwindow::blockSize;
    const int frameBytes = rowBytes * clockwindow::blockSize;
    std::unique_ptr<QProcess> receiver = rig.start(
        NetHost::tv, MediaHelpers().ffmpeg(),
        {"-hide_banner", "-loglevel", "error", "-nostdin", "-fflags", "nobuffer", "-flags", "low_delay", "-probesize",
         "65536", "-analyzeduration", "0", "-i", url, "-an", "-vf",
         QStringLiteral("crop=%1:%2:%3:%4,format=gray").arg(rowBytes).arg(clockwindow::blockSize).arg(origin.x()).arg(origin.y()),
         "-fps_mode", "passthrough", "-f", "rawvideo", "-flush_packets", "1", "-t", QString::number(seconds + 3), "pipe:1"});
    Reading reading;
    QByteArray pending;
    const auto end = Clock::now() + std::chrono::seconds(seconds + 30);
    const auto warm = Clock::now() + 3s; // the first pictures carry the join's start-up
    while (Clock::now() < end && receiver->state() != QProcess::NotRunning) {
        receiver->waitForReadyRead(200);
        pending += receiver->readAllStandardOutput();
        const quint32 now = clockwindow::nowMilliseconds();
        while (pending.size() >= frameBytes) {
            const QImage row(reinterpret_cast<const uchar*>(pending.constData()), rowBytes, clockwindow::blockSize,
                             rowBytes, QImage::Format_Grayscale8);
            const auto drawn = clockwindow::read(row);
            pending.remove(0, frameBytes);
            if (Clock::now() < warm)
                continue;
            if (!drawn || now - *drawn > 60000)
                ++reading.unreadable;
            else {
                reading.delays.push_back(double(now - *drawn));
                reading.decoded.emplace_back(*drawn, now);
            }
        }
    }
    receiver->kill();
    receiver->waitForFinished(5000);
    return reading;
}

void printReading(const char* who, const Reading& reading, double cpu, int seconds)
{
    if (reading.delays.empty()) {
        std::printf("  %-6s no readable pictures (%d unreadable)\n", who, reading.unreadable);
        return;
    }
    const Summary delay = summarize(reading.delays);
    std::printf("  %-6s delay p50 %6.1f ms  p95 %6.1f ms  (%zu pictures, %d unreadable)  CPU %5.2f cores%s\n", who,
                delay.median, delay.p95, reading.delays.size(), reading.unreadable, cpu,
                reading.delays.size() > size_t(seconds) * 45 ? "  INVALID: more pictures than were sent" : "");
}

// ffmpeg's progress: frames encoded and its own rate (frames over the time since it began
// encoding, which with -listen is when the receiver connected; printed to the nearest whole
// frame a second).
struct Progress {
    int frames = 0;
    double fps = 0;
};

// The last progress line of ffmpeg's output, or nothing.
std::optional<Progress> lastProgress(const QByteArray& output)
{
    static const QRegularExpression line(u"frame=\\s*(\\d+)\\s+fps=\\s*([0-9.]+)"_s);
    const QStringList lines = QString::fromUtf8(output).split(u'\r').filter(u"frame="_s);
    for (qsizetype i = lines.size() - 1; i >= 0; --i)
        if (const auto match = line.match(lines[i]); match.hasMatch())
            return Progress{match.captured(1).toInt(), match.captured(2).toDouble()};
    return std::nullopt;
}

// The newest progress line ffmpeg has written so far (it writes one about every half second).
std::optional<Progress> progressNow(QProcess& process)
{
    QByteArray output;
    const auto until = Clock::now() + 2s;
    std::optional<Progress> progress;
    while (!progress && Clock::now() < until) {
        process.waitForReadyRead(500);
        output += process.readAllStandardError();
        progress = lastProgress(output);
    }
    return progress;
}

struct Figures {
    double p95 = 0;
    double cpuPerFrame = 0; // ms
};

// Plain ffmpeg at our settings, serving MPEG-TS over HTTP from the server host: video only
// (the anchor), or with the sound of the PulseAudio server too. Prints its row and returns its
// delay p95 and CPU per frame encoded while it was read.
std::optional<Figures> runPlain(const NetRig& rig, const XvfbSession& xvfb, const Case& c, const MirrorOptions& options,
                                const QString& url, QPoint origin, int seconds, bool withSound)
{
    const char* who = withSound ? "+sound" : "anchor";
    const int gop = MirrorEncodingPipeline::segmentFrames(options);
    const QString rate = QString::number(MirrorEncodingPipeline::bitRate(options));
    QStringList arguments{"-hide_banner", "-loglevel", "error", "-stats", "-nostdin", "-thread_queue_size", "64", "-f",
                          "x11grab", "-framerate", "30", "-video_size",
                          QStringLiteral("%1x%2").arg(c.screen.width()).arg(c.screen.height()), "-draw_mouse", "1",
                          "-i", xvfb.display()};
    if (withSound)
        arguments << "-thread_queue_size" << "64" << "-f" << "pulse" << "-i" << "default";
    arguments << "-c:v" << "libx264" << "-preset" << MirrorEncodingPipeline::preset(options) << "-tune" << "zerolatency"
              << "-profile:v" << "high" << "-bf" << "0" << "-g" << QString::number(gop) << "-keyint_min"
              << QString::number(gop) << "-sc_threshold" << "0" << "-b:v" << rate << "-maxrate" << rate << "-bufsize"
              << rate << "-pix_fmt" << "yuv420p" << "-color_primaries" << "bt709" << "-color_trc" << "bt709"
              << "-colorspace" << "bt709";
    if (withSound)
        arguments << "-c:a" << "aac" << "-b:a" << "160k";
    else
        arguments << "-an";
    arguments << "-f" << "mpegts" << "-listen" << "1" << url;

    qputenv("DISPLAY", xvfb.display().toLocal8Bit());
    std::unique_ptr<QProcess> plain = rig.start(NetHost::server, MediaHelpers().ffmpeg(), arguments);
    qunsetenv("DISPLAY");
    plain->setReadChannel(QProcess::StandardError);
    std::this_thread::sleep_for(3s); // ffmpeg opens the screen (and the sound), then listens
    // `ip netns exec` runs ffmpeg in place of itself, so the pid is ffmpeg's.
    const qint64 pid = plain->processId();
    const double cpuBefore = cpuSeconds(pid);
    const auto started = Clock::now();
    const Reading reading = receive(rig, url, origin, seconds);
    const double wall = millisecondsSince(started) / 1000.0;
    const double cpu = cpuSeconds(pid) - cpuBefore;
    // With -listen ffmpeg encodes nothing before the receiver connects: its count so far is
    // what it encoded while it was read.
    const auto now = progressNow(*plain);
    const double memory = residentMiB(pid);
    const double memoryPrivate = residentMiB(pid, "RssAnon:");
    printReading(who, reading, cpu / wall, seconds);
    plain->kill();
    plain->waitForFinished(5000);
    const int encoded = now ? now->frames : 0;
    const double fps = now ? now->fps : 0;
    std::printf("  %-6s encoded %d frames while read, at %.0f fps%s; CPU %.1f ms a frame; memory %.0f MiB (%.0f MiB "
                "private)\n",
                who, encoded, fps, fps >= 29.5 ? " (kept 30 fps)" : " (DID NOT KEEP 30 fps)",
                encoded ? cpu * 1000 / encoded : 0.0, memory, memoryPrivate);
    if (reading.delays.empty() || !encoded)
        return std::nullopt;
    return Figures{summarize(reading.delays).p95, cpu * 1000 / encoded};
}

// Our broadcast of `display` through `backend`, read on the TV host: prints its rows and
// returns its delay p95 and CPU per frame.
std::optional<Figures> runOurs(const NetRig& rig, MediaServer& server, const std::shared_ptr<ProbedBackend>& backend,
                               const MirrorSource& display, const MirrorOptions& options, QPoint origin, int seconds)
{
    std::optional<Figures> ours;
    const double memoryBefore = residentMiB(::getpid());
    auto session = MirrorSession::create(QStringLiteral("Bench"), rig.tv().ipv4, false, false);
    auto probe = std::make_shared<StageProbe>();
    MirrorEncoderEnvironment environment;
    environment.writer = [probe](const MirrorWriterSettings& settings) -> std::unique_ptr<MirrorSampleWriter> {
        return std::make_unique<ProbedWriter>(std::make_unique<MirrorFragmentWriter>(settings), probe);
    };
    std::atomic<bool> tapStop = false;
    std::thread tap(tapSession, session, probe, std::cref(tapStop));
    backend->setProbe(probe);
    std::unique_ptr<ScreenMirrorCapture> capture;
    try {
        capture = ScreenMirrorCapture::create(display, options, session,
                                              [](const QString& text) { std::printf("  failure: %s\n", qPrintable(text)); },
                                              backend, std::move(environment));
    } catch (const std::exception& error) {
        std::printf("  ours: cannot capture: %s\n", error.what());
        backend->setProbe(nullptr);
        tapStop = true;
        tap.join();
        return std::nullopt;
    }
    waitFor(capture->lifecycle->start());
    std::optional<QUrl> url;
    const auto deadline = Clock::now() + 60s;
    while (!(url = server.publishLiveMirror(session)) && Clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    if (url) {
        std::vector<qint64> remuxers = ffmpegChildren();
        const double selfBefore = cpuSeconds(::getpid());
        double cpuBefore = selfBefore;
        for (qint64 pid : remuxers)
            cpuBefore += cpuSeconds(pid);
        const auto before = capture->stream()->statistics();
        const std::map<QString, double> threadsBefore = threadCPU();
        backend->takeAges();
        const auto started = Clock::now();
        std::atomic<bool> socketTapStop = false;
        auto socketTap = rig.startInside(NetHost::tv, [&] { tapSocket(*url, probe, socketTapStop); });
        const Reading reading = receive(rig, url->toString(), origin, seconds);
        socketTapStop = true;
        socketTap.get();
        const double wall = millisecondsSince(started) / 1000.0;
        const double selfAfter = cpuSeconds(::getpid());
        double cpuAfter = selfAfter;
        const double growth = residentMiB(::getpid()) - memoryBefore;
        double remuxerMemory = 0, remuxerPrivate = 0;
        for (qint64 pid : remuxers) {
            cpuAfter += cpuSeconds(pid);
            remuxerMemory += residentMiB(pid);
            remuxerPrivate += residentMiB(pid, "RssAnon:");
        }
        const auto after = capture->stream()->statistics();
        const std::map<QString, double> threadsAfter = threadCPU();
        printReading("ours", reading, (cpuAfter - cpuBefore) / wall, seconds);
        probe->print(reading.decoded);
        const qint64 pictures = after.pictures - before.pictures;
        const std::vector<double> ages = backend->takeAges();
        const Summary age = summarize(ages.empty() ? std::vector<double> {0} : ages);
        std::printf("  ours   capture %.2f ms a frame (%lld frames, %lld grabs dropped, %lld encoder drops); "
                    "picture age at capture p50 %.1f ms p95 %.1f ms; CPU %.1f ms a frame\n",
                    pictures ? double(after.captureNanoseconds - before.captureNanoseconds) / pictures / 1e6 : 0.0,
                    pictures, after.dropped - before.dropped, capture->pipeline()->droppedFrames(), age.median,
                    age.p95, pictures ? (cpuAfter - cpuBefore) * 1000 / pictures : 0.0);
        if (pictures && !reading.delays.empty())
            ours = Figures{summarize(reading.delays).p95, (cpuAfter - cpuBefore) * 1000 / pictures};
        // Where the CPU goes: each thread of ours by name, and the remuxer.
        if (pictures) {
            std::printf("  ours   CPU a frame by thread:");
            double others = selfAfter - selfBefore; // threads that ended meanwhile
            for (const auto& [name, spent] : threadsAfter) {
                const auto was = threadsBefore.find(name);
                const double used = spent - (was == threadsBefore.end() ? 0.0 : was->second);
                others -= used;
                if (used * 1000 / pictures >= 0.05)
                    std::printf(" %s %.2f ms;", qPrintable(name), used * 1000 / pictures);
            }
            std::printf(" ended threads %.2f ms; remuxer (ffmpeg) %.2f ms\n", others * 1000 / pictures,
                        ((cpuAfter - selfAfter) - (cpuBefore - selfBefore)) * 1000 / pictures);
        }
        std::printf("  ours   memory +%.0f MiB (process growth %.0f MiB, remuxer %.0f MiB private of %.0f MiB "
                    "resident)\n",
                    growth + remuxerPrivate, growth, remuxerPrivate, remuxerMemory);
    } else {
        std::printf("  ours: the broadcast never became ready\n");
    }
    waitFor(capture->lifecycle->stop());
    backend->setProbe(nullptr);
    tapStop = true;
    tap.join();
    server.removeLiveMirror();
    return ours;
}

#ifdef CORVANE_PIPEWIRE_SOURCE
// Plain GStreamer reading the PipeWire node at our settings, serving MPEG-TS over TCP from the
// server host; prints its row and returns its delay p95 and CPU per frame (at 30 frames a
// second: gst-launch reports no count).
std::optional<Figures> runPlainPipeWire(const NetRig& rig, const PipeWireSession& pipewire, quint32 node,
                                        const MirrorOptions& options, const QString& address, int port, int seconds)
{
    const QString runtime = QFileInfo(pipewire.socketPath()).path();
    const QByteArray keptRuntime = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit());
    qputenv("PIPEWIRE_RUNTIME_DIR", runtime.toLocal8Bit());
    const QString pipeline =
        QStringLiteral("pipewiresrc path=%1 always-copy=true ! videoconvert ! video/x-raw,format=I420 ! x264enc "
                       "tune=zerolatency speed-preset=%2 bitrate=%3 key-int-max=%4 bframes=0 ! "
                       "video/x-h264,profile=high ! h264parse ! mpegtsmux ! tcpserversink host=%5 port=%6")
            .arg(node)
            .arg(MirrorEncodingPipeline::preset(options))
            .arg(MirrorEncodingPipeline::bitRate(options) / 1000)
            .arg(MirrorEncodingPipeline::segmentFrames(options))
            .arg(address)
            .arg(port);
    std::unique_ptr<QProcess> plain =
        rig.start(NetHost::server, u"gst-launch-1.0"_s, QStringList {u"-q"_s} + pipeline.split(u' '));
    qunsetenv("PIPEWIRE_RUNTIME_DIR");
    if (keptRuntime.isNull())
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", keptRuntime);
    std::this_thread::sleep_for(3s); // the pipeline links to the node, then listens
    const qint64 pid = plain->processId();
    const double cpuBefore = cpuSeconds(pid);
    const auto started = Clock::now();
    const Reading reading = receive(rig, QStringLiteral("tcp://%1:%2").arg(address).arg(port), QPoint(), seconds);
    const double wall = millisecondsSince(started) / 1000.0;
    const double cpu = cpuSeconds(pid) - cpuBefore;
    const double memory = residentMiB(pid);
    const double memoryPrivate = residentMiB(pid, "RssAnon:");
    printReading("anchor", reading, cpu / wall, seconds);
    plain->kill();
    plain->waitForFinished(5000);
    std::printf("  anchor GStreamer; CPU %.1f ms a frame at 30 fps; memory %.0f MiB (%.0f MiB private)\n",
                cpu * 1000 / (wall * 30), memory, memoryPrivate);
    if (reading.delays.empty())
        return std::nullopt;
    return Figures {summarize(reading.delays).p95, cpu * 1000 / (wall * 30)};
}

// The Wayland backend at 1080p30 beside GStreamer reading the same PipeWire node, which sends
// `nodeRate` pictures a second.
void runPortalCase(const NetRig& rig, MediaServer& server, const QString& address, int seconds, int nodeRate, bool withSound)
{
    const QString name = nodeRate == 30 ? u"portal1080p30"_s : u"portal1080p30from%1"_s.arg(nodeRate);
    DBusMockBuses buses(DBusMockBuses::Portal::screenCast);
    if (!buses.failure().isEmpty()) {
        std::printf("%s: %s\n", qPrintable(name), qPrintable(buses.failure()));
        return;
    }
    PipeWireSession pipewire(buses.sessionAddress());
    const quint32 node = pipewire.failure().isEmpty()
        ? pipewire.startSource(QStringLiteral(CORVANE_PIPEWIRE_SOURCE), {u"1920"_s, u"1080"_s, QString::number(nodeRate), u"305070"_s})
        : 0;
    if (!node) {
        std::printf("%s: no PipeWire source (%s)\n", qPrintable(name), qPrintable(pipewire.failure()));
        return;
    }
    buses.callPortalMock(u"UseRemote"_s, {node, pipewire.socketPath()});
    buses.callPortalMock(u"AnswerEveryStart"_s, {0u});
    auto backend = std::make_shared<ProbedBackend>(std::make_shared<PortalMirrorCapture>(buses.session()), QPoint());
    MirrorSource display;
    display.id = u"display-0"_s;
    display.title = PortalMirrorCapture::screenTitle;
    MirrorOptions options;
    options.quality = MirrorQuality::fullHD;
    options.fps = 30;
    options.audio = withSound;
    std::printf("%s (PipeWire node %u, 1920x1080 at %d Hz, preset %s, %lld kb/s)\n", qPrintable(name), node, nodeRate,
                qPrintable(MirrorEncodingPipeline::preset(options)), MirrorEncodingPipeline::bitRate(options) / 1000);
    const std::optional<Figures> ours = runOurs(rig, server, backend, display, options, QPoint(), seconds);
    const std::optional<Figures> anchor = runPlainPipeWire(rig, pipewire, node, options, address, 18799, seconds);
    if (ours && anchor)
        std::printf("  ours against the anchor: p95 %+.1f ms, CPU a frame %.2fx\n", ours->p95 - anchor->p95,
                    ours->cpuPerFrame / anchor->cpuPerFrame);
}
#endif

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(3, QString::fromLocal8Bit(argv[1]).toInt()) : 10;
    std::set<QString> wanted;
    bool withSound = true;
    for (int i = 2; i < argc; ++i) {
        if (QString::fromLocal8Bit(argv[i]) == u"--no-sound"_s)
            withSound = false;
        else
            wanted.insert(QString::fromLocal8Bit(argv[i]));
    }
    if (const QString why = NetRig::unavailableReason(); !why.isEmpty()) {
        std::printf("bench_mirror_capture: no network rig (%s)\n", qPrintable(why));
        return 0;
    }
    const std::vector<Case> cases {{QStringLiteral("720p30"), MirrorQuality::hd, QSize(1280, 720)},
                                   {QStringLiteral("1080p30"), MirrorQuality::fullHD, QSize(1920, 1080)},
                                   {QStringLiteral("4K30"), MirrorQuality::ultraHD, QSize(3840, 2160)}};
    NetRig rig;
    PulseNullSink sound;
    if (!sound.start()) {
        std::printf("bench_mirror_capture: %s\n", qPrintable(sound.error()));
        return 0;
    }
    MediaLibrary library;
    std::unique_ptr<MediaServer> server;
    const QString address = rig.server().ipv4;
    rig.inside(NetHost::server, [&] {
        server = std::make_unique<MediaServer>(library, QStringLiteral("Corvane — Bench"),
                                               QStringLiteral("8e3a1f52-6c0d-4b7e-9d21-3f5a7c9e0b18"), false, false);
        server->start(address, 0);
    });
    server->setLiveScreenEndpoints(std::make_shared<MirrorScreenEndpoints>());

    std::printf("bench_mirror_capture: %d s a run; the clock window draws at 60 Hz; receiver: ffmpeg on the TV host\n",
                seconds);
    for (const Case& c : cases) {
        if (!wanted.empty() && !wanted.count(c.name))
            continue;
        XvfbSession::Options screen;
        screen.screen = c.screen;
        XvfbSession xvfb(screen);
        if (!xvfb.isUp()) {
            std::printf("%s: no X display: %s\n", qPrintable(c.name), qPrintable(xvfb.error()));
            continue;
        }
        xvfb.start(QStringLiteral(CORVANE_CLOCK_WINDOW),
                   {"--title", "Clock", "--size", "640x360", "--fps", "60"});
        const auto window = xvfb.waitForWindow(QStringLiteral("Clock$"));
        auto x11 = std::make_shared<X11MirrorCapture>(xvfb.display());
        const MirrorShareableContent content = x11->content();
        QPoint origin;
        for (const MirrorWindowFacts& facts : content.windows)
            if (window && facts.id == *window)
                origin = facts.geometry.topLeft();
        auto backend = std::make_shared<ProbedBackend>(x11, origin);
        const MirrorSource display = MirrorSource::list(content, ::getpid()).value(0);
        MirrorOptions options;
        options.quality = c.quality;
        options.fps = 30;
        options.audio = withSound;
        std::printf("%s (screen %dx%d, preset %s, %lld kb/s, clock at %d,%d)\n", qPrintable(c.name), c.screen.width(),
                    c.screen.height(), qPrintable(MirrorEncodingPipeline::preset(options)),
                    MirrorEncodingPipeline::bitRate(options) / 1000, origin.x(), origin.y());

        // Ours.
        const std::optional<Figures> ours = runOurs(rig, *server, backend, display, options, origin, seconds);

        // The anchor, video only, then the same with sound.
        const int port = 18765 + 2 * int(&c - cases.data());
        const std::optional<Figures> anchor = runPlain(
            rig, xvfb, c, options, QStringLiteral("http://%1:%2/anchor.ts").arg(address).arg(port), origin, seconds, false);
        runPlain(rig, xvfb, c, options, QStringLiteral("http://%1:%2/plain.ts").arg(address).arg(port + 1), origin,
                 seconds, true);
        if (ours && anchor)
            std::printf("  ours against the anchor: p95 %+.1f ms (target at most +50 ms), CPU a frame %.2fx (target at "
                        "most 1.25x)\n",
                        ours->p95 - anchor->p95, ours->cpuPerFrame / anchor->cpuPerFrame);
    }
#ifdef CORVANE_PIPEWIRE_SOURCE
    if (wanted.empty() || wanted.count(u"portal1080p30"_s))
        runPortalCase(rig, *server, address, seconds, 30, withSound);
    if (wanted.empty() || wanted.count(u"portal1080p30from60"_s))
        runPortalCase(rig, *server, address, seconds, 60, withSound);
#endif
    rig.inside(NetHost::server, [&] { server.reset(); });
    return 0;
}
