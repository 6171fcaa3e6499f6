#pragma once

#include <QString>
#include <QUrl>

#include <optional>

namespace corvane {

// What the preparation service shows: the state last stored, announced through
// MediaPreparation::setOnStateChange.
struct PreparationState {
    QString status = QStringLiteral("idle"); // "idle", "working", "ready" or "error"
    std::optional<double> progress;          // 0...1 of the running job; none when unknown
    QString message;                         // the sentence to show; may be empty
    std::optional<QString> itemID;           // the job's library item
    std::optional<QString> sourceID;         // its shared source, once the job resolved it

    bool operator==(const PreparationState&) const = default;
};

// A finished prepared copy of a library item.
struct PreparedMedia {
    QString itemID;
    QString sourceID;
    QString originalETag;                 // the original's ETag when the copy was made
    QUrl url;                             // the copy's file in this run's cache folder
    QString mime;                         // "video/mp4", "audio/mp4", "video/x-matroska", "audio/x-matroska"
    qint64 byteCount = 0;
    std::optional<double> durationSeconds;
    bool hasEmbeddedSubtitle = false;     // the chosen subtitle was muxed into the copy

    bool operator==(const PreparedMedia&) const = default;
};

} // namespace corvane
