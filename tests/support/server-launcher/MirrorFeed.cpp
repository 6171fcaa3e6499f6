#include "tests/support/server-launcher/MirrorFeed.h"

#include "Corvane/common/Error.h"
#include "Corvane/common/SigpipeBlock.h"
#include "Corvane/media-tools/MediaHelpers.h"
#include "Corvane/mirroring/MirrorBrowserStream.h"
#include "Corvane/mirroring/MirrorSession.h"
#include "Corvane/mirroring/MirrorTransportRemuxer.h"
#include "tests/support/ClockCode.h"

#include <QtEndian>

#include <chrono>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace corvane {

void FragmentCutter::feed(QByteArrayView bytes, const std::function<void(const QByteArray&)>& initialization,
                          const std::function<void(const QByteArray&)>& fragment)
{
    m_pending.append(bytes);
    while (m_pending.size() >= 8) {
        quint64 size = qFromBigEndian<quint32>(m_pending.constData());
        if (size == 1) {
            if (m_pending.size() < 16)
                return;
            size = qFromBigEndian<quint64>(m_pending.constData() + 8);
        }
        if (size < 8 || size > (1u << 30))
            throw std::runtime_error("malformed box in the encoder's output");
        if (quint64(m_pending.size()) < size)
            return;
        const QByteArray type = m_pending.mid(4, 4);
        if (type == "moof" && !m_initialized) {
            initialization(m_current);
            m_current.clear();
            m_initialized = true;
        }
        m_current.append(m_pending.constData(), qsizetype(size));
        m_pending.remove(0, qsizetype(size));
        if (type == "mdat" && m_initialized) {
            fragment(m_current);
            m_current.clear();
        }
    }
}

MirrorFeed::MirrorFeed(std::shared_ptr<MirrorSession> session, Options options, std::function<bool()> ready,
                       Report report)
    : m_session(std::move(session)), m_options(std::move(options)), m_ready(std::move(ready)), m_report(std::move(report))
{
    const MediaHelpers helpers;
    if (!m_session->browser()) {
        m_remuxer = MirrorTransportRemuxer::create(m_session, helpers.ffmpeg(),
                                                   [report = m_report](const QString& text) { report(u"mirror-failure "_qs + text); });
        m_remuxer->start();
    }
    const QString video = (m_options.source.isEmpty() ? u"testsrc2"_qs : m_options.source)
        + u"=size=%1:rate=%2"_qs.arg(m_options.size).arg(m_options.fps);
    QList<QByteArray> arguments {"-hide_banner", "-loglevel", "error"};
    if (m_options.clock)
        arguments << QList<QByteArray> {"-f", "rawvideo", "-pix_fmt", "gray", "-video_size", m_options.size.toUtf8(),
                                        "-framerate", QByteArray::number(m_options.fps), "-i", "pipe:0"};
    else
        arguments << QList<QByteArray> {"-nostdin", "-re", "-f", "lavfi", "-i", video.toUtf8()};
    arguments << QList<QByteArray> {"-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                                 "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt",
                                 "yuv420p", "-g", QByteArray::number(m_options.gop), "-keyint_min",
                                 QByteArray::number(m_options.gop), "-sc_threshold", "0", "-bf", "0", "-c:a", "aac",
                                 "-b:a", "128k", "-movflags", "frag_keyframe+empty_moov+default_base_moof", "-f", "mp4",
                                 "pipe:1"};
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error("no pipe for the encoder");
    int input[2] = {-1, -1};
    if (m_options.clock && ::pipe2(input, O_CLOEXEC) != 0)
        throw std::runtime_error("no pipe for the clock frames");
    m_encoder = ChildProcess::spawn(helpers.ffmpeg().toLocal8Bit(), arguments, input[0], ends[1]);
    ::close(ends[1]);
    if (input[0] >= 0)
        ::close(input[0]);
    m_clockInput = input[1];
    m_output = ends[0];
    m_thread = std::thread([this] { run(); });
    if (m_options.clock)
        m_clockThread = std::thread([this] { drawClock(); });
}

void MirrorFeed::drawClock()
{
    const int width = m_options.size.section(u'x', 0, 0).toInt();
    const int height = m_options.size.section(u'x', 1, 1).toInt();
    if (width < test::clockcode::bits * test::clockcode::blockSize || height < 2 * test::clockcode::blockSize)
        return;
    QByteArray frame(qsizetype(width) * height, char(96));
    const SigpipeBlock quiet; // an encoder that is gone makes the write fail, not the process end
    const auto interval = std::chrono::nanoseconds(1000000000LL / std::max(1, m_options.fps));
    auto next = std::chrono::steady_clock::now();
    for (qint64 index = 0; !m_stopping; ++index) {
        std::this_thread::sleep_until(next);
        // A feed that fell behind (the encoder not reading yet, a loaded machine) goes on from
        // now, as a screen does: it never draws the instants it missed afterwards, back to back,
        // which would give pictures drawn within the same millisecond the same clock code.
        const auto now = std::chrono::steady_clock::now();
        next += interval;
        if (next < now)
            next = now + interval;
        auto* luma = reinterpret_cast<uchar*>(frame.data());
        // A bar that moves a little every frame, so that every frame has something to encode.
        std::memset(luma + qsizetype(2 * test::clockcode::blockSize) * width, 96,
                    size_t(width) * (height - 2 * test::clockcode::blockSize));
        const int bar = int(index * 8 % width);
        for (int y = 2 * test::clockcode::blockSize; y < height; ++y)
            std::memset(luma + qsizetype(y) * width + bar, 200, size_t(std::min(32, width - bar)));
        test::clockcode::paintLuma(luma, width, test::clockcode::nowMilliseconds());
        for (qsizetype written = 0; written < frame.size();) {
            const ssize_t wrote = ::write(m_clockInput, frame.constData() + written, size_t(frame.size() - written));
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote <= 0)
                return; // the encoder is gone
            written += wrote;
        }
    }
}

MirrorFeed::~MirrorFeed()
{
    m_stopping = true;
    m_encoder.signal(SIGKILL);
    if (m_clockThread.joinable())
        m_clockThread.join();
    if (m_clockInput >= 0)
        ::close(m_clockInput);
    if (m_thread.joinable())
        m_thread.join();
    m_encoder.reap(std::chrono::seconds(5));
    ::close(m_output);
    if (m_remuxer)
        m_remuxer->stopOnce();
}

void MirrorFeed::run()
{
    const double fragmentSeconds = double(m_options.gop) / m_options.fps;
    const std::shared_ptr<MirrorBrowserStream> browser = m_session->browser();
    bool published = false;
    FragmentCutter cutter;
    auto store = [&](const QByteArray& segment, bool initialization) {
        bool stored = false;
        if (browser)
            stored = initialization ? browser->appendInitialization(segment) : browser->appendSegment(segment, fragmentSeconds);
        else
            stored = m_remuxer->submit(segment);
        if (!stored)
            m_report(u"mirror-refused "_qs + QString::number(segment.size()));
        if (!published && m_ready)
            published = m_ready();
    };
    char buffer[65536];
    try {
        for (;;) {
            const ssize_t got = ::read(m_output, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            cutter.feed(QByteArrayView(buffer, got), [&](const QByteArray& init) { store(init, true); },
                        [&](const QByteArray& fragment) { store(fragment, false); });
        }
    } catch (const std::exception& error) {
        m_report(u"mirror-feed-error "_qs + QString::fromUtf8(error.what()));
    }
}

} // namespace corvane
