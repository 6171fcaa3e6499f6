// Remembered playback positions: where VLC last was in each version of a video, kept in the
// user defaults as a JSON object keyed by position key, each member holding "seconds" and
// "observed" (seconds since 2001-01-01 00:00:00 UTC).

#include "Corvane/media-tools/ThumbnailService.h"

#include "Corvane/library/MediaLibrary.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <algorithm>
#include <cmath>

namespace corvane {

using namespace Qt::Literals::StringLiterals;

namespace {

using TimePoint = std::chrono::system_clock::time_point;

// Seconds from the Unix epoch to 2001-01-01 00:00:00 UTC, the reference date of the saved form.
constexpr double referenceDate = 978307200;
// Saved dates are kept within a few centuries of it, where a clock's time point can hold them.
constexpr double farthestDate = 8e9;

double savedDate(TimePoint time)
{
    return std::chrono::duration<double>(time.time_since_epoch()).count() - referenceDate;
}

TimePoint fromSavedDate(double seconds)
{
    const double bounded = std::clamp(seconds, -farthestDate, farthestDate) + referenceDate;
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(bounded)));
}

} // namespace

void ThumbnailService::loadPositions()
{
    const std::optional<QByteArray> data = m_defaults.data(QString::fromLatin1(positionsKey));
    if (!data || data->size() >= maximumSavedPositionBytes)
        return;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(*data, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return;

    // Any member of the wrong shape makes the whole entry unreadable; members of the right
    // shape whose key or position is out of bounds are only left out.
    QHash<QString, Position> loaded;
    const QJsonObject saved = document.object();
    for (auto member = saved.begin(); member != saved.end(); ++member) {
        if (!member->isObject())
            return;
        const QJsonObject value = member->toObject();
        const QJsonValue seconds = value.value(u"seconds"_s);
        const QJsonValue observed = value.value(u"observed"_s);
        if (!seconds.isDouble() || !observed.isDouble() || !std::isfinite(observed.toDouble()))
            return;
        const double position = seconds.toDouble();
        if (member.key().size() > maximumPositionKeyLength || !std::isfinite(position) || position < 0
            || position > maximumPositionSeconds)
            continue;
        loaded.insert(member.key(), {position, fromSavedDate(observed.toDouble())});
    }
    std::lock_guard lock(m_lock);
    m_positions = std::move(loaded);
}

QByteArray ThumbnailService::encodedPositions() const
{
    QJsonObject saved;
    for (auto entry = m_positions.cbegin(); entry != m_positions.cend(); ++entry)
        saved.insert(entry.key(), QJsonObject{{u"seconds"_s, entry->seconds}, {u"observed"_s, savedDate(entry->observed)}});
    return QJsonDocument(saved).toJson(QJsonDocument::Compact);
}

void ThumbnailService::rememberPlayback(const QString& mediaID, double positionSeconds)
{
    if (!std::isfinite(positionSeconds) || positionSeconds < 0 || positionSeconds > maximumPositionSeconds)
        return;
    ResolvedMedia media;
    try {
        media = m_library.resolveFile(mediaID);
    } catch (const std::exception&) {
        return;
    }
    if (media.node.upnpClass != u"object.item.videoItem")
        return;
    {
        std::lock_guard lock(m_lock);
        m_positions.insert(positionKey(media), {std::floor(positionSeconds), now()});
        if (m_positions.size() > maximumPositions)
            m_positions.erase(std::min_element(m_positions.begin(), m_positions.end(),
                                               [](const Position& a, const Position& b) { return a.observed < b.observed; }));
    }
    savePositions(false);
}

std::optional<double> ThumbnailService::savedPosition(const ResolvedMedia& media) const
{
    std::lock_guard lock(m_lock);
    // Most libraries have few remembered positions, often none: no key is made for nothing.
    if (m_positions.isEmpty())
        return std::nullopt;
    const auto found = m_positions.constFind(positionKey(media));
    if (found == m_positions.cend())
        return std::nullopt;
    return found->seconds;
}

void ThumbnailService::savePositions(bool force)
{
    std::lock_guard save(m_saveLock);
    QByteArray data;
    {
        std::lock_guard lock(m_lock);
        const TimePoint time = now();
        if (!force && m_lastSaved && time - *m_lastSaved <= positionSaveInterval)
            return;
        data = encodedPositions();
        m_lastSaved = time;
    }
    // The write reads and replaces the preferences file: outside the lock, in save order.
    m_defaults.set(QString::fromLatin1(positionsKey), data);
}

} // namespace corvane
