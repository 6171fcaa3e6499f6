#include "Corvane/library/MediaLocator.h"

#include <QJsonArray>

namespace corvane {

QJsonObject MediaLocator::toJson() const
{
    return QJsonObject{
        {QStringLiteral("sourceID"), sourceID},
        {QStringLiteral("components"), QJsonArray::fromStringList(components)},
    };
}

std::optional<MediaLocator> MediaLocator::fromJson(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    const QJsonValue source = object.value(QStringLiteral("sourceID"));
    const QJsonValue components = object.value(QStringLiteral("components"));
    if (!source.isString() || !components.isArray())
        return std::nullopt;
    MediaLocator locator;
    locator.sourceID = source.toString();
    const QJsonArray array = components.toArray();
    locator.components.reserve(array.size());
    for (const QJsonValue& component : array) {
        if (!component.isString())
            return std::nullopt;
        locator.components.append(component.toString());
    }
    return locator;
}

} // namespace corvane
