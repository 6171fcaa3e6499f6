#pragma once

#include "Corvane/mirroring/MirrorSampleWriter.h"
#include "Corvane/mirroring/MirrorSource.h"

#include <QProcessEnvironment>
#include <QSizeF>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace corvane {

// How a capture stream is to deliver its pictures.
struct MirrorStreamConfiguration {
    int width = 0;  // every frame has this size (the source is scaled to fit, aspect kept)
    int height = 0;
    int fps = 30;   // at most this many frames a second
    int queueDepth = 3; // frames that may be on their way at once; with none free a grab is dropped
    bool cursor = true; // draw the pointer in
    bool audio = true;  // record the system's sound as well
};

// Where a capture stream delivers; the callbacks are called on the stream's own threads.
struct MirrorCaptureOutput {
    std::function<void(MirrorVideoFrame)> frame;
    std::function<void(MirrorAudioBlock)> audio;
    std::function<void(const QString& description)> stopped; // the stream ended by itself
};

// One configured capture of a source. start() and stop() block and are called off the GUI thread.
class MirrorCaptureStream {
public:
    virtual ~MirrorCaptureStream() = default;
    // Readies the source without delivering yet (the portal's grant, which may ask the user, and
    // the PipeWire connection) and returns its size in pixels when only this tells it (see
    // MirrorCaptureBackend::sizeKnownOnOpen); throws MirrorCaptureError. Blocks, off the GUI thread.
    virtual std::optional<QSizeF> open() { return std::nullopt; }
    // The frames' size when open() told the source's: set between open() and start().
    virtual void setFrameSize(int width, int height)
    {
        (void)width;
        (void)height;
    }
    // Begins delivering; throws MirrorCaptureError with the user's sentence. Runs after open().
    virtual void start() = 0;
    // Stops delivering and returns when no callback runs any more; never fails.
    virtual void stop() = 0;
    // Makes a start() still waiting for the desktop (a portal's chooser) give up at once with
    // OperationCancelled; any thread, returns at once, never fails.
    virtual void abandonStart() {}

    // What the stream has done so far (for figures); any thread.
    struct Statistics {
        qint64 pictures = 0;          // grabs turned into frames
        qint64 captureNanoseconds = 0; // spent grabbing and converting them
        qint64 dropped = 0;           // grabs skipped because no frame of the queue was free
    };
    virtual Statistics statistics() const { return {}; }
};

// Where a backend that asks the desktop for each capture (the portal's) keeps the token of the
// last grant of each kind, so that the next start need not ask again; any thread. Empty: kept
// in the backend only.
struct MirrorRestoreTokens {
    std::function<QString(MirrorSource::Kind)> load;
    std::function<void(MirrorSource::Kind, const QString&)> save;
};

// A platform's screen and sound capture (X11, or the desktop portal on Wayland, with
// PulseAudio's sound; tests script their own).
class MirrorCaptureBackend {
public:
    virtual ~MirrorCaptureBackend() = default;

    // The session's backend: the desktop portal's on a Wayland session (keeping its restore
    // tokens in `tokens`), else X11 on $DISPLAY.
    static std::shared_ptr<MirrorCaptureBackend> system(MirrorRestoreTokens tokens = {});
    // A Wayland session: WAYLAND_DISPLAY set, or XDG_SESSION_TYPE "wayland".
    static bool isWaylandSession(const QProcessEnvironment& environment);

    // Whether this program may capture now, asked without ever prompting: a refusal's
    // sentence, or none. X11 and PulseAudio ask no permission, so the system backend never
    // refuses.
    virtual std::optional<QString> captureRefusal() { return std::nullopt; }
    // Displays and windows as they are now; throws MirrorCaptureError with the backend's
    // sentence when it cannot be reached. Any thread.
    virtual MirrorShareableContent content() = 0;
    // The sources to offer from what content() reported (MirrorSource::list's rules by default).
    virtual QList<MirrorSource> list(const MirrorShareableContent& content, qint64 ownProcess) const;
    // The source's size in pixels now, or none when it is gone; throws like content().
    virtual std::optional<QSizeF> pixelSize(const MirrorSource& source) = 0;
    // The size is known only once the capture has opened (the portal's: the user chooses the
    // source then): pixelSize is not asked, and the stream's open() gives the size.
    virtual bool sizeKnownOnOpen() const { return false; }
    // A stream of the source that delivers to `output`; nothing is captured until start().
    // Throws MirrorCaptureError.
    virtual std::unique_ptr<MirrorCaptureStream> createStream(const MirrorSource& source,
                                                              const MirrorStreamConfiguration& configuration,
                                                              MirrorCaptureOutput output) = 0;
};

} // namespace corvane
