#pragma once

#include "Corvane/media-tools/IndexReader.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace corvane {

// What an MP4 or Matroska file's own header says about its tracks, read with an IndexReader's
// bounded positioned reads instead of starting ffprobe (a tool start costs far more than the
// few header reads): the container's format names and each track's kind and codec, named as
// ffprobe names them, and the file's duration.
//
// It describes only what it can name exactly as ffprobe would. A file whose first box is not
// "ftyp" and that is not EBML with a "matroska" or "webm" document type, a fragmented MP4, a
// track whose sample entry or codec id is not in its tables, an MP4 with cover art or a
// Matroska file with attachments (ffprobe lists both as extra streams), or a Matroska file
// whose Tracks do not come before the first Cluster gives no answer: the caller asks ffprobe.
struct ContainerTracks {
    struct Track {
        QString type;  // "video", "audio" or "subtitle"
        QString codec; // ffprobe's codec_name
        friend bool operator==(const Track&, const Track&) = default;
    };

    QStringList formats;           // ffprobe's format_name, split at commas
    QList<Track> tracks;           // in the file's order
    // The header's duration, when it has one above zero, exactly as ffprobe reports it (whole
    // microseconds, rounded or cut as libavformat does).
    std::optional<double> seconds;

    // The tracks of the file open at `descriptor` (`size` bytes), or nothing as above. Budget
    // and structure problems are "nothing" too; only what `check` throws reaches the caller.
    static std::optional<ContainerTracks> read(int descriptor, std::uint64_t size,
                                               const IndexReader::Check& check = {});
    // The walk itself; throws IndexError.
    static std::optional<ContainerTracks> read(IndexReader& reader, std::uint64_t size);

    // The same facts in the shape of ffprobe's JSON for
    // "-show_entries format=duration,format_name:stream=index,codec_type,codec_name".
    QJsonObject probeFacts() const;
};

} // namespace corvane
