#pragma once

#include "Corvane/media-tools/IndexReader.h"
#include "Corvane/media-tools/SeekReadiness.h"

#include <QString>

#include <cstdint>
#include <set>
#include <vector>

namespace corvane {

class OpenMediaFile;

// Judges whether a file's own seek index is reachable by reading only container structure
// (MP4 boxes, Matroska/WebM elements) from its open descriptor, within an IndexReader's
// budgets. It never writes, never moves the descriptor's offset and never closes it.
class MediaIndexInspector {
public:
    using Check = IndexReader::Check;

    // A byte range of MP4 media data, [start, end).
    struct MediaRange {
        std::uint64_t start = 0;
        std::uint64_t end = 0;
    };

    // The verdict for an opened library file: images need no index; the MP4 family (mp4,
    // m4v, m4a, mov, 3gp, 3g2) and the Matroska family (mkv, mka, webm) are walked; anything
    // else, or an empty file, cannot be checked here. Budget and structure problems become
    // "unknown" verdicts; only what `check` throws reaches the caller.
    static SeekReadiness inspect(const OpenMediaFile& file, const Check& check = {});
    // The same on a plain descriptor, its size, the file's name (for the extension) and MIME
    // type.
    static SeekReadiness inspect(int descriptor, std::int64_t size, const QString& name, const QString& mime,
                                 const Check& check = {}, const IndexBudget& budget = {});

    // The walks; they throw IndexError (and whatever the reader's check throws).
    static SeekReadiness inspectMP4(IndexReader& reader, std::uint64_t size);
    static int inspectSampleTables(IndexReader& reader, std::uint64_t start, std::uint64_t end,
                                   const std::vector<MediaRange>& media, int depth, bool inTable);
    static SeekReadiness inspectMatroska(IndexReader& reader, std::uint64_t size);
    static SeekReadiness inspectSegment(IndexReader& reader, const IndexElement& segment);
    static std::set<std::uint64_t> seekHeadCues(IndexReader& reader, const IndexElement& head,
                                                const IndexElement& segment);
    static void validateCues(IndexReader& reader, const IndexElement& cues, const IndexElement& segment);
};

} // namespace corvane
