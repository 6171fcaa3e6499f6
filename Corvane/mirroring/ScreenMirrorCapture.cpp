/*
 * Builds one broadcast's capture and joins its parts. prepare() makes the encoding pipeline and
 * the capture stream, whose callbacks feed the pipeline; create() runs it on the calling thread
 * and make() on a pool thread. The constructor then turns the two into the lifecycle's steps:
 * start, stop the stream, revoke the session and stop the writer. Those steps share ownership of
 * the session, the pipeline and the stream, so a step still running keeps what it uses alive.
 */
#include "Corvane/mirroring/ScreenMirrorCapture.h"

#include "Corvane/mirroring/MirrorCaptureBackend.h"
#include "Corvane/mirroring/MirrorCaptureError.h"
#include "Corvane/mirroring/MirrorOffThread.h"
#include "Corvane/mirroring/MirrorSession.h"

#include <cmath>
#include <optional>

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

namespace {

// The frame size for a source of `size` pixels at the quality; throws when the source is gone.
QSize fittedDimensions(MirrorQuality quality, const std::optional<QSizeF>& size)
{
    // A missing size, or a side under 2 pixels, counts as gone: 1 x 1080 throws, 2 x 2 goes on.
    // The finite check is needed too, because NaN < 2 is false and would slip past the lower
    // limit.
    if (!size || !std::isfinite(size->width()) || !std::isfinite(size->height()) || size->width() < 2
        || size->height() < 2)
        throw MirrorCaptureError(ScreenMirrorCapture::sourceGoneText);
    return MirrorQualities::dimensions(quality, *size);
}

} // namespace

// Runs before the ScreenMirrorCapture exists, and in make() on another thread, so it is static and
// hands everything back in Parts.
ScreenMirrorCapture::Parts ScreenMirrorCapture::prepare(const MirrorSource& source, const MirrorOptions& options,
                                                        const std::shared_ptr<MirrorSession>& session,
                                                        const FailureHandler& failure,
                                                        const std::shared_ptr<MirrorCaptureBackend>& backend,
                                                        MirrorEncoderEnvironment environment)
{
    // A source whose size only its opened capture tells gets its encoder then (0 x 0 until).
    const bool sizedOnOpen = backend->sizeKnownOnOpen();
    // pixelSize() must not be asked when the size comes on opening: the portal backend answers
    // with nothing, which fittedDimensions() would take for a source that is gone.
    const QSize dimensions = sizedOnOpen ? QSize(0, 0) : fittedDimensions(options.quality, backend->pixelSize(source));
    auto pipeline = MirrorEncodingPipeline::create(session, dimensions.width(), dimensions.height(), options, failure,
                                                   std::move(environment));

    MirrorStreamConfiguration configuration;
    configuration.width = dimensions.width();
    configuration.height = dimensions.height();
    configuration.fps = options.fps;
    // In the portal stream this sizes the frame pool: with 5 rather than 3, more pictures can be
    // on their way before one is dropped.
    configuration.queueDepth = options.favorMotionDetail ? 5 : 3;
    configuration.cursor = options.cursor;
    configuration.audio = options.audio;

    // The stream keeps these callbacks, so a strong pointer would tie the pipeline's life to the
    // stream's. What arrives after the pipeline is gone is discarded.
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
    return Parts {std::move(pipeline), std::move(stream), options.quality};
}

std::unique_ptr<ScreenMirrorCapture> ScreenMirrorCapture::create(const MirrorSource& source,
                                                                 const MirrorOptions& options,
                                                                 std::shared_ptr<MirrorSession> session,
                                                                 FailureHandler failure,
                                                                 std::shared_ptr<MirrorCaptureBackend> backend,
                                                                 MirrorEncoderEnvironment environment)
{
    // session is passed by reference here and moved only on the next line, once prepare() is done
    // with it.
    Parts parts = prepare(source, options, session, failure, backend, std::move(environment));
    return std::unique_ptr<ScreenMirrorCapture>(new ScreenMirrorCapture(std::move(session), std::move(parts)));
}

// Takes its arguments by value: the coroutine keeps its own copies while suspended, when
// references to the caller's objects could already dangle.
QCoro::Task<std::unique_ptr<ScreenMirrorCapture>> ScreenMirrorCapture::make(MirrorSource source, MirrorOptions options,
                                                                            std::shared_ptr<MirrorSession> session,
                                                                            FailureHandler failure,
                                                                            std::shared_ptr<MirrorCaptureBackend> backend)
{
    // The display server's questions, the encoder's opening and the remuxer's launch wait on
    // others: a pool thread does them, and this thread builds the lifecycle (which lives here).
    auto parts = std::make_shared<std::optional<Parts>>();
    // A named value: g++ 12 can destroy a temporary of an awaited expression twice.
    auto work = [parts, source, options, session, failure, backend] {
        *parts = prepare(source, options, session, failure, backend, {});
    };
    co_await runOffThread(std::move(work));
    // The first star follows the shared pointer, the second the optional, which prepare() must
    // have filled on the pool thread by now.
    co_return std::unique_ptr<ScreenMirrorCapture>(new ScreenMirrorCapture(std::move(session), std::move(**parts)));
}

ScreenMirrorCapture::ScreenMirrorCapture(std::shared_ptr<MirrorSession> session, Parts parts)
    : ScreenMirrorCapture(std::move(session), std::move(parts.pipeline), std::move(parts.stream), parts.quality)
{
}

// Inside the initialisers session means the parameter, not the member. It is copied rather than
// moved into the member because the revoke step captures it afterwards. The steps likewise copy
// pipeline and stream, which are moved into their members only after the lifecycle is built.
ScreenMirrorCapture::ScreenMirrorCapture(std::shared_ptr<MirrorSession> session,
                                         std::shared_ptr<MirrorEncodingPipeline> pipeline,
                                         std::shared_ptr<MirrorCaptureStream> stream, MirrorQuality quality)
    : session(session)
    , lifecycle(MirrorCaptureLifecycle::create({
          .startNative =
              [stream, pipeline, quality]() {
                  // open() can wait on the user and waitUntilWarm() on the encoder, so the whole
                  // start runs off the calling thread.
                  return runOffThread([stream, pipeline, quality] {
                      try {
                          // The source's own size, when only the opened capture tells it, fitted
                          // into the quality's box as any other source's.
                          if (const std::optional<QSizeF> size = stream->open()) {
                              // Throws for an unusable size, and the catch block below then closes
                              // the stream that open() left running. With no size from open(), the
                              // one from prepare() stands.
                              const QSize dimensions = fittedDimensions(quality, size);
                              // The pipeline must have its size before it is waited for, and the
                              // stream must have the same one before start() makes its frames.
                              pipeline->setPictureSize(dimensions.width(), dimensions.height());
                              stream->setFrameSize(dimensions.width(), dimensions.height());
                          }
                          // Comes before start(), so that no picture is delivered while the
                          // pipeline is still warming up.
                          pipeline->waitUntilWarm();
                          stream->start();
                      } catch (...) {
                          stream->stop(); // whatever opened closes now, not at the teardown
                          throw;
                      }
                  });
              },
          .stopNative = [stream]() { return runOffThread([stream] { stream->stop(); }); },
          .revoke =
              [session, stream] {
                  {
                      // closeLocked() needs the session's mutex held by its caller. The inner
                      // block releases it before abandonStart(), so the stream is not called under
                      // the session's lock.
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

// Calls no stop itself: it only gives up this object's hold on the shared parts, which last while
// another holder, such as a step on a pool thread, still has them.
ScreenMirrorCapture::~ScreenMirrorCapture() = default;

} // namespace corvane
