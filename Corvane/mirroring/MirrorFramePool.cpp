/*
 * Turns 32-bit pictures into NV12 frames of one fixed size and tells when a turn can skip that
 * work. A picture's bytes go from freeBuffer() through fit() into picture(); the pool learns that
 * a buffer is free again from QByteArray's reference count, so there is no call to give one back.
 * The idle rule works on flags that its caller sets around each grab.
 */
#include "Corvane/mirroring/MirrorFramePool.h"

#include "Corvane/mirroring/MirrorPictureConversion.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cstring>

namespace corvane {

qint64 monotonicNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The stride is the width rounded up to a multiple of 64: 1366 gives 1408. Buffers start empty,
// and a depth below 1 still makes one.
MirrorFramePool::MirrorFramePool(int width, int height, int depth)
    : m_width(width), m_height(height), m_stride((width + 63) & ~63), m_pool(size_t(std::max(1, depth)))
{
}

MirrorFramePool::~MirrorFramePool()
{
    sws_freeContext(m_scaler);
}

QByteArray* MirrorFramePool::freeBuffer()
{
    // A full luma plane, then half as many rows of interleaved chroma at the same stride: 1280 x
    // 720 takes 1280 * 1080 bytes.
    const qsizetype size = qsizetype(m_stride) * (m_height + m_height / 2);
    for (QByteArray& buffer : m_pool) {
        if (buffer.isEmpty()) {
            buffer = QByteArray(size, Qt::Uninitialized);
            return &buffer;
        }
        // Detached means the pool holds the sole reference, so writing cannot alter a frame still
        // in use.
        if (buffer.isDetached())
            return &buffer;
    }
    return nullptr;
}

void MirrorFramePool::fit(const uint8_t* pixels, int width, int height, int pixelStride, QByteArray& target,
                          bool rgbOrder)
{
    // The tighter axis decides: 1920 x 1200 into 1280 x 720 scales by 0.6 to 1152 x 720, with left
    // = 64.
    const double scale = std::min(double(m_width) / width, double(m_height) / height);
    const int fitWidth = std::clamp(int(width * scale) & ~1, 2, m_width);
    const int fitHeight = std::clamp(int(height * scale) & ~1, 2, m_height);
    // Offsets stay even because a chroma sample covers 2 x 2 pixels, and an odd left would swap Cb
    // and Cr.
    const int left = ((m_width - fitWidth) / 2) & ~1;
    const int top = ((m_height - fitHeight) / 2) & ~1;
    uint8_t* luma = reinterpret_cast<uint8_t*>(target.data());
    uint8_t* chroma = luma + qsizetype(m_stride) * m_height;
    // A reused buffer still holds its last picture, so the bars are painted again: 16 and 128 are
    // black in video range.
    if (fitWidth != m_width || fitHeight != m_height) {
        std::memset(luma, 16, size_t(m_stride) * m_height);
        std::memset(chroma, 128, size_t(m_stride) * (m_height / 2));
    }
    if (fitWidth == width && fitHeight == height && !rgbOrder) {
        // Same size (a monitor at the quality's own size, a window that fits): our own
        // conversion, with no scaling stage to pass through.
        convertBgrxToNv12(pixels, width, height, pixelStride, luma + qsizetype(top) * m_stride + left, m_stride,
                          chroma + qsizetype(top / 2) * m_stride + left, m_stride);
        return;
    }
    m_scaler = sws_getCachedContext(m_scaler, width, height, rgbOrder ? AV_PIX_FMT_RGB0 : AV_PIX_FMT_BGR0, fitWidth, fitHeight, AV_PIX_FMT_NV12,
                                    SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    if (!m_scaler)
        return;
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // Full-range RGB in, video range out, with contrast and saturation at 1.0 (1 << 16). Set on
    // each call, since the cached context may have just been replaced.
    sws_setColorspaceDetails(m_scaler, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    const uint8_t* sourcePlanes[1] = {pixels};
    const int sourceStrides[1] = {pixelStride};
    uint8_t* targetPlanes[2] = {luma + qsizetype(top) * m_stride + left, chroma + qsizetype(top / 2) * m_stride + left};
    const int targetStrides[2] = {m_stride, m_stride};
    sws_scale(m_scaler, sourcePlanes, sourceStrides, 0, height, targetPlanes, targetStrides);
}

MirrorVideoFrame MirrorFramePool::picture(const QByteArray& buffer, qint64 time) const
{
    MirrorVideoFrame frame;
    frame.width = m_width;
    frame.height = m_height;
    frame.stride = m_stride;
    frame.planes = buffer;
    frame.time = time;
    frame.status = int(MirrorFrameStatus::complete);
    return frame;
}

MirrorVideoFrame MirrorFramePool::status(MirrorFrameStatus status, qint64 time) const
{
    MirrorVideoFrame frame;
    frame.width = m_width;
    frame.height = m_height;
    frame.time = time;
    frame.status = int(status);
    return frame;
}

bool MirrorIdleRule::idle(bool tracked, const std::optional<std::pair<QPoint, uint32_t>>& pointer) const
{
    const bool pointerMoved = pointer && (pointer->first != m_lastPointer || pointer->second != m_pointerSerial);
    return tracked && !m_changed && !pointerMoved && m_delivered;
}

// Leaves m_changed alone: a change that came after taking() must still count for the next turn.
void MirrorIdleRule::delivered(const std::optional<std::pair<QPoint, uint32_t>>& pointer)
{
    if (pointer) {
        m_lastPointer = pointer->first;
        m_pointerSerial = pointer->second;
    }
    m_delivered = true;
}

} // namespace corvane
