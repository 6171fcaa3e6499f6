/*
 * Picks the capture implementation for the desktop session, the portal when the environment points
 * to Wayland and X11 otherwise, and supplies the default source listing that a backend may
 * override.
 */
#include "Corvane/mirroring/MirrorCaptureBackend.h"

#include "Corvane/mirroring/PortalMirrorCapture.h"
#include "Corvane/mirroring/X11MirrorCapture.h"

namespace corvane {

bool MirrorCaptureBackend::isWaylandSession(const QProcessEnvironment& environment)
{
    // An empty WAYLAND_DISPLAY counts as unset; the session type is then compared without regard
    // to case, so "Wayland" also matches.
    return !environment.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty()
        || environment.value(QStringLiteral("XDG_SESSION_TYPE")).compare(QStringLiteral("wayland"), Qt::CaseInsensitive)
        == 0;
}

std::shared_ptr<MirrorCaptureBackend> MirrorCaptureBackend::system(MirrorRestoreTokens tokens)
{
    // On Wayland, $DISPLAY names XWayland, which shows only the X11 clients: never grab it.
    if (isWaylandSession(QProcessEnvironment::systemEnvironment()))
        return std::make_shared<PortalMirrorCapture>(QDBusConnection::sessionBus(), std::move(tokens));
    return std::make_shared<X11MirrorCapture>();
}

QList<MirrorSource> MirrorCaptureBackend::list(const MirrorShareableContent& content, qint64 ownProcess) const
{
    return MirrorSource::list(content, ownProcess);
}

} // namespace corvane
