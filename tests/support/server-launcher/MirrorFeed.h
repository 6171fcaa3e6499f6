#pragma once

// The launcher's live broadcast: ffmpeg makes a fragmented MP4 of a lavfi test picture (or of
// the clock code, drawn into raw frames as they are sent) and a tone in real time, cut into its initialization segment and fragments, and the feed hands
// them to the broadcast as the encoder would (through the remuxer for VLC, straight into the
// browser stream for the TV's browser).

#include "Corvane/media-tools/ChildProcess.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace corvane {

class MirrorSession;
class MirrorTransportRemuxer;

// Cuts a growing fragmented MP4 into its initialization segment (the boxes before the first
// "moof") and its fragments ("moof" up to the end of the "mdat" after it).
class FragmentCutter {
public:
    // Feeds bytes; calls `initialization` once and `fragment` for each whole fragment.
    void feed(QByteArrayView bytes, const std::function<void(const QByteArray&)>& initialization,
              const std::function<void(const QByteArray&)>& fragment);

private:
    QByteArray m_pending;
    QByteArray m_current; // boxes of the segment being collected
    bool m_initialized = false;
};

class MirrorFeed {
public:
    struct Options {
        int fps = 25;
        int gop = 12;            // frames per fragment (one key frame each)
        QString size = QStringLiteral("640x360");
        QString source;          // lavfi video source; testsrc2 when empty
        bool clock = false;      // instead, raw frames showing the clock code (tests/support/ClockCode.h)
    };
    using Report = std::function<void(const QString& line)>;
    // `ready` is called on the feed's thread after every stored segment until it returns true.
    MirrorFeed(std::shared_ptr<MirrorSession> session, Options options, std::function<bool()> ready, Report report);
    ~MirrorFeed(); // stops ffmpeg and the remuxer, waits for the feed's thread

private:
    void run();
    void drawClock(); // writes clock frames into the encoder's input in real time

    const std::shared_ptr<MirrorSession> m_session;
    const Options m_options;
    const std::function<bool()> m_ready;
    const Report m_report;
    std::shared_ptr<MirrorTransportRemuxer> m_remuxer;
    ChildProcess m_encoder;
    int m_output = -1;
    int m_clockInput = -1;
    std::atomic<bool> m_stopping {false};
    std::thread m_thread;
    std::thread m_clockThread;
};

} // namespace corvane
