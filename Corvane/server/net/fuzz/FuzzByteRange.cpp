// libFuzzer target: the Range parser. The first 8 bytes are the file size (little-endian,
// any 64-bit value), the rest is the header value as UTF-8. A range that resolves must lie
// inside the file.
#include "Corvane/common/Error.h"
#include "Corvane/server/net/HTTPByteRange.h"
#include "Corvane/server/net/StreamingError.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 8)
        return 0;
    std::uint64_t raw = 0;
    for (int i = 7; i >= 0; --i)
        raw = (raw << 8) | data[i];
    qint64 fileSize = 0;
    std::memcpy(&fileSize, &raw, sizeof fileSize);
    const QString value = QString::fromUtf8(reinterpret_cast<const char*>(data + 8), qsizetype(size - 8));
    try {
        const HTTPByteRange range = HTTPByteRange::parse(value, fileSize);
        if (!(fileSize >= 1 && range.start >= 0 && range.start <= range.end && range.end < fileSize && range.length() >= 1
              && value.toUtf8().size() <= 128))
            __builtin_trap();
    } catch (const Failure<StreamingError>& failure) {
        if (failure.code() != StreamingError::rangeNotSatisfiable)
            __builtin_trap();
    }
    return 0;
}
