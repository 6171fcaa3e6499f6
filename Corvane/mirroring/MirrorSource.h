#pragma once

#include "Corvane/mirroring/MirrorCaptureError.h"

#include <QList>
#include <QRect>
#include <QString>
#include <QtGlobal>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace corvane {

class MirrorCaptureBackend;

// What a capture backend reports about one display: a monitor of the screen.
struct MirrorDisplayFacts {
    quint32 id = 0;   // the monitor's output id
    QString name;     // the monitor's own name (from its EDID); empty when unknown
    QRect geometry;   // in pixels of the screen
};

// What a capture backend reports about one top-level window.
struct MirrorWindowFacts {
    quint32 id = 0;
    QString title;                 // the window's own title
    QString application;           // the owning application's name; empty when unknown
    std::optional<qint64> process; // the owning process, when the window names it
    bool normal = true;            // an ordinary application window (not a dock, menu, panel...)
    bool onCurrentDesktop = true;  // on the desktop shown now (or on every desktop)
    bool hidden = false;           // minimized or otherwise hidden
    QRect geometry;                // in pixels of the screen
};

// Everything a backend can capture, as it is now.
struct MirrorShareableContent {
    QList<MirrorDisplayFacts> displays; // in the backend's own order
    QList<MirrorWindowFacts> windows;
};

// What the user chose to mirror: one display or one window.
struct MirrorSource {
    enum class Kind { display, window };

    QString id;    // "display-<id>" or "window-<id>", stable while the display or window exists
    QString title; // the display's name or "Display <id>"; "<application> – <window title>"
    Kind kind = Kind::display;
    quint32 nativeId = 0; // the backend's id of the display or window
    QRect geometry;       // where it was when listed, in pixels

    bool operator==(const MirrorSource&) const = default;

    // The capturable sources: every display in the backend's order, then the windows worth
    // offering sorted by title (numeric, case-insensitive). The backend's query runs off the
    // calling thread; its failure (a display that cannot be opened) is thrown unchanged as
    // MirrorCaptureError.
    static QCoro::Task<QList<MirrorSource>> available(std::shared_ptr<MirrorCaptureBackend> backend);
    // The system's backend.
    static QCoro::Task<QList<MirrorSource>> available();

    // The listing rules over what a backend reported; windows of process `ownProcess` are left out.
    static QList<MirrorSource> list(const MirrorShareableContent& content, qint64 ownProcess);

    // Windows narrower or lower than this are never offered.
    static constexpr int minimumWindowSide = 100;
};

} // namespace corvane
