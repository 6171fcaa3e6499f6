#pragma once

// The clock code (tests/support/ClockCode.h) drawn with QPainter and read from a QImage.

#include "tests/support/ClockCode.h"

#include <QImage>
#include <QPainter>

namespace corvane::test::clockwindow {

using clockcode::bits;
using clockcode::blockSize;
using clockcode::nowMilliseconds;

inline void paint(QPainter& painter, quint32 milliseconds)
{
    for (int bit = 0; bit < bits; ++bit) {
        const bool one = (milliseconds >> (bits - 1 - bit)) & 1;
        painter.fillRect(bit * blockSize, 0, blockSize, blockSize, one ? Qt::white : Qt::black);
    }
}

// The time in a picture whose top left shows the code at `scale` (captured size / drawn size),
// read from the luma at each square's centre; none when a square is neither dark nor light.
inline std::optional<quint32> read(const QImage& image, double scale = 1.0)
{
    quint32 value = 0;
    for (int bit = 0; bit < bits; ++bit) {
        const int x = int((bit * blockSize + blockSize / 2) * scale);
        const int y = int(blockSize / 2 * scale);
        if (x >= image.width() || y >= image.height())
            return std::nullopt;
        const int gray = qGray(image.pixel(x, y));
        if (gray > 80 && gray < 176)
            return std::nullopt;
        value = (value << 1) | (gray >= 176 ? 1u : 0u);
    }
    return value;
}

} // namespace corvane::test::clockwindow
