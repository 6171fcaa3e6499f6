#pragma once

#include <QSize>
#include <QString>
#include <QtGlobal>

#include <cstdint>
#include <functional>
#include <memory>

namespace corvane {

// Reads one PipeWire video node over a remote the caller hands over (the desktop portal's
// OpenPipeWireRemote): 32-bit RGB pictures in shared memory, negotiated at the node's own size,
// asking for no more than `fps` pictures a second where the node lets us choose.
// Callbacks run on PipeWire's own thread.
class MirrorPipeWireStream {
public:
    struct Picture {
        const uint8_t* pixels = nullptr;
        int width = 0;
        int height = 0;
        int stride = 0;
        bool rgbOrder = false; // R, G, B, X in memory; else B, G, R, X
        qint64 time = 0;       // ns, monotonic clock, when the picture arrived
    };
    struct Handlers {
        std::function<void(const Picture&)> picture;
        std::function<void()> ended; // the node went away or the remote closed
    };

    static const QString connectText; // the stream could not be connected

    // Takes `remote` (a connected PipeWire socket); nothing is read until start().
    MirrorPipeWireStream(int remote, quint32 node, int fps, Handlers handlers);
    ~MirrorPipeWireStream();
    MirrorPipeWireStream(const MirrorPipeWireStream&) = delete;
    MirrorPipeWireStream& operator=(const MirrorPipeWireStream&) = delete;

    // Connects and waits until the node streams to us; throws MirrorCaptureError(connectText).
    void start();
    // The pictures' size the node and we agreed on (after start()).
    QSize negotiatedSize() const;
    // Disconnects; no callback runs once it returns. Safe to call more than once.
    void stop();

    struct Private;

private:
    std::unique_ptr<Private> d;
};

} // namespace corvane
