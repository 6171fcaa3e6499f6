#pragma once

// The Continue Watching list: one remembered position per item the user watched on the TV and
// did not finish, most recent first, kept under "PlaybackHistory" as a JSON array.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace corvane {

struct PlaybackHistoryEntry {
    QString mediaID;
    QString sourceID;
    QString name;         // the file's name when the position was recorded
    QString originalETag; // the file's entity tag then; a resume is refused once it changed
    double positionSeconds = 0;
    double durationSeconds = 0; // 0 when VLC reported none
    double updatedAt = 0;       // seconds since 2001-01-01 00:00:00 UTC, as the stored form counts
    // The file's path components below its shared root; empty names the root itself.
    std::optional<QStringList> sourceRelativeComponents;

    const QString& id() const { return mediaID; }
    bool operator==(const PlaybackHistoryEntry&) const = default;

    // `updatedAt` for the current wall-clock time.
    static double now();
};

class PlaybackHistory {
public:
    static constexpr int maximumEntries = 64;
    static constexpr qsizetype maximumBytes = 512000;

    PlaybackHistory() = default;
    // The stored value read leniently: anything unusable gives an empty list, invalid entries
    // are dropped one by one, the newest entry of an item wins, and the limits are applied.
    explicit PlaybackHistory(const std::optional<QByteArray>& data);

    const QList<PlaybackHistoryEntry>& entries() const { return m_entries; }

    // Takes a reported position in; true when the list changed. `force` when VLC is paused or
    // stopped: smaller moves count, and a position near the start forgets the item.
    bool remember(const PlaybackHistoryEntry& entry, bool force);
    bool removeMedia(const QString& mediaID);
    void removeSource(const QString& sourceID);
    void clear() { m_entries.clear(); }

    // The compact JSON of the list as stored; nothing when it cannot be encoded.
    std::optional<QByteArray> encodedData() const;

    static bool isValid(const PlaybackHistoryEntry& entry);

private:
    void trimToByteLimit();

    QList<PlaybackHistoryEntry> m_entries;
};

} // namespace corvane
