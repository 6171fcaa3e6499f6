#include "tests/support/MediaFixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <memory>
#include <stdexcept>
#include <sys/prctl.h>

namespace corvane::test {
namespace {

QStringList lavfiVideo(const MediaFixtureOptions& o)
{
    return {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
            QStringLiteral("testsrc2=size=%1x%2:rate=25:duration=%3").arg(o.width).arg(o.height).arg(o.seconds)};
}

QStringList lavfiAudio(const MediaFixtureOptions& o)
{
    return {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
            QStringLiteral("sine=frequency=440:sample_rate=48000:duration=%1").arg(o.seconds)};
}

const QStringList h264Aac = {
    QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-preset"), QStringLiteral("ultrafast"),
    QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), QStringLiteral("-g"), QStringLiteral("25"),
    QStringLiteral("-c:a"), QStringLiteral("aac"), QStringLiteral("-b:a"), QStringLiteral("64k")};

QStringList argumentsFor(MediaFixture kind, const MediaFixtureOptions& o, const QString& out)
{
    QStringList a = {QStringLiteral("-nostdin"), QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                     QStringLiteral("error"), QStringLiteral("-y")};
    auto video = [&](const QStringList& extra) { a << lavfiVideo(o) << lavfiAudio(o) << h264Aac << extra << out; };
    switch (kind) {
    case MediaFixture::mp4IndexAtEnd:
        video({QStringLiteral("-f"), QStringLiteral("mp4")});
        break;
    case MediaFixture::mp4IndexAtFront:
        video({QStringLiteral("-movflags"), QStringLiteral("+faststart"), QStringLiteral("-f"), QStringLiteral("mp4")});
        break;
    case MediaFixture::fragmentedMP4:
        video({QStringLiteral("-movflags"), QStringLiteral("frag_keyframe+empty_moov+default_base_moof"),
               QStringLiteral("-f"), QStringLiteral("mp4")});
        break;
    case MediaFixture::matroskaCuesAtEnd:
        video({QStringLiteral("-f"), QStringLiteral("matroska")});
        break;
    case MediaFixture::matroskaCuesInFront:
        video({QStringLiteral("-reserve_index_space"), QStringLiteral("65536"), QStringLiteral("-f"),
               QStringLiteral("matroska")});
        break;
    case MediaFixture::matroskaLive:
        video({QStringLiteral("-live"), QStringLiteral("1"), QStringLiteral("-f"), QStringLiteral("matroska")});
        break;
    case MediaFixture::mp3WithCover:
        a << lavfiAudio(o) << QStringLiteral("-f") << QStringLiteral("lavfi") << QStringLiteral("-i")
          << QStringLiteral("testsrc2=size=%1x%2:duration=0.04").arg(o.width).arg(o.height)
          << QStringLiteral("-map") << QStringLiteral("0:a") << QStringLiteral("-map") << QStringLiteral("1:v")
          << QStringLiteral("-frames:v") << QStringLiteral("1")
          << QStringLiteral("-c:a") << QStringLiteral("libmp3lame") << QStringLiteral("-c:v") << QStringLiteral("mjpeg")
          << QStringLiteral("-disposition:v") << QStringLiteral("attached_pic")
          << QStringLiteral("-id3v2_version") << QStringLiteral("3") << QStringLiteral("-f") << QStringLiteral("mp3")
          << out;
        break;
    case MediaFixture::jpegPoster:
    case MediaFixture::pngPoster:
        a << QStringLiteral("-f") << QStringLiteral("lavfi") << QStringLiteral("-i")
          << QStringLiteral("testsrc2=size=%1x%2").arg(o.width).arg(o.height) << QStringLiteral("-frames:v")
          << QStringLiteral("1") << QStringLiteral("-f") << QStringLiteral("image2")
          << QStringLiteral("-c:v") << (kind == MediaFixture::jpegPoster ? QStringLiteral("mjpeg") : QStringLiteral("png"))
          << out;
        break;
    }
    return a;
}

struct FixtureCache {
    QMutex mutex;
    std::unique_ptr<QTemporaryDir> folder;
    QHash<QString, QString> made;
};

FixtureCache& cache()
{
    static FixtureCache instance;
    return instance;
}

} // namespace

QString ffmpegPath() { return QStringLiteral(CORVANE_FFMPEG_PATH); }
QString ffprobePath() { return QStringLiteral(CORVANE_FFPROBE_PATH); }

ProcessResult runProcess(const QString& program, const QStringList& arguments, int timeoutMs,
    const std::optional<QProcessEnvironment>& environment)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    if (environment)
        process.setProcessEnvironment(*environment);
    dieWithTheTest(process);
    process.start();
    ProcessResult result;
    if (!process.waitForStarted(10000))
        return result;
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(2000);
        result.standardError = process.readAllStandardError();
        return result;
    }
    result.standardOutput = process.readAllStandardOutput();
    result.standardError = process.readAllStandardError();
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

void makeMediaFixture(MediaFixture kind, const QString& path, const MediaFixtureOptions& options)
{
    static const char* const extensions[] = {"mp4", "mp4", "mp4", "mkv", "mkv", "mkv", "mp3", "jpg", "png"};
    const QString key = QStringLiteral("%1-%2-%3x%4").arg(int(kind)).arg(options.seconds).arg(options.width).arg(options.height);

    QString source;
    {
        FixtureCache& c = cache();
        QMutexLocker lock(&c.mutex);
        if (!c.folder)
            c.folder = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/corvane-fixtures-XXXXXX"));
        source = c.made.value(key);
        if (source.isEmpty()) {
            const QString out = c.folder->filePath(key + u'.' + QLatin1String(extensions[int(kind)]));
            const ProcessResult result = runProcess(ffmpegPath(), argumentsFor(kind, options, out), 120000);
            if (result.exitCode != 0)
                throw std::runtime_error("ffmpeg could not make a fixture: " + result.standardError.toStdString());
            c.made.insert(key, out);
            source = out;
        }
    }
    QDir().mkpath(QFileInfo(path).path());
    QFile::remove(path);
    if (!QFile::copy(source, path))
        throw std::runtime_error("cannot copy fixture to " + path.toStdString());
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                    | QFileDevice::ReadOther);
}

QByteArray sampleSRT()
{
    return "1\r\n00:00:00,000 --> 00:00:01,000\r\nHello\r\n\r\n2\r\n00:00:01,000 --> 00:00:02,000\r\nWorld\r\n";
}

QByteArray sampleVTT()
{
    return "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\nHello\n\n00:00:01.000 --> 00:00:02.000\nWorld\n";
}

void dieWithTheTest(QProcess& process)
{
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

void stopProcess(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

} // namespace corvane::test
