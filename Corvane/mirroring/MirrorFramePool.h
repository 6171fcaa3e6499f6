#pragma once

#include "Corvane/mirroring/MirrorSampleWriter.h"

#include <QByteArray>
#include <QPoint>

#include <cstdint>
#include <vector>

struct SwsContext;

namespace corvane {

// What every capture backend does with its pictures: a pool of NV12 frames of the stream's size
// (a frame is free again once nobody else holds its bytes; a picture that finds none free is
// dropped), the fitting of a 32-bit BGRX or RGBX picture into a frame (aspect kept, black around it: our
// own conversion at the same size, libswscale where it must scale), and the status frames. Used
// by one capture thread at a time.
class MirrorFramePool {
public:
    MirrorFramePool(int width, int height, int depth);
    ~MirrorFramePool();
    MirrorFramePool(const MirrorFramePool&) = delete;
    MirrorFramePool& operator=(const MirrorFramePool&) = delete;

    int width() const { return m_width; }
    int height() const { return m_height; }
    int stride() const { return m_stride; }

    // A frame's bytes that nobody else holds, or none when every frame is still on its way.
    QByteArray* freeBuffer();
    // Fits a BGRX picture (RGBX with `rgbOrder`) of `width` × `height` (`pixelStride` bytes a
    // row) into `target`.
    void fit(const uint8_t* pixels, int width, int height, int pixelStride, QByteArray& target,
             bool rgbOrder = false);
    // A picture frame of `buffer` captured at `time` (ns, monotonic), or a status frame.
    MirrorVideoFrame picture(const QByteArray& buffer, qint64 time) const;
    MirrorVideoFrame status(MirrorFrameStatus status, qint64 time) const;

private:
    const int m_width;
    const int m_height;
    const int m_stride;
    std::vector<QByteArray> m_pool;
    SwsContext* m_scaler = nullptr;
};

// When a capture need not convert a picture: the source reports changes, none came since the
// last delivered picture, and the pointer (when drawn in) did not move or change its shape.
// Such a turn delivers an idle frame instead.
class MirrorIdleRule {
public:
    // `tracked`: the source reports its changes; `pointer`: where the pointer is drawn and its
    // shape's serial, when it is drawn in.
    bool idle(bool tracked, const std::optional<std::pair<QPoint, uint32_t>>& pointer) const;
    void changed() { m_changed = true; }
    // A picture went out with this pointer.
    void delivered(const std::optional<std::pair<QPoint, uint32_t>>& pointer);
    // A grab failed: the next turn grabs again.
    void retry() { m_changed = true; }
    // The picture is being taken: changes from now on count for the next one.
    void taking() { m_changed = false; }

private:
    bool m_changed = true;
    bool m_delivered = false;
    QPoint m_lastPointer {-1, -1};
    uint32_t m_pointerSerial = 0;
};

qint64 monotonicNanoseconds();

} // namespace corvane
