#pragma once

#include "Corvane/mirroring/MirrorCaptureBackend.h"

#include <QDBusConnection>

#include <functional>
#include <map>
#include <mutex>

namespace corvane {

// Capture on a Wayland session through the desktop portal's ScreenCast interface: the portal's
// own chooser picks the screen or the window, so the source list holds one entry per kind the
// portal offers ("Entire Screen", "A Window…"); a start asks the portal (which may ask the
// user) and reads the PipeWire stream it opens, at most at the chosen rate and at the source's own
// size fitted into the quality's box. Sound is PulseAudio's default output, as on
// X11 (PipeWire serves that interface too). The restore token of the last start of each kind
// is handed to the next one, so that the portal need not ask again.
class PortalMirrorCapture final : public MirrorCaptureBackend {
public:
    static const QString screenTitle; // "Entire Screen"
    static const QString windowTitle; // "A Window…"

    explicit PortalMirrorCapture(QDBusConnection bus = QDBusConnection::sessionBus(), MirrorRestoreTokens tokens = {});

    // Throws MirrorCaptureError when the session has no portal with ScreenCast.
    MirrorShareableContent content() override;
    QList<MirrorSource> list(const MirrorShareableContent& content, qint64 ownProcess) const override;
    // The chosen picture's size is known only once the portal has started: the stream's open()
    // gives the size PipeWire negotiated.
    std::optional<QSizeF> pixelSize(const MirrorSource& source) override;
    bool sizeKnownOnOpen() const override { return true; }
    std::unique_ptr<MirrorCaptureStream> createStream(const MirrorSource& source,
                                                      const MirrorStreamConfiguration& configuration,
                                                      MirrorCaptureOutput output) override;

private:
    const QDBusConnection m_bus;
    MirrorRestoreTokens m_tokens;
    std::shared_ptr<std::mutex> m_mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::map<MirrorSource::Kind, QString>> m_kept =
        std::make_shared<std::map<MirrorSource::Kind, QString>>();
};

} // namespace corvane
