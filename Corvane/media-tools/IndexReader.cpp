#include "Corvane/media-tools/IndexReader.h"

#include <algorithm>
#include <cerrno>
#include <limits>

#include <unistd.h>

namespace corvane {
namespace {

std::uint64_t bigEndian(const QByteArray& bytes, qsizetype from, qsizetype count)
{
    std::uint64_t value = 0;
    for (qsizetype i = from; i < from + count; ++i)
        value = (value << 8) | std::uint8_t(bytes[i]);
    return value;
}

// The length announced by an EBML lead byte: the position of its first set bit from the
// top, 1 to `widest`; 0 when none of those bits is set.
int leadLength(std::uint8_t byte, int widest)
{
    for (int length = 1; length <= widest; ++length) {
        if (byte & (0x80 >> (length - 1)))
            return length;
    }
    return 0;
}

} // namespace

IndexReader::IndexReader(int descriptor, Check check, IndexBudget budget)
    : m_descriptor(descriptor),
      m_check(std::move(check)),
      m_headers(budget.headers),
      m_deadline(std::chrono::steady_clock::now() + budget.time),
      m_remainingBytes(budget.bytes)
{
}

QByteArray IndexReader::bytes(std::uint64_t offset, std::uint64_t count)
{
    if (m_check)
        m_check();
    if (std::chrono::steady_clock::now() >= m_deadline || std::uint64_t(std::max<std::int64_t>(m_remainingBytes, 0)) < count)
        throw IndexError::limit;
    if (count < 1 || count > maximumRead || offset > std::uint64_t(std::numeric_limits<off_t>::max()))
        throw IndexError::malformed;
    m_remainingBytes -= std::int64_t(count);

    QByteArray data(qsizetype(count), Qt::Uninitialized);
    std::uint64_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(m_descriptor, data.data() + done, count - done, off_t(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            throw IndexError::malformed; // the end of the file, or a read error
        done += std::uint64_t(got);
    }
    return data;
}

void IndexReader::takeHeader()
{
    if (m_check)
        m_check();
    if (m_headers < 1)
        throw IndexError::limit;
    --m_headers;
}

IndexElement IndexReader::atom(std::uint64_t offset, std::uint64_t end)
{
    takeHeader();
    if (offset >= end || end - offset < 8)
        throw IndexError::malformed;
    const std::uint64_t room = end - offset;
    const QByteArray head = bytes(offset, 8);
    std::uint64_t size = bigEndian(head, 0, 4);
    const std::uint64_t type = bigEndian(head, 4, 4);
    std::uint64_t header = 8;
    if (size == 1) {
        if (room <= 15)
            throw IndexError::malformed;
        size = bigEndian(bytes(offset + 8, 8), 0, 8);
        if (size < 16 || size > room)
            throw IndexError::malformed;
        header = 16;
    } else if (size == 0) {
        size = room;
    } else if (size < 8 || size > room) {
        throw IndexError::malformed;
    }
    return {type, offset + header, offset + size, false};
}

IndexElement IndexReader::element(std::uint64_t offset, std::uint64_t end)
{
    takeHeader();
    if (offset >= end)
        throw IndexError::malformed;
    const QByteArray head = bytes(offset, std::min<std::uint64_t>(12, end - offset));
    const int idLength = leadLength(std::uint8_t(head[0]), 4);
    if (idLength == 0 || head.size() <= idLength)
        throw IndexError::malformed;
    const int sizeLength = leadLength(std::uint8_t(head[idLength]), 8);
    if (sizeLength == 0 || head.size() < idLength + sizeLength)
        throw IndexError::malformed;

    const std::uint64_t id = bigEndian(head, 0, idLength);
    const std::uint64_t mask = (std::uint64_t(1) << (7 * sizeLength)) - 1;
    const std::uint64_t size = bigEndian(head, idLength, sizeLength) & mask;
    const std::uint64_t payload = offset + std::uint64_t(idLength + sizeLength);
    if (size == mask)
        return {id, payload, end, true};
    if (size > end - payload)
        throw IndexError::malformed;
    return {id, payload, payload + size, false};
}

} // namespace corvane
