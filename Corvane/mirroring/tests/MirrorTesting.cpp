/*
 * Builds the input that the mirror tests feed in and inspects the output they get back. The packet
 * makers write bare headers over stuffing, with no real tables or video inside. For real media,
 * ffmpeg makes a fragmented MP4, which is either cut into pieces to submit one by one or remuxed
 * whole into a transport stream; ffprobe and ffmpeg then tell what a file contains. The functions
 * that make files wait for the tool and throw when it fails.
 */
#include "Corvane/mirroring/tests/MirrorTesting.h"

#include "Corvane/mirroring/MirrorTransportArguments.h"
#include "tests/support/MediaFixtures.h"

#include <QFile>
#include <QProcess>
#include <QtEndian>

#include <stdexcept>

namespace corvane::test {

using namespace Qt::Literals::StringLiterals;

namespace packets {

// The 13-bit PID is split: its upper 5 bits share byte 1 with the unit start flag 0x40, and the
// lower 8 fill byte 2. PID 0x1000 with unit start gives 0x50 0x00. The continuity counter in byte
// 3 stays 0.
QByteArray plain(int pid, bool unitStart)
{
    QByteArray packet(188, char(0xff));
    packet[0] = 0x47;
    packet[1] = char((unitStart ? 0x40 : 0) | ((pid >> 8) & 0x1f));
    packet[2] = char(pid & 0xff);
    packet[3] = 0x10; // payload only
    return packet;
}

QByteArray pat()
{
    // PID 0 is what makes this a PAT. The body is stuffing, so nothing in it names the PID 0x1000
    // that pmt() uses.
    return plain(0, true);
}

QByteArray pmt()
{
    return plain(0x1000, true);
}

// The length byte does not count itself: 7 covers bytes 5 to 11, and the payload begins at 12. A
// length that makes no sense is written as given, which the join point tests use with 0 and 184.
QByteArray keyFrameStart(int adaptationLength, bool unitStart, bool randomAccess)
{
    QByteArray packet = plain(0x100, unitStart);
    packet[3] = 0x30; // adaptation field and payload
    packet[4] = char(adaptationLength);
    packet[5] = char(randomAccess ? 0x40 : 0);
    return packet;
}

} // namespace packets

// Walks the top-level boxes by size, and a moof closes the piece before it. With a moof at 800 and
// the next at 5000, initialization is the first 800 bytes and the first fragment is bytes 800 to
// 4999. Without a moof, both results stay empty.
FragmentedMP4 splitFragmentedMP4(const QByteArray& file)
{
    FragmentedMP4 result;
    qsizetype position = 0;
    qsizetype fragmentStart = -1;
    while (position + 8 <= file.size()) {
        quint64 size = qFromBigEndian<quint32>(file.constData() + position);
        const QByteArray type = file.mid(position + 4, 4);
        // A 32-bit size of 1 means that the real size follows the type as 64 bits. A size of 0,
        // which in MP4 means a box reaching to the end of the file, is below 8 and throws.
        if (size == 1)
            size = qFromBigEndian<quint64>(file.constData() + position + 8);
        if (size < 8 || position + qsizetype(size) > file.size())
            throw std::runtime_error("malformed MP4 box");
        if (type == "moof") {
            if (fragmentStart < 0)
                result.initialization = file.first(position);
            else
                result.fragments.append(file.mid(fragmentStart, position - fragmentStart));
            fragmentStart = position;
        }
        position += qsizetype(size);
    }
    // The last fragment has no moof after it to close it, so it is added here, along with any
    // boxes that trail it.
    if (fragmentStart >= 0)
        result.fragments.append(file.mid(fragmentStart, position - fragmentStart));
    return result;
}

QByteArray makeFragmentedMP4(const QString& path, double seconds, int fps, int gop, bool audio,
                             std::optional<double> audioSeconds)
{
    QStringList arguments {u"-hide_banner"_s, u"-loglevel"_s, u"error"_s, u"-nostdin"_s, u"-y"_s,
                           u"-f"_s, u"lavfi"_s, u"-i"_s,
                           u"testsrc2=size=320x180:rate=%1:duration=%2"_s.arg(fps).arg(seconds)};
    if (audio)
        arguments << u"-f"_s << u"lavfi"_s << u"-i"_s << u"sine=frequency=440:sample_rate=48000:duration=%1"_s.arg(audioSeconds.value_or(seconds));
    // Equal -g and -keyint_min with scene cuts off put the key frames at fixed distances, so
    // groups can be counted ahead: 50 frames with a gop of 8 make 7.
    arguments << u"-c:v"_s << u"libx264"_s << u"-preset"_s << u"ultrafast"_s << u"-tune"_s << u"zerolatency"_s
              << u"-pix_fmt"_s << u"yuv420p"_s << u"-g"_s << QString::number(gop) << u"-keyint_min"_s
              << QString::number(gop) << u"-sc_threshold"_s << u"0"_s << u"-bf"_s << u"0"_s;
    if (audio)
        arguments << u"-c:a"_s << u"aac"_s << u"-b:a"_s << u"128k"_s;
    // empty_moov keeps the samples out of the header, so the header can be submitted on its own
    // before any fragment.
    arguments << u"-movflags"_s << u"frag_keyframe+empty_moov+default_base_moof"_s << u"-f"_s << u"mp4"_s << path;
    const ProcessResult made = runProcess(ffmpegPath(), arguments, 120000);
    if (made.exitCode != 0)
        throw std::runtime_error("ffmpeg could not make the fragmented MP4: " + made.standardError.toStdString());
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read the fragmented MP4");
    return file.readAll();
}

QByteArray remuxToTransport(const QString& fragmentedPath, const QString& transportPath)
{
    QProcess process;
    process.setProgram(ffmpegPath());
    process.setArguments(mirrorTransportArguments());
    // Input and output are files here, so nothing has to pump pipes while ffmpeg runs. Standard
    // error stays with QProcess for the message below.
    process.setStandardInputFile(fragmentedPath);
    process.setStandardOutputFile(transportPath);
    process.start();
    // The order matters: exitCode means something only after the process has started and finished.
    if (!process.waitForStarted(10000) || !process.waitForFinished(120000) || process.exitCode() != 0)
        throw std::runtime_error("ffmpeg could not remux: " + process.readAllStandardError().toStdString());
    QFile file(transportPath);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read the transport stream");
    return file.readAll();
}

QStringList probeFrames(const QString& path)
{
    // csv=p=0 leaves out the section name, so a line starts with the media type.
    const ProcessResult probe = runProcess(ffprobePath(), {u"-v"_s, u"error"_s, u"-show_entries"_s,
                                                           u"frame=media_type,key_frame"_s, u"-of"_s, u"csv=p=0"_s, path});
    QStringList frames;
    for (const QByteArray& line : probe.standardOutput.split('\n')) {
        // "video,1," (ffprobe may add empty fields and blank lines)
        const QList<QByteArray> fields = line.trimmed().split(',');
        if (fields.size() >= 2 && !fields[0].isEmpty())
            frames.append(QString::fromUtf8(fields[0] + ',' + fields[1]));
    }
    return frames;
}

QString decodeErrors(const QString& path)
{
    const ProcessResult decoded = runProcess(ffmpegPath(), {u"-hide_banner"_s, u"-nostdin"_s, u"-v"_s, u"error"_s,
                                                            u"-i"_s, path, u"-f"_s, u"null"_s, u"-"_s});
    // A failure without any message still gives a text, because callers take an empty answer as a
    // clean decode.
    if (decoded.exitCode != 0 && decoded.standardError.isEmpty())
        return u"ffmpeg failed"_s;
    return QString::fromUtf8(decoded.standardError).trimmed();
}

} // namespace corvane::test
