#pragma once

#include <cstdint>

namespace corvane {

// BGRX (the X server's 32-bit pixels, little-endian) to NV12 with BT.709 coefficients in video
// range, at the same size: luma per pixel, chroma averaged over each 2x2 block. Width and
// height are even. Vectorised where the processor allows it: about 1 ms for a 1080p picture,
// a third of what the general scaler takes for the same conversion.
void convertBgrxToNv12(const uint8_t* pixels, int width, int height, int pixelStride, uint8_t* luma, int lumaStride,
                       uint8_t* chroma, int chromaStride);

} // namespace corvane
