#include "Corvane/mirroring/ScreenMirrorCapture.h"

#include "Corvane/mirroring/MirrorCaptureBackend.h"
#include "Corvane/mirroring/MirrorCaptureError.h"
#include "Corvane/mirroring/MirrorOffThread.h"
#include "Corvane/mirroring/MirrorSession.h"

#include <cmath>

namespace corvane {

const QString ScreenMirrorCapture::sourceGoneText =
    u"The selected screen or window is no longer available. Refresh the source list."_qs;

std::unique_ptr<ScreenMirrorCapture> ScreenMirrorCapture::create(const MirrorSource& source,
                                                                 const MirrorOptions& options,
                                                                 std::shared_ptr<MirrorSession> session,
                                                                 FailureHandler failure)
{
    return create(source, options, std::move(session), std::move(failure), MirrorCaptureBackend::system());
}

std::unique_ptr<ScreenMirrorCapture> ScreenMirrorCapture::create(const MirrorSource& source,
                                                                 const MirrorOptions& options,
                                                                 std::shared_ptr<MirrorSession> session,
                                                                 FailureHandler failure,
                                                                 std::shared_ptr<MirrorCaptureBackend> backend,
                                                                 MirrorEncoderEnvironment environment)
{
    const std::optional<QSizeF> size = backend->pixelSize(source);
    if (!size || !std::isfinite(size->width()) || !std::isfinite(size->height()) || size->width() < 2
        || size->height() < 2)
        throw MirrorCaptureError(sourceGoneText);
    const QSize dimensions = MirrorQualities::dimensions(options.quality, *size);
    auto pipeline = MirrorEncodingPipeline::create(session, dimensions.width(), dimensions.height(), options, failure,
                                                   std::move(environment));

    MirrorStreamConfiguration configuration;
    configuration.width = dimensions.width();
    configuration.height = dimensions.height();
    configuration.fps = options.fps;
    configuration.queueDepth = options.favorMotionDetail ? 5 : 3;
    configuration.cursor = options.cursor;
    configuration.audio = options.audio;

    const std::weak_ptr<MirrorEncodingPipeline> weak = pipeline;
    MirrorCaptureOutput output;
    output.frame = [weak](MirrorVideoFrame frame) {
        if (const auto strong = weak.lock())
            strong->enqueueSample(std::move(frame));
    };
    output.audio = [weak](MirrorAudioBlock block) {
        if (const auto strong = weak.lock())
            strong->enqueueAudio(std::move(block));
    };
    output.stopped = [weak](const QString& description) {
        if (const auto strong = weak.lock())
            strong->streamDidStop(description);
    };
    std::shared_ptr<MirrorCaptureStream> stream = backend->createStream(source, configuration, std::move(output));
    return std::unique_ptr<ScreenMirrorCapture>(
        new ScreenMirrorCapture(std::move(session), std::move(pipeline), std::move(stream)));
}

ScreenMirrorCapture::ScreenMirrorCapture(std::shared_ptr<MirrorSession> session,
                                         std::shared_ptr<MirrorEncodingPipeline> pipeline,
                                         std::shared_ptr<MirrorCaptureStream> stream)
    : session(session)
    , lifecycle(MirrorCaptureLifecycle::create({
          .startNative =
              [stream, pipeline]() {
                  return runOffThread([stream, pipeline] {
                      pipeline->waitUntilWarm();
                      stream->start();
                  });
              },
          .stopNative = [stream]() { return runOffThread([stream] { stream->stop(); }); },
          .revoke =
              [session, stream] {
                  {
                      std::lock_guard lock(session->mutex());
                      session->closeLocked();
                  }
                  // A start still waiting for the desktop's answer gives up: the stop need not
                  // wait for the user to close a chooser.
                  stream->abandonStart();
              },
          .stopWriter = [pipeline]() { return runOffThread([pipeline] { pipeline->cancel(); }); },
      }))
    , m_pipeline(std::move(pipeline))
    , m_stream(std::move(stream))
{
}

ScreenMirrorCapture::~ScreenMirrorCapture() = default;

} // namespace corvane
