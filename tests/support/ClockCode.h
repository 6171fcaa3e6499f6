#pragma once

// The clock code: the wall-clock time in milliseconds modulo 2^32 as 32 black or white squares
// of 16 px in a picture's top row (512 px), most significant bit first. Raw frames for ffmpeg
// or the encoder carry it through paintLuma, 32-bit pictures (the PipeWire test source) through
// paintPixels, the clock window (xvfb/ClockWindow.cpp) draws it
// on an X11 display, and readLuma (or xvfb/ClockCode.h's read for a QImage) recovers it from a
// captured or decoded picture; a browser's page does the same from a canvas and Date.now().
// Wall-clock time, so that every reader on this machine (in any network namespace, and a
// browser's page) compares it with its own clock.

#include <QtGlobal>

#include <cstring>
#include <optional>

#include <time.h>

namespace corvane::test::clockcode {

inline constexpr int blockSize = 16;
inline constexpr int bits = 32;

inline quint32 nowMilliseconds()
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return quint32(quint64(now.tv_sec) * 1000 + quint64(now.tv_nsec) / 1000000);
}

// Draws the code into an 8-bit luma plane (at least 512 x 16) in video range: 16 for a 0, 235
// for a 1.
inline void paintLuma(uchar* luma, int stride, quint32 milliseconds)
{
    for (int y = 0; y < blockSize; ++y)
        for (int bit = 0; bit < bits; ++bit) {
            const bool one = (milliseconds >> (bits - 1 - bit)) & 1;
            std::memset(luma + qsizetype(y) * stride + bit * blockSize, one ? 235 : 16, blockSize);
        }
}

// Draws the code into 32-bit pixels (at least 512 x 16): white for a 1, black for a 0.
inline void paintPixels(uchar* pixels, int stride, quint32 milliseconds)
{
    for (int y = 0; y < blockSize; ++y)
        for (int bit = 0; bit < bits; ++bit) {
            const bool one = (milliseconds >> (bits - 1 - bit)) & 1;
            std::memset(pixels + qsizetype(y) * stride + bit * blockSize * 4, one ? 0xff : 0, blockSize * 4);
        }
}

// The time in an 8-bit luma (or grey) plane whose top left shows the code, read at each
// square's centre; none when a square is neither dark nor light.
inline std::optional<quint32> readLuma(const uchar* luma, int stride)
{
    quint32 value = 0;
    for (int bit = 0; bit < bits; ++bit) {
        const int level = luma[qsizetype(blockSize / 2) * stride + bit * blockSize + blockSize / 2];
        if (level > 80 && level < 176)
            return std::nullopt;
        value = (value << 1) | (level >= 176 ? 1u : 0u);
    }
    return value;
}

} // namespace corvane::test::clockcode
