#pragma once

#include "Corvane/mirroring/MirrorUptime.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <optional>

namespace corvane::test {

// An uptime source the test moves by hand.
class ManualClock {
public:
    explicit ManualClock(double start = 1000) : m_now(std::make_shared<std::atomic<double>>(start)) {}
    UptimeSource source() const
    {
        return [now = m_now] { return now->load(); };
    }
    double now() const { return m_now->load(); }
    void advance(double seconds) { m_now->store(m_now->load() + seconds); }

private:
    std::shared_ptr<std::atomic<double>> m_now;
};

// Hand-made MPEG-TS packets (188 bytes, payload stuffed with 0xff).
namespace packets {
QByteArray plain(int pid, bool unitStart = false);
QByteArray pat();
QByteArray pmt();
// The first packet of a video key frame: unit start, an adaptation field of `adaptationLength`
// bytes with the random-access flag.
QByteArray keyFrameStart(int adaptationLength = 7, bool unitStart = true, bool randomAccess = true);
} // namespace packets

// A fragmented MP4 cut at its top-level boxes: the initialization segment (everything before
// the first "moof") and each fragment ("moof" with the boxes up to the next "moof").
struct FragmentedMP4 {
    QByteArray initialization;
    QList<QByteArray> fragments;
};
FragmentedMP4 splitFragmentedMP4(const QByteArray& file);

// Makes an H.264 (and AAC when `audio`) fragmented MP4 from lavfi sources with a key frame
// every `gop` frames and one fragment per key frame; the sound lasts `audioSeconds` when given
// (else as long as the pictures). Throws std::runtime_error on failure.
QByteArray makeFragmentedMP4(const QString& path, double seconds, int fps, int gop, bool audio = true,
                             std::optional<double> audioSeconds = std::nullopt);
// Turns a fragmented MP4 into MPEG-TS with the remuxer's own ffmpeg arguments.
QByteArray remuxToTransport(const QString& fragmentedPath, const QString& transportPath);

// The frames ffprobe finds in a file: one line "video,<key>" or "audio,<key>" each, in order.
QStringList probeFrames(const QString& path);
// ffmpeg decoding the whole file: its complaints ("" when it decoded cleanly).
QString decodeErrors(const QString& path);

} // namespace corvane::test
