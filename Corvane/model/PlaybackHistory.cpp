/*
 * Keeps a list of playback positions with at most one entry per media id, bounded both in entry
 * count and in encoded bytes. The constructor rebuilds it from stored JSON by decoding, filtering,
 * sorting, dropping duplicates and trimming. After that remember() decides for each report whether
 * to ignore it, forget the item or put it in front. Both paths end in trimToByteLimit(), which
 * measures with the same write() that encodedData() uses, so the limit applies to the text really
 * produced. Nothing is stored from here: after a change the caller has to fetch encodedData().
 */
#include "Corvane/model/PlaybackHistory.h"

#include "Corvane/common/Error.h"
#include "Corvane/model/SavedJSON.h"

#include <QDateTime>
#include <QSet>

#include <algorithm>
#include <cmath>

namespace corvane {
namespace {

using namespace Qt::Literals::StringLiterals;

constexpr double referenceDateOffset = 978307200; // 2001-01-01 in seconds since 1970
// 2147483647 thousandths of a second, the largest signed 32-bit count, or nearly 25 days.
constexpr double largestPosition = 2147483.647;

void write(savedjson::Writer& writer, const PlaybackHistoryEntry& entry)
{
    writer.beginObject();
    writer.member("mediaID"_L1, entry.mediaID);
    writer.member("sourceID"_L1, entry.sourceID);
    writer.member("name"_L1, entry.name);
    writer.member("originalETag"_L1, entry.originalETag);
    writer.member("positionSeconds"_L1, entry.positionSeconds);
    writer.member("durationSeconds"_L1, entry.durationSeconds);
    writer.member("updatedAt"_L1, entry.updatedAt);
    // An absent list is left out, so it reads back as absent. An empty list is written as [] and
    // stays distinct from that.
    if (entry.sourceRelativeComponents) {
        writer.member("sourceRelativeComponents"_L1, *entry.sourceRelativeComponents);
    }
    writer.endObject();
}

// Checks presence and JSON types only, throwing on a mismatch; ranges are left to isValid().
PlaybackHistoryEntry readEntry(const QJsonValue& value)
{
    const QJsonObject object = savedjson::object(value);
    PlaybackHistoryEntry entry;
    entry.mediaID = savedjson::string(object, "mediaID"_L1);
    entry.sourceID = savedjson::string(object, "sourceID"_L1);
    entry.name = savedjson::string(object, "name"_L1);
    entry.originalETag = savedjson::string(object, "originalETag"_L1);
    entry.positionSeconds = savedjson::number(object, "positionSeconds"_L1);
    entry.durationSeconds = savedjson::number(object, "durationSeconds"_L1);
    entry.updatedAt = savedjson::number(object, "updatedAt"_L1);
    entry.sourceRelativeComponents = savedjson::optionalStrings(object, "sourceRelativeComponents"_L1);
    return entry;
}

// Both limits are in UTF-8 bytes. With `most` at 512, 170 units pass at once (at most 510 bytes),
// while 171 could reach 513 and are counted exactly.
bool lengthWithin(const QString& text, qsizetype least, qsizetype most)
{
    // Most texts are short: their UTF-16 length bounds the UTF-8 one from below and 3x above.
    if (text.size() * 3 <= most && text.size() >= least)
        return true;
    const qsizetype length = utf8Length(text);
    return length >= least && length <= most;
}

} // namespace

double PlaybackHistoryEntry::now()
{
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 - referenceDateOffset;
}

// Applied to stored and reported entries alike, so whatever is in the list has finite numbers and
// can be encoded.
bool PlaybackHistory::isValid(const PlaybackHistoryEntry& entry)
{
    if (entry.sourceRelativeComponents) {
        const QStringList& components = *entry.sourceRelativeComponents;
        if (components.size() > 128)
            return false;
        qsizetype sum = 0;
        for (const QString& component : components) {
            const qsizetype length = utf8Length(component);
            if (length < 1 || length > 255)
                return false;
            // Each component costs one byte extra, as for a separator: 128 components of 63 bytes
            // make exactly 8192 and pass.
            sum += length + 1;
        }
        if (sum > 8192)
            return false;
    }
    if (!lengthWithin(entry.mediaID, 1, 512) || !lengthWithin(entry.sourceID, 1, 512)
        || !lengthWithin(entry.name, 0, 4096) || !lengthWithin(entry.originalETag, 1, 1024))
        return false;
    const double position = entry.positionSeconds;
    const double duration = entry.durationSeconds;
    if (!std::isfinite(position) || position < 0 || position > largestPosition)
        return false;
    if (!std::isfinite(duration) || duration < 0)
        return false;
    // Zero means an unknown duration and sets no upper bound. Otherwise one second of overrun is
    // tolerated: at 100 s, 101 passes and 101.5 does not.
    if (duration != 0 && position > duration + 1)
        return false;
    return std::isfinite(entry.updatedAt + referenceDateOffset);
}

PlaybackHistory::PlaybackHistory(const std::optional<QByteArray>& data)
{
    if (!data || data->size() > maximumBytes)
        return;
    QList<PlaybackHistoryEntry> stored;
    try {
        const QJsonArray array = savedjson::parseArray(*data);
        stored.reserve(array.size());
        for (const QJsonValue& element : array)
            stored.append(readEntry(element));
    } catch (const Failure<SavedDataError>&) {
        return; // one bad element discards the whole list
    }
    // Done before the duplicate check, so that an invalid newer entry cannot displace a valid
    // older one of the same item.
    stored.removeIf([](const PlaybackHistoryEntry& entry) { return !isValid(entry); });
    std::stable_sort(stored.begin(), stored.end(), [](const PlaybackHistoryEntry& a, const PlaybackHistoryEntry& b) {
        return a.updatedAt > b.updatedAt;
    });
    // With the newest first, the first entry met for an id is the one to keep; equal times keep
    // their stored order.
    QSet<QString> seen;
    for (PlaybackHistoryEntry& entry : stored) {
        if (m_entries.size() == maximumEntries)
            break;
        if (seen.contains(entry.mediaID))
            continue;
        seen.insert(entry.mediaID);
        m_entries.append(std::move(entry));
    }
    // Needed even though the input was within the limit: re-encoding can lengthen it, for example
    // where "/" was stored unescaped.
    trimToByteLimit();
}

bool PlaybackHistory::remember(const PlaybackHistoryEntry& entry, bool force)
{
    if (!isValid(entry))
        return false;
    const auto stored = std::find_if(m_entries.cbegin(), m_entries.cend(),
                                     [&](const PlaybackHistoryEntry& e) { return e.mediaID == entry.mediaID; });
    const bool hasStored = stored != m_entries.cend();
    // An older report never overwrites a newer one (also when the wall clock was set back).
    if (hasStored && stored->updatedAt > entry.updatedAt)
        return false;
    const double duration = entry.durationSeconds;
    // Counts as finished, so the item is forgotten. The 10 s rule decides above 500 s and the 98 %
    // rule below: 3600 s ends at 3590, 100 s at 98.
    if (duration > 0 && entry.positionSeconds >= std::max(0.98 * duration, duration - 10))
        return removeMedia(entry.mediaID);
    // Below 10 s an unforced report leaves any stored position alone, so a restart does not erase
    // it until playback is paused or stopped.
    if (!(entry.positionSeconds >= 10))
        return force ? removeMedia(entry.mediaID) : false;
    // A small move of the same file changes nothing, not even its time or place in the list. From
    // 100 s, an unforced 104 is ignored and 105 is taken; forced, 100.25 is enough. A changed name
    // alone does not count.
    if (hasStored && stored->originalETag == entry.originalETag
        && stored->sourceRelativeComponents == entry.sourceRelativeComponents
        && stored->durationSeconds == entry.durationSeconds
        && std::fabs(stored->positionSeconds - entry.positionSeconds) < (force ? 0.25 : 5.0))
        return false;
    m_entries.removeIf([&](const PlaybackHistoryEntry& e) { return e.mediaID == entry.mediaID; });
    m_entries.prepend(entry);
    if (m_entries.size() > maximumEntries)
        m_entries.resize(maximumEntries);
    // The new entry stands first, and a valid one is far smaller than the limit, so only older
    // entries can be dropped here.
    trimToByteLimit();
    return true;
}

// The result tells whether anything was removed, which remember() passes on as "the list changed".
bool PlaybackHistory::removeMedia(const QString& mediaID)
{
    return m_entries.removeIf([&](const PlaybackHistoryEntry& e) { return e.mediaID == mediaID; }) > 0;
}

void PlaybackHistory::removeSource(const QString& sourceID)
{
    m_entries.removeIf([&](const PlaybackHistoryEntry& e) { return e.sourceID == sourceID; });
}

std::optional<QByteArray> PlaybackHistory::encodedData() const
{
    savedjson::Writer writer;
    writer.beginArray();
    for (const PlaybackHistoryEntry& entry : m_entries)
        write(writer, entry);
    writer.endArray();
    if (writer.failed())
        return std::nullopt;
    return writer.take();
}

void PlaybackHistory::trimToByteLimit()
{
    const std::optional<QByteArray> whole = encodedData();
    if (whole && whole->size() <= maximumBytes)
        return;
    // Greedy in list order: a later, smaller entry may still fit after a larger one was left out.
    QList<PlaybackHistoryEntry> kept;
    // The two brackets of the array.
    qsizetype size = 2;
    for (PlaybackHistoryEntry& entry : m_entries) {
        savedjson::Writer writer;
        write(writer, entry);
        // A fresh writer puts no comma before the entry, so one byte is added for it from the
        // second kept entry on.
        const qsizetype amount = writer.bytes().size() + (kept.isEmpty() ? 0 : 1);
        if (size + amount <= maximumBytes) {
            size += amount;
            kept.append(std::move(entry));
        }
    }
    m_entries = std::move(kept);
}

} // namespace corvane
