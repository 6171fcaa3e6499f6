#pragma once

#include "Corvane/mirroring/MirrorSampleWriter.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace corvane {

// Records what the computer plays: the monitor of PulseAudio's default output, as 48 kHz
// float stereo in blocks of about 10 ms. A block's time is when its first frame was played
// (the read time less the stream's latency and the block's length), kept contiguous in
// samples and re-anchored only when it drifts more than one AAC frame (1,024 samples) from
// that estimate, as after an overrun. This program plays no sound, so none of its own is heard.
class MirrorSystemAudio {
public:
    using Deliver = std::function<void(MirrorAudioBlock)>;

    static const QString unavailableText;
    static const QString noAnswerText; // the sound server took the connection but did not answer in time
    // How long the connection and the recording's set-up may each wait for the server's answer.
    static constexpr std::chrono::milliseconds answerWait {3000};
    static const QString lostText; // the sound server went away while recording
    static constexpr int blockFrames = 480;

    // Connects to the sound server; throws MirrorCaptureError when it cannot or it does not
    // answer within `answerWait`. Blocks: off the GUI thread. `lost` is called
    // once (on the sound server's thread) should the server or the recording end by itself
    // after start(); never after stop().
    explicit MirrorSystemAudio(Deliver deliver, std::function<void()> lost = {});
    ~MirrorSystemAudio();
    MirrorSystemAudio(const MirrorSystemAudio&) = delete;
    MirrorSystemAudio& operator=(const MirrorSystemAudio&) = delete;

    // Begins recording (the sound server's thread calls `deliver`); throws MirrorCaptureError,
    // also when the server does not answer within `answerWait`.
    void start();
    // Stops; returns when `deliver` is no longer called. Later calls do nothing.
    void stop();

    // The time of a block read at `readTime` with `latency` still to play after it (nanoseconds):
    // `contiguous` (where the previous block ended; none for the first) unless the estimate
    // differs from it by more than one AAC frame.
    static qint64 blockTime(std::optional<qint64> contiguous, qint64 readTime, qint64 latency, qint64 frames);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace corvane
