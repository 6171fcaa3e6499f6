#pragma once

#include "Corvane/common/UniqueFd.h"
#include "Corvane/media-tools/ChildProcess.h"

#include <QByteArrayView>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace corvane {

class MirrorSession;

// Turns the encoder's fragmented MP4 into the one endless MPEG-TS stream VLC is given, without
// re-encoding: ffmpeg (the build's absolute path) reads the fragments on its standard input,
// and a reader thread ("com.vossikhq.corvane.mirror.transport") appends what it writes to the
// broadcast. Every way the tool can fail, stall or end becomes one stop of the broadcast with
// one sentence.
//
// Threads: the encoder queue starts, submits and stops; the reader thread appends and reports
// the tool's end; a reaper thread terminates and collects the tool after a stop. Neither
// thread keeps the remuxer alive. Locks: `m_state` is never held while another is taken, except
// around the launch; `m_inputLock` is held for a whole submit and takes `m_state` and the
// session's lock briefly inside. See THREADING.md beside this file.
class MirrorTransportRemuxer : public std::enable_shared_from_this<MirrorTransportRemuxer> {
public:
    using FailureCallback = std::function<void(const QString&)>;

    static constexpr char readerLabel[] = "com.vossikhq.corvane.mirror.transport";
    static constexpr qint64 maximumSegmentBytes = 16777216;
    static constexpr std::chrono::milliseconds submitDeadline {750};
    static constexpr std::chrono::milliseconds killDelay {1000};
    static constexpr int readSize = 32768;

    static const QString stoppedText;
    static const QString fellBehindText;

    // A remuxer feeding `session` through `tool`. Throws Failure<MediaHelperError>(missingTools)
    // when `tool` is not an executable file. Launches nothing.
    static std::shared_ptr<MirrorTransportRemuxer> create(std::shared_ptr<MirrorSession> session, const QString& tool,
                                                          FailureCallback failure);
    // Stops (without a failure text) when the last holder lets go.
    ~MirrorTransportRemuxer();
    MirrorTransportRemuxer(const MirrorTransportRemuxer&) = delete;
    MirrorTransportRemuxer& operator=(const MirrorTransportRemuxer&) = delete;

    // Launches the tool and the reader thread. Throws Failure<MediaHelperError>: cancelled
    // after a stop or a second start, failed when the input cannot be made non-blocking or the
    // tool cannot be launched (the system's error goes to the log).
    void start();
    // Hands one fMP4 segment (1 byte to 16 MiB) to the tool; false when it could not be
    // written whole within 750 ms, after a stop, or once the broadcast has closed.
    bool submit(QByteArrayView segment);
    // Stops once: closes the broadcast with `failure` (an earlier failure wins), closes the
    // tool's input, and terminates the tool (killed 1 s later if it is still running). True
    // only for the call that stopped.
    bool stopOnce(const std::optional<QString>& failure = std::nullopt);
    // The tool ended by itself (or its output ended) while running: stops with stoppedText.
    void unexpectedEnd();

    // For tests: the running tool's process id, or -1.
    pid_t processID() const;

private:
    struct Token {};

public:
    MirrorTransportRemuxer(Token, std::shared_ptr<MirrorSession> session, QString tool, FailureCallback failure);

private:
    static void readOutput(std::weak_ptr<MirrorTransportRemuxer> owner, UniqueFd output, UniqueFd exited,
                           std::shared_ptr<MirrorSession> session);
    // Stops with `text` and, when this call stopped, reports the broadcast's first failure.
    void failWith(const QString& text);
    bool isStopped() const;

    const std::shared_ptr<MirrorSession> m_session;
    const QString m_tool;
    const FailureCallback m_failure;

    mutable std::mutex m_state; // guards m_stopped, m_started, m_process
    bool m_stopped = false;
    bool m_started = false;
    ChildProcess m_process;

    std::mutex m_inputLock; // serializes writes to the tool's input with its closing
    UniqueFd m_input;       // the write end of the tool's standard input
};

} // namespace corvane
