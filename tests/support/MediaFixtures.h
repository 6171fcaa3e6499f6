#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>

class QProcess;

namespace corvane::test {

// Media files made at test time with `ffmpeg -f lavfi` (testsrc2 and sine); nothing binary
// is committed. Each kind is made once per test process and copied to where it is asked for.
enum class MediaFixture {
    mp4IndexAtEnd,       // H.264/AAC MP4, moov after mdat (ffmpeg's default)
    mp4IndexAtFront,     // the same with +faststart
    fragmentedMP4,       // empty moov, moof fragments
    matroskaCuesAtEnd,   // Matroska with its cues written last (the default)
    matroskaCuesInFront, // Matroska with space reserved for the cues before the clusters
    matroskaLive,        // Matroska written with the muxer's live flag (no cue index)
    mp3WithCover,        // MP3 with an attached JPEG picture
    jpegPoster,          // a single 320x180 JPEG
    pngPoster,           // a single 320x180 PNG
};

struct MediaFixtureOptions {
    double seconds = 2.0;
    int width = 320;
    int height = 180;
};

// Makes the fixture at `path` (parent folders made as needed); throws std::runtime_error
// with ffmpeg's complaint when it cannot.
void makeMediaFixture(MediaFixture kind, const QString& path, const MediaFixtureOptions& options = {});

// Small sidecar texts: a two-cue SRT and the same as WebVTT.
QByteArray sampleSRT();
QByteArray sampleVTT();

// The absolute tool paths this build uses.
QString ffmpegPath();
QString ffprobePath();

struct ProcessResult {
    int exitCode = -1;      // -1 when the program could not start or timed out
    QByteArray standardOutput;
    QByteArray standardError;
    bool ok() const { return exitCode == 0; }
};

// Runs a program to completion (for tests: starting peers, probing results), in the given
// environment or the test's own. It dies with the test process should that crash.
ProcessResult runProcess(const QString& program, const QStringList& arguments, int timeoutMs = 60000,
    const std::optional<QProcessEnvironment>& environment = std::nullopt);

// Makes a process started later die with the test process should that crash.
void dieWithTheTest(QProcess& process);
// Ends a process: TERM, then KILL after five seconds.
void stopProcess(QProcess& process);

} // namespace corvane::test
