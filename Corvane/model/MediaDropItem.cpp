/*
 * Converts a dropped item to and from a small JSON object whose key tells a file from a favorite.
 * Writing goes by the type the variant holds; reading settles on the key first, then takes the
 * text under it through caseValue(). Refusals leave through fail() with a MediaDropItemError, so a
 * caller gets a complete item or a failure.
 */
#include "Corvane/model/MediaDropItem.h"

#include "Corvane/common/Error.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace corvane {
namespace {

const QString fileKey = QStringLiteral("file");
const QString favoriteKey = QStringLiteral("favorite");
const QString valueKey = QStringLiteral("_0");

QString caseValue(const QJsonObject& object, const QString& key)
{
    // An absent key would read as undefined and end as wrongType, so decoded() checks for the key
    // first.
    const QJsonValue inner = object.value(key);
    if (!inner.isObject())
        fail(MediaDropItemError::wrongType);
    const QJsonObject fields = inner.toObject();
    // Absence is told apart from a wrong type: {"file":{}} gives missingValue, {"file":{"_0":5}}
    // gives wrongType.
    if (!fields.contains(valueKey))
        fail(MediaDropItemError::missingValue);
    const QJsonValue value = fields.value(valueKey);
    if (!value.isString())
        fail(MediaDropItemError::wrongType);
    return value.toString();
}

} // namespace

QString sentence(MediaDropItemError error)
{
    switch (error) {
    case MediaDropItemError::invalidKeys: return QStringLiteral("Invalid number of keys found, expected one.");
    case MediaDropItemError::missingValue: return QStringLiteral("The data couldn’t be read because it is missing.");
    case MediaDropItemError::wrongType:
        return QStringLiteral("The data couldn’t be read because it isn’t in the correct format.");
    }
    return {};
}

QByteArray MediaDropItem::encoded() const
{
    QJsonObject object;
    if (const File* file = asFile())
        object.insert(fileKey, QJsonObject{{valueKey, file->url.toString(QUrl::FullyEncoded)}});
    else if (const Favorite* favorite = asFavorite())
        object.insert(favoriteKey, QJsonObject{{valueKey, favorite->id}});
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

MediaDropItem MediaDropItem::decoded(const QByteArray& json)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        fail(MediaDropItemError::wrongType);
    const QJsonObject object = document.object();
    const bool file = object.contains(fileKey);
    const bool favorite = object.contains(favoriteKey);
    // Equal flags mean neither key or both, and both cases are refused alike.
    if (file == favorite)
        fail(MediaDropItemError::invalidKeys);
    if (file) {
        // Strict parsing refuses malformed text instead of repairing it. "movie.mkv" parses but
        // has no scheme, so it counts as relative and is refused.
        const QUrl url(caseValue(object, fileKey), QUrl::StrictMode);
        // The coding of URLs writes an absolute URL; anything else is not one.
        if (!url.isValid() || url.isRelative())
            fail(MediaDropItemError::wrongType);
        return MediaDropItem::file(url);
    }
    return MediaDropItem::favorite(caseValue(object, favoriteKey));
}

} // namespace corvane
