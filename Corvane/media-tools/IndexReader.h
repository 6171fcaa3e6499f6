#pragma once

#include <QByteArray>

#include <chrono>
#include <cstdint>
#include <functional>

namespace corvane {

// Why a bounded index walk stopped without a verdict. Thrown by value.
enum class IndexError {
    malformed, // the structure is not what the check requires (also short reads)
    limit,     // a budget, the deadline or the nesting limit was reached
};

// One MP4 box or EBML element as found in the file.
struct IndexElement {
    std::uint64_t id = 0;      // MP4: the four type bytes big-endian; EBML: the id with its marker bits
    std::uint64_t payload = 0; // offset of the first byte after the header
    std::uint64_t end = 0;     // offset just past the box or element
    bool unknownSize = false;  // EBML size of all ones: runs to the end of its parent
};

// What one inspection may spend.
struct IndexBudget {
    int headers = 8192;
    std::chrono::steady_clock::duration time = std::chrono::seconds(2);
    std::int64_t bytes = 4 * 1024 * 1024;
};

// Reads container structure from an open descriptor with positioned reads only (it never
// moves the descriptor's offset and never closes it), within a header count, a byte budget
// and a deadline. One reader serves one inspection on one thread.
class IndexReader {
public:
    // Run before every header and every read; whatever it throws ends the inspection and
    // reaches the caller unchanged (a cancelled inspection, for example).
    using Check = std::function<void()>;

    static constexpr std::uint64_t maximumRead = 65536;

    IndexReader(int descriptor, Check check, IndexBudget budget = {});

    // `count` bytes at `offset`. The budget is charged before the read. Throws IndexError.
    QByteArray bytes(std::uint64_t offset, std::uint64_t count);
    // The MP4 box at `offset` inside a range ending at `end`.
    IndexElement atom(std::uint64_t offset, std::uint64_t end);
    // The EBML element at `offset` inside a range ending at `end`.
    IndexElement element(std::uint64_t offset, std::uint64_t end);

    int remainingHeaders() const { return m_headers; }
    std::int64_t remainingBytes() const { return m_remainingBytes; }

private:
    void takeHeader();

    int m_descriptor;
    Check m_check;
    int m_headers;
    std::chrono::steady_clock::time_point m_deadline;
    std::int64_t m_remainingBytes;
};

} // namespace corvane
