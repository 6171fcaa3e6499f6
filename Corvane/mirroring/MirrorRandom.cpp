#include "Corvane/mirroring/MirrorRandom.h"

#include <QUuid>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/random.h>

namespace corvane {

QByteArray secureRandomBytes(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    qsizetype filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + filled, size_t(bytes.size() - filled), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            qFatal("The system's random source failed: %s", std::strerror(errno));
        filled += got;
    }
    return bytes;
}

QString randomUUIDText()
{
    QByteArray bytes = secureRandomBytes(16);
    bytes[6] = char((quint8(bytes[6]) & 0x0f) | 0x40); // version 4
    bytes[8] = char((quint8(bytes[8]) & 0x3f) | 0x80); // RFC 4122 variant
    return QUuid::fromRfc4122(bytes).toString(QUuid::WithoutBraces).toLower();
}

quint32 randomBelow(quint32 bound)
{
    // The largest multiple of `bound` that fits: values at or above it would favour the low
    // results, so they are drawn again.
    const quint64 range = quint64(1) << 32;
    const quint64 limit = range - range % bound;
    for (;;) {
        const QByteArray bytes = secureRandomBytes(4);
        quint32 value = 0;
        std::memcpy(&value, bytes.constData(), sizeof value);
        if (value < limit)
            return value % bound;
    }
}

} // namespace corvane
