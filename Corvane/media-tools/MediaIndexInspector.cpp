#include "Corvane/media-tools/MediaIndexInspector.h"

#include "Corvane/library/OpenMediaFile.h"
#include "Corvane/platform/TextServices.h"

#include <algorithm>
#include <optional>

namespace corvane {
namespace {

using Status = SeekReadiness::Status;

constexpr std::uint64_t fourCC(const char (&text)[5])
{
    return (std::uint64_t(std::uint8_t(text[0])) << 24) | (std::uint64_t(std::uint8_t(text[1])) << 16)
        | (std::uint64_t(std::uint8_t(text[2])) << 8) | std::uint64_t(std::uint8_t(text[3]));
}

// EBML ids of the Matroska elements the walk looks at.
constexpr std::uint64_t segmentID = 0x18538067;
constexpr std::uint64_t clusterID = 0x1F43B675;
constexpr std::uint64_t cuesID = 0x1C53BB6B;
constexpr std::uint64_t seekHeadID = 0x114D9B74;
constexpr std::uint64_t seekID = 0x4DBB;
constexpr std::uint64_t seekIDID = 0x53AB;
constexpr std::uint64_t seekPositionID = 0x53AC;
constexpr std::uint64_t cuePointID = 0xBB;
constexpr std::uint64_t cueTimeID = 0xB3;
constexpr std::uint64_t cueTrackPositionsID = 0xB7;
constexpr std::uint64_t cueClusterPositionID = 0xF1;
constexpr std::uint64_t cueTrackID = 0xF7;

constexpr int deepestSampleTable = 7;

SeekReadiness verdict(Status status, const char* message)
{
    return {status, QString::fromUtf8(message)};
}

const char* const imageMessage = "Still images do not need a seek index.";
const char* const otherContainerMessage =
    "This container's seek index cannot be checked here. Playback may already seek well; preparation is optional.";
const char* const limitMessage =
    "The index check reached its bounded inspection limit. The file has not been marked as missing an index.";
const char* const malformedMessage =
    "The container's index could not be verified. The original is still available; preparing a copy may help.";

bool isEmpty(const IndexElement& element) { return element.payload >= element.end; }

// The big-endian unsigned value of an element of at most `widest` bytes; empty is 0.
std::uint64_t unsignedValue(IndexReader& reader, const IndexElement& element, std::uint64_t widest)
{
    const std::uint64_t length = element.end - element.payload;
    if (length > widest)
        throw IndexError::malformed;
    if (length == 0)
        return 0;
    const QByteArray bytes = reader.bytes(element.payload, length);
    std::uint64_t value = 0;
    for (const char byte : bytes)
        value = (value << 8) | std::uint8_t(byte);
    return value;
}

// Calls `visit` for each element between `from` and `to`, moving to each one's end.
template <typename Visit>
void forEachElement(IndexReader& reader, std::uint64_t from, std::uint64_t to, Visit&& visit)
{
    for (std::uint64_t offset = from; offset < to;) {
        const IndexElement element = reader.element(offset, to);
        visit(offset, element);
        offset = element.end;
    }
}

// Checks one "stco" (4-byte entries) or "co64" (8-byte entries) table: every chunk offset
// must lie inside a media-data range.
void checkChunkOffsets(IndexReader& reader, const IndexElement& table, std::uint64_t entrySize,
                       const std::vector<MediaIndexInspector::MediaRange>& media)
{
    const std::uint64_t length = table.end - table.payload;
    if (length < 8)
        throw IndexError::malformed;
    const QByteArray head = reader.bytes(table.payload, 8);
    const std::uint64_t count = (std::uint64_t(std::uint8_t(head[4])) << 24) | (std::uint64_t(std::uint8_t(head[5])) << 16)
        | (std::uint64_t(std::uint8_t(head[6])) << 8) | std::uint64_t(std::uint8_t(head[7]));
    if (count == 0 || (length - 8) / entrySize < count)
        throw IndexError::malformed;
    // A table larger than what is left of the byte budget is refused before any entry is read.
    const std::uint64_t affordable = std::uint64_t(std::max<std::int64_t>(reader.remainingBytes(), 0)) / entrySize;
    if (affordable == 0 || affordable < count)
        throw IndexError::limit;

    const std::uint64_t perRead = IndexReader::maximumRead / entrySize;
    for (std::uint64_t first = 0; first < count; first += perRead) {
        const std::uint64_t entries = std::min(perRead, count - first);
        const QByteArray block = reader.bytes(table.payload + 8 + first * entrySize, entries * entrySize);
        for (std::uint64_t i = 0; i < entries; ++i) {
            std::uint64_t offset = 0;
            for (std::uint64_t b = 0; b < entrySize; ++b)
                offset = (offset << 8) | std::uint8_t(block[qsizetype(i * entrySize + b)]);
            // The first range ending after the offset is the only one that can hold it.
            const auto range = std::upper_bound(media.begin(), media.end(), offset,
                                                [](std::uint64_t value, const auto& r) { return value < r.end; });
            if (range == media.end() || range->start > offset)
                throw IndexError::malformed;
        }
    }
}

} // namespace

SeekReadiness MediaIndexInspector::inspect(const OpenMediaFile& file, const Check& check)
{
    const ResolvedMedia& media = file.media();
    return inspect(file.descriptor(), media.size, media.name(), media.mime(), check);
}

SeekReadiness MediaIndexInspector::inspect(int descriptor, std::int64_t size, const QString& name, const QString& mime,
                                           const Check& check, const IndexBudget& budget)
{
    if (mime.startsWith(QLatin1String("image/")))
        return verdict(Status::unsupported, imageMessage);
    const QString extension = platform::pathExtension(name).toLower();
    static const QStringList mp4Family = {QStringLiteral("mp4"), QStringLiteral("m4v"), QStringLiteral("m4a"),
                                          QStringLiteral("mov"), QStringLiteral("3gp"), QStringLiteral("3g2")};
    static const QStringList matroskaFamily = {QStringLiteral("mkv"), QStringLiteral("mka"), QStringLiteral("webm")};
    const bool mp4 = mp4Family.contains(extension);
    const bool matroska = matroskaFamily.contains(extension);
    if ((!mp4 && !matroska) || size <= 0)
        return verdict(Status::unknown, otherContainerMessage);

    IndexReader reader(descriptor, check, budget);
    try {
        return mp4 ? inspectMP4(reader, std::uint64_t(size)) : inspectMatroska(reader, std::uint64_t(size));
    } catch (IndexError error) {
        return verdict(Status::unknown, error == IndexError::limit ? limitMessage : malformedMessage);
    }
}

SeekReadiness MediaIndexInspector::inspectMP4(IndexReader& reader, std::uint64_t size)
{
    std::vector<IndexElement> movies;
    std::vector<MediaRange> media;
    bool fragmented = false;
    for (std::uint64_t offset = 0; offset < size;) {
        const IndexElement box = reader.atom(offset, size);
        if (box.id == fourCC("moov"))
            movies.push_back(box);
        else if (box.id == fourCC("mdat") && box.payload < box.end)
            media.push_back({box.payload, box.end});
        else if (box.id == fourCC("moof") || box.id == fourCC("sidx"))
            fragmented = true;
        offset = box.end;
    }
    if (fragmented)
        return verdict(Status::unknown,
                       "This is a fragmented MP4. Its player-specific seek behavior cannot be predicted by this index check.");
    if (movies.size() != 1 || media.empty())
        return verdict(Status::recommended, "A conventional MP4 seek index was not found. Preparing a copy may improve "
                                            "seeking if its tracks can be preserved.");
    const IndexElement& movie = movies.front();
    if (inspectSampleTables(reader, movie.payload, movie.end, media, 0, false) == 0)
        return verdict(Status::recommended,
                       "This MP4 has no usable chunk-offset table. Preparing a copy is recommended before long seeks.");
    if (media.front().start < movie.end)
        return verdict(Status::ready, "An index was verified at the end of the file. HTTP range requests can read it "
                                      "directly; preparation may shorten startup but is usually unnecessary.");
    return verdict(Status::ready,
                   "A front index was verified. Preparation is usually unnecessary; the TV and media codec still affect seek speed.");
}

int MediaIndexInspector::inspectSampleTables(IndexReader& reader, std::uint64_t start, std::uint64_t end,
                                             const std::vector<MediaRange>& media, int depth, bool inTable)
{
    if (depth > deepestSampleTable)
        throw IndexError::limit;
    int count = 0;
    for (std::uint64_t offset = start; offset < end;) {
        const IndexElement box = reader.atom(offset, end);
        if (box.id == fourCC("trak") || box.id == fourCC("mdia") || box.id == fourCC("minf") || box.id == fourCC("stbl")) {
            const int found =
                inspectSampleTables(reader, box.payload, box.end, media, depth + 1, inTable || box.id == fourCC("stbl"));
            if (box.id == fourCC("trak") && found == 0)
                throw IndexError::malformed;
            count += found;
        } else if (inTable && (box.id == fourCC("stco") || box.id == fourCC("co64"))) {
            checkChunkOffsets(reader, box, box.id == fourCC("stco") ? 4 : 8, media);
            ++count;
        }
        offset = box.end;
    }
    return count;
}

SeekReadiness MediaIndexInspector::inspectMatroska(IndexReader& reader, std::uint64_t size)
{
    for (std::uint64_t offset = 0; offset < size;) {
        const IndexElement element = reader.element(offset, size);
        if (element.id == segmentID)
            return inspectSegment(reader, element);
        offset = element.end;
    }
    throw IndexError::malformed;
}

SeekReadiness MediaIndexInspector::inspectSegment(IndexReader& reader, const IndexElement& segment)
{
    if (isEmpty(segment))
        throw IndexError::malformed;
    std::optional<std::uint64_t> firstCluster;
    std::set<std::uint64_t> candidates;
    std::set<std::uint64_t> linked; // named by a SeekHead
    for (std::uint64_t offset = segment.payload; offset < segment.end;) {
        const IndexElement element = reader.element(offset, segment.end);
        if (element.id == clusterID) {
            if (!firstCluster)
                firstCluster = offset;
            if (element.unknownSize) {
                // A live recording: the clusters cannot be skipped without reading them.
                if (candidates.empty())
                    return verdict(Status::unknown, "An open-ended media cluster prevents a bounded index check. The "
                                                    "file has not been marked as missing an index.");
                break;
            }
        } else if (element.id == cuesID) {
            candidates.insert(offset);
        } else if (element.id == seekHeadID) {
            for (const std::uint64_t cues : seekHeadCues(reader, element, segment)) {
                candidates.insert(cues);
                linked.insert(cues);
            }
        }
        offset = element.end;
    }
    if (!firstCluster)
        throw IndexError::malformed;
    if (candidates.empty())
        return verdict(Status::recommended, "No Matroska cue index was found. Preparing a copy is recommended before long seeks.");

    bool reachable = false;
    for (const std::uint64_t candidate : candidates) {
        const IndexElement cues = reader.element(candidate, segment.end);
        if (cues.id != cuesID || cues.unknownSize)
            throw IndexError::malformed;
        validateCues(reader, cues, segment);
        reachable = reachable || candidate < *firstCluster || linked.count(candidate) > 0;
    }
    if (reachable)
        return verdict(Status::ready, "A reachable Matroska cue index was verified. Preparation is usually unnecessary; "
                                      "the TV and media codec still affect seek speed.");
    return verdict(Status::recommended, "Cue entries exist at the end, but no seek-header link points to them. Preparing "
                                        "a front-index copy may improve seeking.");
}

std::set<std::uint64_t> MediaIndexInspector::seekHeadCues(IndexReader& reader, const IndexElement& head,
                                                           const IndexElement& segment)
{
    const std::uint64_t segmentSize = segment.end - segment.payload;
    std::set<std::uint64_t> found;
    forEachElement(reader, head.payload, head.end, [&](std::uint64_t, const IndexElement& seek) {
        if (seek.id != seekID || isEmpty(seek))
            return;
        std::optional<std::uint64_t> target;
        std::optional<std::uint64_t> position;
        forEachElement(reader, seek.payload, seek.end, [&](std::uint64_t, const IndexElement& field) {
            if (field.id == seekIDID)
                target = unsignedValue(reader, field, 4);
            else if (field.id == seekPositionID)
                position = unsignedValue(reader, field, 8);
        });
        if (target && position && *target == cuesID) {
            if (*position >= segmentSize)
                throw IndexError::malformed;
            found.insert(segment.payload + *position);
        }
    });
    return found;
}

void MediaIndexInspector::validateCues(IndexReader& reader, const IndexElement& cues, const IndexElement& segment)
{
    if (isEmpty(cues))
        throw IndexError::malformed;
    const std::uint64_t segmentSize = segment.end - segment.payload;
    bool anyPoint = false;
    std::optional<std::uint64_t> previousTime;
    forEachElement(reader, cues.payload, cues.end, [&](std::uint64_t, const IndexElement& point) {
        if (point.id != cuePointID)
            return;
        if (isEmpty(point))
            throw IndexError::malformed;
        std::optional<std::uint64_t> time;
        bool anyPosition = false;
        forEachElement(reader, point.payload, point.end, [&](std::uint64_t, const IndexElement& field) {
            if (field.id == cueTimeID) {
                time = unsignedValue(reader, field, 8);
            } else if (field.id == cueTrackPositionsID) {
                if (isEmpty(field))
                    throw IndexError::malformed;
                std::optional<std::uint64_t> cluster;
                std::optional<std::uint64_t> track;
                forEachElement(reader, field.payload, field.end, [&](std::uint64_t, const IndexElement& part) {
                    if (part.id == cueClusterPositionID)
                        cluster = unsignedValue(reader, part, 8);
                    else if (part.id == cueTrackID)
                        track = unsignedValue(reader, part, 8);
                });
                if (!cluster || !track || *track == 0 || *cluster >= segmentSize)
                    throw IndexError::malformed;
                if (reader.element(segment.payload + *cluster, segment.end).id != clusterID)
                    throw IndexError::malformed;
                anyPosition = true;
            }
        });
        if (!time || (previousTime && *time < *previousTime) || !anyPosition)
            throw IndexError::malformed;
        previousTime = time;
        anyPoint = true;
    });
    if (!anyPoint)
        throw IndexError::malformed;
}

} // namespace corvane
