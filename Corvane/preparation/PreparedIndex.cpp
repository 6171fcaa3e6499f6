/*
 * Decides whether an MP4 or Matroska file carries a usable index ahead of its media data, reading
 * headers and index entries but no media payload. One Walk holds the descriptor, the caller's
 * check and two budgets that all levels share, which bounds the work on a damaged or hostile file.
 * Two readers turn an offset into an Element confined to its parent, and the format walks hop from
 * one element's end to the next. A missing or late index gives false, while a malformed structure
 * or a failed read throws invalidIndex. An exception from the check passes through unchanged.
 */
#include "Corvane/preparation/PreparedIndex.h"

#include "Corvane/common/Error.h"
#include "Corvane/media-tools/MediaPreparationError.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <unistd.h>

namespace corvane {
namespace {

// Packs four letters with the first in the highest byte, the same value bigEndian() yields for a
// box type read from the file. The array length of 5 includes the terminating zero.
constexpr std::uint32_t fourCC(const char (&text)[5])
{
    return std::uint32_t(std::uint8_t(text[0])) << 24 | std::uint32_t(std::uint8_t(text[1])) << 16 |
           std::uint32_t(std::uint8_t(text[2])) << 8 | std::uint32_t(std::uint8_t(text[3]));
}

constexpr std::uint32_t moov = fourCC("moov");
constexpr std::uint32_t mdat = fourCC("mdat");
constexpr std::uint32_t trak = fourCC("trak");
constexpr std::uint32_t mdia = fourCC("mdia");
constexpr std::uint32_t minf = fourCC("minf");
constexpr std::uint32_t stbl = fourCC("stbl");
constexpr std::uint32_t stco = fourCC("stco");
constexpr std::uint32_t co64 = fourCC("co64");

constexpr std::uint64_t segmentID = 0x18538067;
constexpr std::uint64_t cuesID = 0x1C53BB6B;
constexpr std::uint64_t clusterID = 0x1F43B675;
constexpr std::uint64_t cuePointID = 0xBB;
constexpr std::uint64_t cueTimeID = 0xB3;
constexpr std::uint64_t cueTrackPositionsID = 0xB7;
constexpr std::uint64_t cueClusterPositionID = 0xF1;
constexpr std::uint64_t cueTrackID = 0xF7;

// Upper bound for one bytes() call and the size of the chunk offset buffer, so a full block always
// passes the range test there.
constexpr std::uint64_t maximumRead = 65536;

[[noreturn]] void invalid()
{
    fail(MediaPreparationError::invalidIndex);
}

struct Element {
    std::uint64_t type = 0;    // MP4 box type, or EBML id with its marker bits
    std::uint64_t payload = 0; // first byte after the header
    std::uint64_t end = 0;     // just past the element
};

// Made anew for each call, since the budgets only go down. It keeps a reference to the check, so
// it must not outlive the caller's argument.
struct Walk {
    int descriptor;
    const PreparedIndex::Check& check;
    std::int64_t headers = PreparedIndex::headerBudget;
    std::int64_t indexBytes = PreparedIndex::indexBytesBudget;
    std::vector<unsigned char> block; // one 64 KiB buffer for chunk offsets, made when first needed

    void step() const
    {
        if (check)
            check();
    }

    // Exactly `count` bytes at `offset` with one positioned read (repeated after a signal).
    void bytes(std::uint64_t offset, std::uint64_t count, unsigned char* into) const
    {
        if (count < 1 || count > maximumRead || offset > std::uint64_t(std::numeric_limits<off_t>::max()))
            invalid();
        std::uint64_t got = 0;
        while (got < count) {
            const ssize_t n = ::pread(descriptor, into + got, count - got, off_t(offset + got));
            if (n < 0 && errno == EINTR)
                continue;
            // A return of 0 means the file ended before the requested bytes, which is treated like
            // a read error.
            if (n <= 0)
                invalid();
            got += std::uint64_t(n);
        }
    }

    static std::uint64_t bigEndian(const unsigned char* data, std::uint64_t count)
    {
        std::uint64_t value = 0;
        for (std::uint64_t i = 0; i < count; ++i)
            value = value << 8 | data[i];
        return value;
    }

    // Reads the box header at offset, where end is the limit of the enclosing level. A 32-bit size
    // of 0 means the box runs to that limit, and 1 means a 64-bit size follows the type. A box at
    // 100 with size 24 has its payload at 108 and ends at 124. Sizes smaller than the header are
    // refused, so a walk always moves forward.
    Element mp4Atom(std::uint64_t offset, std::uint64_t end)
    {
        if (headers < 1 || end < offset || end - offset < 8)
            invalid();
        --headers;
        const std::uint64_t remaining = end - offset;
        unsigned char head[8];
        bytes(offset, 8, head);
        const std::uint64_t size = bigEndian(head, 4);
        Element box{bigEndian(head + 4, 4), offset + 8, 0};
        if (size == 0) {
            box.end = end;
        } else if (size == 1) {
            if (remaining < 16)
                invalid();
            unsigned char large[8];
            bytes(offset + 8, 8, large);
            const std::uint64_t largeSize = bigEndian(large, 8);
            if (largeSize < 16 || largeSize > remaining)
                invalid();
            box.payload = offset + 16;
            box.end = offset + largeSize;
        } else {
            if (size < 8 || size > remaining)
                invalid();
            box.end = offset + size;
        }
        return box;
    }

    Element ebmlElement(std::uint64_t offset, std::uint64_t end)
    {
        if (headers < 1 || end < offset || end - offset < 2)
            invalid();
        --headers;
        // An id takes at most 4 bytes and a size at most 8, so one read of up to 16 bytes covers
        // the whole header.
        const std::uint64_t available = std::min<std::uint64_t>(16, end - offset);
        std::array<unsigned char, 16> head{};
        bytes(offset, available, head.data());
        // The position of the highest set bit gives the id length. 0xBB is at least 0x80, so that
        // id is one byte; 0x1C falls in the range from 0x10 and makes a four-byte id. The marker
        // bit stays in the id.
        const unsigned first = head[0];
        std::uint64_t idLength = 0;
        if (first >= 0x80)
            idLength = 1;
        else if (first >= 0x40)
            idLength = 2;
        else if (first >= 0x20)
            idLength = 3;
        else if (first >= 0x10)
            idLength = 4;
        else
            invalid();
        if (idLength >= available)
            invalid();
        const std::uint64_t id = bigEndian(head.data(), idLength);
        const unsigned sizeFirst = head[idLength];
        // A zero byte has no length marker. Refusing it also guarantees that the loop below finds
        // a set bit and stops at a width of 8 or less.
        if (sizeFirst == 0)
            invalid();
        std::uint64_t width = 1;
        while (!(sizeFirst & (0x80u >> (width - 1))))
            ++width;
        if (idLength + width > available)
            invalid();
        // The marker bit is masked off before the other bytes are added. For the size bytes 0x42
        // 0x10 the width is 2, and the value is 0x02 << 8 | 0x10 = 528.
        std::uint64_t value = width == 8 ? 0 : (sizeFirst & ((0x80u >> (width - 1)) - 1));
        for (std::uint64_t i = 1; i < width; ++i)
            value = value << 8 | head[idLength + i];
        const std::uint64_t payload = offset + idLength + width;
        // A size with every value bit set means the length is unknown, as with the single byte
        // 0xFF, whose value is 127. Such an element is taken to run to the end of its parent.
        const std::uint64_t unknown = width == 8 ? (std::uint64_t(1) << 56) - 1 : (std::uint64_t(1) << (7 * width)) - 1;
        if (value == unknown)
            return {id, payload, end};
        if (value > end - payload)
            invalid();
        return {id, payload, payload + value};
    }

    // A big-endian unsigned integer element of 0 to 8 bytes.
    std::uint64_t unsignedValue(const Element& element) const
    {
        const std::uint64_t length = element.end - element.payload;
        if (length > 8)
            invalid();
        // An empty element stands for 0 and has to be answered here, because bytes() refuses a
        // count of 0.
        if (length == 0)
            return 0;
        unsigned char data[8];
        bytes(element.payload, length, data);
        return bigEndian(data, length);
    }

    // Walks one level of the movie box and recurses into the containers that lead to chunk offset
    // tables. Starting at depth 0 inside moov, it passes trak, mdia, minf and stbl and meets the
    // table at depth 4. The result is true when at least one table with entries was found and
    // every trak on the way had one.
    bool mp4SampleTable(std::uint64_t start, std::uint64_t end, std::uint64_t mediaStart, std::uint64_t mediaEnd,
                        int depth)
    {
        if (depth > 7)
            return false;
        bool result = false;
        while (start < end) {
            if (headers < 1)
                invalid(); // the walk stopped before the end of its level
            step();
            const Element box = mp4Atom(start, end);
            start = box.end;
            if (box.type == stco || box.type == co64) {
                const std::uint64_t width = box.type == stco ? 4 : 8;
                if (box.end - box.payload < 8)
                    return false;
                unsigned char head[8];
                bytes(box.payload, 8, head);
                // The entry count sits in the second four bytes, after the version and flags.
                const std::uint64_t count = bigEndian(head + 4, 4);
                // The count must fit both the box and the remaining index budget before any entry
                // is read. An stco payload of 408 bytes has room for (408 - 8) / 4 = 100 entries,
                // so a count of 101 is invalid.
                if ((box.end - box.payload - 8) / width < count || std::uint64_t(indexBytes) / width < count)
                    invalid();
                indexBytes -= std::int64_t(count * width);
                // Whole entries per read: 16384 offsets of 4 bytes or 8192 of 8 bytes, with the
                // check called before each block.
                const std::uint64_t perBlock = maximumRead / width;
                block.resize(maximumRead);
                for (std::uint64_t done = 0; done < count;) {
                    step();
                    const std::uint64_t n = std::min(perBlock, count - done);
                    bytes(box.payload + 8 + done * width, n * width, block.data());
                    for (std::uint64_t i = 0; i < n; ++i) {
                        // Chunk offsets count from the start of the file, so each can be compared
                        // directly with the mdat payload. An offset equal to its end is already
                        // outside.
                        const std::uint64_t chunk = bigEndian(block.data() + i * width, width);
                        if (chunk < mediaStart || chunk >= mediaEnd)
                            invalid();
                    }
                    done += n;
                }
                // An empty table is not an error, but it does not count as an index either, so a
                // trak with nothing else makes the answer false.
                if (count > 0)
                    result = true;
            } else if (box.type == trak || box.type == mdia || box.type == minf || box.type == stbl) {
                const bool inner = mp4SampleTable(box.payload, box.end, mediaStart, mediaEnd, depth + 1);
                if (box.type == trak && !inner)
                    return false;
                if (inner)
                    result = true;
            }
        }
        return result;
    }

    // The first mdat settles the answer: without a moov before it the result is false, and
    // otherwise the offsets are checked against this mdat alone. Other top-level boxes are skipped
    // by their size.
    bool mp4(std::uint64_t size)
    {
        std::uint64_t offset = 0;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> movie;
        while (offset < size && headers > 0) {
            step();
            const Element box = mp4Atom(offset, size);
            offset = box.end;
            if (box.type == moov) {
                movie = std::pair(box.payload, box.end);
            } else if (box.type == mdat) {
                if (!movie || box.payload >= box.end)
                    return false;
                return mp4SampleTable(movie->first, movie->second, box.payload, box.end, 0);
            }
        }
        return false;
    }

    // One CueTrackPositions: a non-zero track and a position at which a Cluster starts.
    bool cueTrackPositions(const Element& positions, const Element& segment)
    {
        if (positions.payload >= positions.end || headers < 1)
            return false;
        std::optional<std::uint64_t> track;
        std::optional<std::uint64_t> clusterPosition;
        std::uint64_t at = positions.payload;
        while (at < positions.end && headers > 0) {
            step();
            const Element child = ebmlElement(at, positions.end);
            at = child.end;
            if (child.type == cueClusterPositionID)
                clusterPosition = unsignedValue(child);
            else if (child.type == cueTrackID)
                track = unsignedValue(child);
        }
        // at falls short of the end when the header budget ran out, so a partly read element is
        // not accepted. If a child is repeated, the last one counts.
        if (at != positions.end || !track || *track == 0 || !clusterPosition)
            return false;
        // The position is relative to the segment payload. With the payload at 40, a position of
        // 500 must find a Cluster header at 540. Testing the range first keeps the sum inside the
        // segment.
        if (*clusterPosition >= segment.end - segment.payload)
            return false;
        // The one header read that confirms a cue's target goes without the check.
        return ebmlElement(segment.payload + *clusterPosition, segment.end).type == clusterID;
    }

    bool cuePoint(const Element& point, const Element& segment)
    {
        if (point.payload >= point.end || headers < 1)
            return false;
        bool time = false;
        bool position = false;
        std::uint64_t at = point.payload;
        while (at < point.end && headers > 0) {
            step();
            const Element child = ebmlElement(at, point.end);
            at = child.end;
            // The time itself is not used; reading it makes sure that it is readable and no longer
            // than 8 bytes.
            if (child.type == cueTimeID) {
                (void)unsignedValue(child);
                time = true;
            } else if (child.type == cueTrackPositionsID) {
                if (!cueTrackPositions(child, segment))
                    return false;
                position = true;
            }
        }
        return at == point.end && time && position;
    }

    // Finds the first Segment, then walks its children up to the first Cluster. Cues must come
    // before that Cluster and contain at least one cue point, and every cue point met must pass.
    // Cues that come later are never reached, so such a file gives false.
    bool matroska(std::uint64_t size)
    {
        std::uint64_t offset = 0;
        std::optional<Element> segment;
        while (offset < size && headers > 0) {
            step();
            const Element element = ebmlElement(offset, size);
            if (element.type == segmentID) {
                segment = element;
                break;
            }
            offset = element.end;
        }
        if (!segment)
            return false;

        bool verified = false;
        std::uint64_t at = segment->payload;
        while (at < segment->end && headers > 0) {
            step();
            const Element child = ebmlElement(at, segment->end);
            at = child.end;
            if (child.type == cuesID) {
                std::uint64_t cue = child.payload;
                while (cue < child.end && headers > 0) {
                    step();
                    const Element point = ebmlElement(cue, child.end);
                    cue = point.end;
                    if (point.type == cuePointID) {
                        if (!cuePoint(point, *segment))
                            return false;
                        verified = true;
                    }
                }
                // The loop also ends when the header budget is used up; cues that were read only
                // in part do not count as verified.
                if (cue != child.end)
                    return false;
            } else if (child.type == clusterID) {
                return verified && child.payload < child.end;
            }
        }
        return false;
    }
};

} // namespace

bool PreparedIndex::hasFrontIndex(int descriptor, std::uint64_t size, bool mp4, const Check& check)
{
    // The members after check keep their defaults, so each call starts with full budgets and an
    // empty block.
    Walk walk{descriptor, check};
    return mp4 ? walk.mp4(size) : walk.matroska(size);
}

} // namespace corvane
