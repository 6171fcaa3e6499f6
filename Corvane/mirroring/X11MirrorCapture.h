#pragma once

#include "Corvane/mirroring/MirrorCaptureBackend.h"

namespace corvane {

// Capture on an X11 session: displays are RandR monitors, windows the window manager's
// client list; pictures are MIT-SHM grabs of a monitor's region of the root window or of a
// window's Composite pixmap, converted to NV12 (BT.709, video range): our own conversion at
// the same size, libswscale where the picture is scaled to fit; sound is
// PulseAudio's default output (its monitor source). Each call opens its own X connection.
class X11MirrorCapture final : public MirrorCaptureBackend {
public:
    static const QString displayUnavailableText;

    // `display` is an X display name; the environment's DISPLAY when empty.
    explicit X11MirrorCapture(QString display = {});

    MirrorShareableContent content() override;
    std::optional<QSizeF> pixelSize(const MirrorSource& source) override;
    std::unique_ptr<MirrorCaptureStream> createStream(const MirrorSource& source,
                                                      const MirrorStreamConfiguration& configuration,
                                                      MirrorCaptureOutput output) override;

private:
    const QString m_display;
};

} // namespace corvane
