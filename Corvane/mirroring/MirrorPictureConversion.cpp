#include "Corvane/mirroring/MirrorPictureConversion.h"

#include <cstddef>

namespace corvane {

namespace {

// Fixed-point BT.709 video range: Y = 16 + 219/255 (0.2126 R + 0.7152 G + 0.0722 B) in units
// of 1/16384; Cb and Cr = 128 + 224/255 (...) over the four pixels' sums, in units of 1/65536
// (16384 per pixel, four pixels). Each row of coefficients sums to the exact scale, so grey
// stays grey (Cb = Cr = 128) and white is 235.
constexpr int32_t yr = 2991, yg = 10064, yb = 1016;
constexpr int32_t ur = -1649, ug = -5547, ub = 7196;
constexpr int32_t vr = 7196, vg = -6537, vb = -659;

// The loops are written for the vectoriser (one pixel a lane, 32-bit arithmetic); the AVX2
// clone is picked at load time where the processor has it.
__attribute__((target_clones("avx2", "default"))) void lumaRow(const uint32_t* __restrict pixels,
                                                               uint8_t* __restrict luma, int width)
{
    for (int x = 0; x < width; ++x) {
        const uint32_t p = pixels[x];
        const int32_t b = int32_t(p & 0xff), g = int32_t((p >> 8) & 0xff), r = int32_t((p >> 16) & 0xff);
        luma[x] = uint8_t((yr * r + yg * g + yb * b + (16 << 14) + (1 << 13)) >> 14);
    }
}

__attribute__((target_clones("avx2", "default"))) void chromaRow(const uint32_t* __restrict upper,
                                                                 const uint32_t* __restrict lower,
                                                                 uint8_t* __restrict chroma, int width)
{
    for (int x = 0; x < width / 2; ++x) {
        const uint32_t p0 = upper[2 * x], p1 = upper[2 * x + 1], p2 = lower[2 * x], p3 = lower[2 * x + 1];
        const int32_t b = int32_t((p0 & 0xff) + (p1 & 0xff) + (p2 & 0xff) + (p3 & 0xff));
        const int32_t g = int32_t(((p0 >> 8) & 0xff) + ((p1 >> 8) & 0xff) + ((p2 >> 8) & 0xff) + ((p3 >> 8) & 0xff));
        const int32_t r =
            int32_t(((p0 >> 16) & 0xff) + ((p1 >> 16) & 0xff) + ((p2 >> 16) & 0xff) + ((p3 >> 16) & 0xff));
        chroma[2 * x] = uint8_t((ur * r + ug * g + ub * b + (128 << 16) + (1 << 15)) >> 16);
        chroma[2 * x + 1] = uint8_t((vr * r + vg * g + vb * b + (128 << 16) + (1 << 15)) >> 16);
    }
}

} // namespace

void convertBgrxToNv12(const uint8_t* pixels, int width, int height, int pixelStride, uint8_t* luma, int lumaStride,
                       uint8_t* chroma, int chromaStride)
{
    for (int row = 0; row + 1 < height; row += 2) {
        const auto* upper = reinterpret_cast<const uint32_t*>(pixels + std::ptrdiff_t(row) * pixelStride);
        const auto* lower = reinterpret_cast<const uint32_t*>(pixels + std::ptrdiff_t(row + 1) * pixelStride);
        lumaRow(upper, luma + std::ptrdiff_t(row) * lumaStride, width);
        lumaRow(lower, luma + std::ptrdiff_t(row + 1) * lumaStride, width);
        chromaRow(upper, lower, chroma + std::ptrdiff_t(row / 2) * chromaStride, width);
    }
}

} // namespace corvane
