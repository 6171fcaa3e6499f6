#pragma once

#include <QString>

namespace corvane {

// One satisfiable byte range of a file: first and last byte, both inclusive.
struct HTTPByteRange {
    // Resolves one "Range" header value ("bytes=first-last", "bytes=first-", "bytes=-suffix")
    // against a file of `size` bytes. An end beyond the file is clamped; a suffix longer
    // than the file gives the whole file. Lists of ranges are refused as a whole. Throws
    // Failure<StreamingError> (rangeNotSatisfiable) for anything it cannot serve.
    static HTTPByteRange parse(const QString& value, qint64 size);

    qint64 length() const { return end - start + 1; }
    bool operator==(const HTTPByteRange&) const = default;

    qint64 start = 0;
    qint64 end = 0;
};

} // namespace corvane
