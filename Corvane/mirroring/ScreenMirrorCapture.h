#pragma once

#include "Corvane/mirroring/MirrorCaptureLifecycle.h"
#include "Corvane/mirroring/MirrorEncodingPipeline.h"
#include "Corvane/mirroring/MirrorOptions.h"
#include "Corvane/mirroring/MirrorSource.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>

namespace corvane {

class MirrorCaptureBackend;
class MirrorCaptureStream;
class MirrorSession;

// One broadcast's capture: the picture sized for the chosen quality, the encoding pipeline,
// and a configured capture stream of the chosen display or window (with the system's sound
// when wanted) delivering to the pipeline. Nothing is captured until `lifecycle->start()`. A
// source whose size is known only once its capture opened (the portal's) is sized at the start.
// Kept and started on the GUI thread; made there with make(), which waits on nothing.
class ScreenMirrorCapture {
public:
    using FailureHandler = std::function<void(const QString& text)>;

    static const QString sourceGoneText; // "...no longer available. Refresh the source list."

    // `failure` (any thread, returns at once) reaches the pipeline and the remuxer. Throws
    // MirrorCaptureError: the source is gone, the pipeline or the stream could not be made.
    static std::unique_ptr<ScreenMirrorCapture> create(const MirrorSource& source, const MirrorOptions& options,
                                                       std::shared_ptr<MirrorSession> session, FailureHandler failure,
                                                       std::shared_ptr<MirrorCaptureBackend> backend,
                                                       MirrorEncoderEnvironment environment = {});
    static std::unique_ptr<ScreenMirrorCapture> create(const MirrorSource& source, const MirrorOptions& options,
                                                       std::shared_ptr<MirrorSession> session, FailureHandler failure);
    // As create(), with the blocking part (the display server's questions, the encoder's and the
    // remuxer's set-up) on a pool thread: the calling thread (the GUI's) never waits on them.
    static QCoro::Task<std::unique_ptr<ScreenMirrorCapture>> make(MirrorSource source, MirrorOptions options,
                                                                  std::shared_ptr<MirrorSession> session,
                                                                  FailureHandler failure,
                                                                  std::shared_ptr<MirrorCaptureBackend> backend);
    ~ScreenMirrorCapture();

    const std::shared_ptr<MirrorSession> session;
    const std::shared_ptr<MirrorCaptureLifecycle> lifecycle;

    // The pipeline and the stream behind the capture (for figures).
    const std::shared_ptr<MirrorEncodingPipeline>& pipeline() const { return m_pipeline; }
    const std::shared_ptr<MirrorCaptureStream>& stream() const { return m_stream; }

private:
    struct Parts {
        std::shared_ptr<MirrorEncodingPipeline> pipeline;
        std::shared_ptr<MirrorCaptureStream> stream;
        MirrorQuality quality;
    };
    // Everything but the lifecycle; blocks on the display server; any thread.
    static Parts prepare(const MirrorSource& source, const MirrorOptions& options,
                         const std::shared_ptr<MirrorSession>& session, const FailureHandler& failure,
                         const std::shared_ptr<MirrorCaptureBackend>& backend, MirrorEncoderEnvironment environment);
    ScreenMirrorCapture(std::shared_ptr<MirrorSession> session, Parts parts);
    ScreenMirrorCapture(std::shared_ptr<MirrorSession> session, std::shared_ptr<MirrorEncodingPipeline> pipeline,
                        std::shared_ptr<MirrorCaptureStream> stream, MirrorQuality quality);

    const std::shared_ptr<MirrorEncodingPipeline> m_pipeline;
    const std::shared_ptr<MirrorCaptureStream> m_stream;
};

} // namespace corvane
