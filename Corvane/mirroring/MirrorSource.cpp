/*
 * Builds the list of displays and windows the user can mirror. The backend's query runs on a
 * thread pool thread while the coroutine waits, and its content, or its error text, comes back
 * through a future. The content then goes to the backend's `list` with this process's id.
 */
#include "Corvane/mirroring/MirrorSource.h"

#include "Corvane/mirroring/MirrorCaptureBackend.h"
#include "Corvane/platform/TextServices.h"

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

#include <unistd.h>

namespace corvane {

QList<MirrorSource> MirrorSource::list(const MirrorShareableContent& content, qint64 ownProcess)
{
    QList<MirrorSource> displays;
    for (const MirrorDisplayFacts& display : content.displays) {
        const QString id = QString::number(display.id);
        displays.append(MirrorSource {u"display-"_qs + id,
                                      display.name.isEmpty() ? u"Display "_qs + id : display.name,
                                      Kind::display, display.id, display.geometry});
    }
    QList<MirrorSource> windows;
    for (const MirrorWindowFacts& window : content.windows) {
        // A window that names no process is kept, since it cannot be recognised as this program's
        // own. With the minimum of 100, a 100 x 100 window is listed and a 99 x 400 one is not.
        if (!window.normal || !window.onCurrentDesktop || window.hidden || window.title.isEmpty()
            || window.application.isEmpty() || window.geometry.width() < minimumWindowSide
            || window.geometry.height() < minimumWindowSide || (window.process && *window.process == ownProcess))
            continue;
        windows.append(MirrorSource {u"window-"_qs + QString::number(window.id),
                                     window.application + u" \u2013 "_qs + window.title, Kind::window, window.id,
                                     window.geometry});
    }
    // Numeric order puts "Tab 2" before "Tab 10". The sort is stable, so windows with equal titles
    // keep the order in which the backend reported them.
    std::stable_sort(windows.begin(), windows.end(), [](const MirrorSource& a, const MirrorSource& b) {
        return platform::compareNumericCaseInsensitive(a.title, b.title) < 0;
    });
    return displays + windows;
}

QCoro::Task<QList<MirrorSource>> MirrorSource::available(std::shared_ptr<MirrorCaptureBackend> backend)
{
    // X queries wait on the server; the caller's thread (the GUI's) never does.
    // (A named future: g++ 12 can destroy a temporary of an awaited expression twice.)
    const QFuture<std::variant<MirrorShareableContent, QString>> asked =
        QtConcurrent::run([backend]() -> std::variant<MirrorShareableContent, QString> {
            // QtConcurrent would deliver an exception not derived from QException as
            // QUnhandledException, so the message travels as a value and is thrown again after the
            // await.
            try {
                return backend->content();
            } catch (const MirrorCaptureError& error) {
                return error.message();
            }
        });
    const auto outcome = co_await asked;
    if (const QString* failure = std::get_if<QString>(&outcome))
        throw MirrorCaptureError(*failure);
    co_return backend->list(std::get<MirrorShareableContent>(outcome), qint64(::getpid()));
}

QCoro::Task<QList<MirrorSource>> MirrorSource::available()
{
    co_return co_await available(MirrorCaptureBackend::system());
}

} // namespace corvane
